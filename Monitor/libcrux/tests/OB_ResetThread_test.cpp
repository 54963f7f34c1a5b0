#include "OB_ResetThread.h"

#include <gtest/gtest.h>

#include "LocalZone.h"
#include "OB_Tools.h"
#include "SetClock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

template <class Condition>
bool eventually(Condition done) {
  for (long spin = 0; spin < 20000000; ++spin) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return OB_Tools::makeLocalTime(&fields);
}

class Counted : public virtual OB_Object {
 public:
  int reset() override {
    resets.fetch_add(1);
    return 0;
  }
  std::atomic<int> resets{0};
};

// A reset thread on a clock of its own whose pauses are noted (in seconds from the clock) and,
// unless asked, skipped: the clock then jumps to the next of the steps given, else to the moment
// awaited.
class ClockedReset : public OB_ResetThread {
 public:
  std::atomic<time_t> clock{0};
  std::vector<int> pauses;  // written by whichever thread runs doTask
  std::vector<time_t> steps;
  std::atomic<int> pausing{0};
  bool realPause = false;

 protected:
  time_t now() override { return clock.load(); }
  int pauseUntil(time_t moment) override {
    pauses.push_back(static_cast<int>(moment - clock.load()));
    pausing.fetch_add(1);
    if (realPause) return OB_ResetThread::pauseUntil(moment);
    if (steps.empty()) {
      clock = moment;
    } else {
      clock = steps.front();
      steps.erase(steps.begin());
    }
    return 0;
  }
};

TEST(OB_ResetThread, SecondsToMidnightFollowTheLocalCalendar) {
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(OB_ResetThread::secondsToMidnight(localTime(2024, 6, 10, 23, 59, 30)), 30);
  EXPECT_EQ(OB_ResetThread::secondsToMidnight(localTime(2024, 6, 10, 0, 0, 0)), 86400);
  EXPECT_EQ(OB_ResetThread::secondsToMidnight(localTime(2024, 12, 31, 23, 0, 0)), 3600);
  // The spring day has 23 hours and the autumn day 25.
  EXPECT_EQ(OB_ResetThread::secondsToMidnight(localTime(2024, 3, 31, 0, 30, 0)), 81000);
  EXPECT_EQ(OB_ResetThread::secondsToMidnight(localTime(2024, 10, 27, 0, 0, 0)), 90000);
}

TEST(OB_ResetThread, PassSleepsToMidnightThenResetsEveryObjectOnce) {
  LocalZone zone("UTC0");
  ClockedReset* thread = new ClockedReset();
  Counted a, b;
  thread->append(&a);
  thread->append(&b);
  thread->clock = localTime(2024, 6, 10, 23, 59, 30);
  EXPECT_EQ(thread->doTask(), 0);
  ASSERT_EQ(thread->pauses.size(), 1u);
  EXPECT_EQ(thread->pauses[0], 30);
  EXPECT_EQ(a.resets.load(), 1);
  EXPECT_EQ(b.resets.load(), 1);

  thread->clock = localTime(2024, 6, 11, 0, 0, 0);
  thread->remove(&b);
  EXPECT_EQ(thread->doTask(), 0);
  EXPECT_EQ(thread->pauses[1], 86400);
  EXPECT_EQ(a.resets.load(), 2);
  EXPECT_EQ(b.resets.load(), 1);

  thread->clear();
  EXPECT_EQ(thread->doTask(), 0);  // nothing registered: nothing reset, no harm
  thread->release();
}

TEST(OB_ResetThread, StoppedWhileSleepingLeavesWithoutResetting) {
  ClockedReset* thread = new ClockedReset();
  Counted a;
  thread->append(&a);
  thread->clock = time(nullptr);
  thread->realPause = true;
  ASSERT_EQ(thread->start(), 0);
  ASSERT_TRUE(eventually([&] { return thread->pausing.load() > 0; }));
  EXPECT_EQ(thread->stop(), 0);
  EXPECT_EQ(thread->join(nullptr, 0), 0);
  EXPECT_EQ(a.resets.load(), 0);
  thread->clear();
  thread->release();
}

TEST(OB_ResetThread, WakeUpWithoutStopResetsAtOnce) {
  ClockedReset* thread = new ClockedReset();
  Counted a;
  thread->append(&a);
  thread->clock = time(nullptr);
  thread->realPause = true;
  ASSERT_EQ(thread->start(), 0);
  ASSERT_TRUE(eventually([&] { return thread->pausing.load() > 0; }));
  // What a join does to a sleeping thread that was not stopped first.
  ASSERT_TRUE(eventually([&] {
    thread->joinSignal();
    return a.resets.load() > 0;
  }));
  thread->stop();
  EXPECT_EQ(thread->join(nullptr, 0), 0);
  thread->clear();
  thread->release();
}

// The clock set without reaching midnight (not moved, forward less far, back) only makes the
// pass look at it again: it waits for the same midnight.
TEST(OB_ResetThread, ClockSetsShortOfMidnightWaitForTheSameMidnight) {
  LocalZone zone("UTC0");
  ClockedReset* thread = new ClockedReset();
  Counted a;
  thread->append(&a);
  thread->clock = localTime(2024, 6, 10, 20, 0, 0);
  thread->steps = {localTime(2024, 6, 10, 20, 0, 0), localTime(2024, 6, 10, 23, 0, 0),
                   localTime(2024, 6, 10, 19, 0, 0), localTime(2024, 6, 11, 20, 0, 0)};
  EXPECT_EQ(thread->doTask(), 0);
  EXPECT_EQ(thread->pauses, (std::vector<int>{4 * 3600, 4 * 3600, 3600, 5 * 3600}));
  EXPECT_EQ(a.resets.load(), 1);
  thread->clear();
  thread->release();
}

// The wall clock set forward a day while the thread waits for midnight: it resets at once, and
// its next pass waits for the midnight after the day the clock now shows.
TEST(OB_ResetThread, AClockSetPastMidnightResetsAtOnce) {
  LocalZone zone("UTC0");
  SetClock clock(localTime(2024, 6, 10, 20, 0, 0));
  WaitingReset* thread = new WaitingReset();
  Counted a;
  thread->append(&a);
  ASSERT_EQ(thread->start(), 0);
  ASSERT_TRUE(eventually([&] { return thread->pausing.load() > 0; }));
  clock.step(localTime(2024, 6, 11, 20, 0, 0));
  ASSERT_TRUE(eventually([&] { return a.resets.load() > 0; }));
  // The next pass waits for 2024-06-12 00:00: a clock set to 23:59 does not reset again.
  ASSERT_TRUE(eventually([&] { return thread->pausing.load() > 1; }));
  clock.step(localTime(2024, 6, 11, 23, 59, 0));
  ASSERT_TRUE(eventually([&] { return thread->pausing.load() > 2; }));
  EXPECT_EQ(a.resets.load(), 1);
  thread->stop();
  EXPECT_EQ(thread->join(nullptr, 0), 0);
  thread->clear();
  thread->release();
}

}  // namespace
