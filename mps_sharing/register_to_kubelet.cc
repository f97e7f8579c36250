/*
 * Announces the plugin's resource with one blocking call over the kubelet's unix socket, and turns
 * a failure into a status that names the step.
 */
#include "mps_sharing/register_to_kubelet.h"

#include "api.grpc.pb.h"
#include "mps_sharing/settings.h"
#include "platform/error.h"
#include "platform/unix_client.h"

namespace mps_sharing {

absl::Status RegisterToKubelet(grpc::ClientContext* context) {
  std::shared_ptr<grpc::Channel> channel = platform::DialUnix(kKubeletSocket);
  // Checked first because the stub uses its channel without a null check.
  if (channel == nullptr) {
    return absl::UnavailableError(
        "device plugin cannot connect to the kubelet service: no channel");
  }
  auto client = v1beta1::Registration::NewStub(channel);
  v1beta1::RegisterRequest request;
  request.set_version("v1beta1");
  // The kubelet joins its folder with this, so the bare file name it is.
  request.set_endpoint(kPluginEndpoint);
  request.set_resource_name(gpuResourceName);
  v1beta1::Empty reply;
  // Blocks this thread, so a cancel has to come from another one.
  grpc::Status status = client->Register(context, request, &reply);
  if (!status.ok()) {
    return platform::Wrap("device plugin cannot register to kubelet service: ",
                          platform::FromRpcStatus(status));
  }
  return absl::OkStatus();
}

}  // namespace mps_sharing
