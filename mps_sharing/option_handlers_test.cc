/*
 * Checks the two option functions by direct calls: the flags that the plugin reports, and that
 * preferred allocation hands back the must-include IDs and nothing else. Requests are built from a
 * small table whose rows also serve as the expected answers.
 */
#include "mps_sharing/option_handlers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mps_sharing {
namespace {

using Ids = std::vector<std::string>;

TEST(GetDevicePluginOptions, AsksForNeitherPreStartNorPreferredAllocation) {
  v1beta1::DevicePluginOptions options = GetDevicePluginOptions();
  EXPECT_FALSE(options.pre_start_required());
  EXPECT_FALSE(options.get_preferred_allocation_available());
  // Proto3 leaves false flags off the wire, so a size of zero shows that no other option was set
  // either.
  EXPECT_EQ(options.ByteSizeLong(), 0u);
}

TEST(GetPreferredAllocation, EchoesMustIncludeIdsOnly) {
  struct Container {
    Ids available;
    Ids must_include;
    int size;
  };
  // All three go into one request, which also tests that answers keep the order of the containers.
  // The last row's must-include ID is not among its available ones and is echoed all the same.
  const std::vector<Container> containers = {
      {{"a", "b", "c"}, {"b", "b", "a"}, 1},  // repeats kept, size ignored
      {{"a", "b"}, {}, 2},                     // still gets its entry
      {{}, {"z"}, 0},
  };
  v1beta1::PreferredAllocationRequest request;
  for (const Container& c : containers) {
    auto* r = request.add_container_requests();
    for (const auto& id : c.available) r->add_available_deviceids(id);
    for (const auto& id : c.must_include) r->add_must_include_deviceids(id);
    r->set_allocation_size(c.size);
  }
  v1beta1::PreferredAllocationResponse response;
  GetPreferredAllocation(request, &response);
  // Stops the test here on a mismatch, since the loop below indexes the answers by container.
  ASSERT_EQ(response.container_responses_size(), containers.size());
  for (size_t i = 0; i < containers.size(); ++i) {
    const auto& got = response.container_responses(i).deviceids();
    EXPECT_EQ(Ids(got.begin(), got.end()), containers[i].must_include) << i;
  }
}

TEST(GetPreferredAllocation, EmptyRequestGivesEmptyAnswer) {
  v1beta1::PreferredAllocationResponse response;
  GetPreferredAllocation(v1beta1::PreferredAllocationRequest(), &response);
  EXPECT_EQ(response.container_responses_size(), 0);
}

}  // namespace
}  // namespace mps_sharing
