#include "platform/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SerialQueue, RunsTasksOneAtATimeInSubmissionOrder) {
  TNSerialQueue queue("test.serial");
  std::vector<int> order;  // touched only on the queue
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  for (int i = 0; i < 500; i++) {
    queue.async([&, i] {
      if (running.fetch_add(1) != 0) overlaps++;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // Other threads submitting at the same time must not break the exclusivity.
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; t++) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 100; i++)
        queue.async([&] {
          if (running.fetch_add(1) != 0) overlaps++;
          running.fetch_sub(1);
        });
    });
  }
  for (auto& s : submitters) s.join();
  std::vector<int> seen = queue.syncResult([&] { return order; });
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; i++) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueue, SyncWaitsForTheTaskAndItsEffects) {
  TNSerialQueue queue("test.sync");
  int value = 0;
  queue.async([&] {
    std::this_thread::sleep_for(20ms);
    value = 1;
  });
  queue.sync([&] { value += 1; });
  EXPECT_EQ(value, 2);
  EXPECT_EQ(queue.syncResult([] { return std::string("done"); }), "done");
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(queue.syncResult([&] { return queue.isCurrent(); }));
}

TEST(SerialQueue, SyncOntoAnIdleQueueRunsHereAndKeepsOthersOut) {
  TNSerialQueue queue("test.inline");
  queue.sync([] {});  // the queue's thread has started and is idle
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::vector<int> order;  // touched only as the queue's task
  TNSemaphore entered(0);
  TNSemaphore release(0);
  std::thread caller([&] {
    queue.sync([&] {
      EXPECT_TRUE(queue.isCurrent());
      inside = true;
      entered.signal();
      release.wait();
      order.push_back(1);
      inside = false;
    });
    EXPECT_FALSE(queue.isCurrent());
  });
  entered.wait();
  // Submitted while the inline task runs: they wait for it, then run in order.
  for (int i = 2; i <= 4; i++) {
    queue.async([&, i] {
      if (inside) overlaps++;
      order.push_back(i);
    });
  }
  std::thread waiter([&] { queue.sync([&] { order.push_back(5); }); });
  std::this_thread::sleep_for(20ms);
  release.signal();
  caller.join();
  waiter.join();
  EXPECT_EQ(queue.syncResult([&] { return order; }), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(overlaps.load(), 0);
  const std::thread::id here = std::this_thread::get_id();
  EXPECT_EQ(queue.syncResult([] { return std::this_thread::get_id(); }), here);
}

TEST(SerialQueue, DestroyingAQueueWaitsForItsInlineTask) {
  auto queue = std::make_unique<TNSerialQueue>("test.inline.end");
  queue->sync([] {});
  TNSemaphore entered(0);
  TNSemaphore release(0);
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    queue->sync([&] {
      entered.signal();
      release.wait();
      finished = true;
    });
  });
  entered.wait();
  std::thread destroyer([&] { queue.reset(); });
  std::this_thread::sleep_for(20ms);
  release.signal();
  destroyer.join();  // returns only once the inline task is over
  EXPECT_TRUE(finished.load());
  caller.join();
}

TEST(SerialQueue, DelayedTasks) {
  // The queue is held by a gate while everything is submitted and let go only once "early" is due,
  // so the order below follows from the submissions alone. It needs "plain" and "after" to be
  // submitted before "early" comes due; an attempt in which the test thread was held up longer than
  // that is not counted and is made again.
  constexpr auto kEarly = 60ms;
  constexpr auto kLate = 120ms;
  const std::vector<std::string> want = {"0", "1", "2", "plain", "after", "early", "late"};
  bool decided = false;
  for (int attempt = 0; attempt < 20 && !decided; attempt++) {
    TNSerialQueue queue("test.delay");
    std::vector<std::string> order;  // touched only on the queue
    TNSemaphore gate;
    TNSemaphore done;
    Clock::time_point lateRan;
    queue.async([&] { gate.wait(); });
    const Clock::time_point start = Clock::now();
    queue.asyncAfter(kLate, [&] {
      lateRan = Clock::now();
      order.push_back("late");
      done.signal();
    });
    const Clock::time_point beforeEarly = Clock::now();
    queue.asyncAfter(kEarly, [&] { order.push_back("early"); });
    const Clock::time_point earlyDue = Clock::now() + kEarly;  // at the latest
    // Due at once: each counts as submitted by the next submission, ahead of it.
    for (int i = 0; i < 3; i++) {
      queue.asyncAfter(0ns, [&, i] { order.push_back(std::to_string(i)); });
    }
    // Submitted while "early" still waits for its delay: they go first.
    queue.async([&] { order.push_back("plain"); });
    queue.async([&] { order.push_back("after"); });
    const bool inTime = Clock::now() - beforeEarly < kEarly;
    // "early" comes due while the gate holds the queue and takes its turn behind the others.
    while (Clock::now() < earlyDue) std::this_thread::sleep_for(1ms);
    gate.signal();
    ASSERT_TRUE(done.waitFor(5s));
    EXPECT_GE(lateRan - start, kLate) << "never before its delay";
    std::vector<std::string> seen = queue.syncResult([&] { return order; });
    if (!inTime) continue;
    decided = true;
    EXPECT_EQ(seen, want);
  }
  EXPECT_TRUE(decided) << "the submissions never fit in " << kEarly.count() << " ms";
}

TEST(SerialQueue, DestructionRunsPendingTasksAndDropsUnexpiredDelays) {
  std::atomic<int> ran{0};
  std::atomic<bool> delayedRan{false};
  {
    TNSerialQueue queue("test.drain");
    queue.async([] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 10; i++) queue.async([&] { ran++; });
    queue.asyncAfter(10s, [&] { delayedRan = true; });
  }
  EXPECT_EQ(ran.load(), 10);
  EXPECT_FALSE(delayedRan.load());
}

TEST(SerialQueue, MayBeDestroyedByItsOwnTask) {
  auto queue = std::make_unique<TNSerialQueue>("test.selfdrop");
  TNSemaphore done;
  std::atomic<int> ran{0};
  TNSerialQueue* raw = queue.get();
  // Hold the queue until both tasks are queued: submitting after the queue may have been destroyed
  // would itself be a use after free.
  TNSemaphore go;
  raw->async([&] { go.wait(); });
  raw->async([&] { queue.reset(); });
  raw->async([&] {
    ran++;
    done.signal();
  });
  go.signal();
  ASSERT_TRUE(done.waitFor(5s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueueDeathTest, SyncOntoItselfAbortsLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TNSerialQueue queue("test.self");
        queue.sync([&] { queue.sync([] {}); });
      },
      "sync onto serial queue \"test.self\" from its own task would deadlock");
}

TEST(ConcurrentQueue, ThreadsAreBoundedAndTheRestWait) {
  TNConcurrentQueue queue("test.pool", 4);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::mutex startMutex;
  std::vector<int> starts;
  TNSemaphore release;
  TNSemaphore finished;
  for (int i = 0; i < 20; i++) {
    queue.async([&, i] {
      {
        std::lock_guard lock(startMutex);
        starts.push_back(i);
      }
      int now = running.fetch_add(1) + 1;
      int before = peak.load();
      while (now > before && !peak.compare_exchange_weak(before, now)) {
      }
      release.wait();
      running.fetch_sub(1);
      finished.signal();
    });
  }
  // Wait until the pool is full, then let the tasks through one by one.
  for (Clock::time_point deadline = Clock::now() + 10s;
       running.load() < 4 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(running.load(), 4);
  for (int i = 0; i < 20; i++) release.signal();
  for (int i = 0; i < 20; i++) ASSERT_TRUE(finished.waitFor(5s));
  EXPECT_EQ(peak.load(), 4);
  EXPECT_LE(queue.threadCount(), 4u);
  std::lock_guard lock(startMutex);
  EXPECT_EQ(starts.size(), 20u);
}

TEST(ConcurrentQueue, TasksStartInSubmissionOrder) {
  // With one thread the start order is observable exactly.
  TNConcurrentQueue queue("test.fifo", 1);
  std::vector<int> starts;  // touched by the single worker only
  TNSemaphore done;
  for (int i = 0; i < 100; i++) {
    queue.async([&, i] {
      starts.push_back(i);
      if (i == 99) done.signal();
    });
  }
  ASSERT_TRUE(done.waitFor(5s));
  for (int i = 0; i < 100; i++) EXPECT_EQ(starts[i], i);
  EXPECT_EQ(queue.threadCount(), 1u);
}

TEST(ConcurrentQueue, ALongTaskDoesNotHoldUpTheOthers) {
  // Declared before the queue, so that they outlive it: the queue's destruction waits for the long
  // task, which may still be returning from its wait when the test body ends.
  TNSemaphore longRelease;
  TNSemaphore shortDone;
  TNConcurrentQueue queue("test.long", 8);
  queue.async([&] { longRelease.wait(); });
  for (int i = 0; i < 50; i++) queue.async([&] { shortDone.signal(); });
  for (int i = 0; i < 50; i++) ASSERT_TRUE(shortDone.waitFor(5s));
  longRelease.signal();
}

TEST(ConcurrentQueue, DestructionFinishesSubmittedTasks) {
  std::atomic<int> ran{0};
  {
    TNConcurrentQueue queue("test.pooldrain", 2);
    for (int i = 0; i < 30; i++)
      queue.async([&] {
        std::this_thread::sleep_for(1ms);
        ran++;
      });
  }
  EXPECT_EQ(ran.load(), 30);
}

TEST(ConcurrentQueue, GlobalQueueRunsWork) {
  TNSemaphore done;
  TNGlobalQueue().async([&] { done.signal(); });
  EXPECT_TRUE(done.waitFor(5s));
  EXPECT_EQ(TNGlobalQueue().label(), "tarnel.global");
}

TEST(Semaphore, Counts) {
  TNSemaphore two(2);
  EXPECT_TRUE(two.waitFor(0ns));
  EXPECT_TRUE(two.waitFor(0ns));
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(two.waitFor(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);

  TNSemaphore zero;
  std::thread signaller([&] {
    std::this_thread::sleep_for(10ms);
    zero.signal();
  });
  zero.wait();
  signaller.join();
  EXPECT_FALSE(zero.waitFor(0ns));
}
