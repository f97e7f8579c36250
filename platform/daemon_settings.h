#ifndef PLATFORM_DAEMON_SETTINGS_H_
#define PLATFORM_DAEMON_SETTINGS_H_

namespace platform {

// Process-wide settings for a plugin that runs for months beside the
// kubelet; first thing in main, before gRPC starts. Linking this also sets
// jemalloc's options, where jemalloc is the allocator.
void ApplyDaemonSettings();

}  // namespace platform

#endif  // PLATFORM_DAEMON_SETTINGS_H_
