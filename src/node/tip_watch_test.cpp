#include "node/tip_watch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Answers as they arrive, with the moment each came.
struct Answers {
  struct One {
    int waiter;
    TNTip tip;
    bool timedOut;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::vector<One> got;
  TNSemaphore arrived{0};

  TNTipWatch::Answer answerFor(int waiter) {
    return [this, waiter](const TNTip& tip, bool timedOut) {
      {
        std::lock_guard lock(mutex);
        got.push_back({waiter, tip, timedOut, Clock::now()});
      }
      arrived.signal();
    };
  }
  // Waits for `count` more answers; false when they do not come within 10 s.
  bool await(size_t count) {
    for (size_t i = 0; i < count; i++) {
      if (!arrived.waitFor(10s)) return false;
    }
    return true;
  }
  std::vector<One> snapshot() {
    std::lock_guard lock(mutex);
    return got;
  }
};

const TNTip kFirst{"aa", 1};
const TNTip kSecond{"bb", 2};

}  // namespace

TEST(TipWatch, ASinceThatIsNotTheTipIsAnsweredAtOnce) {
  Answers answers;  // outlives the watch, whose queue may still hold answers
  auto watch = TNTipWatch::create(kFirst);
  watch->wait("somewhere else", 1h, answers.answerFor(0));
  ASSERT_TRUE(answers.await(1));
  EXPECT_EQ(answers.snapshot()[0].tip, kFirst);
  EXPECT_FALSE(answers.snapshot()[0].timedOut);
  EXPECT_EQ(watch->waiting(), 0u);
}

TEST(TipWatch, ANewTipAnswersEveryWaiterOnceAndTheSameTipNone) {
  Answers answers;  // outlives the watch, whose queue may still hold answers
  auto watch = TNTipWatch::create(kFirst);
  constexpr int kWaiters = 1000;
  for (int i = 0; i < kWaiters; i++) watch->wait(kFirst.hash, 1h, answers.answerFor(i));
  EXPECT_EQ(watch->waiting(), size_t{kWaiters});
  watch->publish(kFirst);  // republishing the tip they wait on moves nothing
  EXPECT_EQ(watch->waiting(), size_t{kWaiters});
  watch->publish(kSecond);
  ASSERT_TRUE(answers.await(kWaiters));
  std::vector<bool> answered(kWaiters, false);
  for (const Answers::One& one : answers.snapshot()) {
    EXPECT_EQ(one.tip, kSecond);
    EXPECT_FALSE(one.timedOut);
    EXPECT_FALSE(answered[one.waiter]) << one.waiter << " answered twice";
    answered[one.waiter] = true;
  }
  EXPECT_EQ(watch->current(), kSecond);
  EXPECT_EQ(watch->waiting(), 0u);
  watch->publish(TNTip{"cc", 3});
  EXPECT_FALSE(answers.arrived.waitFor(50ms)) << "a waiter was answered again";
}

TEST(TipWatch, TimeOutsComeInDeadlineOrderAndNeverEarly) {
  Answers answers;  // outlives the watch, whose queue may still hold answers
  auto watch = TNTipWatch::create(kFirst);
  const std::chrono::milliseconds timeouts[] = {150ms, 50ms, 100ms, 50ms};
  Clock::time_point started = Clock::now();
  for (int i = 0; i < 4; i++) watch->wait(kFirst.hash, timeouts[i], answers.answerFor(i));
  ASSERT_TRUE(answers.await(4));
  std::vector<int> order;
  for (const Answers::One& one : answers.snapshot()) {
    order.push_back(one.waiter);
    EXPECT_TRUE(one.timedOut);
    EXPECT_EQ(one.tip, kFirst);
    EXPECT_GE(one.at - started, timeouts[one.waiter]) << one.waiter;
  }
  EXPECT_TRUE((order == std::vector<int>{1, 3, 2, 0}) || (order == std::vector<int>{3, 1, 2, 0}));
}

TEST(TipWatch, ATipArrivingFirstBeatsTheTimeOut) {
  Answers answers;  // outlives the watch, whose queue may still hold answers
  auto watch = TNTipWatch::create(kFirst);
  watch->wait(kFirst.hash, 200ms, answers.answerFor(0));
  watch->publish(kSecond);
  ASSERT_TRUE(answers.await(1));
  EXPECT_FALSE(answers.snapshot()[0].timedOut);
  EXPECT_FALSE(answers.arrived.waitFor(400ms)) << "the time-out answered a second time";
}

TEST(TipWatch, ReleaseAllAnswersEveryWaiterAsTimedOut) {
  Answers answers;  // outlives the watch, whose queue may still hold answers
  auto watch = TNTipWatch::create(kFirst);
  for (int i = 0; i < 3; i++) watch->wait(kFirst.hash, 1h, answers.answerFor(i));
  watch->releaseAll();
  ASSERT_TRUE(answers.await(3));
  for (const Answers::One& one : answers.snapshot()) {
    EXPECT_TRUE(one.timedOut);
    EXPECT_EQ(one.tip, kFirst);
  }
  EXPECT_EQ(watch->waiting(), 0u);
}
