// The wall clock's alarm: it ends at its moment on the system's clock, at once when a test sets
// the clock, and a wake that comes before the wait is not lost unless forgotten.
#include "WallClock.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using Ended = wall_clock::Alarm::Ended;

TEST(WallClock, AnAlarmEndsWhenTheSystemClockShowsItsMoment) {
  wall_clock::Alarm alarm;
  const time_t moment = wall_clock::now() + 1;
  EXPECT_EQ(alarm.waitUntil(moment), Ended::kDue);
  EXPECT_GE(wall_clock::now(), moment);
  EXPECT_EQ(alarm.waitUntil(moment - 3600), Ended::kDue);
}

TEST(WallClock, ASetClockEndsAWaitAndAWakeIsNeverLost) {
  const time_t day = 1718020800;  // 2024-06-10 12:00:00 UTC
  wall_clock::set(day);
  EXPECT_EQ(wall_clock::now(), day);
  wall_clock::Alarm alarm;
  // Before or during the wait, the set ends it: the clock was stepped.
  std::future<Ended> waiting =
      std::async(std::launch::async, [&] { return alarm.waitUntil(day + 86400); });
  wall_clock::set(day + 3600);
  EXPECT_EQ(waiting.get(), Ended::kClockSet);

  alarm.wake();
  EXPECT_EQ(alarm.waitUntil(day + 86400), Ended::kWoken);
  wall_clock::set(day + 86400);
  EXPECT_EQ(alarm.waitUntil(day + 86400), Ended::kClockSet);  // the step, noticed first
  EXPECT_EQ(alarm.waitUntil(day + 86400), Ended::kDue);
  alarm.wake();
  alarm.forgetWake();
  EXPECT_EQ(alarm.waitUntil(day + 86400), Ended::kDue);
  wall_clock::clear();
  EXPECT_GT(wall_clock::now(), day + 86400);
}

}  // namespace
