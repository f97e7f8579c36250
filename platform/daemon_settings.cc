#include "platform/daemon_settings.h"

#include "absl/synchronization/mutex.h"

// Read by jemalloc (linked into the plugins unless sanitized): one arena,
// thread caches for few small objects only, and pages back at once, so what
// gRPC's dozens of threads free after a burst of streams does not stay
// resident.
extern "C" {
const char* malloc_conf =
    "narenas:1,tcache_max:1024,tcache_nslots_small_max:8,dirty_decay_ms:0,"
    "muzzy_decay_ms:0";
}

namespace platform {

void ApplyDaemonSettings() {
  // Debian's abseil is built without NDEBUG: every gRPC lock would also
  // update a process-wide deadlock graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace platform
