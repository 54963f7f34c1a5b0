#include "WallClock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>

namespace wall_clock {
namespace {

std::atomic<bool> testHolds{false};
std::atomic<time_t> testNow{0};

// Every live alarm, so that a test's set wakes them all as the system's step wakes their timers.
std::mutex& alarmsLock() {
  static std::mutex lock;
  return lock;
}
std::set<Alarm*>& alarms() {
  static std::set<Alarm*> all;
  return all;
}

// Without a timer the clock is looked at again this often, so a step is noticed at most a minute
// late; without an event a wake is noticed within a second.
constexpr int64_t kRecheckMs = 60000;
constexpr int64_t kWakeCheckMs = 1000;

void drain(int fd) {
  uint64_t count;
  while (fd >= 0 && read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

time_t now() {
  if (testHolds.load()) return testNow.load();
  // The clock the alarm's timer runs on, read whole: time() may read a coarser copy that lags it.
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec;
}

void set(time_t seconds) {
  testNow.store(seconds);
  testHolds.store(true);
  Alarm::stepAll();
}

void clear() {
  testHolds.store(false);
  Alarm::stepAll();
}

Alarm::Alarm() {
  timer_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard<std::mutex> hold(alarmsLock());
  alarms().insert(this);
}

Alarm::~Alarm() {
  {
    std::lock_guard<std::mutex> hold(alarmsLock());
    alarms().erase(this);
  }
  if (timer_ >= 0) close(timer_);
  if (event_ >= 0) close(event_);
}

void Alarm::stepAll() {
  std::lock_guard<std::mutex> hold(alarmsLock());
  const uint64_t one = 1;
  for (Alarm* alarm : alarms()) {
    alarm->stepped_.store(true);
    if (alarm->event_ >= 0 && write(alarm->event_, &one, sizeof one) < 0) {
      // Only a full counter refuses, and then a wake is already pending.
    }
  }
}

void Alarm::wake() {
  woken_.store(true);
  const uint64_t one = 1;
  if (event_ >= 0 && write(event_, &one, sizeof one) < 0) {
    // As in stepAll.
  }
}

void Alarm::forgetWake() { woken_.store(false); }

Alarm::Ended Alarm::waitUntil(time_t moment) {
  for (;;) {
    if (woken_.exchange(false)) return Ended::kWoken;
    if (stepped_.exchange(false)) return Ended::kClockSet;
    const bool tested = testHolds.load();
    const time_t t = now();
    if (t >= moment) return Ended::kDue;

    // An absolute moment on the real-time clock, cancelled when the clock is set: it fires when
    // the clock reaches it, however the clock got there.
    bool armed = false;
    if (!tested && timer_ >= 0) {
      itimerspec when = {};
      when.it_value.tv_sec = moment;
      armed = timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when,
                              nullptr) == 0;
    }
    // A test's clock moves only by set, which wakes the event.
    int64_t timeout = -1;
    if (!armed && !tested)
      timeout = std::min<int64_t>(static_cast<int64_t>(moment - t) * 1000, kRecheckMs);
    if (event_ < 0) timeout = timeout < 0 ? kWakeCheckMs : std::min(timeout, kWakeCheckMs);

    pollfd fds[2];
    nfds_t count = 0;
    if (event_ >= 0) fds[count++] = {event_, POLLIN, 0};
    if (armed) fds[count++] = {timer_, POLLIN, 0};
    const int ready = poll(fds, count, static_cast<int>(timeout));
    drain(event_);
    if (armed && ready > 0 && (fds[count - 1].revents & POLLIN) != 0) {
      uint64_t expirations;
      if (read(timer_, &expirations, sizeof expirations) < 0 && errno == ECANCELED)
        return Ended::kClockSet;
    }
  }
}

}  // namespace wall_clock
