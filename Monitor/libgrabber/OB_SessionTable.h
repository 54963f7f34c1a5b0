// The stream builder's open TCP sessions by connection: a look-up from a packet's two ends to
// its session that costs the same whether the table holds a thousand sessions or a million, and
// that no sender can steer. The stream builder owns one and holds its hash lock around every call.
//
// The two ends are ordered (lower address and port first), so both directions of a connection
// give one key, and hashed with the process's keyed hash (OB_KeyedHash: a secret of 128 bits
// drawn at start): a sender who cannot read the process cannot choose which slot its
// connections land in. The index is the growing index of the other tables on the capture's
// path (OB_GrowingIndex: open addressing at most half full, its doubling spread over the inserts
// that follow, so no insert rehashes a million sessions at once) over (hash, entry) pairs, so a
// probe skips another connection's slot without reading its entry. Entries live in blocks of
// fixed size whose places never move, so a session's entry number (its handle) stays valid while
// it is in the table, and the sweep can walk the entries by number a few at a time.
//
// Every session in the table is also on one of kArrivalRanks arrival lists, oldest first, until
// it is removed or taken off it: the stream builder ranks a session not yet established by the
// evidence of a conversation it holds (OB_TCPSession::evidence), takes sessions off as they become
// established, and gives up, when its session pool is exhausted, the oldest session of the lowest
// rank that has one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "OB_Mutex.h"
#include "pool/OB_GrowingIndex.h"

class OB_TCPSession;

class OB_SessionTable : public OB_Mutex {
 public:
  // Slots of the first index block; it holds half as many sessions before it doubles.
  static constexpr uint32_t kFirstSlots = 4096;
  // Entries per block of entries.
  static constexpr uint32_t kEntriesPerBlock = 4096;

  // A connection's two ends, the lower (address, port) first; addresses and ports in host order.
  struct Key {
    uint32_t lowIP = 0;
    uint32_t highIP = 0;
    uint16_t lowPort = 0;
    uint16_t highPort = 0;
    bool operator==(const Key&) const = default;
  };
  static Key keyOf(uint32_t ip1, uint16_t port1, uint32_t ip2, uint16_t port2);

  // No block is made yet. Lock held by the owner for every call below.
  OB_SessionTable();
  OB_SessionTable(const OB_SessionTable&) = delete;
  OB_SessionTable& operator=(const OB_SessionTable&) = delete;
  ~OB_SessionTable() override;

  // The keyed hash of the connection (32 bits); the same for both directions.
  uint32_t hashOf(const Key& key) const;
  // The slot of the current index block (the first one before any insert) where the
  // connection's probe begins: which of today's slots a sender's connections land in.
  uint32_t slotOf(const Key& key) const { return static_cast<uint32_t>(index_.homeOf(hashOf(key))); }
  // Slots of the current index block.
  uint32_t getSlotCount() const { return static_cast<uint32_t>(index_.slotCount()); }
  // Sessions in the table.
  uint32_t getCount() const { return static_cast<uint32_t>(index_.size()); }

  // The handle of a session of the connection, or 0 when it has none. Reads no session.
  uint32_t find(const Key& key) const;
  // Enters the session (not owned; never read by the table) under key, at the end of the arrival
  // list; its handle (never 0). Another session of the same key may be in the table meanwhile
  // (the rest of a connection cut off enters before the piece leaves). Throws std::bad_alloc
  // when no memory is left for a block.
  uint32_t insert(const Key& key, OB_TCPSession* session);
  // Takes the entry out of the table and the arrival list; -1 when handle is not a session's
  // entry now.
  int removeEntry(uint32_t handle);
  // Takes the session out by the handle its OB_Key face holds (the owner stores it there when it
  // enters the session); -1 when the session is not in the table under that handle.
  int remove(OB_TCPSession* session);
  // The session of a handle; null when the entry is free or the handle out of range.
  OB_TCPSession* sessionOf(uint32_t handle) const;

  static constexpr int kArrivalRanks = 3;
  // The handle of the oldest session still on the arrival list of that rank, 0 when none.
  uint32_t oldestArrival(int rank) const { return oldest_[rank]; }
  // The handle of the session that arrived after this one on its arrival list, 0 when none (or
  // the entry is not on a list).
  uint32_t newerArrival(uint32_t handle) const;
  // Takes the entry off its arrival list (it stays in the table).
  void leaveArrivals(uint32_t handle);
  // Moves the entry, while it is on an arrival list, to the newest end of the list of `rank`
  // (0 to kArrivalRanks - 1) unless it is on that list already. O(1).
  void rankArrival(uint32_t handle, int rank);

  // Entries made so far: the handles 1 to this are the ones a walk by handle visits.
  uint32_t getHandleLimit() const { return made_; }

 private:
  struct Entry {
    Key key;
    uint32_t hash = 0;
    // Arrival list neighbours by handle (0: none); older is kOffList when not on the list, and
    // for a free entry older links the free list.
    uint32_t older = 0;
    uint32_t newer = 0;
    OB_TCPSession* session = nullptr;  // null: free
    uint8_t rank = 0;                  // its arrival list, while on one
  };
  // One slot of the index: the entry's hash beside its handle, so that a probe passes another
  // connection's slot on the hash alone.
  struct Slot {
    uint32_t hash;
    uint32_t handle;  // 0: empty; kMoved: moved or removed (in the old block only)
  };
  static constexpr uint32_t kMoved = UINT32_MAX;
  static constexpr uint32_t kOffList = UINT32_MAX;
  struct SlotTraits {
    using Slot = OB_SessionTable::Slot;
    static bool isEmpty(const Slot& slot) { return slot.handle == 0; }
    static Slot moved() { return {0, kMoved}; }
    static bool isMoved(const Slot& slot) { return slot.handle == kMoved; }
    static uint64_t hashOf(const Slot& slot) { return slot.hash; }
  };

  Entry& entry(uint32_t handle) const {
    return blocks_[(handle - 1) / kEntriesPerBlock][(handle - 1) % kEntriesPerBlock];
  }
  uint32_t newEntry();

  OB_GrowingIndex<SlotTraits> index_{kFirstSlots};
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  uint32_t made_ = 0;      // entries made: handles 1..made_
  uint32_t freeList_ = 0;  // free entries by handle, chained through older
  // Arrival lists by handle, one per rank.
  uint32_t oldest_[kArrivalRanks] = {};
  uint32_t newest_[kArrivalRanks] = {};
  // Appends the entry (off every list) to the newest end of rank's list.
  void appendArrival(uint32_t handle, int rank);
};
