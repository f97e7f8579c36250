/*
 * Serves a fixed list of virtual devices to the kubelet over a Unix socket. Start listens,
 * publishes the RPC server through an atomic pointer and then blocks in Serve, while Stop reaches
 * the same server through that pointer. ListAndWatch copies the result of Devices into one
 * response and hands it to a stream object; the remaining calls fall to the shared handlers.
 */
#include "basic_gpu/gpu_device_plugin.h"

#include "absl/strings/str_cat.h"
#include "mps_sharing/device_list_stream.h"
#include "platform/plain_logger.h"
#include "platform/unix_listener.h"

namespace basic_gpu {

GPUDevicePlugin::GPUDevicePlugin(std::string socket)
    : DevicePluginHandlers(nullptr), socket(std::move(socket)) {}

std::unique_ptr<GPUDevicePlugin> newGPUDevicePlugin(std::string socket) {
  return std::make_unique<GPUDevicePlugin>(std::move(socket));
}

absl::Status GPUDevicePlugin::Start() {
  absl::StatusOr<std::unique_ptr<platform::UnixListener>> listener =
      platform::UnixListener::Listen(socket);
  if (!listener.ok()) return listener.status();
  auto rpc = std::make_shared<platform::RpcServer>();
  // Published before Serve blocks, so that Stop on another thread can find the server and end the
  // serving.
  server.store(rpc);
  rpc->RegisterService(v1beta1::DevicePlugin::service_full_name(), this);
  plain_log::Print("Starting GPU Device plugin server ...");
  absl::Status served = rpc->Serve(listener->get());
  // The listener ends with this frame, so no call may outlive it.
  rpc->Stop();
  return served;
}

void GPUDevicePlugin::Stop() {
  // The local shared_ptr keeps the server alive for the length of the call. Before Start has
  // stored one, this does nothing.
  if (std::shared_ptr<platform::RpcServer> rpc = server.load()) rpc->Stop();
}

std::vector<v1beta1::Device> GPUDevicePlugin::Devices() {
  std::vector<v1beta1::Device> devices(kGpuDeviceCount);
  for (int i = 0; i < kGpuDeviceCount; ++i) {
    devices[i].set_id(absl::StrCat("gpu-vcore-", i));
    devices[i].set_health("Healthy");
  }
  return devices;
}

grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse>*
GPUDevicePlugin::ListAndWatch(grpc::CallbackServerContext*, const v1beta1::Empty*) {
  v1beta1::ListAndWatchResponse response;
  for (v1beta1::Device& device : Devices()) {
    *response.add_devices() = std::move(device);
  }
  return new mps_sharing::DeviceListStream(std::move(response), {nullptr, nullptr});
}

}  // namespace basic_gpu
