#include "platform/work_queue.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The serial queue whose task the current thread is running, so sync() can refuse to wait on
// itself.
thread_local const void* tCurrentSerialQueue = nullptr;

// Thread names show up in debuggers and /proc; Linux keeps at most 15 characters.
void nameThisThread(const std::string& label) {
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

}  // namespace

struct TNSerialQueue::State {
  explicit State(std::string name) : label(std::move(name)) {}
  const std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<TNTask> ready;
  // Keyed by due time, then by submission number, so equal due times keep submission order.
  std::map<std::pair<Clock::time_point, uint64_t>, TNTask> delayed;
  uint64_t submissions = 0;
  // A task is running, on the queue's thread or inline in a caller's sync().
  bool busy = false;
  bool closing = false;
  std::thread thread;

  // Moves delayed tasks whose time has come behind the ready ones. Called (under the mutex) before
  // every submission too, so a task that came due earlier runs before one submitted later.
  void promoteDue() {
    Clock::time_point now = Clock::now();
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      ready.push_back(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
    }
  }

  static void run(const std::shared_ptr<State>& self);
};

void TNSerialQueue::State::run(const std::shared_ptr<State>& self) {
  nameThisThread(self->label);
  tCurrentSerialQueue = self.get();
  std::unique_lock lock(self->mutex);
  for (;;) {
    self->promoteDue();
    if (!self->ready.empty() && !self->busy) {
      TNTask task = std::move(self->ready.front());
      self->ready.pop_front();
      self->busy = true;
      lock.unlock();
      task();
      task = nullptr;  // The task's captures die before the lock is taken again.
      lock.lock();
      self->busy = false;
      continue;
    }
    if (self->closing && !self->busy) break;
    // While a sync() runs its task inline, this thread waits for it to end (it notifies).
    if (self->delayed.empty() || self->busy) {
      self->wake.wait(lock);
    } else {
      // A copy: wait_until reads its time again after waking, and by then the destructor may
      // have cleared the delayed tasks whose key this was.
      const Clock::time_point due = self->delayed.begin()->first.first;
      self->wake.wait_until(lock, due);
    }
  }
  tCurrentSerialQueue = nullptr;
}

TNSerialQueue::TNSerialQueue(std::string label)
    : _state(std::make_shared<State>(std::move(label))) {
  _state->thread = std::thread(State::run, _state);
}

TNSerialQueue::~TNSerialQueue() {
  {
    std::lock_guard lock(_state->mutex);
    _state->closing = true;
    _state->delayed.clear();
  }
  _state->wake.notify_all();
  if (isCurrent()) {
    _state->thread.detach();  // The rest of the queue drains after the current task returns.
  } else {
    _state->thread.join();
  }
}

const std::string& TNSerialQueue::label() const { return _state->label; }

bool TNSerialQueue::isCurrent() const { return tCurrentSerialQueue == _state.get(); }

void TNSerialQueue::async(TNTask task) {
  {
    std::lock_guard lock(_state->mutex);
    _state->promoteDue();
    _state->ready.push_back(std::move(task));
  }
  _state->wake.notify_one();
}

void TNSerialQueue::sync(const TNTask& task) {
  if (isCurrent()) {
    std::fprintf(stderr, "fatal: sync onto serial queue \"%s\" from its own task would deadlock\n",
                 _state->label.c_str());
    std::abort();
  }
  // An idle queue runs the task on the caller's thread: the queue is marked busy, so no other task
  // starts meanwhile and order and exclusion are as if its own thread ran it, without the two
  // thread hand-offs that would cost more than most tasks.
  std::shared_ptr<State> state = _state;
  {
    std::unique_lock lock(state->mutex);
    state->promoteDue();
    if (!state->busy && state->ready.empty()) {
      state->busy = true;
      lock.unlock();
      const void* outer = tCurrentSerialQueue;
      tCurrentSerialQueue = state.get();
      task();
      tCurrentSerialQueue = outer;
      lock.lock();
      state->busy = false;
      // The queue's thread waits out an inline task: wake it if it has work of its own, or if the
      // queue is being destroyed and waits for this task before it can end.
      const bool wakeQueueThread =
          !state->ready.empty() || !state->delayed.empty() || state->closing;
      lock.unlock();
      if (wakeQueueThread) state->wake.notify_one();
      return;
    }
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  async([&] {
    task();
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

void TNSerialQueue::asyncAfter(std::chrono::nanoseconds delay, TNTask task) {
  Clock::time_point due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  {
    std::lock_guard lock(_state->mutex);
    _state->delayed.emplace(std::make_pair(due, _state->submissions++), std::move(task));
  }
  _state->wake.notify_one();
}

struct TNConcurrentQueue::State {
  State(std::string name, size_t limit) : label(std::move(name)), maxThreads(limit) {}
  const std::string label;
  const size_t maxThreads;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<TNTask> ready;
  std::vector<std::thread> threads;
  size_t idle = 0;
  bool closing = false;

  static void run(const std::shared_ptr<State>& self);
};

void TNConcurrentQueue::State::run(const std::shared_ptr<State>& self) {
  nameThisThread(self->label);
  std::unique_lock lock(self->mutex);
  for (;;) {
    self->idle++;
    self->wake.wait(lock, [&] { return !self->ready.empty() || self->closing; });
    self->idle--;
    if (self->ready.empty()) break;  // closing, and nothing left to run
    TNTask task = std::move(self->ready.front());
    self->ready.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

TNConcurrentQueue::TNConcurrentQueue(std::string label, size_t maxThreads)
    : _state(std::make_shared<State>(std::move(label), maxThreads < 1 ? 1 : maxThreads)) {}

TNConcurrentQueue::~TNConcurrentQueue() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_state->mutex);
    _state->closing = true;
    threads.swap(_state->threads);
  }
  _state->wake.notify_all();
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

const std::string& TNConcurrentQueue::label() const { return _state->label; }

void TNConcurrentQueue::async(TNTask task) {
  std::lock_guard lock(_state->mutex);
  _state->ready.push_back(std::move(task));
  // Every waiting task needs an idle thread; make one while the bound allows, else it waits its
  // turn.
  if (_state->ready.size() > _state->idle && _state->threads.size() < _state->maxThreads) {
    _state->threads.emplace_back(State::run, _state);
  } else {
    _state->wake.notify_one();
  }
}

size_t TNConcurrentQueue::threadCount() const {
  std::lock_guard lock(_state->mutex);
  return _state->threads.size();
}

TNConcurrentQueue& TNGlobalQueue() {
  // Never destroyed: work may still be running on it while the process exits.
  static TNConcurrentQueue* queue = new TNConcurrentQueue("tarnel.global", 8);
  return *queue;
}

void TNSemaphore::signal() {
  // Notified under the lock: a waiter that returns may destroy the semaphore at once, so nothing
  // here may touch it after the lock is released.
  std::lock_guard lock(_mutex);
  _count++;
  _available.notify_one();
}

void TNSemaphore::wait() {
  std::unique_lock lock(_mutex);
  _available.wait(lock, [&] { return _count > 0; });
  _count--;
}

bool TNSemaphore::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(_mutex);
  if (!_available.wait_for(lock, timeout, [&] { return _count > 0; })) return false;
  _count--;
  return true;
}
