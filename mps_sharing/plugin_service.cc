/*
 * Presents one GPU to the kubelet as many virtual devices, and logs what happens to them.
 * ListAndWatch builds the list from the manager's partition sizes and hands it to a
 * DeviceListStream, while the unary calls come from DevicePluginHandlers. The manager must have
 * stored its RPC server before RegisterService is called.
 */
#include "mps_sharing/plugin_service.h"

#include "absl/strings/str_format.h"
#include "mps_sharing/device_list_stream.h"
#include "mps_sharing/mps_gpu_manager.h"
#include "mps_sharing/settings.h"
#include "platform/error.h"
#include "platform/leveled_logger.h"

namespace mps_sharing {

namespace {

// The ID depends only on prefix and index, so every stream reports the same IDs for the same
// partition sizes.
v1beta1::Device virtualDevice(const char* prefix, int64_t index) {
  v1beta1::Device device;
  device.set_id(absl::StrFormat("%s-%d", prefix, index));
  device.set_health("Healthy");
  return device;
}

void LogAllocatedContainer() {
  leveled_log::Info("Successfully allocated the devices ...");
}

void LogListSent() { leveled_log::Info("Successfully sent the list of devices ..."); }

void LogListSendFailed(const absl::Status& error) {
  leveled_log::Info(absl::StrFormat("Error sending device list : %s",
                                    platform::ErrorText(error)));
}

}  // namespace

// Keeps only the pointer, so the manager must outlive the service.
pluginService::pluginService(const mpsGPUManager* mgm)
    : DevicePluginHandlers(&LogAllocatedContainer), mgm(mgm) {}

// Both sizes must be positive, as they are divisors. Division drops the remainder: a compute size
// of 1 gives 100 devices, a size of 30 gives 3. Compute devices come first in the list.
std::vector<v1beta1::Device> pluginService::ListDevices() const {
  const int64_t computeDevicesCount = 100 / mgm->computePartitionSize;
  const int64_t memoryDevicesCount = gpuMemoryAvailable / mgm->memPartitionSize;
  std::vector<v1beta1::Device> virtualDevices;
  virtualDevices.reserve(computeDevicesCount + memoryDevicesCount);
  for (int64_t i = 0; i < computeDevicesCount; ++i) {
    virtualDevices.push_back(virtualDevice(computeResourceName, i));
  }
  for (int64_t i = 0; i < memoryDevicesCount; ++i) {
    virtualDevices.push_back(virtualDevice(memResourceName, i));
  }
  return virtualDevices;
}

void pluginService::RegisterService() {
  // The server gets a bare pointer to this service, which must stay alive while calls can arrive.
  mgm->grpcServer.load()->RegisterService(
      v1beta1::DevicePlugin::service_full_name(), this);
}

grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse>*
pluginService::ListAndWatch(grpc::CallbackServerContext*, const v1beta1::Empty*) {
  v1beta1::ListAndWatchResponse response;
  for (v1beta1::Device& device : ListDevices()) {
    *response.add_devices() = std::move(device);
  }
  // Not a leak: the stream deletes itself in OnDone.
  return new DeviceListStream(std::move(response),
                              {&LogListSent, &LogListSendFailed});
}

}  // namespace mps_sharing
