/*
 * Passes values one at a time through a single slot under one mutex. Senders and receivers wait on
 * the same condition variable for different things, so each change wakes them all.
 */
#include "platform/stop_channel.h"

namespace platform {

bool StopChannel::Send(bool value) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
  if (closed_) return false;
  slot_ = value;
  // An empty slot would not prove delivery: another sender may refill it before this one wakes.
  const uint64_t ticket = ++offered_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
  if (taken_ >= ticket) return true;
  slot_.reset();  // closed before anyone took it
  return false;
}

StopChannel::Received StopChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
  // The slot is checked before closed_, so a value not yet withdrawn is still delivered.
  if (!slot_.has_value()) return {false, false};
  Received r{*slot_, true};
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return r;
}

std::optional<StopChannel::Received> StopChannel::TryReceive() {
  std::lock_guard lock(mu_);
  if (slot_.has_value()) {
    Received r{*slot_, true};
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return r;
  }
  if (closed_) return Received{false, false};
  return std::nullopt;
}

void StopChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace platform
