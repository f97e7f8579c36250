/*
 * Checks Allocate directly, without a gRPC server: requests built from device counts go in, and
 * the filled response and the number of hook calls are compared with those counts. One test covers
 * the answers with a counting hook, the other a null hook.
 */
#include "mps_sharing/allocate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mps_sharing {
namespace {

// Global because the hook is a plain function pointer and can carry no state of its own.
int allocated_containers = 0;
void CountContainer() { ++allocated_containers; }

// One container request per entry, so {3, 0, 50} makes three containers, the second with no
// devices.
v1beta1::AllocateRequest Request(const std::vector<int>& device_counts) {
  v1beta1::AllocateRequest request;
  for (int count : device_counts) {
    auto* container = request.add_container_requests();
    for (int i = 0; i < count; ++i) {
      container->add_devices_ids("mps.corlane.example/vcore-" + std::to_string(i));
    }
  }
  return request;
}

TEST(Allocate, EachContainerGetsItsDeviceCountThePinnedLimitAndAReadOnlyMount) {
  // The first case has no containers at all, the second has one container with zero devices; 150
  // shows that the percentage is not capped at 100.
  struct Case {
    std::vector<int> device_counts;
  } cases[] = {{{}}, {{0}}, {{1}}, {{150}}, {{3, 0, 50}}};
  for (const Case& c : cases) {
    // The counter outlives a case: without the reset, the last one would compare 6 with 3.
    allocated_containers = 0;
    v1beta1::AllocateResponse response;
    Allocate(Request(c.device_counts), &response, &CountContainer);
    ASSERT_EQ(response.container_responses_size(), c.device_counts.size());
    EXPECT_EQ(allocated_containers, static_cast<int>(c.device_counts.size()));
    for (size_t i = 0; i < c.device_counts.size(); ++i) {
      const auto& answer = response.container_responses(i);
      ASSERT_EQ(answer.envs_size(), 2);
      EXPECT_EQ(answer.envs().at("CUDA_MPS_ACTIVE_THREAD_PERCENTAGE"),
                std::to_string(c.device_counts[i]));
      EXPECT_EQ(answer.envs().at("CUDA_MPS_PINNED_DEVICE_MEM_LIMIT"), "0=2G");
      ASSERT_EQ(answer.mounts_size(), 1);
      EXPECT_EQ(answer.mounts(0).container_path(), "/usr/local/nvidia");
      EXPECT_EQ(answer.mounts(0).host_path(), "/usr/local/nvidia");
      EXPECT_TRUE(answer.mounts(0).read_only());
      EXPECT_EQ(answer.devices_size(), 0);
      EXPECT_EQ(answer.annotations_size(), 0);
    }
  }
}

TEST(Allocate, WithoutAHookAnswersAllTheSame) {
  v1beta1::AllocateResponse response;
  Allocate(Request({2}), &response, nullptr);
  ASSERT_EQ(response.container_responses_size(), 1);
  EXPECT_EQ(response.container_responses(0).envs().at("CUDA_MPS_ACTIVE_THREAD_PERCENTAGE"), "2");
}

}  // namespace
}  // namespace mps_sharing
