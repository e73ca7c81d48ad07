// TNTipWatch: the active tip as seen from outside the state queue, and the callers waiting for it
// to move (waitfornewblock). The node publishes each new tip from the state queue; a waiter only
// takes a mutex for a moment and is answered later from the watch's own serial queue
// ("tarnel.tipwatch"), so waiting holds neither the state queue nor any thread. How an answer
// reaches a client (the deferred RPC response) is the RPC layer's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/work_queue.h"

struct TNTip {
  std::string hash;  // display hex
  uint32_t height = 0;
  bool operator==(const TNTip&) const = default;
};

class TNTipWatch : public std::enable_shared_from_this<TNTipWatch> {
 public:
  // The tip and whether the waiter's time ran out before the tip moved.
  using Answer = std::function<void(const TNTip& tip, bool timedOut)>;

  static std::shared_ptr<TNTipWatch> create(TNTip initial);
  ~TNTipWatch();
  TNTipWatch(const TNTipWatch&) = delete;
  TNTipWatch& operator=(const TNTipWatch&) = delete;

  // Makes `tip` the current tip and answers every waiter whose `since` it is not. Any thread.
  void publish(TNTip tip);
  // The last published tip. Any thread.
  TNTip current() const;
  // Calls `answer` once, on the watch's queue: as soon as the current tip's hash differs from
  // `since` (straight away when it already does), or once `timeout` has passed, with the tip of
  // that moment. `answer` must be quick: every answer shares the one queue. Any thread.
  void wait(const std::string& since, std::chrono::nanoseconds timeout, Answer answer);
  // Answers every waiter now, as timed out; for the node's stop, so no caller waits on a node
  // that is going away. Any thread.
  void releaseAll();
  // Waiters not answered yet. Any thread.
  size_t waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    std::string since;
    Clock::time_point deadline;
    Answer answer;
  };

  explicit TNTipWatch(TNTip initial) : _tip(std::move(initial)) {}
  // Answers the waiters whose deadline has passed and arranges the next sweep. Watch queue.
  void sweep();
  // Makes sure a sweep runs by `deadline`. Called with _mutex held.
  void scheduleSweepLocked(Clock::time_point deadline);

  mutable std::mutex _mutex;
  TNTip _tip;
  std::map<uint64_t, Waiter> _waiters;
  uint64_t _nextWaiter = 0;
  Clock::time_point _nextSweep = Clock::time_point::max();
  // Declared last so it is destroyed first: its tasks must be gone before the rest.
  TNSerialQueue _queue{"tarnel.tipwatch"};
};
