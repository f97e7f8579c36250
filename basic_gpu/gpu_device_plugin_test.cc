/*
 * Checks the parts of the plugin that need no socket: the names, health and missing topology of
 * the device list, and that Stop is harmless before Start.
 */
#include "basic_gpu/gpu_device_plugin.h"

#include <gtest/gtest.h>

namespace basic_gpu {
namespace {

TEST(GPUDevicePlugin, DevicesAreNumberedFromZeroWithoutLeadingZeros) {
  std::vector<v1beta1::Device> devices = GPUDevicePlugin::Devices();
  // Index 10 is the first two-digit name, so at least 11 devices are needed for the reads below.
  ASSERT_GE(devices.size(), 11u);
  EXPECT_EQ(devices[0].id(), "gpu-vcore-0");
  EXPECT_EQ(devices[1].id(), "gpu-vcore-1");
  EXPECT_EQ(devices[10].id(), "gpu-vcore-10");
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].id(), "gpu-vcore-" + std::to_string(i));
    EXPECT_EQ(devices[i].health(), "Healthy");
    EXPECT_FALSE(devices[i].has_topology());
  }
}

TEST(GPUDevicePlugin, StopWithoutAServerDoesNothing) {
  auto plugin = newGPUDevicePlugin("/nonexistent/never-created.sock");
  plugin->Stop();
  plugin->Stop();
  // Nothing called Start, so the pointer is still null and both Stop calls took the empty path.
  EXPECT_EQ(plugin->server.load(), nullptr);
}

}  // namespace
}  // namespace basic_gpu
