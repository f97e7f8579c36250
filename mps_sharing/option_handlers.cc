/*
 * Builds the plugin's option flags and its preferred-allocation answers from the arguments alone,
 * with no shared state.
 */
#include "mps_sharing/option_handlers.h"

namespace mps_sharing {

v1beta1::DevicePluginOptions GetDevicePluginOptions() {
  v1beta1::DevicePluginOptions options;
  options.set_pre_start_required(false);
  options.set_get_preferred_allocation_available(false);
  return options;
}

void GetPreferredAllocation(const v1beta1::PreferredAllocationRequest& request,
                            v1beta1::PreferredAllocationResponse* response) {
  // A container with no must-include IDs still gets an empty entry, so answers match requests by
  // index.
  for (const auto& container : request.container_requests()) {
    *response->add_container_responses()->mutable_deviceids() =
        container.must_include_deviceids();
  }
}

}  // namespace mps_sharing
