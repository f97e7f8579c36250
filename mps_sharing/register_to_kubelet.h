#ifndef MPS_SHARING_REGISTER_TO_KUBELET_H_
#define MPS_SHARING_REGISTER_TO_KUBELET_H_

#include <grpcpp/grpcpp.h>

#include "absl/status/status.h"

namespace mps_sharing {

// Tells the kubelet, over its registration socket, that corlane serves the
// DevicePlugin service on its own socket for gpuResourceName. One Register
// call under `context` on a connection of its own, closed before returning.
// The call has no deadline: cancelling `context` is the way to end a wait on
// a kubelet that never answers. Errors read "device plugin cannot register to
// kubelet service: " followed by the call's error.
absl::Status RegisterToKubelet(grpc::ClientContext* context);

}  // namespace mps_sharing

#endif  // MPS_SHARING_REGISTER_TO_KUBELET_H_
