#ifndef MPS_SHARING_DEVICE_PLUGIN_HANDLERS_H_
#define MPS_SHARING_DEVICE_PLUGIN_HANDLERS_H_

#include "api.grpc.pb.h"
#include "mps_sharing/allocate.h"

namespace mps_sharing {

// The unary operations of the DevicePlugin service, answered the same way by
// both plugins; each plugin adds its own device stream (ListAndWatch).
// Handlers read nothing of the object after construction and take no lock.
class DevicePluginHandlers : public v1beta1::DevicePlugin::CallbackService {
 public:
  // `on_container` runs once for each container that Allocate answers; null
  // for none.
  explicit DevicePluginHandlers(ContainerAllocatedHook on_container)
      : on_container_(on_container) {}

  grpc::ServerUnaryReactor* GetDevicePluginOptions(
      grpc::CallbackServerContext* context, const v1beta1::Empty* request,
      v1beta1::DevicePluginOptions* response) override;

  grpc::ServerUnaryReactor* GetPreferredAllocation(
      grpc::CallbackServerContext* context,
      const v1beta1::PreferredAllocationRequest* request,
      v1beta1::PreferredAllocationResponse* response) override;

  grpc::ServerUnaryReactor* Allocate(grpc::CallbackServerContext* context,
                                     const v1beta1::AllocateRequest* request,
                                     v1beta1::AllocateResponse* response) override;

  grpc::ServerUnaryReactor* PreStartContainer(
      grpc::CallbackServerContext* context,
      const v1beta1::PreStartContainerRequest* request,
      v1beta1::PreStartContainerResponse* response) override;

 private:
  const ContainerAllocatedHook on_container_;
};

}  // namespace mps_sharing

#endif  // MPS_SHARING_DEVICE_PLUGIN_HANDLERS_H_
