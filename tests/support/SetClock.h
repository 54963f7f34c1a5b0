// Tests on a wall clock they set: a guard that holds the clock at a moment (set it again to step
// it, as an operator or a resumed virtual machine would) and gives the system's clock back, and a
// midnight reset thread that says when a pass has begun its wait.
#pragma once

#include <atomic>
#include <ctime>

#include "OB_ResetThread.h"
#include "WallClock.h"

class SetClock {
 public:
  explicit SetClock(time_t at) { wall_clock::set(at); }
  ~SetClock() { wall_clock::clear(); }
  SetClock(const SetClock&) = delete;
  SetClock& operator=(const SetClock&) = delete;
  // A step of the clock: every wait on it wakes.
  void step(time_t to) { wall_clock::set(to); }
};

// Counts the waits its passes begin, then waits on the wall clock as any reset thread does.
class WaitingReset : public OB_ResetThread {
 public:
  std::atomic<int> pausing{0};

 protected:
  int pauseUntil(time_t moment) override {
    pausing.fetch_add(1);
    return OB_ResetThread::pauseUntil(moment);
  }
};
