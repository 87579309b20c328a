// A gate in front of a waiting loop's next pass, for tests that must know
// where the loop stands while they move the host clock: the platform's
// hook (host_set_receive_hook before a recvfrom, host_set_wait_hook before
// a message wait) calls arrive() on the loop's thread. Shut, the loop waits
// there; opened for N passes, it goes through N times and waits again.
// Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class PassGate {
 public:
  // A gate that starts shut (open_at_start false) holds the loop at its
  // first pass.
  explicit PassGate(bool open_at_start)
      : passes_left_(open_at_start ? -1 : 0) {}

  // On the loop's thread.
  void arrive() {
    std::unique_lock<std::mutex> hold(lock_);
    auto limit = std::chrono::steady_clock::now() + kHoldLimit;
    while (passes_left_ == 0) {
      waiting_ = true;
      changed_.notify_all();
      if (changed_.wait_until(hold, limit) == std::cv_status::timeout) break;
    }
    waiting_ = false;
    if (passes_left_ > 0) --passes_left_;
  }

  // Lets `passes` through (0: shuts the gate) and waits until the loop
  // stands at the gate again. False when it does not within the limit.
  bool let_through(int passes) {
    std::unique_lock<std::mutex> hold(lock_);
    passes_left_ = passes;
    waiting_ = false;
    changed_.notify_all();
    return changed_.wait_for(hold, kArriveLimit,
                             [this] { return waiting_ && passes_left_ == 0; });
  }

  // Opens the gate for good (a loop about to end passes no more).
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    passes_left_ = -1;
    changed_.notify_all();
  }

 private:
  // A loop is never held longer than this, should its test have gone.
  static constexpr std::chrono::seconds kHoldLimit{20};
  // A loop's pass, however loaded the machine, takes less than this.
  static constexpr std::chrono::seconds kArriveLimit{10};

  std::mutex lock_;
  std::condition_variable changed_;
  int passes_left_;  // -1: open for good
  bool waiting_ = false;
};
