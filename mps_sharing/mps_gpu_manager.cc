#include "mps_sharing/mps_gpu_manager.h"

#include <chrono>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "mps_sharing/plugin_service.h"
#include "mps_sharing/register_to_kubelet.h"
#include "mps_sharing/settings.h"
#include "platform/error.h"
#include "platform/leveled_logger.h"
#include "platform/unix_listener.h"

namespace mps_sharing {

namespace {

using std::chrono::seconds;

std::optional<struct stat> StatPath(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return std::nullopt;
  return st;
}

// A restarted kubelet serves a new socket, which often gets the old one's
// inode number: the change time tells them apart.
bool IsAnotherFile(const struct stat& now, const std::optional<struct stat>& before) {
  return !before.has_value() || now.st_dev != before->st_dev ||
         now.st_ino != before->st_ino ||
         now.st_ctim.tv_sec != before->st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != before->st_ctim.tv_nsec;
}

void ServingThread(platform::WaitGroup* wg, platform::RpcServer* server,
                   platform::UnixListener* listener) {
  absl::Status status = server->Serve(listener);
  leveled_log::Error(absl::StrFormat("device-plugin server stopped serving: %s",
                                     platform::ErrorText(status)));
  wg->Done();
}

}  // namespace

mpsGPUManager::mpsGPUManager(int64_t computePartitionSize, int64_t memPartitionSize)
    : computePartitionSize(computePartitionSize),
      memPartitionSize(memPartitionSize) {}

std::unique_ptr<mpsGPUManager> NewMpsGPUManager(int64_t computePartitionSize,
                                                int64_t memPartitionSize) {
  return std::make_unique<mpsGPUManager>(computePartitionSize, memPartitionSize);
}

void mpsGPUManager::Serve() {
  leveled_log::Info("Starting MPS GPU Manager");
  absl::StatusOr<std::unique_ptr<platform::UnixListener>> listener =
      platform::UnixListener::Listen(kPluginSocket);
  if (!listener.ok()) {
    leveled_log::Fatal(absl::StrFormat("starting device plugin server failed : %s",
                                       platform::ErrorText(listener.status())));
  }
  socket = kPluginSocket;
  auto server = std::make_shared<platform::RpcServer>();
  grpcServer.store(server);
  pluginService pluginbeta(this);
  pluginbeta.RegisterService();

  std::vector<std::thread> servingThreads;
  std::vector<std::unique_ptr<platform::WaitGroup>> passes;
  bool stopTaken = false;
  while (!stopTaken && !StopRequested()) {
    passes.push_back(std::make_unique<platform::WaitGroup>(1));
    platform::WaitGroup* wg = passes.back().get();
    servingThreads.emplace_back(ServingThread, wg, server.get(), listener->get());
    while (server->ServiceNames().empty()) std::this_thread::sleep_for(seconds(1));
    leveled_log::Info("device-plugin server started serving");

    // Taken before registering, so a restart right after it is not missed.
    std::optional<struct stat> kubeletSocket = StatPath(kKubeletSocket);
    grpc::ClientContext context;
    if (!BeginRegistration(&context)) continue;
    absl::Status registered = RegisterToKubelet(&context);
    EndRegistration();
    if (!registered.ok()) {
      // Cancelled by Stop: the loop's stop check takes it from here.
      if (server->stopped()) continue;
      server->Stop();
      wg->Wait();
      leveled_log::Fatal(platform::ErrorText(registered));
    }
    leveled_log::Info("device plugin registered with kubelet");
    stopTaken = AwaitNextPass(*wg, kubeletSocket);
  }
  stop.Close();
  // The service and the listener end with this frame: nothing may use them.
  server->Stop();
  for (std::thread& t : servingThreads) t.join();
}

bool mpsGPUManager::StopRequested() {
  // A stopped server means Stop is under way: wait for its value rather than
  // register again with nothing left to serve.
  if (grpcServer.load()->stopped()) {
    stop.Receive();
    return true;
  }
  return stop.TryReceive().has_value();
}

bool mpsGPUManager::AwaitNextPass(platform::WaitGroup& serving,
                                  const std::optional<struct stat>& kubelet_socket) {
  for (;;) {
    if (serving.WaitFor(seconds(1))) {
      // Serving failed by itself: give the node a moment before trying again.
      if (!grpcServer.load()->stopped()) std::this_thread::sleep_for(seconds(1));
      return false;
    }
    std::optional<struct stat> now = StatPath(kKubeletSocket);
    if (now.has_value() && IsAnotherFile(*now, kubelet_socket)) return false;
    // A Stop that came before the server existed could not stop it, and so
    // cannot end serving: it waits on the channel instead.
    if (stop.TryReceive().has_value()) return true;
  }
}

bool mpsGPUManager::BeginRegistration(grpc::ClientContext* context) {
  std::lock_guard lock(registeringMu);
  // Checked under the lock that Stop takes after stopping the server, so
  // either this sees the stop or Stop sees the registration.
  if (grpcServer.load()->stopped()) return false;
  registering = context;
  return true;
}

void mpsGPUManager::EndRegistration() {
  std::lock_guard lock(registeringMu);
  registering = nullptr;
}

void mpsGPUManager::Stop() {
  if (std::shared_ptr<platform::RpcServer> server = grpcServer.load()) server->Stop();
  {
    std::lock_guard lock(registeringMu);
    if (registering != nullptr) registering->TryCancel();
  }
  stop.Send(true);
  stop.Receive();
  leveled_log::Info("MPS GPU Manager stopped");
}

}  // namespace mps_sharing
