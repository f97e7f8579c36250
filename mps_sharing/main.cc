// corlane: shares one GPU among containers through the CUDA Multi-Process
// Service, as a device plugin of the kubelet.
#include "absl/cleanup/cleanup.h"
#include "absl/synchronization/mutex.h"
#include "mps_sharing/mps_gpu_manager.h"

// jemalloc's settings (linked in unless sanitized): one arena and no thread caches hold what gRPC's dozens of threads free in one place, and freed pages go back at once, so a burst of streams leaves nothing resident.
extern "C" {
const char* malloc_conf = "narenas:1,tcache:false,dirty_decay_ms:0,muzzy_decay_ms:0";
}

int main() {
  // Debian's abseil is built without NDEBUG: every gRPC lock would also update a process-wide deadlock graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::unique_ptr<mps_sharing::mpsGPUManager> manager =
      mps_sharing::NewMpsGPUManager(1, 256);
  absl::Cleanup stop = [&] { manager->Stop(); };
  manager->Serve();
}
