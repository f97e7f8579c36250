#include "mps_sharing/allocate.h"

#include <string>

namespace mps_sharing {

namespace {

constexpr char kNvidiaFolder[] = "/usr/local/nvidia";

}  // namespace

void Allocate(const v1beta1::AllocateRequest& request,
              v1beta1::AllocateResponse* response,
              ContainerAllocatedHook on_container) {
  for (const v1beta1::ContainerAllocateRequest& container :
       request.container_requests()) {
    v1beta1::ContainerAllocateResponse* answer =
        response->add_container_responses();
    auto& envs = *answer->mutable_envs();
    envs["CUDA_MPS_ACTIVE_THREAD_PERCENTAGE"] =
        std::to_string(container.devices_ids_size());
    envs["CUDA_MPS_PINNED_DEVICE_MEM_LIMIT"] = "0=2G";
    v1beta1::Mount* mount = answer->add_mounts();
    mount->set_container_path(kNvidiaFolder);
    mount->set_host_path(kNvidiaFolder);
    // Containers only read the driver; a writable mount would let one of
    // them change what the node and every other GPU container loads.
    mount->set_read_only(true);
    if (on_container != nullptr) on_container();
  }
}

}  // namespace mps_sharing
