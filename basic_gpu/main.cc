// dunmoor: a plain device plugin offering "gpu-vcore-" devices to the kubelet.
#include "absl/strings/str_format.h"
#include "basic_gpu/gpu_device_plugin.h"
#include "platform/daemon_settings.h"
#include "platform/error.h"
#include "platform/plain_logger.h"

// Start blocks this thread for as long as the plugin serves, so the lines after it run once
// serving has ended or listening has failed. An error is reported as fatal; a clean end goes on to
// Stop and exit code 0.
int main() {
  platform::ApplyDaemonSettings();
  std::unique_ptr<basic_gpu::GPUDevicePlugin> devicePlugin =
      basic_gpu::newGPUDevicePlugin("/var/lib/kubelet/device-plugins/kubelet.sock");
  absl::Status started = devicePlugin->Start();
  if (!started.ok()) {
    plain_log::Fatal(absl::StrFormat("Error starting the device plugin : %s",
                                     platform::ErrorText(started)));
  }
  devicePlugin->Stop();
  return 0;
}
