/*
 * Adapts the plain functions that compute the plugin's answers to gRPC's callback interface. Each
 * handler fills the response on the calling thread, then finishes the call through Answered, so no
 * call stays pending after its handler returns.
 */
#include "mps_sharing/device_plugin_handlers.h"

#include "mps_sharing/option_handlers.h"

namespace mps_sharing {

namespace {

// Call this last: Finish sends the response, so it has to be filled by then. The default reactor
// belongs to the context and must not be deleted here.
grpc::ServerUnaryReactor* Answered(grpc::CallbackServerContext* context) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace

grpc::ServerUnaryReactor* DevicePluginHandlers::GetDevicePluginOptions(
    grpc::CallbackServerContext* context, const v1beta1::Empty*,
    v1beta1::DevicePluginOptions* response) {
  *response = mps_sharing::GetDevicePluginOptions();
  return Answered(context);
}

grpc::ServerUnaryReactor* DevicePluginHandlers::GetPreferredAllocation(
    grpc::CallbackServerContext* context,
    const v1beta1::PreferredAllocationRequest* request,
    v1beta1::PreferredAllocationResponse* response) {
  // The namespace is spelled out because the bare name would find this member function instead.
  mps_sharing::GetPreferredAllocation(*request, response);
  return Answered(context);
}

grpc::ServerUnaryReactor* DevicePluginHandlers::Allocate(
    grpc::CallbackServerContext* context, const v1beta1::AllocateRequest* request,
    v1beta1::AllocateResponse* response) {
  mps_sharing::Allocate(*request, response, on_container_);
  return Answered(context);
}

grpc::ServerUnaryReactor* DevicePluginHandlers::PreStartContainer(
    grpc::CallbackServerContext* context, const v1beta1::PreStartContainerRequest*,
    v1beta1::PreStartContainerResponse*) {
  // Nothing is prepared before a start; the answer is an empty success.
  return Answered(context);
}

}  // namespace mps_sharing
