// What corlane costs: calls per second and latency over its socket, memory,
// threads and descriptors under held and churned device streams, the time
// from start to registration, and one log line. Runs the real binary as a
// child, against the stand-in kubelet, inside a private mount namespace, and
// prints a table with a verdict for each target.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "api.grpc.pb.h"
#include "benchmark/benchmark.h"
#include "platform/leveled_logger.h"
#include "platform/unix_client.h"
#include "tests/support/child_process.h"
#include "tests/support/private_kubelet_dir.h"
#include "tests/support/stand_in_kubelet.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ChildProcess;
using testing_support::StandInKubelet;

constexpr char kPluginSocket[] = "/var/lib/kubelet/device-plugins/corlane.sock";
constexpr char kPluginLogs[] = "/tmp/corlane-logs";
// HeldStream accepts a first list only when it has exactly this many devices, so this must change
// along with what corlane offers.
constexpr int kDeviceCount = 164;
constexpr auto kLoadTime = seconds(2);
constexpr auto kSettle = seconds(2);
// Must stay even: the median is taken as the mean of the two middle runs.
constexpr int kStartRuns = 20;
constexpr int kHeldStreams = 1000;
constexpr int kChurnedStreams = 10000;
// Streams go over several connections, so descriptors are part of the churn.
constexpr int kStreamsPerChannel = 100;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the plugin's process, as /proc shows it ----

struct ProcStats {
  // In every number here -1 means that the value could not be read, which keeps it apart from a
  // real zero.
  long vm_rss_kb = -1;
  long rss_anon_kb = -1;
  long rss_file_kb = -1;
  int threads = -1;
  int fds = -1;
  // "15 event_engine, 7 nexting_thread, ...": who the threads are.
  std::string thread_names;
};

// Groups the threads by name, most frequent first. Counts are stored negated so that a plain
// ascending sort puts the largest first and breaks ties by name: 7 of "b" and 15 of "a" sort as
// -15, -7 and print as "15 a, 7 b".
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> count;
  std::error_code ec;
  int seen = 0;
  // Threads may end while the folder is being read. The error_code forms stop the loop instead of
  // throwing, and the cap bounds it in any case.
  for (std::filesystem::directory_iterator it(absl::StrCat("/proc/", pid, "/task"), ec), end;
       !ec && it != end && seen < 100000; it.increment(ec), ++seen) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that ended after it was listed has no readable name and is left out.
    if (std::getline(comm, name)) ++count[name];
  }
  std::vector<std::pair<int, std::string>> sorted;
  for (const auto& [name, n] : count) sorted.emplace_back(-n, name);
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [n, name] : sorted) {
    absl::StrAppend(&out, out.empty() ? "" : ", ", -n, " ", name);
  }
  return out;
}

// Takes one reading of the process from /proc. With `names` false it skips the walk over the
// threads' names, which keeps the frequent samples of PeakSampler cheap.
ProcStats ReadProc(pid_t pid, bool names = true) {
  ProcStats s;
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    auto field = [&](const char* name, auto* out) {
      // Matches the label at the start of the line, and atol then skips the blanks and stops
      // before the unit, so "VmRSS:    5120 kB" gives 5120.
      if (line.rfind(name, 0) == 0) *out = std::atol(line.c_str() + std::strlen(name));
    };
    field("VmRSS:", &s.vm_rss_kb);
    field("RssAnon:", &s.rss_anon_kb);
    field("RssFile:", &s.rss_file_kb);
    field("Threads:", &s.threads);
  }
  std::error_code ec;
  int fds = 0;
  for (std::filesystem::directory_iterator it(absl::StrCat("/proc/", pid, "/fd"), ec), end;
       !ec && it != end && fds < 1000000; it.increment(ec)) {
    ++fds;
  }
  // A folder that could not be read to its end leaves -1 rather than a partial count.
  if (!ec) s.fds = fds;
  if (names) s.thread_names = ThreadNames(pid);
  return s;
}

// The most threads and descriptors seen while a phase runs, sampled every
// 20 ms on a thread of its own.
class PeakSampler {
 public:
  // Members are initialised in the order they are declared, so thread_ must stay the last one: Run
  // uses all the others as soon as it starts.
  explicit PeakSampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~PeakSampler() { Stop(); }

  // May be called more than once, as the destructor does after an explicit call; the second time
  // there is nothing left to join.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Reads without the lock, so call it after Stop, whose join makes the last sample visible.
  int max_threads() const { return max_threads_; }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    // Bounded by count too: a phase never runs for anything like an hour.
    for (int i = 0; i < 180000 && !stop_; ++i) {
      // Reading /proc happens without the lock, so Stop can set its flag meanwhile. The wait below
      // checks that flag before sleeping and then returns at once.
      lock.unlock();
      ProcStats s = ReadProc(pid_, false);
      lock.lock();
      max_threads_ = std::max(max_threads_, s.threads);
      cv_.wait_for(lock, milliseconds(20), [this] { return stop_; });
    }
  }

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int max_threads_ = 0;
  std::thread thread_;
};

// ---- unary calls under load ----

enum class Call { kAllocate, kEmpty };

// Rate and percentiles cover successful calls alone; failed ones are counted in errors and leave
// no latency.
struct LoadResult {
  double calls_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  long calls = 0;
  long errors = 0;
};

// All fifty IDs sit in one container request, which is why OneCall expects exactly one container
// response.
v1beta1::AllocateRequest FiftyIds() {
  v1beta1::AllocateRequest request;
  v1beta1::ContainerAllocateRequest* container = request.add_container_requests();
  for (int i = 0; i < 50; ++i) {
    container->add_devices_ids(absl::StrCat("mps.corlane.example/vcore-", i));
  }
  return request;
}

// Makes one blocking call on the given stub. The deadline keeps a hung plugin from holding up a
// client thread, and an Allocate answer of the wrong shape is turned into an error so that it
// cannot pass as a fast success.
grpc::Status OneCall(v1beta1::DevicePlugin::Stub& stub, Call call,
                     const v1beta1::AllocateRequest& allocate) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
  if (call == Call::kAllocate) {
    v1beta1::AllocateResponse response;
    grpc::Status s = stub.Allocate(&ctx, allocate, &response);
    if (s.ok() && response.container_responses_size() != 1) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "wrong answer");
    }
    return s;
  }
  v1beta1::PreStartContainerResponse response;
  return stub.PreStartContainer(&ctx, v1beta1::PreStartContainerRequest(), &response);
}

// Both kinds of call, in turns of kSlice, so that a machine whose speed
// drifts (shared, throttled) slows both alike and their ratio holds.
constexpr auto kSlice = milliseconds(250);
// 2 * (2000 ms / 250 ms) = 16 slices, eight for each kind and 4 s in all. The factor 2 keeps the
// number even, so both kinds get the same time.
constexpr int kSlices = 2 * (kLoadTime / kSlice);

struct LoadPair {
  LoadResult allocate, empty;
  int peak_threads = 0;
  // The plugin's CPU time (all threads, user and system) per call.
  double allocate_cpu_us = 0;
  // CPU time comes from clock ticks summed over the turns, so it is a mean over many calls and
  // means little for a handful.
  double empty_cpu_us = 0;
};

// User and system time of all of `pid`'s threads, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat(absl::StrCat("/proc/", pid, "/stat"));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it do not.
  const size_t close = text.rfind(')');
  // Cutting at the last ")" copes with a command name that itself holds brackets or spaces.
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // The text after ") " begins with field 3 of the stat line, so counting starts at 3 to keep the
  // usual field numbers: 14 is user time and 15 is system time, both in ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Sorts `all` in place and takes the percentiles from it. `spent` must be the time given to this
// kind of call alone, not the length of the whole run, or the rate would come out at half.
LoadResult Summarize(std::vector<uint32_t>& all, long errors, Clock::duration spent) {
  LoadResult r;
  r.calls = static_cast<long>(all.size());
  r.errors = errors;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.calls_per_s = r.calls / Seconds(spent);
    r.p50_us = all[all.size() / 2] / 1000.0;
    // With 200 samples p50 is index 100 and p99 is index 198; with one sample both are index 0.
    // Dividing by 1000 turns nanoseconds into microseconds.
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  }
  return r;
}

// `clients` threads, each with a connection of its own, call back to back,
// the empty call in even slices and Allocate in odd ones, after all have
// connected and warmed up. A call counts for the slice it started in.
LoadPair RunLoad(pid_t pid, int clients) {
  // Built once and shared read-only by the clients, so that making the fifty strings is not part
  // of a measured call.
  const v1beta1::AllocateRequest allocate = FiftyIds();
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  // Serves as the starting gate: clients wait until it has a value, then all count their slices
  // from that same moment.
  std::optional<Clock::time_point> start;
  // [client][kind]: 0 the empty call, 1 Allocate.
  std::vector<std::array<std::vector<uint32_t>, 2>> latencies(clients);
  // Each client writes only to its own index in both vectors, so the load itself needs no lock.
  // They are read after the join.
  std::vector<std::array<long, 2>> errors(clients, {0, 0});

  auto client = [&](int index) {
    auto channel = platform::DialUnix(kPluginSocket);
    auto stub = v1beta1::DevicePlugin::NewStub(channel);
    channel->WaitForConnected(std::chrono::system_clock::now() + seconds(5));
    for (int i = 0; i < 50; ++i) {
      // Warm-up calls of both kinds, with results dropped on purpose, so that connection set-up
      // and first-use costs stay out of the latencies.
      OneCall(*stub, i % 2 ? Call::kAllocate : Call::kEmpty, allocate).ok();
    }
    Clock::time_point begin;
    {
      std::unique_lock lock(mu);
      ++ready;
      cv.notify_all();
      // A client whose gate does not open within the limit leaves without recording anything.
      if (!cv.wait_for(lock, seconds(30), [&] { return start.has_value(); })) return;
      begin = *start;
    }
    for (auto& v : latencies[index]) v.reserve(100000);
    for (long i = 0; i < 20000000; ++i) {
      const Clock::time_point t0 = Clock::now();
      // A call starting 260 ms after `begin` falls in slice 1 and is an Allocate. Division
      // truncates towards zero, so calls made in the short lead before `begin` also land in slice
      // 0.
      const long slice = (t0 - begin) / kSlice;
      if (slice >= kSlices) break;
      // The parity of the slice picks the call and the place its result goes, and the CPU
      // accounting below relies on the same rule.
      const int kind = slice % 2;
      grpc::Status s = OneCall(*stub, kind ? Call::kAllocate : Call::kEmpty, allocate);
      const Clock::time_point t1 = Clock::now();
      // A failed call is counted but not timed, so fast refusals or deadlines do not distort the
      // percentiles.
      if (!s.ok()) {
        ++errors[index][kind];
        continue;
      }
      latencies[index][kind].push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
  };

  PeakSampler sampler(pid);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(client, i);
  {
    std::unique_lock lock(mu);
    // If some client is not ready within 30 s the run starts without it rather than hanging.
    cv.wait_for(lock, seconds(30), [&] { return ready == clients; });
    // A start slightly in the future gives the clients time to wake and this thread time to reach
    // its first CPU reading.
    start = Clock::now() + milliseconds(20);
    cv.notify_all();
  }
  // The plugin's CPU time at each turn, charged to the kind of that turn.
  std::array<long, 2> ticks = {0, 0};
  long before = -1;
  // Takes kSlices + 1 readings, one at each boundary. The reading at boundary n closes turn n - 1,
  // hence (slice - 1) % 2; boundary 0 only sets the base. Pairs with a failed reading are skipped.
  for (int slice = 0; slice <= kSlices; ++slice) {
    std::this_thread::sleep_until(*start + slice * kSlice);
    const long now = CpuTicks(pid);
    if (slice > 0 && before >= 0 && now >= 0) ticks[(slice - 1) % 2] += now - before;
    before = now;
  }
  // After this no client writes to latencies or errors any more, so they can be merged without a
  // lock.
  for (std::thread& t : threads) t.join();
  sampler.Stop();

  LoadPair pair;
  pair.peak_threads = sampler.max_threads();
  // At 100 ticks per second one tick is 10,000 µs, so 50 ticks spread over 1,000 calls make 500 µs
  // per call.
  const double us_per_tick = 1e6 / sysconf(_SC_CLK_TCK);
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<uint32_t> all;
    long errs = 0;
    for (int i = 0; i < clients; ++i) {
      all.insert(all.end(), latencies[i][kind].begin(), latencies[i][kind].end());
      errs += errors[i][kind];
    }
    (kind ? pair.allocate : pair.empty) = Summarize(all, errs, kSlice * (kSlices / 2));
    if (!all.empty()) {
      (kind ? pair.allocate_cpu_us : pair.empty_cpu_us) =
          ticks[kind] * us_per_tick / static_cast<double>(all.size());
    }
  }
  return pair;
}

// ---- device streams ----

// One ListAndWatch call that takes the first list and then stays open until
// cancelled.
class HeldStream final : public grpc::ClientReadReactor<v1beta1::ListAndWatchResponse> {
 public:
  using Report = std::function<void(bool listed)>;

  // Registers the first read before StartCall sets the call going. The context, request and
  // response are members because gRPC uses them until OnDone, so the object must live at least
  // that long.
  HeldStream(v1beta1::DevicePlugin::Stub* stub, Report listed, std::function<void()> done)
      : listed_(std::move(listed)), done_(std::move(done)) {
    stub->async()->ListAndWatch(&ctx_, &request_, this);
    StartRead(&response_);
    StartCall();
  }

  void Cancel() { ctx_.TryCancel(); }

  // Starts no further read, so the stream simply stays open after its first list. A stream that
  // ends early arrives here with ok false and is reported as not listed.
  void OnReadDone(bool ok) override {
    listed_(ok && response_.devices_size() == kDeviceCount);
  }
  // The last callback for this call; once it has been counted, StreamSet may destroy the object.
  void OnDone(const grpc::Status&) override { done_(); }

 private:
  grpc::ClientContext ctx_;
  v1beta1::Empty request_;
  v1beta1::ListAndWatchResponse response_;
  Report listed_;
  std::function<void()> done_;
};

// `count` streams over count / kStreamsPerChannel connections of their own.
class StreamSet {
 public:
  // False when not every stream had its list within the limit.
  bool Open(int count) {
    // Rounds up, so 1,000 streams take 10 connections and 1,001 would take 11.
    const int channels = (count + kStreamsPerChannel - 1) / kStreamsPerChannel;
    for (int c = 0; c < channels; ++c) {
      channels_.push_back(platform::DialUnix(kPluginSocket));
      stubs_.push_back(v1beta1::DevicePlugin::NewStub(channels_.back()));
    }
    for (int i = 0; i < count; ++i) {
      // Stream i uses stub i / kStreamsPerChannel, which is right only if the set was empty before
      // Open. Call CancelAll between two rounds.
      streams_.push_back(std::make_unique<HeldStream>(
          stubs_[i / kStreamsPerChannel].get(),
          [this](bool listed) {
            // Runs on gRPC's threads, hence the lock. Notifying while it is held means the waiter
            // cannot go on and tear the set down before the notify is over.
            std::lock_guard lock(mu_);
            (listed ? listed_ : failed_)++;
            cv_.notify_all();
          },
          [this] {
            std::lock_guard lock(mu_);
            ++done_;
            cv_.notify_all();
          }));
    }
    std::unique_lock lock(mu_);
    // Failed streams count towards the total too, so a refusal ends the wait early instead of
    // using up the whole minute.
    cv_.wait_for(lock, seconds(60), [&] { return listed_ + failed_ == count; });
    return listed_ == count;
  }

  // Cancels every stream and waits until each has ended; false when some
  // did not end within the limit. Their reactors still point here then, so
  // the caller must end the process rather than go on.
  bool CancelAll() {
    // TryCancel only asks for the end; the wait below for every OnDone is what makes it right to
    // destroy the reactors.
    for (auto& s : streams_) s->Cancel();
    std::unique_lock lock(mu_);
    const bool all = cv_.wait_for(lock, seconds(60), [&] {
      return done_ == static_cast<int>(streams_.size());
    });
    lock.unlock();
    if (!all) return false;
    // Streams go before the stubs and channels they were opened on, and zeroed counters make the
    // set ready for another Open.
    streams_.clear();
    stubs_.clear();
    channels_.clear();
    // Without this reset the next Open would see the old counts and return before its own streams
    // had their lists.
    listed_ = failed_ = done_ = 0;
    return all;
  }

  ~StreamSet() {
    // Live calls still point into this object, so if they do not end the process leaves at once
    // without unwinding.
    if (!streams_.empty() && !CancelAll()) std::_Exit(2);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int listed_ = 0;
  int failed_ = 0;
  int done_ = 0;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<v1beta1::DevicePlugin::Stub>> stubs_;
  std::vector<std::unique_ptr<HeldStream>> streams_;
};

// ---- the plugin as a child ----

// The binary under test: the build's corlane unless --corlane=PATH says
// otherwise, to compare builds.
std::string corlane_path = CORLANE_PATH;

// The child gets this process's environment, so MALLOC_ARENA_MAX and the
// like can be tried without a rebuild.
absl::StatusOr<std::unique_ptr<ChildProcess>> StartCorlane() {
  // TMPDIR moves the child's temporary files into a folder of their own, apart from the one used
  // for the log line measured in this process.
  return ChildProcess::Start(corlane_path, {}, {{"TMPDIR", kPluginLogs}});
}

// A killed corlane leaves its socket, which would fail the next start.
void KillCorlane(std::unique_ptr<ChildProcess>& corlane) {
  corlane.reset();
  unlink(kPluginSocket);
}

// Spawn to the registration being on the kubelet's record, each run with a
// fresh kubelet and a fresh corlane. Empty when a run failed.
std::vector<double> StartToRegistered(std::string* error) {
  // Results are sorted before they are returned, so front and back are the fastest and slowest run
  // and the middle gives the median. One failed run discards them all.
  std::vector<double> ms;
  for (int run = 0; run < kStartRuns; ++run) {
    StandInKubelet kubelet;
    if (absl::Status s = kubelet.Start(); !s.ok()) {
      *error = absl::StrCat("kubelet: ", s.ToString());
      return {};
    }
    // The clock starts once the kubelet is up, so only corlane's spawn, start and registration are
    // measured.
    const Clock::time_point t0 = Clock::now();
    auto corlane = StartCorlane();
    if (!corlane.ok()) {
      *error = corlane.status().ToString();
      return {};
    }
    const bool registered = kubelet.WaitForRegistrations(1, seconds(10));
    const Clock::time_point t1 = Clock::now();
    if (!registered) {
      *error = absl::StrCat("corlane did not register; its stderr: ",
                            (*corlane)->Stderr());
      // Comes after the stderr text has been copied, because this destroys the child object that
      // holds it.
      KillCorlane(*corlane);
      return {};
    }
    ms.push_back(Seconds(t1 - t0) * 1000);
    KillCorlane(*corlane);
    kubelet.Stop();
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// ---- one log line ----

class RunCapture : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keeps the value of the last run reported. It is in the benchmark's time unit, which is
    // nanoseconds unless set otherwise.
    for (const Run& r : runs) ns_per_line = r.GetAdjustedRealTime();
  }
  double ns_per_line = 0;
};

// Measures the logger inside this process, not in corlane, by registering a benchmark at run time
// and catching its result in RunCapture instead of printing it.
double InfoLineMicros() {
  std::string dir = "/tmp/plugin_bench_log";
  std::filesystem::create_directories(dir);
  setenv("TMPDIR", dir.c_str(), 1);
  benchmark::RegisterBenchmark("InfoLine", [](benchmark::State& state) {
    for (auto _ : state) {
      leveled_log::Info("Allocate request for 2 devices of nvidia.com/gpu");
    }
  })->MinTime(1.0);
  RunCapture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  return capture.ns_per_line / 1000.0;
}

// ---- the report ----

double MiB(long kb) { return kb / 1024.0; }

// The column widths match the table header printed in main; change both together.
std::string StatsRow(const char* what, const ProcStats& s) {
  return absl::StrFormat("| %-42s | %6.1f | %6.1f | %6.1f | %4d | %4d |\n", what,
                         MiB(s.vm_rss_kb), MiB(s.rss_anon_kb), MiB(s.rss_file_kb),
                         s.threads, s.fds);
}

// Collects the rows of the final table as text and counts the misses, which decide the exit code.
struct Verdicts {
  int failed = 0;
  std::string text;
  void Add(bool ok, const std::string& target, const std::string& measured) {
    if (!ok) ++failed;
    absl::StrAppendFormat(&text, "| %-58s | %-34s | %-4s |\n", target, measured,
                          ok ? "met" : "NOT MET");
  }
};

// Exit code 2 means that the measurement itself failed, as opposed to 1 for a missed target.
int Fail(const std::string& why) {
  std::fprintf(stderr, "plugin_bench: %s\n", why.c_str());
  return 2;
}

// For failures that leave calls in flight: nothing may be unwound then.
[[noreturn]] void Abort(const std::string& why, std::unique_ptr<ChildProcess>& corlane) {
  Fail(why);
  KillCorlane(corlane);
  // Skips every destructor, so neither the StreamSet nor the sampler in the caller's scope is torn
  // down under live calls. The child must therefore be killed by hand first.
  std::_Exit(2);
}

}  // namespace

// Measures in a fixed order: start-up runs, then one corlane process through idle, held streams,
// churned streams and unary load, and last the log line. Later readings are compared with the idle
// one, so the phases cannot be swapped freely. Returns 0 when all targets are met, 1 when some are
// missed and 2 when a measurement fails.
int main(int argc, char** argv) {
  // First, while this is the only thread: nothing below may reach the
  // host's kubelet folder.
  testing_support::EnterPrivateKubeletDir();
  if (!testing_support::InPrivateKubeletDir()) {
    return Fail("no private kubelet folder (run as root): " +
                testing_support::PrivateKubeletDirError());
  }
  // Removes the --benchmark_* flags it knows from argv, so whatever the loop below still finds is
  // either --corlane or an error.
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--corlane=", 0) == 0) {
      // 10 is the length of "--corlane=".
      corlane_path = arg.substr(10);
    } else {
      return Fail("unknown argument " + arg + " (only --corlane=PATH and --benchmark_*)");
    }
  }
  std::filesystem::create_directories(kPluginLogs);

  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M %Z", std::localtime(&now));
  std::printf("corlane cost, %s, nproc %ld (%s)\n\n", date, sysconf(_SC_NPROCESSORS_ONLN),
              corlane_path.c_str());
  // The phases take a while and Abort leaves through _Exit, which does not flush stdio, so the
  // heading goes out now.
  std::fflush(stdout);

  std::string error;
  const std::vector<double> start_ms = StartToRegistered(&error);
  if (start_ms.empty()) return Fail("start to registered: " + error);

  StandInKubelet kubelet;
  if (absl::Status s = kubelet.Start(); !s.ok()) return Fail(s.ToString());
  auto corlane = StartCorlane();
  if (!corlane.ok()) return Fail(corlane.status().ToString());
  const pid_t pid = (*corlane)->pid();
  if (!kubelet.WaitForDevices(0, seconds(10))) {
    std::string why = "corlane did not register: " + (*corlane)->Stderr();
    KillCorlane(*corlane);
    return Fail(why);
  }
  // Lets start-up work die down first, because the next reading is the baseline for most of the
  // verdicts.
  std::this_thread::sleep_for(kSettle);
  const ProcStats idle = ReadProc(pid);

  ProcStats held;
  int held_peak_threads;
  {
    PeakSampler sampler(pid);
    StreamSet streams;
    if (!streams.Open(kHeldStreams)) Abort("not every held stream got its list", *corlane);
    std::this_thread::sleep_for(kSettle);
    held = ReadProc(pid);
    if (!streams.CancelAll()) Abort("held streams did not end", *corlane);
    // Ends the sampling thread so that its maximum can be read without a lock.
    sampler.Stop();
    held_peak_threads = sampler.max_threads();
  }
  int churn_peak_threads;
  {
    PeakSampler sampler(pid);
    StreamSet streams;
    // The held round above was the first thousand of the churn.
    for (int done = kHeldStreams; done < kChurnedStreams; done += kHeldStreams) {
      // Nine rounds of 1,000 run here, which with the held round make the 10,000. Each round opens
      // fresh connections, since CancelAll drops the old ones.
      if (!streams.Open(kHeldStreams)) Abort("not every churned stream got its list", *corlane);
      if (!streams.CancelAll()) Abort("churned streams did not end", *corlane);
    }
    sampler.Stop();
    // Takes in the held round as well, so the figure covers all the streams.
    churn_peak_threads = std::max(held_peak_threads, sampler.max_threads());
  }
  std::this_thread::sleep_for(kSettle);
  // Read after a pause, so that it shows what stays behind and not what is still being closed.
  const ProcStats churned = ReadProc(pid);

  struct Row {
    int clients;
    LoadResult allocate, empty;
    double allocate_cpu_us, empty_cpu_us;
  };
  std::vector<Row> rows;
  int load_peak_threads = 0;
  // The verdicts pick the 8-client row by its index, 1, so a change to this list must keep that in
  // step.
  for (int clients : {1, 8, 64}) {
    LoadPair pair = RunLoad(pid, clients);
    Row row{clients, pair.allocate, pair.empty, pair.allocate_cpu_us, pair.empty_cpu_us};
    // Also guards the ratio printed later, which divides by the rate of the empty call.
    if (row.allocate.calls == 0 || row.empty.calls == 0) {
      return Fail(absl::StrCat("no call succeeded at ", clients, " clients; stderr: ",
                               (*corlane)->Stderr()));
    }
    load_peak_threads = std::max(load_peak_threads, pair.peak_threads);
    rows.push_back(row);
  }
  std::this_thread::sleep_for(kSettle);
  const ProcStats after_load = ReadProc(pid);
  KillCorlane(*corlane);
  kubelet.Stop();

  // Runs once corlane is gone, so the child cannot compete for the processor while the line is
  // timed.
  const double log_us = InfoLineMicros();

  std::printf("Unary calls over the socket, %lld s of each kind in turns of %lld ms, "
              "every client its own connection\n\n",
              static_cast<long long>(kLoadTime.count()), static_cast<long long>(kSlice.count()));
  std::printf("| clients | Allocate (1 container, 50 IDs) calls/s | p50 µs | p99 µs "
              "| empty call calls/s | p50 µs | p99 µs | Allocate/empty "
              "| corlane CPU µs per Allocate / empty call |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    std::printf("| %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.0f / %.0f |\n",
                r.clients, r.allocate.calls_per_s, r.allocate.p50_us, r.allocate.p99_us,
                r.empty.calls_per_s, r.empty.p50_us, r.empty.p99_us,
                r.allocate.calls_per_s / r.empty.calls_per_s, r.allocate_cpu_us,
                r.empty_cpu_us);
    if (r.allocate.errors + r.empty.errors > 0) {
      std::printf("|   (failed calls: Allocate %ld, empty %ld) |\n", r.allocate.errors,
                  r.empty.errors);
    }
  }
  std::printf("\nThe plugin process (MiB; threads; open descriptors)\n\n");
  std::printf("| %-42s | VmRSS  | RssAnon| RssFile| thr  | fds  |\n", "state");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  std::printf("%s", StatsRow("idle after registration", idle).c_str());
  std::printf("%s", StatsRow("1,000 ListAndWatch streams held", held).c_str());
  std::printf("%s", StatsRow("after 10,000 streams opened and cancelled", churned).c_str());
  std::printf("%s", StatsRow("after the unary load above", after_load).c_str());
  std::printf("\nthreads idle: %s\n", idle.thread_names.c_str());
  std::printf("threads after the churn: %s\n", churned.thread_names.c_str());
  std::printf("threads after the load: %s\n", after_load.thread_names.c_str());
  std::printf("most threads seen: %d with streams, %d under load\n", churn_peak_threads,
              load_peak_threads);
  // With 20 sorted runs this is the mean of indexes 9 and 10.
  const double median_start = (start_ms[kStartRuns / 2 - 1] + start_ms[kStartRuns / 2]) / 2;
  std::printf("start to registered: median %.1f ms (min %.1f, max %.1f, %d runs)\n",
              median_start, start_ms.front(), start_ms.back(), kStartRuns);
  std::printf("one info log line: %.2f µs\n\n", log_us);

  Verdicts v;
  const Row& eight = rows[1];
  const double ratio = eight.allocate.calls_per_s / eight.empty.calls_per_s;
  v.Add(ratio >= 0.9, "Allocate calls/s at 8 clients >= 0.9 x the empty call's",
        absl::StrFormat("%.2f x", ratio));
  // The /proc figures are in kB, so 8 MiB is compared as 8 * 1024.
  v.Add(idle.vm_rss_kb <= 8 * 1024, "idle RSS <= 8 MiB",
        absl::StrFormat("%.1f MiB", MiB(idle.vm_rss_kb)));
  // Compares the sampled peaks with the single idle reading, so even one extra thread caught
  // during a phase misses the target. A thread living for less than the 20 ms between samples can
  // go unseen.
  v.Add(load_peak_threads <= idle.threads && churn_peak_threads <= idle.threads,
        "threads do not grow with load or with streams",
        absl::StrFormat("idle %d, load %d, streams %d", idle.threads, load_peak_threads,
                        churn_peak_threads));
  // Looks at the settled reading instead of the peak: threads may come and go here, but none may
  // remain.
  v.Add(churned.threads == idle.threads, "after 10,000 churned streams: threads as idle",
        absl::StrFormat("%d vs %d", churned.threads, idle.threads));
  // The difference is signed, so a process that shrank below its idle size also meets the target.
  v.Add(churned.vm_rss_kb - idle.vm_rss_kb <= 2 * 1024,
        "after 10,000 churned streams: RSS within 2 MiB of idle",
        absl::StrFormat("%+.1f MiB", MiB(churned.vm_rss_kb - idle.vm_rss_kb)));
  v.Add(churned.fds == idle.fds, "after 10,000 churned streams: open fds as idle",
        absl::StrFormat("%d vs %d", churned.fds, idle.fds));
  // 10 MiB over 1,000 streams allows roughly 10 kB for each.
  v.Add(held.vm_rss_kb - idle.vm_rss_kb < 10 * 1024, "1,000 held streams cost < 10 MiB",
        absl::StrFormat("%+.1f MiB", MiB(held.vm_rss_kb - idle.vm_rss_kb)));
  v.Add(median_start < 15, "start to registered < 15 ms (median)",
        absl::StrFormat("%.1f ms", median_start));
  std::printf("| %-58s | %-34s | %-4s |\n", "target", "measured", "verdict");
  std::printf("|---|---|---|\n%s", v.text.c_str());
  // The 8 is written by hand and equals the number of Add calls above; a new target must raise it.
  std::printf("\n%d of 8 targets met\n", 8 - v.failed);
  return v.failed == 0 ? 0 : 1;
}
