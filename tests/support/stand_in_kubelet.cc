/*
 * Plays the kubelet's side of device plugin registration over gRPC on unix sockets. A Register
 * call reaches OnRegister through Service; refusals are answered there, and other calls pass to a
 * FollowPlugin thread, which dials the plugin, answers, and then copies device lists into
 * registrations_. mu_ guards the records and flags, and cv_ wakes WaitUntil when records change.
 * Client calls run inside Tracked so that StopServing can cancel them before it joins the threads.
 * Restart serves again under a new generation, while Stop is final.
 */
#include "tests/support/stand_in_kubelet.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "api.grpc.pb.h"
#include "platform/rpc_server.h"
#include "platform/unix_client.h"
#include "platform/unix_listener.h"

namespace testing_support {

namespace {

// How long a kubelet gives a plugin to answer GetDevicePluginOptions.
constexpr auto kOptionsLimit = std::chrono::seconds(5);

// Limits are steady_clock durations, but the gRPC deadlines set here are system_clock time points,
// whose tick may differ, hence the cast.
std::chrono::system_clock::time_point DeadlineIn(StandInKubelet::Duration d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// A part that begins and ends with a letter or digit, between them letters,
// digits and `inner` characters; letters upper-case too when `upper`.
bool IsToken(absl::string_view s, absl::string_view inner, bool upper) {
  auto end_ok = [&](char c) {
    return absl::ascii_isdigit(c) || absl::ascii_islower(c) ||
           (upper && absl::ascii_isupper(c));
  };
  if (s.empty() || !end_ok(s.front()) || !end_ok(s.back())) return false;
  for (char c : s) {
    if (!end_ok(c) && !absl::StrContains(inner, c)) return false;
  }
  return true;
}

bool IsDnsSubdomain(absl::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  // Leading, trailing and doubled dots give empty labels, which IsToken refuses, so "a..b" fails.
  for (absl::string_view label : absl::StrSplit(s, '.')) {
    if (!IsToken(label, "-", false)) return false;
  }
  return true;
}

}  // namespace

// Works as a stack of parts: "/a/./b//../c" pushes "a" and "b", the ".." pops "b", and "c"
// follows, giving "/a/c".
std::string CleanPath(absl::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<absl::string_view> parts;
  for (absl::string_view part : absl::StrSplit(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In a relative path a ".." with nothing left to remove is kept, and a later ".." must not
      // cancel it: "../../x" stays as it is, while "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Above the root is the root.
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string joined = absl::StrJoin(parts, "/");
  if (rooted) return absl::StrCat("/", joined);
  return joined.empty() ? "." : joined;
}

// Cleaning comes after joining, so a ".." in `name` can climb out of `dir`: "/var/lib" and "../x"
// give "/var/x".
std::string JoinPath(absl::string_view dir, absl::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(absl::StrCat(dir, "/", name));
}

bool IsExtendedResourceName(absl::string_view name) {
  // Only the first slash splits. A second one ends up in `rest`, where IsToken refuses it.
  const size_t slash = name.find('/');
  if (slash == absl::string_view::npos) return false;
  absl::string_view domain = name.substr(0, slash);
  absl::string_view rest = name.substr(slash + 1);
  if (!IsDnsSubdomain(domain) || domain == "kubernetes.io" ||
      absl::EndsWith(domain, ".kubernetes.io")) {
    return false;
  }
  return rest.size() <= 63 && IsToken(rest, "-_.", true);
}

// Passes gRPC's callback on to the kubelet. The handler returns without blocking, and the call
// stays open until someone calls Finish on the reactor, either OnRegister or, later, the follower
// thread.
class StandInKubelet::Service final
    : public v1beta1::Registration::CallbackService {
 public:
  explicit Service(StandInKubelet* kubelet) : kubelet_(kubelet) {}

  grpc::ServerUnaryReactor* Register(grpc::CallbackServerContext* ctx,
                                     const v1beta1::RegisterRequest* request,
                                     v1beta1::Empty*) override {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    kubelet_->OnRegister(*request, reactor);
    return reactor;
  }

 private:
  StandInKubelet* const kubelet_;
};

// One serving of the registration socket; a Restart makes a new one.
struct StandInKubelet::Serving {
  explicit Serving(StandInKubelet* kubelet) : service(kubelet) {}

  // Declared before the server, which holds a pointer to it, so that it is destroyed after the
  // server.
  Service service;
  std::unique_ptr<platform::UnixListener> listener;
  platform::RpcServer server;
  std::thread thread;
};

StandInKubelet::StandInKubelet(std::string folder) : folder_(std::move(folder)) {}

StandInKubelet::~StandInKubelet() { Stop(); }

std::string StandInKubelet::socket_path() const {
  return JoinPath(folder_, "kubelet.sock");
}

absl::Status StandInKubelet::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    // mu_ is held just for this check; lifecycle_mu_ keeps a Stop from slipping in before serving
    // has begun.
    std::lock_guard lock(mu_);
    if (stopped_) return absl::FailedPreconditionError("kubelet stopped");
  }
  if (serving_ != nullptr) return absl::FailedPreconditionError("kubelet started");
  return StartServing();
}

absl::Status StandInKubelet::StartServing() {
  absl::StatusOr<std::unique_ptr<platform::UnixListener>> listener =
      platform::UnixListener::Listen(socket_path());
  if (!listener.ok()) return listener.status();
  auto serving = std::make_unique<Serving>(this);
  serving->listener = std::move(*listener);
  serving->server.RegisterService("v1beta1.Registration", &serving->service);
  // The thread uses the bare pointer because `serving` is moved into serving_ below. The object
  // itself stays where it is on the heap, and StopServing joins the thread before destroying it.
  Serving* s = serving.get();
  s->thread = std::thread([s] {
    // It ends with an error only when the listener fails; the kubelet then
    // just stops taking registrations, which tests see as such.
    s->server.Serve(s->listener.get()).IgnoreError();
  });
  serving_ = std::move(serving);
  return absl::OkStatus();
}

void StandInKubelet::StopServing() {
  // Null when nothing is being served, as after an earlier Stop. The remaining steps still run,
  // since an Allocate needs no serving and may be open.
  std::unique_ptr<Serving> serving = std::move(serving_);
  // The socket goes first, as when a kubelet dies, so a plugin that sees
  // its stream end finds no kubelet to register with.
  if (serving != nullptr) serving->listener->Close();
  std::vector<std::thread> followers;
  {
    std::lock_guard lock(mu_);
    // The flag and the cancels share one hold of mu_, as do the check and insert in Tracked. A
    // call is therefore either in open_calls_ here or sees the flag and never starts.
    stopping_ = true;
    for (grpc::ClientContext* ctx : open_calls_) ctx->TryCancel();
  }
  // Returns once every Register has been answered, which the cancels above
  // make quick.
  if (serving != nullptr) {
    serving->server.Stop();
    serving->thread.join();
  }
  {
    std::lock_guard lock(mu_);
    // Joined outside the lock, because the followers need mu_ to record their last results. With
    // stopping_ set, OnRegister adds no more of them.
    followers.swap(followers_);
  }
  for (std::thread& t : followers) t.join();
}

absl::Status StandInKubelet::Restart() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return absl::FailedPreconditionError("kubelet stopped");
  }
  StopServing();
  // Best effort, as a kubelet's own clean-up: what cannot go stays.
  std::error_code ec;
  // A folder that cannot be opened sets `ec`, which skips the loop and lets the restart go on.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link to a folder is removed as a link and its
    // target is left alone.
    if (it->symlink_status(ignored).type() != std::filesystem::file_type::directory) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
  {
    std::lock_guard lock(mu_);
    // The old followers are joined by now, and the new socket is not up yet, so the number changes
    // between servings. stopping_ must be cleared before StartServing, or the first plugins to
    // register would be refused.
    ++generation_;
    stopping_ = false;
  }
  return StartServing();
}

void StandInKubelet::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  StopServing();
  std::lock_guard lock(mu_);
  // Set after the followers are joined, so a waiter released by it sees the final records, stream
  // ends included. stopping_ stays true, which makes a later Allocate fail at once.
  stopped_ = true;
  cv_.notify_all();
}

void StandInKubelet::AnswerRegisterWith(grpc::Status status) {
  std::lock_guard lock(mu_);
  if (status.ok()) {
    forced_answer_.reset();
  } else {
    forced_answer_ = std::move(status);
  }
}

void StandInKubelet::OnRegister(const v1beta1::RegisterRequest& request,
                                grpc::ServerUnaryReactor* reactor) {
  Registration registration;
  // Copied because the record and the follower thread outlive the call that owns the request.
  registration.request = request;
  registration.socket_path = JoinPath(folder_, request.endpoint());
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                 "the kubelet is shutting down"));
    return;
  }
  registration.generation = generation_;
  // A forced answer comes before the checks, so even a wrong version or name gets it.
  if (forced_answer_.has_value()) {
    registration.answer = *forced_answer_;
  } else if (request.version() != "v1beta1") {
    registration.answer = grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        absl::StrCat("device plugin API version \"", request.version(),
                     "\" is not supported; this kubelet speaks v1beta1"));
  } else if (!IsExtendedResourceName(request.resource_name())) {
    registration.answer = grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        absl::StrCat("invalid resource name \"", request.resource_name(),
                     "\": not an extended resource name"));
  } else {
    // Dialing the plugin takes a while; the reactor is answered from there.
    followers_.emplace_back(
        [this, registration, reactor] { FollowPlugin(registration, reactor); });
    return;
  }
  // Copied before the record is moved away. The record is stored before Finish, so once a plugin
  // has its answer, a test already finds the registration.
  const grpc::Status answer = registration.answer;
  registrations_.push_back(std::move(registration));
  cv_.notify_all();
  lock.unlock();
  reactor->Finish(answer);
}

// Runs on a thread of its own from dialing to the end of the stream, taking mu_ only to store
// results and never while waiting for the plugin.
void StandInKubelet::FollowPlugin(Registration registration,
                                  grpc::ServerUnaryReactor* reactor) {
  auto stub = v1beta1::DevicePlugin::NewStub(
      platform::DialUnix(registration.socket_path));
  v1beta1::DevicePluginOptions options;
  grpc::Status options_status;
  {
    // A ClientContext serves a single call, so this one ends with the block and the stream below
    // gets its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineIn(kOptionsLimit));
    options_status = Tracked(&ctx, [&] {
      return stub->GetDevicePluginOptions(&ctx, v1beta1::Empty(), &options);
    });
  }
  if (options_status.ok()) {
    registration.plugin_options = options;
    registration.answer = grpc::Status::OK;
  } else {
    registration.answer = grpc::Status(
        grpc::StatusCode::UNKNOWN,
        absl::StrCat("failed to dial device plugin at ", registration.socket_path,
                     ": ", platform::FromRpcStatus(options_status).message()));
  }
  const grpc::Status answer = registration.answer;
  size_t index;
  {
    std::lock_guard lock(mu_);
    // An index, not a reference, is kept, because a later push_back may move the elements. It
    // stays right because records are only ever appended.
    index = registrations_.size();
    registrations_.push_back(std::move(registration));
    cv_.notify_all();
  }
  reactor->Finish(answer);
  if (!answer.ok()) return;

  // No deadline here: the stream is meant to stay open until the plugin ends it or a stop cancels
  // it.
  grpc::ClientContext ctx;
  const grpc::Status end = Tracked(&ctx, [&] {
    std::unique_ptr<grpc::ClientReader<v1beta1::ListAndWatchResponse>> reader =
        stub->ListAndWatch(&ctx, v1beta1::Empty());
    v1beta1::ListAndWatchResponse response;
    while (reader->Read(&response)) {
      std::lock_guard lock(mu_);
      Registration& r = registrations_[index];
      // Each response replaces the list: after three devices and then two, `devices` holds two and
      // lists_received is 2.
      r.devices.assign(response.devices().begin(), response.devices().end());
      ++r.lists_received;
      cv_.notify_all();
    }
    return reader->Finish();
  });
  std::lock_guard lock(mu_);
  registrations_[index].stream_end = end;
  cv_.notify_all();
}

grpc::Status StandInKubelet::Tracked(grpc::ClientContext* ctx,
                                     const std::function<grpc::Status()>& call) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return grpc::Status(grpc::StatusCode::CANCELLED, "kubelet stopping");
    open_calls_.insert(ctx);
  }
  // Runs without mu_, since the call may block for long, the ListAndWatch body takes mu_ itself,
  // and StopServing needs it to cancel.
  grpc::Status status = call();
  std::lock_guard lock(mu_);
  // Erased before returning, while the caller's context still exists, so StopServing cannot cancel
  // a destroyed one.
  open_calls_.erase(ctx);
  return status;
}

bool StandInKubelet::WaitUntil(
    std::function<bool(const std::vector<Registration>&)> done, Duration limit) {
  std::unique_lock lock(mu_);
  // The condition is tested before any waiting, so a zero or negative limit still gives a correct
  // answer. A stop ends the wait, but the result comes from asking `done` again, so an unmet
  // condition gives false even then.
  cv_.wait_for(lock, limit, [&] { return stopped_ || done(registrations_); });
  return done(registrations_);
}

bool StandInKubelet::WaitForRegistrations(size_t count, Duration limit) {
  return WaitUntil([count](const auto& r) { return r.size() >= count; }, limit);
}

bool StandInKubelet::WaitForDevices(size_t index, Duration limit, int lists) {
  return WaitUntil(
      [index, lists](const auto& r) {
        // The bounds check comes first because the registration may not be recorded yet.
        return index < r.size() && r[index].lists_received >= lists;
      },
      limit);
}

std::vector<StandInKubelet::Registration> StandInKubelet::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

absl::StatusOr<v1beta1::AllocateResponse> StandInKubelet::Allocate(
    const std::string& socket_path,
    const std::vector<std::vector<std::string>>& containers, Duration limit) {
  v1beta1::AllocateRequest request;
  for (const std::vector<std::string>& ids : containers) {
    // A container without IDs still gets a request, so requests match `containers` one to one and
    // in order.
    request.add_container_requests()->mutable_devices_ids()->Add(ids.begin(),
                                                                 ids.end());
  }
  auto stub = v1beta1::DevicePlugin::NewStub(platform::DialUnix(socket_path));
  grpc::ClientContext ctx;
  ctx.set_deadline(DeadlineIn(limit));
  v1beta1::AllocateResponse response;
  grpc::Status status =
      Tracked(&ctx, [&] { return stub->Allocate(&ctx, request, &response); });
  if (!status.ok()) return platform::FromRpcStatus(status);
  return response;
}

}  // namespace testing_support
