#ifndef PLATFORM_STOP_CHANNEL_H_
#define PLATFORM_STOP_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace platform {

// An unbuffered channel of booleans: a rendezvous between one side that sends
// and one that receives. Closing it releases everyone for good.
class StopChannel {
 public:
  // What a receive got: `ok` is false when the channel was closed, and then
  // `value` is false.
  struct Received {
    bool value;
    bool ok;
  };

  // Waits until a receiver has taken `value`. Returns false at once, without
  // delivering, when the channel is or becomes closed.
  bool Send(bool value);

  // Waits until a sender hands over a value or the channel is closed.
  Received Receive();

  // A receive that never waits: a value only when a sender is waiting,
  // {false, false} when the channel is closed, and nothing otherwise.
  std::optional<Received> TryReceive();

  // Closes the channel and wakes every waiting sender and receiver.
  // Closing again does nothing.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // The value of the one sender that is being handed over, if any.
  std::optional<bool> slot_;
  // Hand-overs started and finished, so a sender knows its value was taken.
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace platform

#endif  // PLATFORM_STOP_CHANNEL_H_
