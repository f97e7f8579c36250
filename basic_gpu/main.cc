// dunmoor: a plain device plugin offering "gpu-vcore-" devices to the kubelet.
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "basic_gpu/gpu_device_plugin.h"
#include "platform/error.h"
#include "platform/plain_logger.h"

// jemalloc's settings (linked in unless sanitized): one arena, thread caches for few small objects only, and pages back at once, so what gRPC's dozens of threads free after a burst of streams does not stay resident.
extern "C" {
const char* malloc_conf =
    "narenas:1,tcache_max:1024,tcache_nslots_small_max:8,dirty_decay_ms:0,muzzy_decay_ms:0";
}

int main() {
  // Debian's abseil is built without NDEBUG: every gRPC lock would also update a process-wide deadlock graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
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
