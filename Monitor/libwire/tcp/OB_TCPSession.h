// One TCP connection seen on the wire, rebuilt from the captured segments of both directions.
// The stream builder feeds it segments (processObject) on the capture thread under its hash lock,
// asks it to give up when idle (needToPack, timeout), and finishes it (finish) before the
// consumers parse its two streams. The session has no lock of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tcp/OB_Packet.h"
#include "tcp/OB_PacketStream.h"
#include "tcp/OB_Session.h"


// What one protocol's analyser keeps in a parse carry beyond the fields every analyser shares:
// made by that analyser (the HTTP analyser's holds its transactions), the carry's to own.
struct OB_ProtocolCarry {
  virtual ~OB_ProtocolCarry() = default;
};

// What the parse of one piece of a connection cut at the byte limit leaves for the piece that
// continues it; the pieces of one connection share it and are parsed in order, on the stream
// builder's thread.
struct OB_ParseCarry {
  bool set = false;   // an earlier piece was parsed and filled this in
  bool lost = false;  // its pairing ended where the rest cannot be placed
  uint32_t owed = 0;  // its requests still without a response: the next responses are theirs
  // Per direction (0 client, 1 server): the sequence number where the next message begins,
  // when the earlier piece ended at a message's end or inside a body of known length.
  bool nextKnown[2] = {false, false};
  uint32_t next[2] = {0, 0};
  // The unfinished line or head the earlier piece ended inside of (its first byte at next), at
  // most kTailLimit bytes: the next piece parses it in front of its own bytes.
  static constexpr size_t kTailLimit = 65536;
  std::string tail[2];
  // The analyser's own part (null until it makes one); shared when the carry is copied.
  std::shared_ptr<OB_ProtocolCarry> protocol;
};

class OB_TCPSession : public OB_Session {
  OB_CLASS_IDENTITY(OB_TCPSession, 0x411CDB07, "OB_TCPSession", OB_Session)
  OB_CLASS_CREATE(OB_TCPSession)

 public:
  // A direction that has carried this many payload bytes finishes the session: a long transfer
  // is cut off there and handed on, and the stream builder follows the rest of the connection
  // in a session that continues this one (continueFrom).
  static constexpr uint32_t kByteLimit = 1228800;

  OB_TCPSession() = default;
  // Releases the payload buffers of what is held aside (the streams release their own).
  ~OB_TCPSession() override;
  OB_TCPSession(const OB_TCPSession&) = delete;
  OB_TCPSession& operator=(const OB_TCPSession&) = delete;

  // One line on the debug log: both ends, the bytes each sent and the handshake delays.
  virtual int dump();
  // Every direction field side by side, client first.
  virtual int printControl(FILE* stream);
  // Gives up an idle session: counts why and, for an established one, marks it finished (0).
  // One never established is not marked (-1: nothing of it is handed on): a handshake's counted
  // as rejected (its SYN answered by a RST alone) or unacknowledged, one picked up mid-stream as
  // ended unestablished, one without a client SYN as such.
  virtual int timeout();
  // Gives the session's place up to a newcomer: counts it as gave way by its kind (an
  // unanswered SYN, an unfinished handshake, an unanswered pick-up). 0; -1, nothing counted,
  // for an established session, which never gives way.
  virtual int giveWay();
  // Whether both ends have shown a real conversation: for a connection whose handshake was
  // seen, the client acknowledged the server's SYN (or the server sent bytes); for one picked
  // up mid-stream, the server acknowledged the client's bytes or sent bytes of its own. A
  // session that continues an established one is established. Never undone.
  int isEstablished() const { return established; }
  // Whether the session was started mid-stream (pickUp).
  int isPickedUp() const { return pickedUp; }
  // Adds the session's figures to the process-wide statistics, among them whether either
  // stream misses segments (the discontiguous count, which counts a connection cut at
  // kByteLimit once, however many of its pieces miss them; bytes the snap length cut from a
  // kept segment are not missed). 0.
  virtual int finish();
  // The client's SYN was answered by a RST only.
  virtual int isRejected();
  // The client's SYN was never answered.
  virtual int isUnacked();
  virtual int setAddressInfo(uint32_t clientIP, uint16_t clientPort, uint32_t serverIP,
                             uint16_t serverPort);
  // 1 when (a1, p1) is the client and (a2, p2) the server, else 0.
  virtual int addressMatch(uint32_t a1, uint16_t p1, uint32_t a2, uint16_t p2);
  // Takes up the connection of a session cut off (isCutOff): same ends, both directions as
  // opened (and acknowledged, or ended by a FIN) there, nothing stored yet; marked continued. 0.
  virtual int continueFrom(OB_TCPSession& earlier);
  // Starts a fresh session at a segment from inside a connection whose start it never saw (the
  // capture began after it, or its earlier session was given up). clientSends: the segment's
  // sender is the client. Both directions open there, marked kMidStream: the sender's at the
  // segment, the peer's at the number the segment acknowledges; the bytes before count as lost
  // to the parsers but not as missing from the connection. Counts the connection as started.
  // 0; -1 (nothing changed) for a session in use or a segment without ACK.
  virtual int pickUp(OB_Packet* packet, int clientSends);
  // 1 while the connection may go on: established, both directions opened, neither ended, not
  // finished.
  int mayGoOn();
  // The idle sweep hands the session on while its connection stays open: finished and cut off
  // as at kByteLimit, so that a session that continues it (continueFrom) takes the connection
  // up where it rests. No time-out is counted: the connection has not ended. 0; -1 (nothing
  // changed) unless mayGoOn.
  virtual int suspend();
  // Whether the session was cut off with its connection open: at kByteLimit or by suspend
  // (rather than ended by a FIN, a RST or a time-out).
  int isCutOff() const { return cutOff; }
  // Whether the session continues one cut off (or suspended): its streams begin inside the
  // conversation, so its parsers look for the first message rather than expect one at the
  // start.
  int isContinued() const { return continued; }
  // Whether a session continues this one (continueFrom was called with it): only then does
  // what its parse leaves in the carry reach a next piece.
  int isFollowed() const { return followed; }

  // What a segment with this connection's addresses and ports is to it, judged by its numbers as
  // the receiver would judge them: the one question the stream builder asks of each segment.
  // Where a number falls against a direction's window is one rule (OB_TCPSession.cpp, fallsOf),
  // whatever asks: bytes, acknowledgements, resets, held segments, ended connections.
  enum class Fit {
    // Where its receiver takes it: take takes it.
    kFits,
    // Outside it (a reset away from the window, a FIN away from the sender's place in its stream,
    // bytes behind the window or beyond it without a payload, a SYN with another initial number
    // while the connection lives, a SYN/ACK that answers none): take refuses it, counted; the
    // connection stays as it was.
    kStray,
    // Not known yet, so held aside and never parsed until the connection shows what it was
    // (take holds it; at most kHeldLimit, each for kHoldMicros): bytes or a FIN beyond the
    // window, which the peer's acknowledgement of them shows real (they are taken, the bytes
    // before them counted as missed; where the peer's own numbers moved too, the pair moves the
    // connection) and the sender's next bytes at its own numbers show false (dropped, counted
    // outside the window); or a reset inside the window but away from its exact place, which any
    // segment of the connection after it shows false and which ends the connection when none
    // follows (resetDue).
    kHold,
    // The addresses' next connection began: a SYN while this one is not established, or the
    // server's SYN/ACK (or the client's next segment) that takes up a SYN refused while it
    // was (pendingSyn), once this connection's own numbers have stopped: nothing of it since
    // that SYN and for kQuietMicros before. This session ends here, handed on as the idle sweep
    // would.
    kNewConnection,
    // A segment that carries on the connection this session took the addresses from (a
    // handshake that ended it, setPredecessor) or the numbers it stood at before two ends'
    // segments moved it: whatever took its place was not the connection's own. The stream
    // builder hands this session on and picks the connection up again at the segment.
    kPredecessor,
  };
  // How long a segment held aside waits for the connection to show what it was, in µs of capture
  // time.
  static constexpr uint64_t kHoldMicros = 3000000;
  // How long a connection's numbers must have been silent before another connection on its
  // addresses ends it, in µs of capture time: a live connection's server answers another SYN
  // with an acknowledgement of the old connection, so a SYN/ACK amid its traffic is a forger's.
  static constexpr uint64_t kQuietMicros = 1000000;
  // Segments held aside at most, both directions together.
  static constexpr int kHeldLimit = 4;

  // Never changes the session. A segment of another connection's addresses is a stray.
  Fit fitOf(const OB_Packet& packet) const;
  // Acts on fitOf's verdict on the packet: kFits takes it (takeFitting), kStray refuses it
  // (refuse), kHold holds it aside (one reference taken on its payload buffer); the other two
  // are the stream builder's to act on and change nothing here. 0, or takeFitting's result.
  int take(OB_Packet* packet, Fit fit);
  // Counts a stray segment (fitOf) as outside the window. A client's SYN with another initial
  // number on an established connection is kept as pending: a SYN/ACK that answers it, or the
  // client's next segment after it, shows the server took it (kNewConnection).
  void refuse(const OB_Packet& packet);
  // Whether a reset held aside has waited kHoldMicros by `micros` (capture time, µs since 1970)
  // with nothing of the connection after it: the connection ended there.
  bool resetDue(uint64_t micros) const;
  // Takes the reset held aside as the connection's end (the session finishes, its footprint not
  // exact); what else is held is dropped. 0; -1 when none is held.
  int takeHeldReset();
  // The client's SYN refused while the connection lived, which its server has since taken.
  struct PendingSyn {
    uint32_t clientIP = 0;
    uint32_t serverIP = 0;
    uint16_t clientPort = 0;
    uint16_t serverPort = 0;
    uint32_t isn = 0;
    OB_PacketTime time;
  };
  // Whether a SYN is pending (refuse), into *syn.
  bool pendingSyn(PendingSyn* syn) const;
  // Opens a fresh session as the pending SYN's connection: its client's direction as that SYN
  // opened it. Counts the connection as started. 0; -1 (nothing changed) for a session in use.
  int openAtSyn(const PendingSyn& syn);

  // What is left of an ended connection's numbers: the sequence numbers each direction used and
  // the windows their receivers gave, enough to tell a late copy or an in-flight segment of it
  // from the first segments of the next connection on its addresses (whose numbers lie
  // anywhere else). Of a connection whose numbers two ends' segments moved, only where it ended:
  // the numbers before were missed.
  struct Footprint {
    uint32_t clientIP = 0;
    uint16_t clientPort = 0;
    // It ended at its exact place (both FINs, or a reset where its receiver stood): nothing of
    // it goes on. Otherwise (a reset held aside that nothing followed) a segment that carries it
    // on is the connection's own, not a late copy.
    bool exact = true;
    // Per direction (0 client, 1 server): the first sequence number used and one past the
    // highest, and how far past them its receiver let it run.
    uint32_t first[2] = {0, 0};
    uint32_t end[2] = {0, 0};
    uint32_t window[2] = {0, 0};
    // Whether the segment (of the connection's addresses) is what is left of the connection: its
    // sequence number among its sender's numbers, or its acknowledgement among its peer's, and,
    // after an end that was not exact, not carrying the connection on.
    bool holds(const OB_Packet& packet) const;
    // Whether the segment goes on from where its sender stood: bytes (or a FIN) that reach past
    // the sender's end and begin no further than a window from it, acknowledging (when they do)
    // about where its peer stood.
    bool carriesOn(const OB_Packet& packet) const;
  };
  Footprint footprint() const;
  // The connection whose addresses this session took over (a handshake ended it, unseen by
  // the capture or not): a segment that carries it on is kPredecessor.
  void setPredecessor(const Footprint& earlier);

  // How much a session not yet established shows of a conversation, for which gives its place
  // up first when the session pool is full: 0 an unanswered SYN (nothing else), 2 a handshake
  // whose client acknowledged the server's SYN (seen or not) and sent bytes, 1 anything else
  // (a SYN answered by a SYN/ACK, an unanswered pick-up). kEvidenceRanks ranks.
  static constexpr int kEvidenceRanks = 3;
  int evidence() const;

  // Takes one segment (an OB_Packet). A FIN ends its direction; the session is finished once
  // both directions have ended, at a RST from either, or at kByteLimit. A segment of a
  // connection under way is judged (fitOf) and acted on (take) as the stream builder does, after
  // a reset held aside and due (resetDue) has ended the session. 0 when taken, held, counted as
  // extraneous from a known side or refused as not fitting (also for an object that is no
  // packet, and for kNewConnection or kPredecessor, which only the stream builder acts on), -1
  // when refused otherwise (session finished, fresh session without SYN, addresses of another
  // connection).
  int processObject(OB_Object* object) override;
  // Takes a segment of the connection that fitOf found to fit (or any segment of a finished or
  // fresh session) as processObject does, without asking again: for a caller that has asked.
  // What is held aside is settled first: refuted, or confirmed and taken before it.
  int takeFitting(OB_Packet* packet);
  // Clear the session and both directions; reset also releases the stored payload buffers.
  int init() override;
  int reset() override;
  int print(FILE* stream) override;

  OB_PacketStream client;  // sent by the side whose SYN opened the session
  OB_PacketStream server;
  // Shared by the pieces of a connection cut at the byte limit (made by continueFrom); null
  // for a connection in one piece. Released by reset.
  std::shared_ptr<OB_ParseCarry> carry;

 private:
  // Whether either stream misses segments from its SYN on (for a piece after a cut, from where
  // the cut left it); what the capture's snap length cut from a kept segment is not missed.
  bool missesBytes();
  // Marks the session finished once both directions have sent their FIN or either a RST. 0.
  int endsWhenBothEnded();
  // Every field of the session's own (not its streams') as a new one has it; the parse carry
  // released.
  void clearSessionFields();

  // Notes, after a segment from sender, whether the conversation is now established.
  void noteEstablished(const OB_PacketStream& sender, const OB_Packet& packet);
  // After a segment from sender that fits: its window and acknowledgement.
  void noteWindow(OB_PacketStream& sender, OB_PacketStream& peer, const OB_Packet& packet);
  // The sender of the packet's direction (client or server) by its addresses; null for none.
  const OB_PacketStream* senderOf(const OB_Packet& packet) const;
  static int indexOf(const OB_PacketStream& stream, const OB_TCPSession& session) {
    return &stream == &session.client ? 0 : 1;
  }
  // takeFitting's work once what is held was settled.
  int takeSegment(OB_Packet* packet);

  // A segment held aside (Fit::kHold): its fields and its payload buffer (one reference, or
  // null), and the end it came from (0 client, 1 server).
  struct Held {
    OB_Packet::Kept kept;
    OB_Buffer* buffer = nullptr;
    uint8_t from = 0;
  };
  // Keeps the segment aside (a reset in place of one held before); one beyond kHeldLimit is
  // refused instead. After those past kHoldMicros are dropped.
  void hold(const OB_Packet& packet);
  // Whether the packet, from sender, is the peer's acknowledgement of the held segment: it
  // acknowledges the held bytes, and its own numbers lie where its sender stands, by the
  // windows or where the held segment's acknowledgement says.
  bool confirms(const OB_PacketStream& sender, const OB_Packet& packet, const Held& held) const;
  // Whether a held segment from peer is confirmed by the packet (confirms).
  bool confirmsHeld(const OB_PacketStream& sender, const OB_Packet& packet) const;
  // Before a segment from sender that fits is taken: drops what it shows false (a held reset,
  // held bytes of its sender that its own next bytes replace, what waited past kHoldMicros) and,
  // where it confirms a held segment, moves the connection there and takes what is held.
  void settleHeld(OB_PacketStream& sender, const OB_Packet& packet);
  // Takes held_[index] out: into *out (buffer reference and all).
  Held unhold(int index);
  // Drops held_[index], counted outside the window, its buffer released.
  void dropHeld(int index);
  // The held segment as a packet from its end (the buffer's reference passes to the packet).
  void restoreHeld(const Held& held, OB_Packet* packet) const;

  Held held_[kHeldLimit];
  uint8_t heldCount_ = 0;
  // Its numbers were moved by two ends' segments: where the connection stood before is no
  // longer known for certain (its footprint keeps only where it ended).
  bool resynchronised_ = false;
  // It ended at a reset held aside, not at its exact place.
  bool inexactEnd_ = false;
  // The connection whose addresses it took over, or where it stood before a move
  // (setPredecessor): a segment that carries it on is kPredecessor.
  bool hasPredecessor_ = false;
  Footprint predecessor_;
  // A client's SYN with another initial number, refused while the connection lived and not
  // followed by a segment of it since.
  bool pendingSyn_ = false;
  uint32_t pendingIsn_ = 0;
  OB_PacketTime pendingTime_;
  // Capture time of the last segment taken, µs since 1970.
  uint64_t lastTakenMicros_ = 0;

  int cutOff = 0;
  int continued = 0;
  int pickedUp = 0;
  int established = 0;
  int followed = 0;
  // An earlier piece of the connection was counted as discontiguous.
  int gapCounted = 0;
};
