/*
 * Keeps the published tip and the pending waiters under one mutex and answers the waiters on the
 * watch's serial queue. publish, wait and releaseAll move the answers out while locked and queue
 * their calls, so an answer never runs under the mutex. A waiter whose tip already moved is
 * answered at once; otherwise it is stored with a deadline and a sweep is booked. Sweeps reach the
 * watch through a weak pointer, answer expired waiters as timed out and book the next sweep.
 */
#include "node/tip_watch.h"

#include <vector>

std::shared_ptr<TNTipWatch> TNTipWatch::create(TNTip initial) {
  // The constructor is private so every watch is owned by a shared_ptr; weak_from_this() in
  // scheduleSweepLocked relies on that.
  return std::shared_ptr<TNTipWatch>(new TNTipWatch(std::move(initial)));
}

TNTipWatch::~TNTipWatch() = default;

void TNTipWatch::publish(TNTip tip) {
  std::vector<Answer> answers;
  {
    std::lock_guard lock(_mutex);
    _tip = tip;
    for (auto it = _waiters.begin(); it != _waiters.end();) {
      // Only the hash is compared, so republishing the same hash with another height leaves the
      // waiter waiting.
      if (it->second.since == tip.hash) {
        ++it;
        continue;
      }
      answers.push_back(std::move(it->second.answer));
      it = _waiters.erase(it);
    }
  }
  if (answers.empty()) return;
  // A single queued task answers the whole batch, so those waiters see one tip captured by value.
  _queue.async([answers = std::move(answers), tip] {
    for (const Answer& answer : answers) answer(tip, false);
  });
}

TNTip TNTipWatch::current() const {
  std::lock_guard lock(_mutex);
  return _tip;
}

void TNTipWatch::wait(const std::string& since, std::chrono::nanoseconds timeout, Answer answer) {
  std::unique_lock lock(_mutex);
  if (_tip.hash != since) {
    TNTip tip = _tip;
    lock.unlock();
    // The tip is copied under the lock and the answer is queued after unlocking.
    _queue.async([answer = std::move(answer), tip] { answer(tip, false); });
    return;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // Ids only grow, so the map keeps waiters in the order they registered.
  _waiters.emplace(_nextWaiter++, Waiter{since, deadline, std::move(answer)});
  scheduleSweepLocked(deadline);
}

void TNTipWatch::releaseAll() {
  std::vector<Answer> answers;
  TNTip tip;
  {
    std::lock_guard lock(_mutex);
    tip = _tip;
    for (auto& [id, waiter] : _waiters) answers.push_back(std::move(waiter.answer));
    _waiters.clear();
  }
  if (answers.empty()) return;
  _queue.async([answers = std::move(answers), tip] {
    for (const Answer& answer : answers) answer(tip, true);
  });
}

size_t TNTipWatch::waiting() const {
  std::lock_guard lock(_mutex);
  return _waiters.size();
}

void TNTipWatch::scheduleSweepLocked(Clock::time_point deadline) {
  // One pending sweep for the earliest deadline is enough: each sweep books the next one.
  if (deadline >= _nextSweep) return;
  _nextSweep = deadline;
  // A weak pointer keeps a pending sweep from keeping the watch alive; once the watch is gone, the
  // task does nothing.
  _queue.asyncAfter(deadline - Clock::now(), [weak = weak_from_this()] {
    if (std::shared_ptr<TNTipWatch> self = weak.lock()) self->sweep();
  });
}

void TNTipWatch::sweep() {
  std::vector<Answer> answers;
  TNTip tip;
  {
    std::lock_guard lock(_mutex);
    tip = _tip;
    Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    for (auto it = _waiters.begin(); it != _waiters.end();) {
      if (it->second.deadline <= now) {
        answers.push_back(std::move(it->second.answer));
        it = _waiters.erase(it);
      } else {
        earliest = std::min(earliest, it->second.deadline);
        ++it;
      }
    }
    if (_nextSweep <= now) _nextSweep = Clock::time_point::max();
    if (earliest != Clock::time_point::max()) scheduleSweepLocked(earliest);
  }
  for (const Answer& answer : answers) answer(tip, true);
}
