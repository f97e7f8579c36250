#ifndef MPS_SHARING_ALLOCATE_H_
#define MPS_SHARING_ALLOCATE_H_

#include "api.pb.h"

namespace mps_sharing {

// Called once for each container that Allocate has answered; lets each
// program decide whether that is worth a log line.
using ContainerAllocatedHook = void (*)();

// Fills `response` with one answer per container request, in order: the MPS
// settings that CUDA programs in the container read (the thread percentage
// is the number of devices granted, uncapped) and a read-only mount of the
// host's NVIDIA folder. Never fails. `on_container` may be null.
void Allocate(const v1beta1::AllocateRequest& request,
              v1beta1::AllocateResponse* response,
              ContainerAllocatedHook on_container);

}  // namespace mps_sharing

#endif  // MPS_SHARING_ALLOCATE_H_
