// The stream builder's session table on its own: look-ups in both directions, sessions of one
// connection entered twice, growth spread over inserts while sessions leave, and the arrival
// list. The table never reads a session, so numbers stand in for them.
#include "OB_SessionTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Key = OB_SessionTable::Key;

OB_TCPSession* fake(uint32_t n) { return reinterpret_cast<OB_TCPSession*>(uintptr_t{n} * 16 + 16); }

// Connection n: many clients of one server, as a flood brings them.
Key connection(uint32_t n) {
  return OB_SessionTable::keyOf(0x0A000000u + n / 50000, static_cast<uint16_t>(1024 + n % 50000),
                                0xC0A80001u, 80);
}

TEST(SessionTableTest, FindsAConnectionFromEitherEnd) {
  OB_SessionTable table;
  const uint32_t handle = table.insert(OB_SessionTable::keyOf(1, 2, 3, 4), fake(1));
  EXPECT_EQ(table.find(OB_SessionTable::keyOf(3, 4, 1, 2)), handle);
  EXPECT_EQ(table.sessionOf(handle), fake(1));
  EXPECT_EQ(table.find(OB_SessionTable::keyOf(1, 4, 3, 2)), 0u);
  EXPECT_EQ(table.removeEntry(handle), 0);
  EXPECT_EQ(table.removeEntry(handle), -1);
  EXPECT_EQ(table.find(OB_SessionTable::keyOf(1, 2, 3, 4)), 0u);
}

// The rest of a connection enters before the piece it continues leaves: taking the piece out
// leaves the rest to be found.
TEST(SessionTableTest, ASecondSessionOfAConnectionIsFoundOnceTheFirstLeaves) {
  OB_SessionTable table;
  const Key key = connection(7);
  const uint32_t piece = table.insert(key, fake(1));
  const uint32_t rest = table.insert(key, fake(2));
  EXPECT_EQ(table.removeEntry(piece), 0);
  EXPECT_EQ(table.find(key), rest);
  EXPECT_EQ(table.getCount(), 1u);
}

// Many doublings, with sessions leaving while the old blocks are still being moved: every
// session still held is found, none that left is, also in the middle of a move.
TEST(SessionTableTest, GrowsWhileSessionsLeaveAndLosesNone) {
  OB_SessionTable table;
  constexpr uint32_t kCount = 200000;
  std::vector<uint32_t> handles(kCount);
  // Every third session leaves a thousand inserts after it came, so that many leave from an old
  // block before it has moved.
  constexpr uint32_t kStay = 1000;
  const auto left = [](uint32_t n, uint32_t made) { return n % 3 == 0 && n + kStay < made; };
  const auto expectAllFound = [&](uint32_t made) {
    for (uint32_t n = 0; n < made; ++n) {
      const uint32_t found = table.find(connection(n));
      ASSERT_EQ(found, left(n, made) ? 0u : handles[n]) << n << " of " << made;
    }
  };
  uint32_t slots = table.getSlotCount();
  uint32_t checkAt = 0;
  for (uint32_t n = 0; n < kCount; ++n) {
    handles[n] = table.insert(connection(n), fake(n));
    if (n >= kStay && (n - kStay) % 3 == 0) {
      ASSERT_EQ(table.removeEntry(handles[n - kStay]), 0) << n;
    }
    // A while after each doubling, before its old block has all moved.
    if (table.getSlotCount() != slots) {
      slots = table.getSlotCount();
      checkAt = n + 400;
    }
    if (n == checkAt) expectAllFound(n + 1);
  }
  EXPECT_GE(table.getSlotCount(), 2 * table.getCount());
  EXPECT_GT(table.getSlotCount(), OB_SessionTable::kFirstSlots * 32);
  expectAllFound(kCount);
  EXPECT_EQ(table.sessionOf(handles[kCount - 1]), fake(kCount - 1));
}

TEST(SessionTableTest, TheArrivalListKeepsOrderAndLosesWhatLeaves) {
  OB_SessionTable table;
  const uint32_t first = table.insert(connection(1), fake(1));
  const uint32_t second = table.insert(connection(2), fake(2));
  const uint32_t third = table.insert(connection(3), fake(3));
  EXPECT_EQ(table.oldestArrival(0), first);
  table.leaveArrivals(first);
  EXPECT_EQ(table.oldestArrival(0), second);
  EXPECT_EQ(table.find(connection(1)), first);  // off the list, still in the table
  EXPECT_EQ(table.removeEntry(second), 0);
  EXPECT_EQ(table.oldestArrival(0), third);
  // An entry taken back from the free list joins at the end.
  const uint32_t fourth = table.insert(connection(4), fake(4));
  EXPECT_EQ(fourth, second);
  table.leaveArrivals(third);
  EXPECT_EQ(table.oldestArrival(0), fourth);
  table.leaveArrivals(fourth);
  EXPECT_EQ(table.oldestArrival(0), 0u);

  // A rank of its own moves an entry to the newest end of that rank's list; one off the lists
  // stays off.
  const uint32_t fifth = table.insert(connection(5), fake(5));
  const uint32_t sixth = table.insert(connection(6), fake(6));
  table.rankArrival(fifth, 2);
  EXPECT_EQ(table.oldestArrival(0), sixth);
  EXPECT_EQ(table.oldestArrival(2), fifth);
  table.rankArrival(sixth, 2);
  EXPECT_EQ(table.oldestArrival(0), 0u);
  EXPECT_EQ(table.newerArrival(fifth), sixth);
  table.rankArrival(fourth, 1);
  EXPECT_EQ(table.oldestArrival(1), 0u);
  EXPECT_EQ(table.removeEntry(fifth), 0);
  EXPECT_EQ(table.oldestArrival(2), sixth);
}

}  // namespace
