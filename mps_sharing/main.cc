// corlane: shares one GPU among containers through the CUDA Multi-Process
// Service, as a device plugin of the kubelet.
#include "absl/cleanup/cleanup.h"
#include "mps_sharing/mps_gpu_manager.h"
#include "platform/daemon_settings.h"

int main() {
  platform::ApplyDaemonSettings();
  std::unique_ptr<mps_sharing::mpsGPUManager> manager =
      mps_sharing::NewMpsGPUManager(1, 256);
  absl::Cleanup stop = [&] { manager->Stop(); };
  manager->Serve();
}
