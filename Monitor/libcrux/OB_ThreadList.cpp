/*
 * Runs a set of OB_Thread objects as one unit. Start, stop and join each take a snapshot of the
 * members under the list's lock, adding a reference to each, then hold the run lock while acting
 * on them and guarding the running flag. The snapshot's references are dropped before returning.
 */
#include "OB_ThreadList.h"

#include <thread>

#include "OB_Log.h"
#include "OB_Tools.h"

OB_ThreadList::OB_ThreadList() { setOwner(1); }

OB_ThreadList::~OB_ThreadList() {
  std::vector<OB_Thread*> threads = snapshot();
  for (OB_Thread* thread : threads) {
    thread->setFunction(nullptr);
    thread->setArg(nullptr);
    thread->setContinue(0);
  }
  // Only yields the processor once after the flags are cleared, before stop runs.
  OB_Tools::sleep(0);
  stop();
  releaseAll(threads);
}

std::vector<OB_Thread*> OB_ThreadList::snapshot() {
  std::vector<OB_Thread*> threads;
  OB_MutexHold hold(this);
  threads.reserve(static_cast<size_t>(count_));
  for (Link* link = head_; link != nullptr; link = link->getNext()) {
    OB_Thread* thread = link->getItem();
    // Empty links are skipped, so every pointer in the snapshot carries a reference that
    // releaseAll drops.
    if (thread == nullptr) continue;
    thread->addRef();
    threads.push_back(thread);
  }
  return threads;
}

void OB_ThreadList::releaseAll(std::vector<OB_Thread*>& threads) {
  for (OB_Thread* thread : threads) thread->OB_ReferenceCounter::release();
  threads.clear();
}

// The members are taken (under the list's own lock) before the run lock: an owner that starts
// the list under its lock, which is the list's too, then takes the locks in the same order as
// a join or stop from any other thread.
int OB_ThreadList::start() {
  std::vector<OB_Thread*> threads = snapshot();
  OB_MutexHold hold(&runLock_);
  // A second start while running starts nothing and still returns 0.
  if (running_.load() != 0) {
    releaseAll(threads);
    return 0;
  }
  for (OB_Thread* thread : threads) {
    if (thread->start() != 0)
      OB_Log::quit("a thread can't be started (the system allows no more threads, or memory is "
                   "short); the monitor can't run without it");
  }
  releaseAll(threads);
  // Set only after every member started, since any failure quits first.
  running_.store(1);
  return 0;
}

int OB_ThreadList::stop() {
  std::vector<OB_Thread*> threads = snapshot();
  OB_MutexHold hold(&runLock_);
  if (running_.load() == 0) {
    releaseAll(threads);
    return 0;
  }
  // Cleared before the members stop, so a concurrent stop returns at once.
  running_.store(0);
  for (OB_Thread* thread : threads) {
    if (thread->stop() != 0) OB_Log::quit("a thread can't be stopped; the monitor ends");
  }
  releaseAll(threads);
  return 0;
}

int OB_ThreadList::join(OB_Mutex* mutex, int ms) {
  std::vector<OB_Thread*> threads = snapshot();
  OB_MutexHold hold(&runLock_);
  for (OB_Thread* thread : threads) {
    // One failed join is logged; the rest are still waited for, and 0 is returned.
    if (thread->join(mutex, ms) != 0)
      OB_Log::flog(OB_Log::getFD(), "a thread did not end when waited for; the others are "
                                    "waited for still\n");
  }
  releaseAll(threads);
  return 0;
}

int OB_ThreadList::restart() {
  // Stop and start each take the run lock separately, so another call may run between them.
  stop();
  start();
  return 0;
}

int OB_ThreadList::isRunning() { return running_.load(); }
