#ifndef MPS_SHARING_OPTION_HANDLERS_H_
#define MPS_SHARING_OPTION_HANDLERS_H_

#include "api.pb.h"

namespace mps_sharing {

// The plugin asks the kubelet for neither pre-start calls nor preferred
// allocations: both flags false.
v1beta1::DevicePluginOptions GetDevicePluginOptions();

// Fills `response` with one answer per container request, in order, each
// holding exactly the request's must-include IDs (same order, repeats kept).
// The available IDs and the allocation size are not consulted.
void GetPreferredAllocation(const v1beta1::PreferredAllocationRequest& request,
                            v1beta1::PreferredAllocationResponse* response);

}  // namespace mps_sharing

#endif  // MPS_SHARING_OPTION_HANDLERS_H_
