// Regression test: destroying a serial queue while its thread waits for a delayed task used to
// read the freed due time of that task (wait_until holds a reference to it and reads it again on
// waking). AddressSanitizer builds catch the read; every build checks that the task never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/work_queue.h"

TEST(SerialQueueDelayed, DestroyedWhileItsThreadWaitsForADelayedTask) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; i++) {
    TNSerialQueue queue("tarnel.test");
    queue.asyncAfter(std::chrono::hours(1), [&ran] { ran++; });
    queue.sync([] {});  // the thread has run everything ready and now waits for the delayed task
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ran.load(), 0);
}
