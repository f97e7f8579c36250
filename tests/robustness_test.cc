// The real plugins under load, against hostile peers, after a killed client,
// and stopped with many streams open. Every test that runs a plugin ends by
// showing it still answers a normal Allocate exactly.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <grpc/grpc.h>

#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "api.grpc.pb.h"
#include "basic_gpu/gpu_device_plugin.h"
#include "platform/error.h"
#include "platform/unix_client.h"
#include "tests/support/child_process.h"
#include "tests/support/private_kubelet_dir.h"
#include "tests/support/stand_in_kubelet.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
using Stub = v1beta1::DevicePlugin::Stub;

constexpr auto kLimit = std::chrono::seconds(20);
// gRPC's default receive limit, which neither plugin changes.
constexpr size_t kReceiveLimit = 4 * 1024 * 1024;

std::chrono::system_clock::time_point DeadlineIn(std::chrono::seconds limit) {
  return std::chrono::system_clock::now() + limit;
}

grpc::Status CallAllocate(Stub& stub, const v1beta1::AllocateRequest& request,
                          v1beta1::AllocateResponse* response,
                          std::chrono::system_clock::time_point deadline) {
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  return stub.Allocate(&ctx, request, response);
}

// How `response` differs from the exact answer to `request`; empty when it
// is that answer.
std::string Mismatch(const v1beta1::AllocateRequest& request,
                     const v1beta1::AllocateResponse& response) {
  if (response.container_responses_size() != request.container_requests_size()) {
    return absl::StrCat(response.container_responses_size(), " answers to ",
                        request.container_requests_size(), " containers");
  }
  for (int i = 0; i < request.container_requests_size(); ++i) {
    const v1beta1::ContainerAllocateResponse& c = response.container_responses(i);
    const std::string count = std::to_string(request.container_requests(i).devices_ids_size());
    const auto env = [&](const std::string& name) {
      auto it = c.envs().find(name);
      return it == c.envs().end() ? std::string("<unset>") : it->second;
    };
    const bool right =
        c.envs_size() == 2 && env("CUDA_MPS_ACTIVE_THREAD_PERCENTAGE") == count &&
        env("CUDA_MPS_PINNED_DEVICE_MEM_LIMIT") == "0=2G" && c.mounts_size() == 1 &&
        c.mounts(0).container_path() == "/usr/local/nvidia" &&
        c.mounts(0).host_path() == "/usr/local/nvidia" && c.mounts(0).read_only() &&
        c.devices_size() == 0 && c.annotations_size() == 0;
    if (!right) {
      return absl::StrCat("container ", i, " of ", request.container_requests_size(),
                          " (", count, " IDs) got: ", c.ShortDebugString());
    }
  }
  return "";
}

// One container asking for `count` IDs of exactly `length` characters.
v1beta1::AllocateRequest OneContainerOf(int count, size_t length) {
  v1beta1::AllocateRequest request;
  auto* ids = request.add_container_requests()->mutable_devices_ids();
  ids->Reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    ids->Add(std::string(length - id.size(), '0') + id);
  }
  return request;
}

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A plain stream connection to `path`, speaking no protocol. Connecting
// gives up after kLimit, should the plugin stop accepting.
absl::StatusOr<Fd> RawConnect(const std::string& path) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return platform::ErrnoError("socket", errno);
  timeval limit{std::chrono::seconds(kLimit).count(), 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return platform::ErrnoError("connect " + path, errno);
  }
  return fd;
}

// Writes all of `bytes`; a peer that hung up is no reason to die of SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

// True when the peer closes `fd` within kLimit; what it sends first is read
// and dropped.
bool PeerHangsUp(int fd) {
  const Clock::time_point end = Clock::now() + kLimit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

// What a process holds: open descriptors, and threads outside gRPC's legacy
// executor and timer pools. Those grow on demand up to a fixed cap (twice
// the cores for the executor) and never shrink, so they cannot come back.
struct ProcCounts {
  int fds = 0;
  int threads = 0;
  int pooled = 0;
  bool operator==(const ProcCounts& o) const { return fds == o.fds && threads == o.threads; }
};

std::ostream& operator<<(std::ostream& os, const ProcCounts& c) {
  return os << c.fds << " descriptors, " << c.threads << " threads (and " << c.pooled
            << " in gRPC's pools)";
}

ProcCounts Measure(pid_t pid) {
  ProcCounts counts;
  std::error_code err;
  for (std::filesystem::directory_iterator it(absl::StrCat("/proc/", pid, "/fd"), err), end;
       !err && it != end; it.increment(err)) {
    ++counts.fds;
  }
  for (std::filesystem::directory_iterator it(absl::StrCat("/proc/", pid, "/task"), err), end;
       !err && it != end; it.increment(err)) {
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    // Thread names as the kernel keeps them, cut to 15 characters.
    if (name == "default-executo" || name == "grpc_global_tim") {
      ++counts.pooled;
    } else {
      ++counts.threads;
    }
  }
  return counts;
}

// The counts once they have held still for several samples in a row, so
// that connections still closing are not counted as the plugin's own.
ProcCounts SettledCounts(pid_t pid) {
  ProcCounts last = Measure(pid);
  for (int same = 0, samples = 0; same < 5 && samples < 200; ++samples) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ProcCounts now = Measure(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// gRPC stays initialized for the whole test program. Otherwise its shutdown,
// when a test's last channel or server goes, waits up to 10 s for a backup
// poller that a large blocked write leaves sleeping.
class GrpcKeptUp : public ::testing::Environment {
 public:
  void SetUp() override { grpc_init(); }
};
::testing::Environment* const kGrpcKeptUp = ::testing::AddGlobalTestEnvironment(new GrpcKeptUp);

// A plugin binary at its real paths, started per test.
class RobustnessTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_PRIVATE_KUBELET_DIR(); }

  // corlane, registered with a stand-in kubelet that holds its stream.
  void StartCorlane() {
    ASSERT_TRUE(kubelet_.Start().ok());
    auto child = ChildProcess::Start(CORLANE_PATH, {}, {{"TMPDIR", logs_.path()}});
    ASSERT_TRUE(child.ok()) << child.status();
    plugin_ = std::move(*child);
    socket_ = std::string(kDevicePluginDir) + "/corlane.sock";
    ASSERT_TRUE(kubelet_.WaitForDevices(0, kLimit)) << plugin_->Stderr();
    const std::vector<StandInKubelet::Registration> registrations = kubelet_.Registrations();
    for (const v1beta1::Device& d : registrations[0].devices) {
      device_ids_.push_back(d.id());
    }
    ASSERT_EQ(device_ids_.size(), 164u);
  }

  // dunmoor, on the kubelet's own socket path, with no kubelet.
  void StartDunmoor() {
    auto child = ChildProcess::Start(DUNMOOR_PATH, {});
    ASSERT_TRUE(child.ok()) << child.status();
    plugin_ = std::move(*child);
    socket_ = std::string(kDevicePluginDir) + "/kubelet.sock";
    // Printed once it listens.
    ASSERT_TRUE(plugin_->WaitForStderr("Starting GPU Device plugin server", kLimit));
    for (const v1beta1::Device& d : basic_gpu::GPUDevicePlugin::Devices()) {
      device_ids_.push_back(d.id());
    }
  }

  std::unique_ptr<Stub> NewStub() {
    return v1beta1::DevicePlugin::NewStub(platform::DialUnix(socket_));
  }

  // The plugin still runs and gives a normal Allocate its exact answer.
  void ExpectStillAnswers() {
    ASSERT_TRUE(plugin_->Signal(0).ok()) << "the plugin has ended:\n" << plugin_->Stderr();
    v1beta1::AllocateRequest request;
    request.add_container_requests()->mutable_devices_ids()->Add(device_ids_.begin(),
                                                                 device_ids_.begin() + 3);
    request.add_container_requests();
    request.add_container_requests()->add_devices_ids(device_ids_.back());
    v1beta1::AllocateResponse response;
    grpc::Status s = CallAllocate(*NewStub(), request, &response, DeadlineIn(kLimit));
    ASSERT_TRUE(s.ok()) << platform::FromRpcStatus(s);
    EXPECT_EQ(Mismatch(request, response), "");
  }

  TempDir logs_;
  StandInKubelet kubelet_;
  // Declared last, so the plugin is killed before its kubelet goes.
  std::unique_ptr<ChildProcess> plugin_;
  std::string socket_;
  std::vector<std::string> device_ids_;
};

TEST_F(RobustnessTest, ConcurrentClientsEachGetTheirExactAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartCorlane());
  constexpr int kClients = 32;
  constexpr int kCalls = 500;
  // One deadline for every call bounds the whole run, however it goes.
  const auto deadline = DeadlineIn(std::chrono::seconds(90));
  std::vector<int> faults(kClients, 0);
  std::vector<std::string> first_fault(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(1000 + c);
      std::uniform_int_distribution<int> containers(0, 4), ids(0, 200),
          pick(0, static_cast<int>(device_ids_.size()) - 1);
      std::unique_ptr<Stub> stub = NewStub();
      for (int call = 0; call < kCalls; ++call) {
        v1beta1::AllocateRequest request;
        for (int n = containers(rng); n > 0; --n) {
          auto* list = request.add_container_requests()->mutable_devices_ids();
          for (int k = ids(rng); k > 0; --k) list->Add()->assign(device_ids_[pick(rng)]);
        }
        v1beta1::AllocateResponse response;
        grpc::Status s = CallAllocate(*stub, request, &response, deadline);
        std::string fault = s.ok() ? Mismatch(request, response)
                                   : platform::FromRpcStatus(s).ToString();
        if (!fault.empty() && faults[c]++ == 0) {
          first_fault[c] = absl::StrCat("call ", call, ": ", fault);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(faults[c], 0) << "client " << c << ", first fault at " << first_fault[c];
  }
  ExpectStillAnswers();
}

// A peer that misbehaves on the plugin's socket. `act` does its harm and
// returns the connections it keeps open while the plugin serves others.
struct HostilePeer {
  std::string name;
  std::function<std::vector<Fd>(const std::string& socket)> act;
};

std::vector<Fd> SendsGarbage(const std::string& socket) {
  std::vector<Fd> held;
  absl::StatusOr<Fd> fd = RawConnect(socket);
  if (!fd.ok()) {
    ADD_FAILURE() << fd.status();
    return held;
  }
  std::mt19937 rng(7);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  garbage[0] = '\0';  // never the start of a preface
  SendAll(fd->get(), garbage);
  EXPECT_TRUE(PeerHangsUp(fd->get())) << "the plugin kept a connection that spoke garbage";
  return held;
}

std::vector<Fd> StallsInThePreface(const std::string& socket) {
  std::vector<Fd> held;
  absl::StatusOr<Fd> fd = RawConnect(socket);
  if (!fd.ok()) {
    ADD_FAILURE() << fd.status();
    return held;
  }
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  EXPECT_TRUE(SendAll(fd->get(), preface.substr(0, preface.size() / 2)));
  held.push_back(std::move(*fd));
  return held;
}

std::vector<Fd> OpensSilentConnections(const std::string& socket) {
  std::vector<Fd> held;
  for (int i = 0; i < 200; ++i) {
    absl::StatusOr<Fd> fd = RawConnect(socket);
    if (!fd.ok()) {
      ADD_FAILURE() << "connection " << i << ": " << fd.status();
      break;
    }
    held.push_back(std::move(*fd));
  }
  return held;
}

// One ID character more than the largest request under the limit.
std::vector<Fd> AllocatesOverTheLimit(const std::string& socket) {
  v1beta1::AllocateRequest request = OneContainerOf(100000, 40);
  EXPECT_GT(request.ByteSizeLong(), kReceiveLimit);
  v1beta1::AllocateResponse response;
  auto stub = v1beta1::DevicePlugin::NewStub(platform::DialUnix(socket));
  grpc::Status s = CallAllocate(*stub, request, &response, DeadlineIn(kLimit));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << platform::FromRpcStatus(s);
  return {};
}

std::vector<Fd> AllocatesJustUnderTheLimit(const std::string& socket) {
  v1beta1::AllocateRequest request = OneContainerOf(100000, 39);
  EXPECT_LT(request.ByteSizeLong(), kReceiveLimit);
  EXPECT_GT(request.ByteSizeLong(), kReceiveLimit - kReceiveLimit / 20);
  v1beta1::AllocateResponse response;
  auto stub = v1beta1::DevicePlugin::NewStub(platform::DialUnix(socket));
  grpc::Status s = CallAllocate(*stub, request, &response, DeadlineIn(kLimit));
  EXPECT_TRUE(s.ok()) << platform::FromRpcStatus(s);
  EXPECT_EQ(Mismatch(request, response), "");
  if (response.container_responses_size() == 1) {
    EXPECT_EQ(response.container_responses(0).envs().at("CUDA_MPS_ACTIVE_THREAD_PERCENTAGE"),
              "100000");
  }
  return {};
}

void PrintTo(const HostilePeer& peer, std::ostream* os) { *os << peer.name; }

class RobustnessHostilePeerTest : public RobustnessTest,
                                  public ::testing::WithParamInterface<HostilePeer> {};

TEST_P(RobustnessHostilePeerTest, LeavesThePluginRunningAndAnswering) {
  ASSERT_NO_FATAL_FAILURE(StartCorlane());
  std::vector<Fd> held = GetParam().act(socket_);
  ExpectStillAnswers();
  held.clear();
  ExpectStillAnswers();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RobustnessHostilePeerTest,
    ::testing::Values(HostilePeer{"SendsGarbage", SendsGarbage},
                      HostilePeer{"StallsInThePreface", StallsInThePreface},
                      HostilePeer{"OpensTwoHundredSilentConnections", OpensSilentConnections},
                      HostilePeer{"AllocatesOverTheReceiveLimit", AllocatesOverTheLimit},
                      HostilePeer{"AllocatesJustUnderTheReceiveLimit",
                                  AllocatesJustUnderTheLimit}),
    [](const ::testing::TestParamInfo<HostilePeer>& info) { return info.param.name; });

// A kubelet that dies holding streams: the plugin must let go of them all,
// or each kubelet crash would leak connections into it.
TEST_F(RobustnessTest, DropsTheStreamsOfAKilledClient) {
  ASSERT_NO_FATAL_FAILURE(StartDunmoor());
  // Warmed up, so what the first call starts is in the baseline.
  ExpectStillAnswers();
  const pid_t pid = plugin_->pid();
  const ProcCounts before = SettledCounts(pid);

  constexpr int kConnections = 10;
  auto holder = ChildProcess::Start(STREAM_HOLDER_PATH,
                                    {socket_, "100", std::to_string(kConnections)});
  ASSERT_TRUE(holder.ok()) << holder.status();
  ASSERT_TRUE((*holder)->WaitForStderr("ready\n", kLimit)) << (*holder)->Stderr();
  // The measure sees the holder's connections, so their going is visible.
  EXPECT_GE(Measure(pid).fds, before.fds + kConnections);

  ASSERT_TRUE((*holder)->Signal(SIGKILL).ok());
  EXPECT_EQ((*holder)->Wait(kLimit).signal, SIGKILL);
  ProcCounts after = Measure(pid);
  for (int polls = 0; after != before && polls < 400; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = Measure(pid);
  }
  EXPECT_EQ(after, before);
  ExpectStillAnswers();
}

// ListAndWatch streams held by the test, each finished before it goes.
class HeldStreams {
 public:
  ~HeldStreams() {
    for (Stream& s : streams_) {
      if (!s.finished) {
        s.ctx.TryCancel();
        s.reader->Finish();
      }
    }
  }

  // Opens one stream on `stub` and reads its first list; the list's size,
  // or -1 when none came.
  int Open(Stub& stub) {
    Stream& s = streams_.emplace_back();
    s.ctx.set_deadline(DeadlineIn(std::chrono::seconds(60)));
    s.reader = stub.ListAndWatch(&s.ctx, v1beta1::Empty());
    v1beta1::ListAndWatchResponse list;
    return s.reader->Read(&list) ? list.devices_size() : -1;
  }

  // Waits for each stream to end and returns how they ended.
  std::vector<grpc::Status> FinishAll() {
    std::vector<grpc::Status> ends;
    for (Stream& s : streams_) {
      v1beta1::ListAndWatchResponse more;
      while (s.reader->Read(&more)) {
      }
      ends.push_back(s.reader->Finish());
      s.finished = true;
    }
    return ends;
  }

 private:
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<v1beta1::ListAndWatchResponse>> reader;
    bool finished = false;
  };
  std::deque<Stream> streams_;
};

TEST(RobustnessStopTest, StopWithAThousandOpenStreamsEndsThemAllAndTheSocket) {
  TempDir dir;
  const std::string socket = dir.File("gpu.sock");
  std::unique_ptr<basic_gpu::GPUDevicePlugin> plugin = basic_gpu::newGPUDevicePlugin(socket);
  absl::Status served = absl::UnknownError("Start has not returned");
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    served = plugin->Start();
    returned = true;
  });
  // The way out of any failure below. A Stop before Start has made its
  // server would be lost, so it waits for that first, within a limit.
  absl::Cleanup stop = [&] {
    for (int i = 0; i < 400 && !returned && plugin->server.load() == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    plugin->Stop();
    if (runner.joinable()) runner.join();
  };

  constexpr int kChannels = 4;
  constexpr int kStreams = 1000;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<Stub>> stubs;
  for (int i = 0; i < kChannels; ++i) {
    channels.push_back(platform::DialUnix(socket));
    // Start listens on its thread: wait for it, within a limit.
    ASSERT_TRUE(channels.back()->WaitForConnected(DeadlineIn(kLimit))) << "channel " << i;
    stubs.push_back(v1beta1::DevicePlugin::NewStub(channels.back()));
  }
  HeldStreams streams;
  int missing = 0;
  for (int i = 0; i < kStreams; ++i) {
    if (streams.Open(*stubs[i % kChannels]) != basic_gpu::kGpuDeviceCount) ++missing;
  }
  EXPECT_EQ(missing, 0) << "streams without a full first list";

  plugin->Stop();
  runner.join();
  EXPECT_TRUE(served.ok()) << served;
  struct stat st;
  EXPECT_NE(lstat(socket.c_str(), &st), 0) << "the socket file is left at " << socket;
  int ok = 0, timed_out = 0;
  for (const grpc::Status& end : streams.FinishAll()) {
    ok += end.ok();
    timed_out += end.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
  }
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(timed_out, 0) << "streams that Stop left open until their deadline";
}

}  // namespace
}  // namespace testing_support
