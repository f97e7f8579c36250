#ifndef MPS_SHARING_DEVICE_LIST_STREAM_H_
#define MPS_SHARING_DEVICE_LIST_STREAM_H_

#include <mutex>

#include <grpcpp/grpcpp.h>

#include "absl/status/status.h"
#include "api.pb.h"

namespace mps_sharing {

// One ListAndWatch call: sends the device list once, then keeps the stream
// open, sending nothing more and holding no thread, until the kubelet cancels
// the call or the server stops. Deletes itself when the call is done.
class DeviceListStream final
    : public grpc::ServerWriteReactor<v1beta1::ListAndWatchResponse> {
 public:
  // What the owning plugin wants to hear of the one send; either may be null.
  struct Hooks {
    void (*sent)();
    void (*send_failed)(const absl::Status& error);
  };

  // Starts sending `list` at once.
  DeviceListStream(v1beta1::ListAndWatchResponse list, Hooks hooks);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  // Finishes the call unless it was finished already. Needs mu_ held.
  void FinishOnceLocked(const grpc::Status& status);

  // Emptied once sent: a stream stays open for as long as the kubelet runs.
  v1beta1::ListAndWatchResponse list_;
  const Hooks hooks_;
  std::mutex mu_;
  bool write_done_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace mps_sharing

#endif  // MPS_SHARING_DEVICE_LIST_STREAM_H_
