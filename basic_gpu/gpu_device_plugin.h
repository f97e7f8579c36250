#ifndef BASIC_GPU_GPU_DEVICE_PLUGIN_H_
#define BASIC_GPU_GPU_DEVICE_PLUGIN_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "mps_sharing/device_plugin_handlers.h"
#include "platform/rpc_server.h"

namespace basic_gpu {

// How many "gpu-vcore-" devices dunmoor offers.
inline constexpr int kGpuDeviceCount = 16;

// dunmoor's one record and its DevicePlugin service: the shared handlers,
// without a log line per allocated container, and its own device stream.
class GPUDevicePlugin final : public mps_sharing::DevicePluginHandlers {
 public:
  // A record that will listen on `socket`, with no server yet.
  explicit GPUDevicePlugin(std::string socket);

  // Listens on the socket, creates the RPC server, and serves on the calling
  // thread until serving ends. Returns the listen error as it came when the
  // path is taken (a file there is never touched), the error serving ended
  // with, or none after Stop.
  absl::Status Start();

  // Stops the RPC server, if there is one, at once; its socket file goes with
  // it. Safe from any thread.
  void Stop();

  // The devices "gpu-vcore-0" up to kGpuDeviceCount - 1, each "Healthy" with
  // no topology, in index order.
  static std::vector<v1beta1::Device> Devices();

  // Sends Devices once and keeps the stream open until it is cancelled.
  grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse>* ListAndWatch(
      grpc::CallbackServerContext* context,
      const v1beta1::Empty* request) override;

  const std::string socket;
  // Set once by Start before serving; read by Stop from any thread.
  std::atomic<std::shared_ptr<platform::RpcServer>> server;
};

// A new record for `socket`.
std::unique_ptr<GPUDevicePlugin> newGPUDevicePlugin(std::string socket);

}  // namespace basic_gpu

#endif  // BASIC_GPU_GPU_DEVICE_PLUGIN_H_
