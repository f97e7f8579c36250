#ifndef MPS_SHARING_MPS_GPU_MANAGER_H_
#define MPS_SHARING_MPS_GPU_MANAGER_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "api.pb.h"
#include "platform/rpc_server.h"
#include "platform/stop_channel.h"
#include "platform/wait_group.h"

namespace mps_sharing {

// The one central object of corlane: it serves the DevicePlugin service on
// corlane's socket, keeps corlane registered with the kubelet, and ends when
// told through its stop channel.
class mpsGPUManager {
 public:
  mpsGPUManager(int64_t computePartitionSize, int64_t memPartitionSize);
  mpsGPUManager(const mpsGPUManager&) = delete;
  mpsGPUManager& operator=(const mpsGPUManager&) = delete;

  // Opens corlane's socket, serves on it and registers with the kubelet, once
  // at start and again whenever the kubelet has restarted, until Stop.
  // Ends the process through a fatal line when the socket can't be opened or
  // a registration fails.
  void Serve();

  // From another thread than Serve's: stops the RPC server (its socket file
  // goes with it) and cancels a registration under way, then waits until
  // Serve has left its loop. After Serve has
  // returned it waits for nothing.
  void Stop();

  // Set once by Serve, before serving begins; read by Stop from any thread.
  std::atomic<std::shared_ptr<platform::RpcServer>> grpcServer;
  // Kept empty: the device list is built afresh for every call.
  std::map<std::string, v1beta1::Device> devices;
  const int64_t computePartitionSize;
  const int64_t memPartitionSize;
  // corlane's socket path, once Serve listens on it.
  std::string socket;
  platform::StopChannel stop;

 private:
  // At the top of a pass: true when Stop asked the loop to end, after taking
  // its value.
  bool StopRequested();

  // Lets Stop cancel the registration under `context`; false, and nothing to
  // register, once the server was stopped.
  bool BeginRegistration(grpc::ClientContext* context);
  void EndRegistration();

  // After a registration: waits until serving has ended, the kubelet has
  // restarted (another file at its socket path than `kubelet_socket`), or a
  // Stop is waiting. True when a stop value was taken.
  bool AwaitNextPass(platform::WaitGroup& serving,
                     const std::optional<struct stat>& kubelet_socket);

  // The registration under way, for Stop to cancel.
  std::mutex registeringMu;
  grpc::ClientContext* registering = nullptr;
};

// A new manager with the given partition sizes (both positive), an empty
// device map, an open stop channel, no RPC server and no socket.
std::unique_ptr<mpsGPUManager> NewMpsGPUManager(int64_t computePartitionSize,
                                                int64_t memPartitionSize);

}  // namespace mps_sharing

#endif  // MPS_SHARING_MPS_GPU_MANAGER_H_
