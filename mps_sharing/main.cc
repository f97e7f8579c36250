// corlane: shares one GPU among containers through the CUDA Multi-Process
// Service, as a device plugin of the kubelet.
#include "absl/cleanup/cleanup.h"
#include "absl/synchronization/mutex.h"
#include "mps_sharing/mps_gpu_manager.h"

// jemalloc's settings (linked in unless sanitized): one arena, thread caches for few small objects only, and pages back at once, so what gRPC's dozens of threads free after a burst of streams does not stay resident.
extern "C" {
const char* malloc_conf =
    "narenas:1,tcache_max:1024,tcache_nslots_small_max:8,dirty_decay_ms:0,muzzy_decay_ms:0";
}

int main() {
  // Debian's abseil is built without NDEBUG: every gRPC lock would also update a process-wide deadlock graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::unique_ptr<mps_sharing::mpsGPUManager> manager =
      mps_sharing::NewMpsGPUManager(1, 256);
  absl::Cleanup stop = [&] { manager->Stop(); };
  manager->Serve();
}
