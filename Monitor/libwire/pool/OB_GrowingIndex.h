// The growing index of the tables on the capture's path: OB_PointerIndex (the domain cache, the
// name tables, the address pairs, the clients, the named counters) and the stream builder's
// session table keep their look-ups in one. Each brings its slot and its hash; the index places,
// probes, grows and moves the slots. The index's mixing only spreads hashes whose weak bits
// differ, and anyone can undo it: a table whose keys a sender chooses hashes them with the
// process's keyed hash (OB_KeyedHash), or the sender can put them all on one slot.
//
// Open addressing with linear probing over a power-of-two block, doubled when it is half full.
// The doubling is spread over the inserts that follow it: each moves a few slots of the old block
// into the new one, and a look-up meanwhile reads both, so no single insert on the capture's path
// moves a million slots (a whole rehash of that many stalls its caller for a tenth of a second).
// A removal from the new block shifts the later slots of its run back (no tombstones there); one
// from the old block marks its slot moved. Not locked: its owner's lock guards it.
//
// SlotTraits:
//   using Slot = ...;                          trivially copyable; a value-initialised (all-zero)
//                                              Slot is an empty one
//   static bool isEmpty(const Slot&);
//   static Slot moved();  static bool isMoved(const Slot&);
//                                              marks an old slot whose element moved or left
//   static uint64_t hashOf(const Slot&);       the hash of the slot's key: where its probe begins
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

template <class SlotTraits>
class OB_GrowingIndex {
 public:
  using Slot = typename SlotTraits::Slot;

  // firstSize: the slots of the first block, a power of two; the block is made at the first
  // insert.
  explicit OB_GrowingIndex(size_t firstSize = 16) : firstSize_(firstSize) {}
  OB_GrowingIndex(const OB_GrowingIndex&) = delete;
  OB_GrowingIndex& operator=(const OB_GrowingIndex&) = delete;
  ~OB_GrowingIndex() { clear(); }

  // The slot in use that match accepts among those a probe for hash passes (the new block
  // first), or null. match(const Slot&) sees slots in use only.
  template <class Match>
  Slot* find(uint64_t hash, Match match) const {
    if (count_ == 0) return nullptr;
    Slot* slot = slotIn(slots_, size_, hash, match);
    return slot != nullptr ? slot : slotIn(old_, oldSize_, hash, match);
  }
  // Adds slot; slots of equal keys may stand side by side (a probe finds the one it meets
  // first). Throws std::bad_alloc, nothing changed, when no memory is left for a doubling.
  void insert(const Slot& slot) {
    makeRoom();
    slots_[emptyOfRun(slots_, size_ - 1, SlotTraits::hashOf(slot))] = slot;
    ++count_;
  }
  // Adds slot, or puts it in place of the slot of the same key, which same(const Slot&)
  // accepts: the newest wins. Throws as insert.
  template <class Match>
  void insertOrReplace(const Slot& slot, Match same) {
    makeRoom();
    const size_t mask = size_ - 1;
    const uint64_t hash = SlotTraits::hashOf(slot);
    size_t at = homeOf(hash, mask);
    for (; !SlotTraits::isEmpty(slots_[at]); at = (at + 1) & mask) {
      if (same(slots_[at])) {
        slots_[at] = slot;
        return;
      }
    }
    // A key not moved yet lives in the old block: the newer slot takes its place.
    if (Slot* old = slotIn(old_, oldSize_, hash, same); old != nullptr) {
      *old = SlotTraits::moved();
      --count_;
    }
    slots_[at] = slot;
    ++count_;
  }
  // Takes out the slot that isThis(const Slot&) accepts among those a probe for hash passes;
  // false when there is none.
  template <class Match>
  bool erase(uint64_t hash, Match isThis) {
    if (count_ == 0) return false;
    const size_t mask = size_ - 1;
    size_t at = homeOf(hash, mask);
    for (;; at = (at + 1) & mask) {
      if (SlotTraits::isEmpty(slots_[at])) {
        // Not in the new block: in the old one, if it has not moved yet.
        Slot* old = slotIn(old_, oldSize_, hash, isThis);
        if (old == nullptr) return false;
        *old = SlotTraits::moved();
        --count_;
        return true;
      }
      if (isThis(slots_[at])) break;
    }
    // Backward shift: each later slot of the run moves up when its home allows, so that no
    // look-up meets a hole before its slot.
    size_t hole = at;
    for (size_t next = (hole + 1) & mask; !SlotTraits::isEmpty(slots_[next]);
         next = (next + 1) & mask) {
      const size_t home = homeOf(SlotTraits::hashOf(slots_[next]), mask);
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    --count_;
    return true;
  }
  void clear() {
    free(slots_);
    free(old_);
    slots_ = old_ = nullptr;
    size_ = oldSize_ = movedUpTo_ = count_ = 0;
  }

  // Slots in use, in both blocks.
  size_t size() const { return count_; }
  // Slots of the current block (of the first one before any insert).
  size_t slotCount() const { return size_ != 0 ? size_ : firstSize_; }
  // The slot of the current block (the first one before any insert) where a probe for hash
  // begins.
  size_t homeOf(uint64_t hash) const { return homeOf(hash, slotCount() - 1); }
  // The index's own memory in bytes.
  size_t bytes() const { return (size_ + (old_ != nullptr ? oldSize_ : 0)) * sizeof(Slot); }

 private:
  // Old slots moved per insert: at least two, so that the old block is empty before the new one
  // (twice its size, half full) fills to its own doubling.
  static constexpr size_t kMovesPerInsert = 8;

  static size_t homeOf(uint64_t hash, size_t mask) {
    // The multiplier spreads hashes that differ only in their high or low bits (addresses of one
    // network, a hash's weak bits) over the whole block.
    const uint64_t mixed = hash * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> 32 ^ mixed) & mask;
  }
  // The slot of slots (size of them, possibly none) in use that match accepts, or null. A moved
  // slot is passed over: what it stood before may lie further along the run.
  template <class Match>
  static Slot* slotIn(Slot* slots, size_t size, uint64_t hash, Match& match) {
    if (size == 0) return nullptr;
    const size_t mask = size - 1;
    for (size_t at = homeOf(hash, mask);; at = (at + 1) & mask) {
      const Slot& slot = slots[at];
      if (SlotTraits::isEmpty(slot)) return nullptr;
      if (!SlotTraits::isMoved(slot) && match(slot)) return &slots[at];
    }
  }
  // The first empty slot of hash's run.
  static size_t emptyOfRun(const Slot* slots, size_t mask, uint64_t hash) {
    size_t at = homeOf(hash, mask);
    while (!SlotTraits::isEmpty(slots[at])) at = (at + 1) & mask;
    return at;
  }
  // Before an insert: moves a few old slots, and doubles when the insert would fill half.
  void makeRoom() {
    moveOld(kMovesPerInsert);
    if ((count_ + 1) * 2 > size_) grow();
  }
  // Moves up to n slots of the old block into the new one; frees it once all have moved.
  void moveOld(size_t n) {
    if (old_ == nullptr) return;
    for (; n > 0 && movedUpTo_ < oldSize_; --n, ++movedUpTo_) {
      Slot& slot = old_[movedUpTo_];
      if (SlotTraits::isEmpty(slot) || SlotTraits::isMoved(slot)) continue;
      slots_[emptyOfRun(slots_, size_ - 1, SlotTraits::hashOf(slot))] = slot;
      slot = SlotTraits::moved();
    }
    if (movedUpTo_ == oldSize_) {
      free(old_);
      old_ = nullptr;
      oldSize_ = movedUpTo_ = 0;
    }
  }
  void grow() {
    moveOld(oldSize_);  // a doubling left unfinished by removals ends first
    const size_t size = size_ == 0 ? firstSize_ : size_ * 2;
    // Zeroed pages from the allocator, touched as the slots fill, not all at once here.
    auto* slots = static_cast<Slot*>(calloc(size, sizeof(Slot)));
    if (slots == nullptr) throw std::bad_alloc();
    old_ = slots_;
    oldSize_ = old_ != nullptr ? size_ : 0;
    movedUpTo_ = 0;
    slots_ = slots;
    size_ = size;
  }

  size_t firstSize_;
  Slot* slots_ = nullptr;  // a power of two in size; owned
  size_t size_ = 0;
  Slot* old_ = nullptr;  // the block before the last doubling, while its slots move; owned
  size_t oldSize_ = 0;
  size_t movedUpTo_ = 0;  // the old slots before it have moved
  size_t count_ = 0;      // in both blocks
};
