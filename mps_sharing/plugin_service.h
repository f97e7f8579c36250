#ifndef MPS_SHARING_PLUGIN_SERVICE_H_
#define MPS_SHARING_PLUGIN_SERVICE_H_

#include <vector>

#include "api.grpc.pb.h"
#include "mps_sharing/device_plugin_handlers.h"

namespace mps_sharing {

class mpsGPUManager;

// corlane's DevicePlugin service: the shared unary handlers, logging each
// allocated container, and the stream of virtual devices. Shared by all
// threads of the RPC server; never changed after it is built.
class pluginService final : public DevicePluginHandlers {
 public:
  // Serves for `mgm`, which must outlive it; only its partition sizes are
  // read.
  explicit pluginService(const mpsGPUManager* mgm);

  // The virtual devices: 100 / computePartitionSize compute devices, then
  // gpuMemoryAvailable / memPartitionSize memory devices, each "Healthy" and
  // with no topology. IDs are "<prefix>-<index within its kind>".
  std::vector<v1beta1::Device> ListDevices() const;

  // Registers this service on the manager's RPC server.
  void RegisterService();

  // Sends ListDevices once and keeps the stream open until it is cancelled.
  grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse>* ListAndWatch(
      grpc::CallbackServerContext* context,
      const v1beta1::Empty* request) override;

 private:
  const mpsGPUManager* const mgm;
};

}  // namespace mps_sharing

#endif  // MPS_SHARING_PLUGIN_SERVICE_H_
