#ifndef TESTS_SUPPORT_STAND_IN_KUBELET_H_
#define TESTS_SUPPORT_STAND_IN_KUBELET_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "api.pb.h"
#include "tests/support/private_kubelet_dir.h"

namespace testing_support {

// `path` made lexically shortest, as Go's filepath.Clean does: repeated
// slashes become one, "." parts go, ".." parts remove the part before them
// (at the root they go), and a trailing slash goes. Empty becomes ".".
std::string CleanPath(absl::string_view path);

// `dir` and `name` joined with a slash and cleaned, as Go's filepath.Join
// does: a leading slash in `name` does not make it absolute, and an empty
// part is left out ("" when both are empty).
std::string JoinPath(absl::string_view dir, absl::string_view name);

// True when `name` is an extended resource name: a DNS subdomain (lower-case
// letters, digits, '-' and '.'; at most 253 characters) that is neither
// "kubernetes.io" nor ends in ".kubernetes.io", then '/', then a name of 1 to
// 63 letters, digits, '-', '_' and '.' that begins and ends with a letter or
// digit.
bool IsExtendedResourceName(absl::string_view name);

// A kubelet's device plugin registration, for tests: serves the Registration
// service at "<folder>/kubelet.sock" and treats each registration as a
// kubelet does. It checks the version ("v1beta1") and the resource name
// (INVALID_ARGUMENT otherwise), joins the folder with the endpoint, calls
// GetDevicePluginOptions on that socket before it answers (a failure there
// fails the registration with UNKNOWN, naming the socket and the cause), and
// after answering OK keeps a ListAndWatch stream open on a thread of its own,
// keeping the latest device list. All methods are thread-safe, but Start,
// Restart and Stop must not be called from a callback of the kubelet.
class StandInKubelet {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // One registration that was answered. Registrations refused because the
  // kubelet was stopping are not recorded.
  struct Registration {
    // As received; request.has_options() tells whether options was sent.
    v1beta1::RegisterRequest request;
    // How many Restarts came before it.
    int generation = 0;
    // The plugin's socket: the folder joined with request.endpoint().
    std::string socket_path;
    // What Register answered.
    grpc::Status answer;
    // What GetDevicePluginOptions returned, when it succeeded.
    std::optional<v1beta1::DevicePluginOptions> plugin_options;
    // How many lists ListAndWatch delivered, and the latest.
    int lists_received = 0;
    std::vector<v1beta1::Device> devices;
    // How ListAndWatch ended; empty while it is open or was never opened.
    std::optional<grpc::Status> stream_end;
  };

  // A kubelet for the device plugin folder `folder`; serves nothing before
  // Start.
  explicit StandInKubelet(std::string folder = kDevicePluginDir);

  StandInKubelet(const StandInKubelet&) = delete;
  StandInKubelet& operator=(const StandInKubelet&) = delete;

  // Stops (see Stop).
  ~StandInKubelet();

  // Starts serving at socket_path(). Fails when a file is already there
  // (which it leaves alone), or when started before or stopped.
  absl::Status Start();

  // Restarts as a kubelet does: stops serving (its socket goes), cancels
  // every call and stream it has open, deletes every entry of the folder
  // that is not a folder, plugin sockets included, and serves a new socket
  // at the same path. Fails after Stop, or when the new socket fails.
  absl::Status Restart();

  // Ends serving, every call and stream, and every thread; every Wait
  // returns at once from then on. Idempotent.
  void Stop();

  // From now on answers every Register with `status` alone, checking and
  // dialing nothing; OK goes back to the normal behaviour.
  void AnswerRegisterWith(grpc::Status status);

  const std::string& folder() const { return folder_; }

  // "<folder>/kubelet.sock".
  std::string socket_path() const;

  // Waits at most `limit` until `done` holds for the recorded registrations,
  // and returns whether it does. `done` runs with the kubelet's lock held:
  // it must not call the kubelet.
  bool WaitUntil(std::function<bool(const std::vector<Registration>&)> done,
                 Duration limit);

  // Waits at most `limit` until `count` registrations are recorded.
  bool WaitForRegistrations(std::size_t count, Duration limit);

  // Waits at most `limit` until registration `index` received at least
  // `lists` device lists.
  bool WaitForDevices(std::size_t index, Duration limit, int lists = 1);

  // The registrations recorded so far, in the order they were answered.
  std::vector<Registration> Registrations() const;

  // Calls Allocate on the plugin at `socket_path`, asking for the device IDs
  // of `containers`, one list per container; the call ends after `limit`
  // and when the kubelet stops.
  absl::StatusOr<v1beta1::AllocateResponse> Allocate(
      const std::string& socket_path,
      const std::vector<std::vector<std::string>>& containers,
      Duration limit = std::chrono::seconds(10));

 private:
  class Service;
  struct Serving;

  // Answers or hands off one Register call.
  void OnRegister(const v1beta1::RegisterRequest& request,
                  grpc::ServerUnaryReactor* reactor);

  // Dials the plugin, answers the call, then follows its device lists.
  void FollowPlugin(Registration registration, grpc::ServerUnaryReactor* reactor);

  // Runs `call` with `ctx` cancellable by a stop; a stop that has begun
  // cancels it before it starts.
  grpc::Status Tracked(grpc::ClientContext* ctx,
                       const std::function<grpc::Status()>& call);

  // Serves a new socket. Needs lifecycle_mu_.
  absl::Status StartServing();

  // Stops serving, cancels every call, joins every thread. Needs
  // lifecycle_mu_.
  void StopServing();

  const std::string folder_;

  // Serializes Start, Restart and Stop; taken before mu_.
  std::mutex lifecycle_mu_;
  std::unique_ptr<Serving> serving_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Registration> registrations_;
  std::optional<grpc::Status> forced_answer_;
  std::set<grpc::ClientContext*> open_calls_;
  std::vector<std::thread> followers_;
  int generation_ = 0;
  // While true, calls are cancelled and registrations refused.
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_STAND_IN_KUBELET_H_
