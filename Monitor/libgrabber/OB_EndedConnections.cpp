/*
 * Keeps a fixed table of recently ended connections in sets of kWays entries picked by the low
 * bits of the session table's hash; remember writes an entry, holds checks a later packet against
 * it, and forget frees it when a new connection on the same key begins.
 */
#include "OB_EndedConnections.h"

#include "tcp/OB_Packet.h"

OB_EndedConnections::OB_EndedConnections() : ended_(new Ended[kSets * kWays]) {}

void OB_EndedConnections::remember(const OB_SessionTable::Key& key, uint32_t hash,
                                   const OB_TCPSession::Footprint& footprint, uint32_t second) {
  Ended* set = setOf(hash);
  // Starts at the first entry; the loop moves it to a same-key entry, the first free one, or the
  // oldest.
  Ended* place = &set[0];
  for (uint32_t way = 0; way < kWays; ++way) {
    Ended& e = set[way];
    if (e.used && e.key == key) {
      place = &e;
      break;
    }
    // A free place first, else the one that ended first (unsigned: a clock that went back
    // makes an entry look old).
    if (!e.used) {
      if (place->used) place = &e;
    } else if (place->used && second - e.second > second - place->second) {
      place = &e;
    }
  }
  place->key = key;
  place->footprint = footprint;
  place->second = second;
  place->used = true;
}

bool OB_EndedConnections::holds(const OB_SessionTable::Key& key, uint32_t hash,
                                const OB_Packet& packet) const {
  const Ended* set = setOf(hash);
  for (uint32_t way = 0; way < kWays; ++way) {
    const Ended& e = set[way];
    if (e.used && e.key == key)
      return packet.tv_sec - e.second <= kSeconds && e.footprint.holds(packet);
  }
  return false;
}

void OB_EndedConnections::forget(const OB_SessionTable::Key& key, uint32_t hash) {
  Ended* set = setOf(hash);
  for (uint32_t way = 0; way < kWays; ++way)
    if (set[way].used && set[way].key == key) set[way].used = false;
}
