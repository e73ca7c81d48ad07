// Work queues for the daemon and the client: named serial queues (async, sync, run-after-delay), a
// concurrent queue with a bounded pool of threads, and counting semaphores. One-time initialisation
// is std::call_once. Socket readiness lives with the RPC listener (rpc/server.cpp), not here.
//
// Ordering guarantees:
// - Serial queue: tasks run one at a time, in submission order, on the queue's own thread, except
//   that sync() onto an idle queue runs its task on the calling thread, as the queue's task. A
//   delayed task counts as submitted when its delay (monotonic clock) has run out: it runs after
//   every task submitted before that moment, and never earlier than its delay. Delayed tasks due
//   at the same instant run in submission order.
// - A task submitted with sync() has finished, and its effects are visible, when sync() returns.
// - Concurrent queue: tasks start in submission order, up to `maxThreads` at a time; the rest wait
//   in a FIFO. Nothing is promised about the order in which running tasks finish.
// - Destroying a queue runs every task already submitted (delayed tasks not yet due are dropped),
//   then ends its threads. A queue may be destroyed by one of its own tasks.
// Tasks must not throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

using TNTask = std::function<void()>;

class TNSerialQueue {
 public:
  explicit TNSerialQueue(std::string label);
  ~TNSerialQueue();
  TNSerialQueue(const TNSerialQueue&) = delete;
  TNSerialQueue& operator=(const TNSerialQueue&) = delete;

  const std::string& label() const;
  // True when called from a task running on this queue; for "must run on the X queue" assertions.
  bool isCurrent() const;

  void async(TNTask task);
  // Runs the task on the queue and waits for it; on an idle queue, right here on the calling
  // thread, with isCurrent() true meanwhile. Calling it from a task of this same queue would
  // wait for itself forever, so that aborts the process with a message, in every build.
  void sync(const TNTask& task);
  // Submits the task once `delay` has passed on the monotonic clock.
  void asyncAfter(std::chrono::nanoseconds delay, TNTask task);

  // sync() that hands back the task's result.
  template <typename F>
  auto syncResult(F&& work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    sync([&] { result.emplace(work()); });
    return std::move(*result);
  }

 private:
  struct State;
  std::shared_ptr<State> _state;
};

class TNConcurrentQueue {
 public:
  // Threads are made as tasks arrive, never more than `maxThreads`, and kept until the queue ends.
  // A task that runs for minutes holds one thread; the others keep serving the queue.
  TNConcurrentQueue(std::string label, size_t maxThreads);
  ~TNConcurrentQueue();
  TNConcurrentQueue(const TNConcurrentQueue&) = delete;
  TNConcurrentQueue& operator=(const TNConcurrentQueue&) = delete;

  const std::string& label() const;
  void async(TNTask task);
  // Threads made so far (at most maxThreads).
  size_t threadCount() const;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

// The process-wide concurrent queue ("tarnel.global", at most 8 threads) for short fire-and-forget
// work that must not run on the caller's queue. Made on first use, never destroyed.
TNConcurrentQueue& TNGlobalQueue();

// A counting semaphore: wait() takes one unit, blocking while there is none; signal() adds one.
class TNSemaphore {
 public:
  explicit TNSemaphore(long count = 0) : _count(count) {}
  void signal();
  void wait();
  // False when no unit became available within `timeout` (monotonic clock); nothing is taken then.
  [[nodiscard]] bool waitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex _mutex;
  std::condition_variable _available;
  long _count;
};
