#ifndef PLATFORM_WAIT_GROUP_H_
#define PLATFORM_WAIT_GROUP_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// A counter that threads can wait on until it reaches zero.
class WaitGroup {
 public:
  explicit WaitGroup(int count) : count_(count) {}

  // Counts down by one, waking the waiters when it reaches zero.
  void Done();

  // Waits until the count is zero.
  void Wait();

  // Waits at most `limit`; true when the count reached zero.
  bool WaitFor(std::chrono::steady_clock::duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

}  // namespace platform

#endif  // PLATFORM_WAIT_GROUP_H_
