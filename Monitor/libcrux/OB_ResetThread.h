// A thread that waits until the wall clock shows the next local midnight and then resets every
// object registered with it, once a day. The capture engine registers its archive writers so that
// each day's archive starts in a new file; what a reset means is each object's own business.
#pragma once

#include <ctime>

#include "OB_List.h"
#include "OB_Object.h"
#include "OB_Thread.h"
#include "WallClock.h"

class OB_ResetThread : public OB_Thread, public OB_List<OB_Object> {
  OB_CLASS_IDENTITY(OB_ResetThread, 0x2BE2BF84, "OB_ResetThread", OB_Thread, OB_Runnable,
                    OB_ReferenceCounter, OB_List<OB_Object>, OB_Object)
  OB_CLASS_CREATE(OB_ResetThread)

 public:
  // Registered objects (append, remove, clear) are not owned: they must stay alive while
  // listed. The list's lock is the thread's lock.
  OB_ResetThread() = default;
  OB_ResetThread(const OB_ResetThread&) = delete;
  OB_ResetThread& operator=(const OB_ResetThread&) = delete;

  // One pass, on the thread: waits until the clock shows the midnight after the pass began, then,
  // unless it was stopped meanwhile, resets every registered object. The wait follows the clock:
  // a clock set past that midnight (a wrong clock set right, a resumed virtual machine) resets
  // at once, and one set back, or forward less far, waits for that same midnight. A wake-up
  // without a stop (a join) resets at once. Always 0.
  int doTask() override;
  // Both also end the wait of a pass.
  int joinSignal() override;
  int join(OB_Mutex* mutex, int ms) override;

  // Seconds from t to the next local midnight: 86400 on an ordinary day at 00:00:00, and 23 or
  // 25 hours' worth across a daylight-saving change. At least 1.
  static int secondsToMidnight(time_t t);

 protected:
  // The calendar time: the wall clock.
  virtual time_t now();
  // Waits until the wall clock shows moment or is set (0), or until the thread is woken (1).
  virtual int pauseUntil(time_t moment);

 private:
  wall_clock::Alarm alarm_;
};
