#include "tcp/OB_TCPSession.h"

#include <sys/time.h>

#include <new>
#include <utility>

#include "OB_Log.h"
#include "OB_Tools.h"
#include "tcp/OB_Packet.h"
#include "tcp/OB_TCPSessionStats.h"

namespace {

using Stats = OB_TCPSessionStats;

inline bool has(const OB_PacketStream& s, uint16_t flag) { return (s.xStatus & flag) != 0; }

inline int32_t seqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

OB_PacketTime timeOf(const OB_Packet& packet) {
  OB_PacketTime t;
  t.tv_sec = packet.tv_sec;
  t.tv_usec = packet.tv_usec;
  return t;
}

// The peer acknowledges this direction's SYN when its ACK names the number after it.
void noteSynAck(OB_PacketStream& peer, const OB_Packet& packet) {
  if ((packet.m_iCode & OB_Packet::kACK) != 0 && has(peer, OB_PacketStream::kSynSeen) &&
      peer.xMinSeq + 1 == packet.ackno) {
    peer.xStatus |= OB_PacketStream::kSynAcked;
    peer.xAckSynch = timeOf(packet);
  }
}

// Opens a direction whose SYN the capture missed, at the initial sequence number a segment of its
// peer acknowledges: its payload is then stored and its FIN ends it, as if the SYN had been seen
// when that segment was.
void openMissed(OB_PacketStream& s, uint32_t isn, const OB_Packet& packet) {
  s.xStatus |= OB_PacketStream::kSynSeen | OB_PacketStream::kSynInferred;
  s.xMinSeq = isn;
  s.xMaxSeq = isn + 1;
  s.xBeginSynch = timeOf(packet);
  s.xBeginTime = timeOf(packet);
}

// Sequence numbers a direction used between its SYN and its highest segment end, less the one
// each of its SYN and FIN takes: the payload span. 0 for a direction that never opened.
uint32_t sequenceSpan(const OB_PacketStream& s) {
  if (!has(s, OB_PacketStream::kSynSeen)) return 0;
  int32_t span = seqDiff(s.xMaxSeq, s.xMinSeq) - 1;
  if (has(s, OB_PacketStream::kFinSeen)) --span;
  return span > 0 ? static_cast<uint32_t>(span) : 0;
}

// Microseconds from a direction's SYN to its acknowledgement; 0 when it was never acknowledged.
uint32_t handshakeDelay(const OB_PacketStream& s) {
  if (!has(s, OB_PacketStream::kSynAcked)) return 0;
  struct timeval acked = {static_cast<time_t>(s.xAckSynch.tv_sec),
                          static_cast<suseconds_t>(s.xAckSynch.tv_usec)};
  struct timeval began = {static_cast<time_t>(s.xBeginSynch.tv_sec),
                          static_cast<suseconds_t>(s.xBeginSynch.tv_usec)};
  const int32_t delay = OB_Tools::timeSubtract32(&acked, &began);
  return delay > 0 ? static_cast<uint32_t>(delay) : 0;
}

// A receiver's window as the checks take it: never below what every stack may advertise
// unscaled, so that a window not yet seen, or shrunk to nothing, still lets the sender's next
// segment in.
constexpr uint32_t kLeastWindow = 65535;
uint32_t windowOf(const OB_PacketStream& receiver) {
  return receiver.xWindow > kLeastWindow ? receiver.xWindow : kLeastWindow;
}

// Where a sequence number falls against a stretch [low, high] of a direction's numbers widened
// by `behind` numbers before it and `ahead` after it: the one rule every check of a number
// against a window uses. In unsigned arithmetic, so a stretch may be as long as the number
// space (a connection's whole footprint may pass 2^31); outside it, a number is before or beyond
// by whichever edge it lies nearer.
enum class Falls { kBefore, kInside, kBeyond };
Falls fallsOf(uint32_t seq, uint32_t low, uint32_t high, uint32_t behind, uint32_t ahead) {
  const uint32_t start = low - behind;
  const uint64_t span = uint64_t{high - low} + behind + ahead;
  const uint32_t past = seq - start;
  if (past <= span) return Falls::kInside;
  const uint32_t beyond = static_cast<uint32_t>(past - span);
  const uint32_t before = start - seq;
  return beyond <= before ? Falls::kBeyond : Falls::kBefore;
}

// Where the sender's next bytes may lie as its receiver sees them: between the lower and the
// higher of the sender's highest number and the receiver's acknowledgement of it (the capture
// may have missed either's latest), into *low and *high.
void senderPlace(const OB_PacketStream& sender, const OB_PacketStream& receiver, uint32_t* low,
                 uint32_t* high) {
  *low = sender.xMaxSeq;
  *high = sender.xMaxSeq;
  if (!receiver.xAckSeen) return;
  if (seqDiff(receiver.xAckNext, sender.xMaxSeq) < 0) {
    *low = receiver.xAckNext;
  } else {
    *high = receiver.xAckNext;
  }
}

// Where a number of the sender's falls against the window its receiver gives it: a window
// behind its place (a retransmission, a keep-alive probe) up to a window past it.
Falls placeOf(const OB_PacketStream& sender, const OB_PacketStream& receiver, uint32_t seq) {
  uint32_t low = 0;
  uint32_t high = 0;
  senderPlace(sender, receiver, &low, &high);
  const uint32_t window = windowOf(receiver);
  return fallsOf(seq, low, high, window, window);
}

// Whether a segment of the sender's, beginning at seq, lies where its receiver takes bytes
// (placeOf); after the sender's FIN, nothing past it.
bool seqFits(const OB_PacketStream& sender, const OB_PacketStream& receiver, uint32_t seq,
             uint32_t payload) {
  if (has(sender, OB_PacketStream::kFinSeen) && seqDiff(seq + payload, sender.xMaxSeq - 1) > 0) {
    return false;
  }
  return placeOf(sender, receiver, seq) == Falls::kInside;
}

// Whether the sender's acknowledgement names a place in its peer's stream that the peer may
// have reached: the peer's numbers against the window the sender gives them. False while the
// peer's direction never opened.
bool ackFits(const OB_PacketStream& sender, const OB_PacketStream& peer, uint32_t ack) {
  if (!has(peer, OB_PacketStream::kSynSeen)) return false;
  return placeOf(peer, sender, ack) == Falls::kInside;
}

// Whether a reset of the sender's at seq lies at its exact place: the sender's next number, or
// the number its receiver last acknowledged.
bool resetExact(const OB_PacketStream& sender, const OB_PacketStream& receiver, uint32_t seq) {
  return seq == sender.xMaxSeq || (receiver.xAckSeen && seq == receiver.xAckNext);
}

// Whether a reset of the sender's at seq lies inside the window its receiver would accept: from
// the sender's place up to a window past it (a receiver answers such a reset with an
// acknowledgement and goes on, unless it is at its exact place).
bool resetInWindow(const OB_PacketStream& sender, const OB_PacketStream& receiver, uint32_t seq) {
  uint32_t low = 0;
  uint32_t high = 0;
  senderPlace(sender, receiver, &low, &high);
  return fallsOf(seq, low, high, 0, windowOf(receiver)) == Falls::kInside;
}

// Whether a FIN of the sender's, after payload bytes from seq, lies at its place: where the
// receiver takes bytes, and past every byte the sender was seen to send (or, repeated, where the
// first one was).
bool finFits(const OB_PacketStream& sender, const OB_PacketStream& receiver, uint32_t seq,
             uint32_t payload) {
  const uint32_t place = seq + payload;
  if (has(sender, OB_PacketStream::kFinSeen)) return place == sender.xMaxSeq - 1;
  return seqFits(sender, receiver, seq, payload) && seqDiff(place, sender.xMaxSeq) >= 0;
}

// Sequence numbers a segment takes: its payload, and one for a FIN.
uint32_t numbersOf(uint8_t code, uint32_t payload) {
  return payload + ((code & OB_Packet::kFIN) != 0 ? 1 : 0);
}

uint64_t microsOf(uint32_t sec, uint32_t usec) { return uint64_t{sec} * 1000000u + usec; }
uint64_t microsOf(const OB_Packet& packet) { return microsOf(packet.tv_sec, packet.tv_usec); }

// Whether `later` is more than `span` µs after `earlier` (a clock that went back is not).
bool pastBy(uint64_t later, uint64_t earlier, uint64_t span) {
  return later > earlier && later - earlier > span;
}

}  // namespace

OB_TCPSession::~OB_TCPSession() {
  for (int i = 0; i < heldCount_; ++i)
    if (held_[i].buffer != nullptr) held_[i].buffer->release();
}

int OB_TCPSession::setAddressInfo(uint32_t clientIP, uint16_t clientPort, uint32_t serverIP,
                                  uint16_t serverPort) {
  client.xIPAddr = clientIP;
  client.xPort = clientPort;
  server.xIPAddr = serverIP;
  server.xPort = serverPort;
  return 0;
}

int OB_TCPSession::addressMatch(uint32_t a1, uint16_t p1, uint32_t a2, uint16_t p2) {
  return a1 == client.xIPAddr && p1 == client.xPort && a2 == server.xIPAddr &&
                 p2 == server.xPort
             ? 1
             : 0;
}

int OB_TCPSession::continueFrom(OB_TCPSession& earlier) {
  setAddressInfo(earlier.client.xIPAddr, earlier.client.xPort, earlier.server.xIPAddr,
                 earlier.server.xPort);
  // A direction that had ended before the cut stays ended: the rest ends with the other's FIN.
  const uint16_t opened =
      OB_PacketStream::kSynSeen | OB_PacketStream::kSynAcked | OB_PacketStream::kFinSeen;
  for (auto [to, from] : {std::pair{&client, &earlier.client}, std::pair{&server, &earlier.server}}) {
    to->xStatus = from->xStatus & opened;
    // The direction goes on where the cut left it, as if its SYN had been right before: the
    // payload span of this piece counts only its own bytes, and its first byte is known.
    to->xMinSeq = from->xMaxSeq - 1;
    to->xMaxSeq = from->xMaxSeq;
    to->xBeginSynch = from->xBeginSynch;
    to->xAckSynch = from->xAckSynch;
    to->xBeginTime = from->xBeginTime;
    to->xAckNext = from->xAckNext;
    to->xAckSeen = from->xAckSeen;
    to->xWindow = from->xWindow;
    to->xSynScale = from->xSynScale;
    to->xWinShift = from->xWinShift;
  }
  lastTime = earlier.lastTime;
  continued = 1;
  pickedUp = earlier.pickedUp;
  established = earlier.established;
  resynchronised_ = earlier.resynchronised_;
  hasPredecessor_ = earlier.hasPredecessor_;
  predecessor_ = earlier.predecessor_;
  lastTakenMicros_ = earlier.lastTakenMicros_;
  // The connection is counted as discontiguous once, by the first of its pieces that misses
  // bytes.
  gapCounted = earlier.gapCounted != 0 || earlier.missesBytes() ? 1 : 0;
  try {
    if (earlier.carry == nullptr) earlier.carry = std::make_shared<OB_ParseCarry>();
    carry = earlier.carry;
    earlier.followed = 1;
  } catch (const std::bad_alloc&) {
    carry = nullptr;  // the piece is then searched for its first message
  }
  return 0;
}

int OB_TCPSession::pickUp(OB_Packet* packet, int clientSends) {
  if (packet == nullptr || client.xPort != 0 || server.xPort != 0 ||
      (packet->getCode() & OB_Packet::kACK) == 0)
    return -1;
  if (clientSends != 0) {
    setAddressInfo(packet->srcIP, packet->srcPort, packet->dstIP, packet->dstPort);
  } else {
    setAddressInfo(packet->dstIP, packet->dstPort, packet->srcIP, packet->srcPort);
  }
  OB_PacketStream& sender = clientSends != 0 ? client : server;
  OB_PacketStream& peer = clientSends != 0 ? server : client;
  // As if each direction's SYN had come right before: the sender's right before this segment,
  // the peer's right before the first byte the sender has not yet received.
  openMissed(sender, packet->seqno - 1, *packet);
  openMissed(peer, packet->ackno - 1, *packet);
  for (OB_PacketStream* s : {&sender, &peer}) {
    s->xStatus |= OB_PacketStream::kSynAcked | OB_PacketStream::kMidStream;
    s->xAckSynch = timeOf(*packet);
  }
  lastTime = packet->tv_sec;
  pickedUp = 1;
  Stats::count(getTCPSessionStats()->connectionsStarted);
  return 0;
}

int OB_TCPSession::mayGoOn() {
  const uint16_t ended = OB_PacketStream::kFinSeen | OB_PacketStream::kRstSeen;
  return finished == 0 && established != 0 && has(client, OB_PacketStream::kSynSeen) &&
                 has(server, OB_PacketStream::kSynSeen) && (client.xStatus & ended) == 0 &&
                 (server.xStatus & ended) == 0
             ? 1
             : 0;
}

int OB_TCPSession::suspend() {
  if (mayGoOn() == 0) return -1;
  finished = 1;
  cutOff = 1;
  return 0;
}

const OB_PacketStream* OB_TCPSession::senderOf(const OB_Packet& p) const {
  if (p.srcIP == client.xIPAddr && p.srcPort == client.xPort && p.dstIP == server.xIPAddr &&
      p.dstPort == server.xPort)
    return &client;
  if (p.srcIP == server.xIPAddr && p.srcPort == server.xPort && p.dstIP == client.xIPAddr &&
      p.dstPort == client.xPort)
    return &server;
  return nullptr;
}

OB_TCPSession::Fit OB_TCPSession::fitOf(const OB_Packet& packet) const {
  const OB_PacketStream* sender = senderOf(packet);
  if (sender == nullptr) return Fit::kStray;
  const OB_PacketStream& peer = sender == &client ? server : client;
  const uint8_t code = packet.m_iCode;
  const bool ack = (code & OB_Packet::kACK) != 0;
  // The next connection on these addresses takes over only once this one's numbers stopped: a
  // segment of it since the SYN refused meanwhile clears that SYN, and a live connection is not
  // silent for kQuietMicros.
  auto quiet = [&] { return pastBy(microsOf(packet), lastTakenMicros_, kQuietMicros); };

  if ((code & OB_Packet::kSYN) != 0) {
    if (!ack) {
      if (sender != &client) return Fit::kStray;  // a simultaneous open is not followed
      // The SYN that opened the connection, sent again.
      if (has(client, OB_PacketStream::kSynSeen) && !has(client, OB_PacketStream::kMidStream) &&
          packet.seqno == client.xMinSeq)
        return Fit::kFits;
      // A live connection's server answers another SYN with an acknowledgement of the old
      // connection and goes on; only a SYN/ACK shows it took the new one.
      return established != 0 ? Fit::kStray : Fit::kNewConnection;
    }
    if (sender != &server) return Fit::kStray;
    if (!has(server, OB_PacketStream::kSynSeen))
      return packet.ackno == client.xMinSeq + 1 ? Fit::kFits : Fit::kStray;
    // Its own SYN/ACK again, or the one whose number the client's acknowledgement gave.
    if (!has(server, OB_PacketStream::kMidStream) && packet.seqno == server.xMinSeq)
      return Fit::kFits;
    if (pendingSyn_ && packet.ackno == pendingIsn_ + 1 && quiet()) return Fit::kNewConnection;
    return Fit::kStray;
  }
  const uint32_t payload = packet.contentSize;
  // The client goes on from the SYN it sent meanwhile: its server took that connection, and the
  // capture missed the SYN/ACK.
  if (pendingSyn_ && sender == &client && ack && packet.seqno == pendingIsn_ + 1 &&
      !seqFits(client, server, packet.seqno, payload) && quiet())
    return Fit::kNewConnection;
  // A direction that never opened (a server before its SYN/ACK) is tied to the connection only
  // by its acknowledgement of the client's numbers.
  if (!has(*sender, OB_PacketStream::kSynSeen))
    return ack && ackFits(*sender, peer, packet.ackno) ? Fit::kFits : Fit::kStray;
  if ((code & OB_Packet::kRST) != 0) {
    // A reset ends the connection only at its exact place; elsewhere in the window the receiver
    // answers it and goes on, and only if nothing follows did it end there.
    if (resetExact(*sender, peer, packet.seqno)) return Fit::kFits;
    return resetInWindow(*sender, peer, packet.seqno) ? Fit::kHold : Fit::kStray;
  }
  const bool fits = (code & OB_Packet::kFIN) != 0
                        ? finFits(*sender, peer, packet.seqno, payload)
                        : seqFits(*sender, peer, packet.seqno, payload);
  // The connection whose addresses this one took over, or whose numbers a move left, going on:
  // its numbers may even lie inside this one's window, but then before this one's first number.
  const bool predecessor = hasPredecessor_ &&
                           (!fits || seqDiff(packet.seqno, sender->xMinSeq + 1) < 0) &&
                           predecessor_.carriesOn(packet);
  if (fits && !predecessor) return Fit::kFits;
  // The peer's acknowledgement of bytes held aside: it shows where both ends are.
  if (!fits && heldCount_ > 0 && confirmsHeld(*sender, packet)) return Fit::kFits;
  if (predecessor) return Fit::kPredecessor;
  // Bytes beyond the window: after bytes the capture missed, or a forger's. Only the peer's
  // acknowledgement tells which.
  if (ack && numbersOf(code, payload) > 0 &&
      placeOf(*sender, peer, packet.seqno) == Falls::kBeyond)
    return Fit::kHold;
  return Fit::kStray;
}

int OB_TCPSession::take(OB_Packet* packet, Fit fit) {
  if (packet == nullptr) return 0;
  switch (fit) {
    case Fit::kFits:
      return takeFitting(packet);
    case Fit::kStray:
      refuse(*packet);
      return 0;
    case Fit::kHold:
      hold(*packet);
      return 0;
    case Fit::kNewConnection:
    case Fit::kPredecessor:
      return 0;
  }
  return 0;
}

void OB_TCPSession::refuse(const OB_Packet& packet) {
  Stats& stats = *getTCPSessionStats();
  Stats::count(stats.segmentsOutOfWindow);
  Stats::count(stats.bytesOutOfWindow, packet.packetSize);
  if ((packet.m_iCode & (OB_Packet::kSYN | OB_Packet::kACK)) == OB_Packet::kSYN &&
      senderOf(packet) == &client) {
    pendingSyn_ = true;
    pendingIsn_ = packet.seqno;
    pendingTime_ = timeOf(packet);
  }
}

bool OB_TCPSession::confirms(const OB_PacketStream& sender, const OB_Packet& packet,
                             const Held& held) const {
  const OB_Packet::Kept& h = held.kept;
  if ((h.code & OB_Packet::kRST) != 0 || held.from == indexOf(sender, *this) ||
      (packet.m_iCode & (OB_Packet::kACK | OB_Packet::kRST)) != OB_Packet::kACK)
    return false;
  const OB_PacketStream& heldSender = held.from == 0 ? client : server;
  // It acknowledges at least the held segment's first number, and no more than a window past
  // its end (more of the held end's bytes may have been missed since).
  const uint32_t heldEnd = h.seqno + numbersOf(h.code, h.contentSize);
  if (fallsOf(packet.ackno, h.seqno + 1, heldEnd, 0, windowOf(sender)) != Falls::kInside)
    return false;
  // Its own number lies where its sender stands: by the windows, or where the held segment's
  // acknowledgement says (both ends moved while the capture missed them).
  return seqFits(sender, heldSender, packet.seqno, packet.contentSize) ||
         fallsOf(packet.seqno, h.ackno, h.ackno, windowOf(heldSender), windowOf(heldSender)) ==
             Falls::kInside;
}

bool OB_TCPSession::confirmsHeld(const OB_PacketStream& sender, const OB_Packet& packet) const {
  for (int i = 0; i < heldCount_; ++i)
    if (confirms(sender, packet, held_[i])) return true;
  return false;
}

void OB_TCPSession::hold(const OB_Packet& packet) {
  const OB_PacketStream* sender = senderOf(packet);
  if (sender == nullptr) return;
  const uint64_t now = microsOf(packet);
  for (int i = heldCount_ - 1; i >= 0; --i) {
    const Held& h = held_[i];
    // One reset waits at a time: the later one stands for both.
    if (pastBy(now, microsOf(h.kept.tv_sec, h.kept.tv_usec), kHoldMicros) ||
        ((h.kept.code & packet.m_iCode & OB_Packet::kRST) != 0))
      dropHeld(i);
  }
  if (heldCount_ >= kHeldLimit) {
    refuse(packet);
    return;
  }
  Held& h = held_[heldCount_++];
  h.kept = packet.keep();
  h.from = static_cast<uint8_t>(indexOf(*sender, *this));
  h.buffer = const_cast<OB_Packet&>(packet).getBuffer();
  if (h.buffer != nullptr) h.buffer->addRef();
}

OB_TCPSession::Held OB_TCPSession::unhold(int index) {
  Held out = held_[index];
  for (int i = index + 1; i < heldCount_; ++i) held_[i - 1] = held_[i];
  held_[--heldCount_] = Held();
  return out;
}

void OB_TCPSession::dropHeld(int index) {
  Held gone = unhold(index);
  Stats& stats = *getTCPSessionStats();
  Stats::count(stats.segmentsOutOfWindow);
  Stats::count(stats.bytesOutOfWindow, gone.kept.packetSize);
  if (gone.buffer != nullptr) gone.buffer->release();
}

void OB_TCPSession::restoreHeld(const Held& held, OB_Packet* packet) const {
  const OB_PacketStream& from = held.from == 0 ? client : server;
  const OB_PacketStream& to = held.from == 0 ? server : client;
  packet->restore(held.kept, from.xIPAddr, from.xPort, to.xIPAddr, to.xPort, held.buffer);
}

bool OB_TCPSession::resetDue(uint64_t micros) const {
  for (int i = 0; i < heldCount_; ++i) {
    const OB_Packet::Kept& h = held_[i].kept;
    if ((h.code & OB_Packet::kRST) != 0 &&
        pastBy(micros, microsOf(h.tv_sec, h.tv_usec), kHoldMicros))
      return true;
  }
  return false;
}

int OB_TCPSession::takeHeldReset() {
  int reset = -1;
  for (int i = 0; i < heldCount_; ++i)
    if ((held_[i].kept.code & OB_Packet::kRST) != 0) reset = i;
  if (reset < 0) return -1;
  const Held taken = unhold(reset);
  while (heldCount_ > 0) dropHeld(heldCount_ - 1);
  OB_Packet packet;
  restoreHeld(taken, &packet);
  takeSegment(&packet);
  packet.reset();
  inexactEnd_ = true;
  return 0;
}

void OB_TCPSession::settleHeld(OB_PacketStream& sender, const OB_Packet& packet) {
  const uint64_t now = microsOf(packet);
  const int from = indexOf(sender, *this);
  const uint32_t numbers = numbersOf(packet.m_iCode, packet.contentSize);
  // Its own next bytes at its own numbers: what it was held to have sent beyond them was not.
  const bool goesOn = numbers > 0 && seqDiff(packet.seqno + numbers, sender.xMaxSeq) > 0 &&
                      seqFits(sender, &sender == &client ? server : client, packet.seqno,
                              packet.contentSize);
  int confirmed = -1;
  for (int i = heldCount_ - 1; i >= 0; --i) {
    const Held& h = held_[i];
    if ((h.kept.code & OB_Packet::kRST) != 0 ||
        pastBy(now, microsOf(h.kept.tv_sec, h.kept.tv_usec), kHoldMicros) ||
        (h.from == from && goesOn)) {
      dropHeld(i);
      if (confirmed > i) --confirmed;
    } else if (confirms(sender, packet, h)) {
      confirmed = i;
    }
  }
  if (confirmed < 0) return;

  // The capture missed the held end's bytes up to the held segment: its place moves there.
  const Held& met = held_[confirmed];
  OB_PacketStream& heldSender = met.from == 0 ? client : server;
  if (seqDiff(met.kept.seqno, heldSender.xMaxSeq) > 0) heldSender.xMaxSeq = met.kept.seqno;
  if (!seqFits(sender, heldSender, packet.seqno, packet.contentSize)) {
    // The acknowledging end moved too: both stand where the two segments say. Where they stood
    // before stays known, so that the connection going on there undoes the move.
    setPredecessor(footprint());
    sender.xMaxSeq = packet.seqno;
    heldSender.xAckNext = met.kept.ackno;
    heldSender.xAckSeen = true;
    resynchronised_ = true;
  }
  // What was held, in the order it came, where it now fits; the rest was not the connection's.
  while (heldCount_ > 0) {
    Held next = unhold(0);
    OB_Packet restored;
    restoreHeld(next, &restored);
    const OB_PacketStream& nextSender = next.from == 0 ? client : server;
    const OB_PacketStream& nextPeer = next.from == 0 ? server : client;
    const uint8_t code = next.kept.code;
    const bool fits = (code & OB_Packet::kRST) == 0 &&
                      ((code & OB_Packet::kFIN) != 0
                           ? finFits(nextSender, nextPeer, next.kept.seqno, next.kept.contentSize)
                           : seqFits(nextSender, nextPeer, next.kept.seqno, next.kept.contentSize));
    if (fits && finished == 0) {
      takeSegment(&restored);
    } else {
      Stats& stats = *getTCPSessionStats();
      Stats::count(stats.segmentsOutOfWindow);
      Stats::count(stats.bytesOutOfWindow, next.kept.packetSize);
    }
    restored.reset();
  }
}

bool OB_TCPSession::pendingSyn(PendingSyn* syn) const {
  if (!pendingSyn_) return false;
  syn->clientIP = client.xIPAddr;
  syn->clientPort = client.xPort;
  syn->serverIP = server.xIPAddr;
  syn->serverPort = server.xPort;
  syn->isn = pendingIsn_;
  syn->time = pendingTime_;
  return true;
}

int OB_TCPSession::openAtSyn(const PendingSyn& syn) {
  if (client.xPort != 0 || server.xPort != 0) return -1;
  setAddressInfo(syn.clientIP, syn.clientPort, syn.serverIP, syn.serverPort);
  client.xStatus |= OB_PacketStream::kSynSeen;
  client.xMinSeq = syn.isn;
  client.xMaxSeq = syn.isn + 1;
  client.xBeginSynch = syn.time;
  client.xBeginTime = syn.time;
  lastTime = syn.time.tv_sec;
  Stats::count(getTCPSessionStats()->connectionsStarted);
  return 0;
}

OB_TCPSession::Footprint OB_TCPSession::footprint() const {
  Footprint f;
  f.clientIP = client.xIPAddr;
  f.clientPort = client.xPort;
  f.exact = !inexactEnd_;
  const OB_PacketStream* streams[2] = {&client, &server};
  for (int d = 0; d < 2; ++d) {
    const OB_PacketStream& s = *streams[d];
    const bool open = has(s, OB_PacketStream::kSynSeen);
    // A direction that never opened used no numbers: an empty span that holds nothing.
    f.first[d] = open ? (resynchronised_ ? s.xMaxSeq : s.xMinSeq) : 0;
    f.end[d] = open ? s.xMaxSeq : 0;
    f.window[d] = open ? windowOf(*streams[1 - d]) : 0;
  }
  return f;
}

bool OB_TCPSession::Footprint::holds(const OB_Packet& packet) const {
  const int d = packet.srcIP == clientIP && packet.srcPort == clientPort ? 0 : 1;
  auto among = [this](uint32_t seq, int dir) {
    return window[dir] != 0 &&
           fallsOf(seq, first[dir], end[dir], window[dir], window[dir]) == Falls::kInside;
  };
  const bool its = among(packet.seqno, d) ||
                   ((packet.m_iCode & OB_Packet::kACK) != 0 && among(packet.ackno, 1 - d));
  return its && (exact || !carriesOn(packet));
}

bool OB_TCPSession::Footprint::carriesOn(const OB_Packet& packet) const {
  const int d = packet.srcIP == clientIP && packet.srcPort == clientPort ? 0 : 1;
  const uint8_t code = packet.m_iCode;
  const uint32_t numbers = numbersOf(code, packet.contentSize);
  if (window[d] == 0 || numbers == 0 || (code & (OB_Packet::kSYN | OB_Packet::kRST)) != 0)
    return false;
  if (seqDiff(packet.seqno + numbers, end[d]) <= 0 ||
      fallsOf(packet.seqno, end[d], end[d], window[d], window[d]) != Falls::kInside)
    return false;
  return (code & OB_Packet::kACK) == 0 || window[1 - d] == 0 ||
         fallsOf(packet.ackno, end[1 - d], end[1 - d], window[1 - d], window[1 - d]) ==
             Falls::kInside;
}

void OB_TCPSession::setPredecessor(const Footprint& earlier) {
  predecessor_ = earlier;
  hasPredecessor_ = true;
}

int OB_TCPSession::evidence() const {
  const bool clientBytes = client.xTtlPkts > client.xZeroLen;
  if (has(client, OB_PacketStream::kSynSeen) && !has(server, OB_PacketStream::kSynSeen) &&
      !clientBytes && pickedUp == 0)
    return 0;
  if (pickedUp == 0 && has(client, OB_PacketStream::kSynSeen) &&
      !has(client, OB_PacketStream::kMidStream) && has(server, OB_PacketStream::kSynAcked) &&
      clientBytes)
    return 2;
  return 1;
}

int OB_TCPSession::processObject(OB_Object* object) {
  OB_Packet* packet = obQuery<OB_Packet>(object);
  if (packet == nullptr) return 0;
  // A segment of a connection under way is judged first; a finished or fresh session's
  // takeFitting judges on its own.
  if (finished == 0 && client.xPort != 0 && server.xPort != 0) {
    if (senderOf(*packet) == nullptr) {
      OB_Log::debug("a TCP session was offered a segment of other addresses and ports\n");
      return -1;
    }
    if (resetDue(microsOf(*packet))) takeHeldReset();
    if (finished == 0) return take(packet, fitOf(*packet));
  }
  return takeFitting(packet);
}

int OB_TCPSession::takeFitting(OB_Packet* packet) {
  if (heldCount_ > 0 && finished == 0) {
    OB_PacketStream* sender = const_cast<OB_PacketStream*>(senderOf(*packet));
    if (sender != nullptr) settleHeld(*sender, *packet);
  }
  return takeSegment(packet);
}

int OB_TCPSession::takeSegment(OB_Packet* packet) {
  Stats& stats = *getTCPSessionStats();
  const uint32_t size = packet->getPacketSize();
  const uint8_t code = packet->getCode();

  if (finished != 0) {
    Stats::count(stats.segmentsClosed);
    Stats::count(stats.bytesClosed, size);
    return -1;
  }

  OB_PacketStream* sender = nullptr;
  OB_PacketStream* peer = nullptr;
  if (client.xPort == 0 || server.xPort == 0) {
    if ((code & OB_Packet::kSYN) == 0) {
      Stats::count(stats.segmentsExtraneous);
      Stats::count(stats.bytesExtraneous, size);
      return -1;
    }
    if ((code & OB_Packet::kACK) != 0) {
      // A SYN/ACK first: the capture missed the client's SYN, which this one acknowledges. Its
      // sender is the server; the client stays the client.
      setAddressInfo(packet->dstIP, packet->dstPort, packet->srcIP, packet->srcPort);
      sender = &server;
      peer = &client;
      openMissed(client, packet->ackno - 1, *packet);
    } else {
      setAddressInfo(packet->srcIP, packet->srcPort, packet->dstIP, packet->dstPort);
      sender = &client;
      peer = &server;
    }
    Stats::count(stats.connectionsStarted);
  } else {
    // It fits (fitOf), so one of the two ends sent it.
    sender = const_cast<OB_PacketStream*>(senderOf(*packet));
    if (sender == nullptr) return -1;
    peer = sender == &client ? &server : &client;
  }

  lastTime = packet->tv_sec;
  lastTakenMicros_ = microsOf(*packet);
  // The connection carried on after a SYN with another initial number: its server did not take
  // that one.
  if ((code & OB_Packet::kSYN) == 0) pendingSyn_ = false;
  Stats::count(stats.segmentsUsed);
  Stats::count(stats.bytesUsed, size);
  ++sender->xTtlPkts;
  const uint32_t payload = packet->getContentSize();
  if (payload == 0) ++sender->xZeroLen;

  if ((code & OB_Packet::kRST) != 0) sender->xStatus |= OB_PacketStream::kRstSeen;

  if ((code & OB_Packet::kSYN) != 0) {
    if (!has(*sender, OB_PacketStream::kSynSeen) || has(*sender, OB_PacketStream::kSynInferred)) {
      // The direction opens here, or its SYN, inferred from the peer's acknowledgement, comes
      // after all (a repeated SYN changes nothing).
      sender->xBeginSynch = timeOf(*packet);
      sender->xBeginTime = timeOf(*packet);
      // The SYN takes one sequence number; payload on a SYN is not kept.
      const uint32_t end = packet->seqno + 1 + payload;
      if (!has(*sender, OB_PacketStream::kSynInferred) || seqDiff(end, sender->xMaxSeq) > 0)
        sender->xMaxSeq = end;
      sender->xMinSeq = packet->seqno;
      sender->xSynScale = packet->windowScale;
      sender->xStatus = static_cast<uint16_t>((sender->xStatus & ~OB_PacketStream::kSynInferred) |
                                              OB_PacketStream::kSynSeen);
    }
    noteSynAck(*peer, *packet);
  } else {
    // The capture missed the server's SYN/ACK: the client's first segment after its SYN
    // acknowledges the server's initial number, or the bytes the server sent before it (a
    // greeting), which are then taken as sent before the direction opened.
    if (sender == &client && !has(server, OB_PacketStream::kSynSeen) &&
        has(client, OB_PacketStream::kSynSeen) && (code & OB_Packet::kACK) != 0 &&
        packet->seqno == client.xMinSeq + 1)
      openMissed(server, packet->ackno - 1, *packet);
    if (!has(*sender, OB_PacketStream::kSynSeen)) {
      // This direction never opened: its payload is not the session's (a RST of a refused
      // connection waits for the sweep, which counts it). A FIN that acknowledges the peer's
      // bytes of this connection still ends the direction, so that the connection ends with its
      // FINs as a whole one does. Nothing of it shows a conversation.
      Stats::uncount(stats.segmentsUsed);
      Stats::uncount(stats.bytesUsed, size);
      Stats::count(stats.segmentsExtraneous);
      Stats::count(stats.bytesExtraneous, size);
      if ((code & (OB_Packet::kFIN | OB_Packet::kACK)) == (OB_Packet::kFIN | OB_Packet::kACK) &&
          has(*peer, OB_PacketStream::kSynSeen) && seqDiff(packet->ackno, peer->xMinSeq) > 0 &&
          seqDiff(packet->ackno, peer->xMaxSeq) <= 0) {
        sender->xStatus |= OB_PacketStream::kFinSeen;
        if (has(*peer, OB_PacketStream::kFinSeen)) finished = 1;
      }
      return 0;
    }
    OB_Buffer* buffer = packet->getBuffer();
    if (buffer != nullptr && buffer->getLength() > 0) {
      const uint32_t length = buffer->getLength();
      sender->add(packet);
      sender->xBytXfer += length;
    }
    // Only bytes and a FIN use numbers: an acknowledgement ahead of them says where its sender
    // claims to be, which its receiver does not take from it.
    const uint32_t numbers = numbersOf(code, payload);
    const uint32_t end = packet->seqno + numbers;
    if (numbers > 0 && seqDiff(end, sender->xMaxSeq) > 0) sender->xMaxSeq = end;
    if ((code & OB_Packet::kFIN) != 0) {
      sender->xStatus |= OB_PacketStream::kFinSeen;
    } else if (sender->xBytXfer >= kByteLimit) {
      finished = 1;
      cutOff = 1;
    }
    noteSynAck(*peer, *packet);
  }
  noteWindow(*sender, *peer, *packet);
  noteEstablished(*sender, *packet);
  return endsWhenBothEnded();
}

void OB_TCPSession::noteWindow(OB_PacketStream& sender, OB_PacketStream& peer,
                               const OB_Packet& packet) {
  const uint8_t code = packet.m_iCode;
  // Once both SYNs were seen, whether both carried the window scale option says what each
  // direction's window fields mean.
  auto real = [](const OB_PacketStream& s) {
    return has(s, OB_PacketStream::kSynSeen) &&
           (s.xStatus & (OB_PacketStream::kSynInferred | OB_PacketStream::kMidStream)) == 0;
  };
  if (client.xWinShift < 0 && real(client) && real(server)) {
    const bool scaled = client.xSynScale >= 0 && server.xSynScale >= 0;
    client.xWinShift = scaled ? client.xSynScale : 0;
    server.xWinShift = scaled ? server.xSynScale : 0;
  }
  // A SYN's window is never scaled.
  const int shift = (code & OB_Packet::kSYN) != 0 ? 0
                    : sender.xWinShift >= 0       ? sender.xWinShift
                                                  : OB_PacketStream::kAssumedShift;
  const uint64_t window = uint64_t{packet.window} << shift;
  if (window > sender.xWindow) sender.xWindow = static_cast<uint32_t>(window);
  if ((code & OB_Packet::kACK) != 0 && ackFits(sender, peer, packet.ackno) &&
      (!sender.xAckSeen || seqDiff(packet.ackno, sender.xAckNext) > 0)) {
    sender.xAckNext = packet.ackno;
    sender.xAckSeen = true;
  }
}

void OB_TCPSession::noteEstablished(const OB_PacketStream& sender, const OB_Packet& packet) {
  const uint8_t code = packet.m_iCode;
  // A reset answers nothing: a server resets what it never heard of.
  if (established != 0 || (code & OB_Packet::kRST) != 0) return;
  if (&sender == &server) {
    // The server's own bytes, or its acknowledgement of the client's: of a connection picked up
    // mid-stream, bytes the client sent (its first byte there follows the SYN that pickUp put
    // right before it); of a handshake whose SYN/ACK the capture missed, the client's SYN.
    const uint32_t acknowledged = pickedUp != 0 ? client.xMinSeq + 1 : client.xMinSeq;
    if ((packet.contentSize > 0 && (code & OB_Packet::kSYN) == 0) ||
        ((pickedUp != 0 || has(server, OB_PacketStream::kSynInferred)) &&
         (code & OB_Packet::kACK) != 0 && seqDiff(packet.ackno, acknowledged) > 0))
      established = 1;
  } else if (pickedUp == 0 && has(server, OB_PacketStream::kSynAcked) &&
             !has(server, OB_PacketStream::kSynInferred)) {
    established = 1;  // the client acknowledged the server's SYN: the handshake is done
  }
}

int OB_TCPSession::endsWhenBothEnded() {
  // A FIN ends its own direction only: the peer may go on sending (a client that half-closes
  // still reads its responses). The session ends once both directions have ended, at a RST, or
  // when the idle sweep gives it up.
  if ((has(client, OB_PacketStream::kFinSeen) && has(server, OB_PacketStream::kFinSeen)) ||
      has(client, OB_PacketStream::kRstSeen) || has(server, OB_PacketStream::kRstSeen)) {
    finished = 1;
  }
  return 0;
}

int OB_TCPSession::isRejected() {
  return has(client, OB_PacketStream::kSynSeen) && !has(client, OB_PacketStream::kSynAcked) &&
                 has(server, OB_PacketStream::kRstSeen) && !has(server, OB_PacketStream::kSynSeen)
             ? 1
             : 0;
}

int OB_TCPSession::isUnacked() {
  return has(client, OB_PacketStream::kSynSeen) && !has(client, OB_PacketStream::kSynAcked) &&
                 !has(server, OB_PacketStream::kSynSeen)
             ? 1
             : 0;
}

int OB_TCPSession::timeout() {
  Stats& stats = *getTCPSessionStats();
  if (established != 0) {
    Stats::count(stats.timedOutComplete);
    finished = 1;
    return 0;
  }
  // Never a conversation: nothing to hand on, so the consumers never count it.
  if (pickedUp != 0) {
    Stats::count(stats.endedUnestablished);
  } else if (isRejected()) {
    Stats::count(stats.timedOutRejected);
  } else if (has(client, OB_PacketStream::kSynSeen)) {
    // Its SYN unanswered, or answered and the server's SYN never acknowledged.
    Stats::count(stats.timedOutUnacked);
  } else {
    Stats::count(stats.timedOutNoSyn);
    OB_Log::debug("Timed Out - %s\n", "NO SYN");
  }
  return -1;
}

int OB_TCPSession::giveWay() {
  if (established != 0) return -1;
  Stats& stats = *getTCPSessionStats();
  if (pickedUp != 0) {
    Stats::count(stats.gaveWayPickedUp);
  } else if (has(server, OB_PacketStream::kSynSeen)) {
    Stats::count(stats.gaveWayHalfOpen);
  } else {
    Stats::count(stats.gaveWayUnanswered);
  }
  finished = 1;
  return 0;
}

int OB_TCPSession::finish() {
  Stats& stats = *getTCPSessionStats();
  // The rest of a connection cut off at the byte limit was counted with its first piece.
  if (continued == 0) Stats::count(stats.connectionsBuilt);
  Stats::count(stats.bytesCompleted, client.total() + server.total());
  Stats::count(stats.payloadBytes, client.xBytXfer + server.xBytXfer);
  Stats::count(stats.effectiveBytes, sequenceSpan(client) + sequenceSpan(server));
  // Connections whose streams miss bytes: their parse may lack what was lost.
  if (gapCounted == 0 && missesBytes()) Stats::count(stats.timedOutGaps);
  return 0;
}

bool OB_TCPSession::missesBytes() {
  // A piece after a cut counts from where the cut left its directions (continueFrom puts their
  // SYN right before), so bytes lost before its first stored one are missing too.
  return client.missesSegments(1) != 0 || server.missesSegments(1) != 0;
}

int OB_TCPSession::dump() {
  char clientAddress[16];
  char serverAddress[16];
  OB_Tools::IPAddressString(client.xIPAddr, clientAddress);
  OB_Tools::IPAddressString(server.xIPAddr, serverAddress);
  OB_Log::debug("HTTP: %s:%d (%u bytes)->%s:%d (%u bytes) (srv=%u,net=%u)\n", clientAddress,
                client.xPort, sequenceSpan(client), serverAddress, server.xPort,
                sequenceSpan(server), handshakeDelay(client), handshakeDelay(server));
  return 0;
}

void OB_TCPSession::clearSessionFields() {
  cutOff = 0;
  continued = 0;
  pickedUp = 0;
  established = 0;
  followed = 0;
  gapCounted = 0;
  pendingSyn_ = false;
  pendingIsn_ = 0;
  pendingTime_ = OB_PacketTime();
  // What is still held aside was never the connection's as far as the capture knows.
  while (heldCount_ > 0) dropHeld(heldCount_ - 1);
  resynchronised_ = false;
  inexactEnd_ = false;
  hasPredecessor_ = false;
  predecessor_ = Footprint();
  lastTakenMicros_ = 0;
  carry.reset();
}

int OB_TCPSession::init() {
  OB_Session::init();
  clearSessionFields();
  client.init();
  server.init();
  return 0;
}

int OB_TCPSession::reset() {
  OB_Session::reset();
  clearSessionFields();
  client.reset();
  server.reset();
  return 0;
}

int OB_TCPSession::print(FILE* stream) {
  OB_Log::flog(stream, "Client: ");
  OB_Log::flog(stream, "xIPAddr:%9u xPort:%d ", client.xIPAddr, client.xPort);
  client.print(stream);
  OB_Log::flog(stream, "Server: ");
  OB_Log::flog(stream, "xIPAddr:%9u xPort:%d", server.xIPAddr, server.xPort);
  server.print(stream);
  OB_Log::flog(stream, "\n");
  return 0;
}

int OB_TCPSession::printControl(FILE* stream) {
  char clientAddress[16];
  char serverAddress[16];
  OB_Tools::IPAddressString(client.xIPAddr, clientAddress);
  OB_Tools::IPAddressString(server.xIPAddr, serverAddress);
  const OB_PacketStream& c = client;
  const OB_PacketStream& s = server;
  OB_Log::flog(stream, "\n==========================================================\n");
  OB_Log::flog(stream, "Cli(prt)->Serv(prt):  %s(%d) -> %s(%d)\n", clientAddress, c.xPort,
               serverAddress, s.xPort);
  OB_Log::flog(stream, "   xStatus:  \t%20d \t%20d\n", c.xStatus, s.xStatus);
  OB_Log::flog(stream, "   xTtlPkts: \t%20u \t%20u\n", c.xTtlPkts, s.xTtlPkts);
  OB_Log::flog(stream, "   xErrPkts: \t%20u \t%20u\n", c.xErrPkts, s.xErrPkts);
  OB_Log::flog(stream, "   xRepPkts: \t%20u \t%20u\n", c.xRepPkts, s.xRepPkts);
  OB_Log::flog(stream, "   xRanAcks: \t%20u \t%20u\n", c.xRanAcks, s.xRanAcks);
  OB_Log::flog(stream, "   xZeroLen: \t%20u \t%20u\n", c.xZeroLen, s.xZeroLen);
  OB_Log::flog(stream, "   xBytXfer: \t%20u \t%20u\n", c.xBytXfer, s.xBytXfer);
  OB_Log::flog(stream, "   xFinAck: \t%20u \t%20u\n", c.xFinAck, s.xFinAck);
  OB_Log::flog(stream, "   xMinSeq: \t%20u \t%20u\n", c.xMinSeq, s.xMinSeq);
  OB_Log::flog(stream, "   xMaxSeq: \t%20u \t%20u\n", c.xMaxSeq, s.xMaxSeq);
  OB_Log::flog(stream, "   xBeginSynch:   \t%u.%u \t%u.%u\n", c.xBeginSynch.tv_sec,
               c.xBeginSynch.tv_usec, s.xBeginSynch.tv_sec, s.xBeginSynch.tv_usec);
  OB_Log::flog(stream, "   xAckSynch:     \t%u.%u \t%u.%u\n", c.xAckSynch.tv_sec,
               c.xAckSynch.tv_usec, s.xAckSynch.tv_sec, s.xAckSynch.tv_usec);
  OB_Log::flog(stream, "   xBeginTime:    \t%u.%u \t%u.%u\n", c.xBeginTime.tv_sec,
               c.xBeginTime.tv_usec, s.xBeginTime.tv_sec, s.xBeginTime.tv_usec);
  OB_Log::flog(stream, "   xEndTime:      \t%u.%u \t%u.%u\n", c.xEndTime.tv_sec,
               c.xEndTime.tv_usec, s.xEndTime.tv_sec, s.xEndTime.tv_usec);
  return 0;
}
