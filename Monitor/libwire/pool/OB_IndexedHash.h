// A growing index of elements by key beside an OB_LinkedHash of fixed buckets. The chains keep
// their order, which files and replies walk (bucket by bucket, each chain from its newest), but a
// look-up no longer walks a chain that grows with everything the table holds: the index finds an
// element in a probe or two however many there are. The domain cache, the name tables and the
// network statistics' address pairs use it.
//
// Traits: `using Key = ...;` (copyable, comparable with ==), `static Key keyOf(E*)`,
// `static uint64_t hash(const Key&)` (the process's OB_KeyedHash for keys a sender chooses). An
// element's key must not change while it is in the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pool/OB_GrowingIndex.h"
#include "pool/OB_LinkedHash.h"

// Elements by key in an OB_GrowingIndex of pointers: 8 to 32 bytes an element, and no insert on
// the capture's path moves more than a few of them. Not locked: its owner's lock guards it.
template <class T, class Traits>
class OB_PointerIndex {
 public:
  using Key = typename Traits::Key;

  OB_PointerIndex() = default;
  OB_PointerIndex(const OB_PointerIndex&) = delete;
  OB_PointerIndex& operator=(const OB_PointerIndex&) = delete;

  // The element of key, or null.
  T* find(const Key& key) const {
    if (index_.size() == 0) return nullptr;
    T** slot = index_.find(Traits::hash(key), [&key](T* element) {
      return Traits::keyOf(element) == key;
    });
    return slot != nullptr ? *slot : nullptr;
  }
  // Adds element, or replaces the element of the same key (the newest wins, as a chain's head
  // is the first a walk finds).
  void insert(T* element) {
    const Key key = Traits::keyOf(element);
    index_.insertOrReplace(element, [&key](T* other) { return Traits::keyOf(other) == key; });
  }
  // Takes element out when it is the one indexed under its key.
  void erase(T* element) {
    if (index_.size() == 0) return;
    index_.erase(Traits::hash(Traits::keyOf(element)),
                 [element](T* other) { return other == element; });
  }
  void clear() { index_.clear(); }
  size_t size() const { return index_.size(); }
  // The index's own memory in bytes.
  size_t bytes() const { return index_.bytes(); }

 private:
  struct Slots {
    using Slot = T*;  // the elements are not owned
    static bool isEmpty(T* slot) { return slot == nullptr; }
    static T* moved() {
      static char mark;
      return reinterpret_cast<T*>(&mark);
    }
    static bool isMoved(T* slot) { return slot == moved(); }
    static uint64_t hashOf(T* slot) { return Traits::hash(Traits::keyOf(slot)); }
  };

  OB_GrowingIndex<Slots> index_;
};

// An OB_LinkedHash whose find, and its owner's look-ups by key (findKey), go through an
// OB_PointerIndex kept in step with every insert, remove and clear.
template <class E, class Traits, class L = OB_Link<E>>
class OB_IndexedHash : public OB_LinkedHash<E, L> {
 public:
  using Base = OB_LinkedHash<E, L>;
  using Key = typename Traits::Key;

  explicit OB_IndexedHash(int buckets = 0, int owner = 0) : Base(buckets, owner) {}

  // The element of key, or null; under the table's lock.
  E* findKey(const Key& key) {
    OB_MutexHold hold(this);
    return index_.find(key);
  }

  int insert(E* element, int bucket) override {
    OB_MutexHold hold(this);
    // An element may bring others chained behind it: all of them join.
    std::vector<E*> joining;
    for (L* at = obQuery<L>(element); at != nullptr; at = at->getNext())
      if (E* item = obQuery<E>(at); item != nullptr) joining.push_back(item);
    if (Base::insert(element, bucket) != 0) return -1;
    // The first of the chain is the one a walk meets first: it is indexed last.
    for (auto at = joining.rbegin(); at != joining.rend(); ++at) index_.insert(*at);
    return 0;
  }

  E* find(E* probe) override {
    if (probe == nullptr) return nullptr;
    OB_MutexHold hold(this);
    return index_.find(Traits::keyOf(probe));
  }

  int remove(E* element) override {
    OB_MutexHold hold(this);
    if (element == nullptr) return -1;
    // Out of the index first: an owning table releases the element.
    index_.erase(element);
    return Base::remove(element);
  }

  int clear() override {
    OB_MutexHold hold(this);
    index_.clear();
    return Base::clear();
  }

  // The index's own memory in bytes (the chains' links are the elements' own).
  size_t indexBytes() {
    OB_MutexHold hold(this);
    return index_.bytes();
  }

 private:
  OB_PointerIndex<E, Traits> index_;  // guarded by the table's lock
};
