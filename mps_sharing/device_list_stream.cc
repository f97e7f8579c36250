#include "mps_sharing/device_list_stream.h"

#include "platform/unix_client.h"

namespace mps_sharing {

DeviceListStream::DeviceListStream(v1beta1::ListAndWatchResponse list,
                                   Hooks hooks)
    : list_(std::move(list)), hooks_(hooks) {
  StartWrite(&list_);
}

void DeviceListStream::OnWriteDone(bool ok) {
  std::lock_guard lock(mu_);
  write_done_ = true;
  v1beta1::ListAndWatchResponse().Swap(&list_);
  if (!ok) {
    // gRPC tells only that the stream broke, not why.
    grpc::Status broken(grpc::StatusCode::UNAVAILABLE,
                        "stream closed before the device list was sent");
    if (hooks_.send_failed != nullptr) {
      hooks_.send_failed(platform::FromRpcStatus(broken));
    }
    FinishOnceLocked(broken);
    return;
  }
  if (hooks_.sent != nullptr) hooks_.sent();
  // A cancel that came while the write was under way left the finish to us.
  if (cancelled_) FinishOnceLocked(grpc::Status::CANCELLED);
}

void DeviceListStream::OnCancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // With the write still under way, OnWriteDone finishes; a call must not be
  // finished while a write is outstanding.
  if (write_done_) FinishOnceLocked(grpc::Status::CANCELLED);
}

void DeviceListStream::OnDone() { delete this; }

void DeviceListStream::FinishOnceLocked(const grpc::Status& status) {
  if (finished_) return;
  finished_ = true;
  Finish(status);
}

}  // namespace mps_sharing
