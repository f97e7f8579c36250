/*
 * Checks the hand-over between threads, the release of waiting threads on Close, and a WaitGroup's
 * countdown. Short sleeps only make it likely that the other thread is already waiting; the
 * expected results hold in either order.
 */
#include "platform/stop_channel.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wait_group.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds, or gives up after a generous limit.
template <typename Pred>
bool Eventually(Pred pred) {
  // About two seconds of 1 ms sleeps, then one last check.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(StopChannel, SendWaitsUntilTheValueIsTaken) {
  StopChannel ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(true));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  // Nobody has received yet, so a Send that had returned by now did not wait for its taker.
  EXPECT_FALSE(sent);
  StopChannel::Received r = ch.Receive();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(StopChannel, TryReceiveTakesOnlyFromAWaitingSender) {
  StopChannel ch;
  EXPECT_FALSE(ch.TryReceive().has_value());
  std::thread sender([&] { ch.Send(true); });
  // Polled, because TryReceive finds nothing until the sender thread has filled the slot.
  ASSERT_TRUE(Eventually([&] {
    auto r = ch.TryReceive();
    if (!r.has_value()) return false;
    EXPECT_TRUE(r->ok);
    EXPECT_TRUE(r->value);
    return true;
  }));
  sender.join();
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(StopChannel, CloseReleasesEveryoneAndLaterCallsReturnAtOnce) {
  StopChannel ch;
  std::thread receiver([&] { EXPECT_FALSE(ch.Receive().ok); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  receiver.join();
  EXPECT_FALSE(ch.Send(true));
  EXPECT_FALSE(ch.Receive().ok);
  auto r = ch.TryReceive();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
  ch.Close();
}

TEST(StopChannel, CloseReleasesAWaitingSenderWithoutDelivering) {
  StopChannel ch;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(true)); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  sender.join();
  // The sender has withdrawn its value by now, so the closed channel has nothing left to deliver.
  EXPECT_FALSE(ch.Receive().ok);
}

// The handshake a controller and a loop perform: the loop takes the value
// between passes, closes the channel, and only then does the sender's
// second receive return.
TEST(StopChannel, StopHandshake) {
  StopChannel ch;
  std::atomic<bool> loop_closed{false};
  std::thread loop([&] {
    while (!ch.TryReceive().has_value()) std::this_thread::sleep_for(1ms);
    // Widens the gap between taking the value and closing, so a Receive that returned too early
    // would find loop_closed still false.
    std::this_thread::sleep_for(10ms);
    loop_closed = true;
    ch.Close();
  });
  EXPECT_TRUE(ch.Send(true));
  // No other sender exists, so only the loop's Close can end this wait.
  EXPECT_FALSE(ch.Receive().ok);
  EXPECT_TRUE(loop_closed);
  loop.join();
}

TEST(StopChannel, EachOfSeveralSendersIsTakenOnce) {
  StopChannel ch;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) senders.emplace_back([&] { EXPECT_TRUE(ch.Send(true)); });
  // Eight receives match eight sends. A value taken twice would leave a sender waiting and hang
  // the join.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ch.Receive().ok);
  for (auto& t : senders) t.join();
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(WaitGroup, WaitReturnsWhenCountedDown) {
  WaitGroup wg(2);
  // The count is still 2, so the wait has to time out.
  EXPECT_FALSE(wg.WaitFor(5ms));
  std::thread t([&] {
    wg.Done();
    wg.Done();
  });
  wg.Wait();
  t.join();
  // At zero the wait succeeds even with no time allowed.
  EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace platform
