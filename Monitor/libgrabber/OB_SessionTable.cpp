/*
 * Maps a connection's ordered ends to a session through a keyed-hash index of (hash, handle)
 * slots. Entries sit in fixed blocks addressed by handle 1 to made_, and free entries are chained
 * through their older field for reuse. The older and newer fields also link each entry in use into
 * one doubly linked arrival list per rank, where kOffList in older marks an entry taken off.
 */
#include "OB_SessionTable.h"

#include <new>

#include "OB_Key.h"
#include "OB_KeyedHash.h"
#include "tcp/OB_TCPSession.h"

OB_SessionTable::Key OB_SessionTable::keyOf(uint32_t ip1, uint16_t port1, uint32_t ip2,
                                            uint16_t port2) {
  const uint64_t end1 = uint64_t{ip1} << 16 | port1;
  const uint64_t end2 = uint64_t{ip2} << 16 | port2;
  if (end1 <= end2) return {ip1, ip2, port1, port2};
  return {ip2, ip1, port2, port1};
}

OB_SessionTable::OB_SessionTable() = default;

OB_SessionTable::~OB_SessionTable() = default;

uint32_t OB_SessionTable::hashOf(const Key& key) const {
  const uint64_t word0 = uint64_t{key.lowIP} | uint64_t{key.highIP} << 32;
  const uint32_t word1 = uint32_t{key.lowPort} | uint32_t{key.highPort} << 16;
  // Takes the top 32 bits of the 96-bit keyed hash of the 12 key bytes.
  return static_cast<uint32_t>(OB_KeyedHash::process().of96(word0, word1) >> 32);
}

uint32_t OB_SessionTable::find(const Key& key) const {
  if (index_.size() == 0) return 0;
  const uint32_t hash = hashOf(key);
  const Slot* slot = index_.find(hash, [this, hash, &key](const Slot& held) {
    // Comparing the stored hash first passes other connections' slots without reading their
    // entries; the key comparison settles hash collisions.
    return held.hash == hash && entry(held.handle).key == key;
  });
  return slot != nullptr ? slot->handle : 0;
}

uint32_t OB_SessionTable::newEntry() {
  if (freeList_ != 0) {
    const uint32_t handle = freeList_;
    // A freed entry is reused first, its older field naming the next free one.
    freeList_ = entry(handle).older;
    return handle;
  }
  // A block is added whenever made_ reaches a multiple of 4096: at 0 for handles 1 to 4096, at
  // 4096 for the next.
  if (made_ % kEntriesPerBlock == 0) {
    // Keeps every handle below kMoved, the index's marker for moved slots.
    if (made_ >= kMoved - kEntriesPerBlock) throw std::bad_alloc();
    blocks_.push_back(std::make_unique<Entry[]>(kEntriesPerBlock));
  }
  return ++made_;
}

uint32_t OB_SessionTable::insert(const Key& key, OB_TCPSession* session) {
  const uint32_t hash = hashOf(key);
  const uint32_t handle = newEntry();
  try {
    index_.insert({hash, handle});
  } catch (const std::bad_alloc&) {
    // The unused entry goes back on the free list before rethrowing; its session stays null, so it
    // reads as free.
    entry(handle).older = freeList_;
    freeList_ = handle;
    throw;
  }
  Entry& fresh = entry(handle);
  fresh.key = key;
  fresh.hash = hash;
  fresh.session = session;
  appendArrival(handle, 0);
  return handle;
}

void OB_SessionTable::appendArrival(uint32_t handle, int rank) {
  Entry& e = entry(handle);
  e.rank = static_cast<uint8_t>(rank);
  e.newer = 0;
  e.older = newest_[rank];
  if (newest_[rank] != 0) {
    entry(newest_[rank]).newer = handle;
  } else {
    oldest_[rank] = handle;
  }
  newest_[rank] = handle;
}

void OB_SessionTable::rankArrival(uint32_t handle, int rank) {
  // Out-of-range handles and ranks are ignored rather than indexing past the arrays.
  if (handle == 0 || handle > made_ || rank < 0 || rank >= kArrivalRanks) return;
  const Entry& e = entry(handle);
  if (e.session == nullptr || e.older == kOffList || e.rank == rank) return;
  leaveArrivals(handle);
  appendArrival(handle, rank);
}

uint32_t OB_SessionTable::newerArrival(uint32_t handle) const {
  if (handle == 0 || handle > made_) return 0;
  const Entry& e = entry(handle);
  return e.session != nullptr && e.older != kOffList ? e.newer : 0;
}

void OB_SessionTable::leaveArrivals(uint32_t handle) {
  if (handle == 0 || handle > made_) return;
  Entry& gone = entry(handle);
  if (gone.session == nullptr || gone.older == kOffList) return;
  // Unlinks by handle, updating the rank's ends when the entry is first or last.
  if (gone.older != 0) {
    entry(gone.older).newer = gone.newer;
  } else {
    oldest_[gone.rank] = gone.newer;
  }
  if (gone.newer != 0) {
    entry(gone.newer).older = gone.older;
  } else {
    newest_[gone.rank] = gone.older;
  }
  // kOffList makes later leaveArrivals, rankArrival and newerArrival calls no-ops for this entry.
  gone.older = kOffList;
  gone.newer = 0;
}

int OB_SessionTable::removeEntry(uint32_t handle) {
  if (handle == 0 || handle > made_) return -1;
  Entry& gone = entry(handle);
  if (gone.session == nullptr) return -1;
  // Erases by handle, since two entries may share a key and hash.
  if (!index_.erase(gone.hash, [handle](const Slot& held) { return held.handle == handle; }))
    return -1;  // cannot happen: every entry in use has its slot
  // Unlinks before older is reused for the free-list chain.
  leaveArrivals(handle);
  gone.session = nullptr;
  gone.older = freeList_;
  freeList_ = handle;
  return 0;
}

int OB_SessionTable::remove(OB_TCPSession* session) {
  OB_Key<uint32_t>* key = obQuery<OB_Key<uint32_t>>(session);
  if (key == nullptr) return -1;
  const uint32_t handle = key->getKey();
  // A handle stored in a session that now names another entry is refused.
  if (session == nullptr || sessionOf(handle) != session) return -1;
  return removeEntry(handle);
}

OB_TCPSession* OB_SessionTable::sessionOf(uint32_t handle) const {
  if (handle == 0 || handle > made_) return nullptr;
  return entry(handle).session;
}
