// The calendar clock that the monitor's days follow (the windows that track today, the archive's
// midnight rotation and its cleaning), and a wait for a moment of it that ends at once when the
// clock is set: a wrong clock set right, a resumed virtual machine. Tests set the clock here.
#pragma once

#include <atomic>
#include <ctime>

namespace wall_clock {

// Seconds since 1970: the system's real-time clock, or what a test set.
time_t now();
// Until clear: now() returns seconds, and every Alarm wakes as a step of the system's clock would
// wake it (tests).
void set(time_t seconds);
void clear();

// One thread's wait for a moment of the wall clock.
class Alarm {
 public:
  enum class Ended { kDue, kClockSet, kWoken };

  Alarm();
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Waits until the clock shows `moment` or later (kDue), the clock is set (kClockSet) or wake is
  // called (kWoken), whichever comes first. The moment is on the clock, not a duration: a clock
  // set past it ends the wait, one set back lengthens it. For one thread at a time.
  [[nodiscard]] Ended waitUntil(time_t moment);
  // Ends the wait in progress, or the next one when none is (a wake is never lost). Any thread.
  void wake();
  // Forgets a wake that no wait has taken yet: one meant for a wait that is over.
  void forgetWake();

 private:
  friend void set(time_t);
  friend void clear();
  // Wakes every live alarm as a step of the clock (a test's set or clear).
  static void stepAll();

  int timer_ = -1;  // timerfd on CLOCK_REALTIME, cancelled when the clock is set; -1: none
  int event_ = -1;  // eventfd that wake and a test's set write; -1: none
  std::atomic<bool> woken_{false};
  std::atomic<bool> stepped_{false};
};

}  // namespace wall_clock
