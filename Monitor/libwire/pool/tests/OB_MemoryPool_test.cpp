#include "pool/OB_MemoryPool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "FileText.h"
#include "OB_Log.h"
#include "TempDir.h"

namespace {

class Payload : public virtual OB_Object {
 public:
  int init() override {
    value = 0;
    return 0;
  }
  int reset() override {
    value = 0;
    ++resets;
    return 0;
  }
  int32_t value = -1;
  std::atomic<int32_t> resets{0};
};

class Pooled;
using PoolPart = OB_MemoryPoolObject<Pooled, Payload>;

class Pooled : public Payload, public PoolPart {
  OB_CLASS_IDENTITY(Pooled, 0x7E570001, "Pooled", PoolPart, Payload)

 public:
  int init() override {
    PoolPart::init();
    return Payload::init();
  }
};

using Pool = OB_MemoryPool<Pooled>;

TEST(MemoryPool, ExhaustedPoolWithoutWaitGivesNull) {
  Pool pool(2, 2);
  pool.setWait(0);
  std::vector<Pooled*> taken;
  for (int i = 0; i < 4; ++i) {
    Pooled* p = pool.getObject();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getUsers(), 1);
    taken.push_back(p);
  }
  EXPECT_EQ(pool.getObject(), nullptr);
  EXPECT_EQ(pool.getBlocksMalloced(), 2u);
  EXPECT_EQ(pool.getNumQueues(), 2);
  EXPECT_EQ(taken[0]->getIndex(), 0);  // first of a new queue in slot 0
  EXPECT_EQ(taken[2]->getIndex(), 1);  // first of a new queue in slot 1
  EXPECT_EQ(taken[3]->getIndex(), 1);  // the slot of the block that holds it

  taken[1]->value = 42;
  taken[1]->release();
  EXPECT_EQ(taken[1]->isUnused(), 1);
  Pooled* again = pool.getObject();
  EXPECT_EQ(again, taken[1]) << "a returned object is handed out again";
  EXPECT_EQ(again->value, 0) << "and comes back reset";
  for (Pooled* p : taken) p->release();
}

// A replay's pool grows past its cap, but no further than the bound it was given.
TEST(MemoryPool, AGrowingPoolStopsAtItsBound) {
  Pool pool(1, 2);
  pool.setWait(0);
  pool.setGrow(1, 3);
  std::vector<Pooled*> taken;
  for (Pooled* p = pool.getObject(); p != nullptr; p = pool.getObject()) taken.push_back(p);
  EXPECT_EQ(taken.size(), 6u);
  EXPECT_EQ(pool.getNumQueues(), 3);
  EXPECT_EQ(pool.getPeakQueuesBeyondCap(), 2);
  for (Pooled* p : taken) p->release();
}

TEST(MemoryPool, PackDeletesOnlyQueuesWhoseObjectsAreAllFree) {
  Pool pool(2, 2);
  Pooled* a = pool.getObject();
  Pooled* b = pool.getObject();
  Pooled* c = pool.getObject();  // second queue
  a->release();
  pool.pack();
  EXPECT_EQ(pool.getNumQueues(), 2) << "b is still in use in the first queue, c in the second";
  b->release();
  c->release();
  pool.pack();
  EXPECT_EQ(pool.getNumQueues(), 0);
  EXPECT_EQ(pool.getBlocksFreed(), 2u);

  Pooled* d = pool.getObject();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getIndex(), 0) << "the next queue is built in slot 0";
  EXPECT_EQ(pool.getBlocksMalloced(), 3u);
  d->release();
}

// Whatever block an object lives in, the one given back last is handed out first, so a pool
// that has made enough blocks keeps working on the same warm objects.
TEST(MemoryPool, TheObjectGivenBackLastIsTakenFirstAcrossBlocks) {
  Pool pool(4, 2);
  pool.setWait(0);
  std::vector<Pooled*> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(pool.getObject());
  for (int i : {0, 6, 3}) taken[i]->release();
  EXPECT_EQ(pool.getObject(), taken[3]);
  EXPECT_EQ(pool.getObject(), taken[6]);
  taken[5]->release();
  EXPECT_EQ(pool.getObject(), taken[5]);
  EXPECT_EQ(pool.getObject(), taken[0]);
  EXPECT_EQ(pool.getObject(), nullptr);
  EXPECT_EQ(pool.getBlocksMalloced(), 4u);
  for (Pooled* p : taken) p->release();
}

// Pack deletes the blocks whose objects are all free and keeps handing out the free objects of
// the others (the sanitizer build catches an object of a deleted block handed out).
TEST(MemoryPool, AfterPackTheFreeObjectsOfTheRemainingBlocksAreStillHandedOut) {
  Pool pool(3, 2);
  pool.setWait(0);
  std::vector<Pooled*> taken;
  for (int i = 0; i < 6; ++i) taken.push_back(pool.getObject());
  for (int i : {2, 4, 3}) taken[i]->release();  // block 1 all free, block 2 half
  pool.pack();
  EXPECT_EQ(pool.getNumQueues(), 2);
  Pooled* survivor = pool.getObject();
  EXPECT_EQ(survivor, taken[4]);
  Pooled* fresh = pool.getObject();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->getIndex(), 1) << "a new block in the freed slot";
  EXPECT_EQ(fresh->value, 0);
  for (int i : {0, 1, 5}) taken[i]->release();
  survivor->release();
  fresh->release();
  pool.pack();
  EXPECT_EQ(pool.getNumQueues(), 0);
  EXPECT_EQ(pool.getBlocksMalloced(), pool.getBlocksFreed());
}

TEST(MemoryPool, PrintShowsCountersAndQueues) {
  Pool pool(3, 2);
  Pooled* a = pool.getObject();
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  pool.print(out);
  fclose(out);
  EXPECT_STREQ(text,
               "memory queues\n-----------------\n"
               "max_mem_queues        = 3\n"
               "num of mem queues     = 1\n"
               "objects_per_mem_queue = 2\n"
               "Blocks malloced       = 1\n"
               "Blocks freed          = 0\n"
               "  0 m_iUnused[  1]\n");
  free(text);
  a->release();
}

TEST(MemoryPool, ExtraReleaseIsLoggedAndIgnored) {
  corrana_test::TempDir install;
  mkdir(install.file("logs").c_str(), 0755);
  setenv("OB_INSTALLDIR", install.path().c_str(), 1);
  OB_Log::init("pool", 1, nullptr);

  Pool pool(1, 2);
  pool.setWait(0);
  Pooled* a = pool.getObject();
  a->release();
  const int32_t resets = a->resets;
  a->release();
  OB_Log::reset();
  EXPECT_EQ(a->getUsers(), 0);
  EXPECT_EQ(a->resets, resets) << "nothing happens on an extra release";
  // The object is in the free list once only: two takes give two different objects.
  Pooled* first = pool.getObject();
  Pooled* second = pool.getObject();
  EXPECT_NE(first, second);
  EXPECT_EQ(pool.getObject(), nullptr);

  const std::string log = corrana_test::readFile(install.file("logs/pool.log"));
  EXPECT_NE(log.find("OB_MemoryPoolObject::release() : Error extra release m_iRef=0\n"),
            std::string::npos)
      << log;
  first->release();
  second->release();
}

TEST(MemoryPool, ObjectMadeOutsideAPoolIsDeletedAtItsLastRelease) {
  Pooled* loose = new Pooled;
  loose->init();
  loose->addRef();
  loose->addRef();
  loose->release();
  EXPECT_EQ(loose->getUsers(), 1);
  loose->release();  // deleted here; the sanitizer build reports a leak otherwise
}

// A waiting taker gets the object that another thread gives back.
TEST(MemoryPool, WaitingTakerGetsTheReturnedObject) {
  Pool pool(1, 1);
  Pooled* held = pool.getObject();
  held->value = 7;
  std::atomic<bool> started{false};
  Pooled* got = nullptr;
  std::thread taker([&] {
    started = true;
    got = pool.getObject();
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 100; ++i) std::this_thread::yield();  // most likely waiting by now
  held->release();
  taker.join();
  EXPECT_EQ(got, held);
  EXPECT_EQ(got->value, 0);
  got->release();
}

// Keeps the objects a thread holds a little longer, so that another thread's take or a pack
// falls inside; a spin, not a yield, which on a loaded machine gives the core away for a whole
// time slice and made a run of many rounds last minutes.
void holdAMoment() {
  static std::atomic<int> spins{0};
  for (int i = 0; i < 200; ++i) spins.fetch_add(1, std::memory_order_relaxed);
}

// Two threads take and give back far more objects than the pool holds, with wait on, while a
// third packs: no object is handed out twice, none is lost, and nobody sleeps through a return.
TEST(MemoryPool, TwoThreadsTakeAndGiveBackWhilePacking) {
  Pool pool(2, 2);
  constexpr int kRounds = 20000;
  std::atomic<int> inUseTwice{0};
  std::atomic<bool> done{false};
  auto worker = [&](int32_t mark) {
    for (int i = 0; i < kRounds; ++i) {
      Pooled* a = pool.getObject();
      Pooled* b = pool.getObject();
      if (a == b || a->value != 0 || b->value != 0) ++inUseTwice;
      a->value = b->value = mark;
      holdAMoment();
      if (a->value != mark || b->value != mark) ++inUseTwice;
      b->release();
      a->release();
    }
  };
  std::thread packer([&] {
    while (!done) pool.pack();
  });
  std::thread one(worker, 1), two(worker, 2);
  one.join();
  two.join();
  done = true;
  packer.join();
  EXPECT_EQ(inUseTwice, 0);
  pool.pack();
  EXPECT_EQ(pool.getNumQueues(), 0);
  EXPECT_EQ(pool.getBlocksMalloced(), pool.getBlocksFreed());
}

// Several pools that each delete a block and trim the heap at the same moment, then the process
// ends: where a sanitizer's allocator serves every allocation the trim is the C library's first
// heap call, which sets its heap up unguarded, and two at once crashed in it.
void packAtOnceAndExit() {
  constexpr int kPools = 8;
  std::vector<std::unique_ptr<Pool>> pools;
  for (int i = 0; i < kPools; ++i) {
    pools.push_back(std::make_unique<Pool>(1, 4));
    pools.back()->getObject()->release();  // one block made, all of it free again
  }
  std::atomic<int> ready{0};
  std::vector<std::thread> packers;
  for (auto& pool : pools)
    packers.emplace_back([&ready, &pool] {
      ++ready;
      while (ready.load() < kPools) {
      }
      pool->pack();
    });
  for (std::thread& packer : packers) packer.join();
  for (auto& pool : pools)
    if (pool->getNumQueues() != 0) std::exit(1);
  std::exit(0);
}

TEST(MemoryPoolDeathTest, PoolsTrimmingAtOnceInAFreshProcessEndCleanly) {
  // Each child is a fresh process (executed anew), whose first trim is the packers'.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round)
    EXPECT_EXIT(packAtOnceAndExit(), ::testing::ExitedWithCode(0), "") << "round " << round;
}

// One object, two threads in wait mode: every return must wake the other taker.
TEST(MemoryPool, SingleObjectSharedByTwoWaitingThreads) {
  Pool pool(1, 1);
  constexpr int kRounds = 20000;
  std::atomic<int> overlap{0};
  std::atomic<int> holders{0};
  auto worker = [&] {
    for (int i = 0; i < kRounds; ++i) {
      Pooled* p = pool.getObject();
      if (++holders != 1) ++overlap;
      --holders;
      p->release();
    }
  };
  std::thread one(worker), two(worker);
  one.join();
  two.join();
  EXPECT_EQ(overlap, 0);
  EXPECT_EQ(pool.getBlocksMalloced(), 1u);
}

}  // namespace
