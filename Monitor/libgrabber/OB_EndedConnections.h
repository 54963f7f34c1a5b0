// A short memory of the connections the stream builder saw end by a FIN or a RST, so that what
// still arrives of them (client segments in flight after a reset, a late duplicate of a request)
// starts no session picked up mid-stream, while the next connection on the same addresses (a
// client reusing its port after a reset, its handshake missed by the capture) is picked up: each
// connection is remembered with its footprint (OB_TCPSession::Footprint), the numbers it used,
// and only a segment among them is its own; of one that ended at a reset held aside rather than
// at its exact place, not a segment that carries it on past where it stood either (the reset
// may have been a forger's that nothing answered, and the connection went on). Bounded: 4096 sets of 4 connections (16,384, about
// 850 KiB), each remembered for kSeconds of capture time at most; a connection ending when its
// set is full takes the place of the one of the set that ended first, so when more than about
// 16,384 connections end within kSeconds some are forgotten sooner. The set is chosen by the
// session table's keyed hash, so no sender can aim its connections at one set. Not locked: the
// stream builder uses it under its hash lock.
#pragma once

#include <cstdint>
#include <memory>

#include "OB_SessionTable.h"
#include "tcp/OB_TCPSession.h"

class OB_Packet;

class OB_EndedConnections {
 public:
  static constexpr uint32_t kSets = 4096;
  static constexpr uint32_t kWays = 4;
  // Long enough for a segment in flight or a duplicate copy, as short as the kernel's own
  // memory of a closed connection (TIME_WAIT).
  static constexpr uint32_t kSeconds = 60;

  OB_EndedConnections();
  OB_EndedConnections(const OB_EndedConnections&) = delete;
  OB_EndedConnections& operator=(const OB_EndedConnections&) = delete;

  // The connection (key, its hash in the session table) ended at `second` (capture time), having
  // used the numbers of its footprint.
  void remember(const OB_SessionTable::Key& key, uint32_t hash,
                const OB_TCPSession::Footprint& footprint, uint32_t second);
  // Whether the packet (of the key's addresses) belongs to a connection remembered as ended no
  // more than kSeconds before the packet's time: what is left of it (Footprint::holds).
  bool holds(const OB_SessionTable::Key& key, uint32_t hash, const OB_Packet& packet) const;
  // Forgets it: a new connection on its addresses began.
  void forget(const OB_SessionTable::Key& key, uint32_t hash);

 private:
  struct Ended {
    OB_SessionTable::Key key;
    OB_TCPSession::Footprint footprint;
    uint32_t second = 0;
    bool used = false;
  };
  Ended* setOf(uint32_t hash) const { return &ended_[(hash & (kSets - 1)) * kWays]; }

  std::unique_ptr<Ended[]> ended_;
};
