/*
 * Guards the count with one mutex and wakes waiters through a condition variable.
 */
#include "platform/wait_group.h"

namespace platform {

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  // The predicate is checked before sleeping, so a count already at or below zero returns at once.
  cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return count_ <= 0; });
}

}  // namespace platform
