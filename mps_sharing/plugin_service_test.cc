/*
 * Checks the list of virtual devices that pluginService builds from a manager's two partition
 * sizes: how many of each kind, in which order and under which IDs.
 */
#include "mps_sharing/plugin_service.h"

#include <gtest/gtest.h>

#include "mps_sharing/mps_gpu_manager.h"

namespace mps_sharing {
namespace {

TEST(ListDevices, ComputeDevicesThenMemoryDevices) {
  // Both divisions drop the remainder: 100 / 3 gives 33 compute devices and 16384 / 1000 gives 16
  // memory devices. A memory size of 20000 is above the 16384 available, so that case has no
  // memory device at all.
  struct Case {
    int64_t compute_size, mem_size;
    int compute_count, mem_count;
  } cases[] = {{1, 256, 100, 64}, {3, 1000, 33, 16}, {100, 16384, 1, 1}, {7, 20000, 14, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.compute_size << "/" << c.mem_size);
    auto manager = NewMpsGPUManager(c.compute_size, c.mem_size);
    std::vector<v1beta1::Device> devices = pluginService(manager.get()).ListDevices();
    // Fatal on a wrong count, because the loops below index the list by the expected counts.
    ASSERT_EQ(devices.size(), static_cast<size_t>(c.compute_count + c.mem_count));
    for (int i = 0; i < c.compute_count; ++i) {
      EXPECT_EQ(devices[i].id(), "mps.corlane.example/vcore-" + std::to_string(i));
    }
    for (int i = 0; i < c.mem_count; ++i) {
      EXPECT_EQ(devices[c.compute_count + i].id(),
                "mps.corlane.example/vmemory-" + std::to_string(i));
    }
    for (const auto& d : devices) {
      EXPECT_EQ(d.health(), "Healthy");
      EXPECT_FALSE(d.has_topology());
    }
  }
}

TEST(ListDevices, CorlaneSizesGiveTheKnownEnds) {
  auto manager = NewMpsGPUManager(1, 256);
  std::vector<v1beta1::Device> devices = pluginService(manager.get()).ListDevices();
  ASSERT_EQ(devices.size(), 164u);
  EXPECT_EQ(devices[0].id(), "mps.corlane.example/vcore-0");
  EXPECT_EQ(devices[99].id(), "mps.corlane.example/vcore-99");
  EXPECT_EQ(devices[100].id(), "mps.corlane.example/vmemory-0");
  EXPECT_EQ(devices[163].id(), "mps.corlane.example/vmemory-63");
  for (const auto& d : devices) EXPECT_LE(d.id().size(), 63u);
}

}  // namespace
}  // namespace mps_sharing
