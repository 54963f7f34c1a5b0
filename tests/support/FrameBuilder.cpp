/*
 * Builds test frames from the header structs. FrameBuilder stores each header, the payload and the
 * padding and truncation settings, and wireBytes composes them from the inside out: ipPayload
 * makes the TCP segment (or returns the payload as it is), ipDatagram wraps that in the IPv4
 * header, and frameAround adds the Ethernet header and padding. build stamps a time and records
 * the wire length before truncating, and buildFragments reuses the same three steps for each
 * slice. TcpConversation drives a fresh FrameBuilder for each segment, keeping per-side sequence
 * numbers and sent data, a shared IP id counter, and a clock that each frame advances by the step.
 */
#include "FrameBuilder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace corrana_test {

namespace {

// Network byte order, high byte first: 0x0800 is written as 08 00.
void put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void put32(Bytes& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value >> 16));
  put16(out, static_cast<uint16_t>(value));
}

// Overwrites two bytes already laid out, so at + 1 must be below out.size(). Checksums are filled
// in this way once the bytes they cover are in place.
void set16(Bytes& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

// For example, a 3-byte window scale option becomes 4 bytes. The header word counts are derived
// from this padded size.
Bytes paddedToWords(const Bytes& options) {
  Bytes padded = options;
  while (padded.size() % 4 != 0) padded.push_back(0);
  return padded;
}

// Adds big-endian 16-bit words without folding carries, so a partial sum such as the pseudo
// header's can be passed on as the initial value. A trailing odd byte counts as the high byte of a
// word whose low byte is zero.
uint32_t sumWords(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
  return sum;
}

}  // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

uint32_t ipv4Address(const char* dotted) {
  in_addr address;
  if (inet_pton(AF_INET, dotted, &address) != 1) return 0;
  return ntohl(address.s_addr);
}

// The fold loops because a fold can carry again. For example, 0x2FFFF folds to 0x10001 and then to
// 0x0002, which complements to 0xFFFD.
uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t initial) {
  uint32_t sum = sumWords(data, length, initial);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Bytes tcpNop() { return {1}; }
// Kind, total length, then the value: tcpMss(1460) gives 02 04 05 B4.
Bytes tcpMss(uint16_t mss) { return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}; }
Bytes tcpWindowScale(uint8_t shift) { return {3, 3, shift}; }
Bytes tcpSackPermitted() { return {4, 2}; }
Bytes tcpTimestamps(uint32_t value, uint32_t echo) {
  Bytes option{8, 10};
  put32(option, value);
  put32(option, echo);
  return option;
}

// Types 0 and 1 (end of list and no-op) are a single byte. For other types the length byte counts
// the type and length bytes too, so a 2-byte data field gives length 4.
Bytes ipv4Option(uint8_t type, const Bytes& data) {
  if (type <= 1) return {type};
  Bytes option{type, static_cast<uint8_t>(data.size() + 2)};
  option.insert(option.end(), data.begin(), data.end());
  return option;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

FrameBuilder& FrameBuilder::ethernet(const EthernetHeader& header) {
  ethernet_ = header;
  return *this;
}

FrameBuilder& FrameBuilder::ipv4(const Ipv4Header& header) {
  ipv4_ = header;
  return *this;
}

FrameBuilder& FrameBuilder::tcp(const TcpHeader& header) {
  tcp_ = header;
  return *this;
}

FrameBuilder& FrameBuilder::payload(const Bytes& data) {
  payload_ = data;
  return *this;
}

FrameBuilder& FrameBuilder::payload(std::string_view text) { return payload(bytesOf(text)); }

// The default 0 never pads, because frameAround only grows frames that are shorter than this
// length.
FrameBuilder& FrameBuilder::padTo(size_t frameLength) {
  padTo_ = frameLength;
  return *this;
}

FrameBuilder& FrameBuilder::truncateTo(size_t capturedLength) {
  truncateTo_ = capturedLength;
  return *this;
}

// The TCP segment (with its checksum over the IPv4 pseudo header) or the bare payload.
Bytes FrameBuilder::ipPayload() const {
  // Without a TCP header the payload is the whole IP payload, and no checksum is computed.
  if (!tcp_) return payload_;
  const TcpHeader& t = *tcp_;
  Bytes options = paddedToWords(t.options);
  Bytes segment;
  put16(segment, t.sourcePort);
  put16(segment, t.destinationPort);
  put32(segment, t.seq);
  put32(segment, t.ack);
  // The default is 5 words plus the padded options, so a lone MSS option gives 6 (byte 0x60). Only
  // the low four bits survive the shift, so an override above 15 loses its high bits.
  uint8_t words = t.dataOffsetWords.value_or(static_cast<uint8_t>(5 + options.size() / 4));
  segment.push_back(static_cast<uint8_t>(words << 4));
  segment.push_back(t.flags);
  put16(segment, t.window);
  // The checksum field must be zero while the segment is summed. It is filled in at offset 16
  // below.
  put16(segment, 0);
  put16(segment, t.urgent);
  segment.insert(segment.end(), options.begin(), options.end());
  segment.insert(segment.end(), payload_.begin(), payload_.end());
  uint16_t checksum = 0;
  // An override wins even with an IPv4 header present. Without either, the field stays 0.
  if (t.checksum) {
    checksum = *t.checksum;
  } else if (ipv4_) {
    Bytes pseudo;
    put32(pseudo, ipv4_->source);
    put32(pseudo, ipv4_->destination);
    // In the pseudo header the protocol takes 16 bits (a zero byte, then the protocol), followed
    // by the TCP length.
    put16(pseudo, ipv4_->protocol);
    put16(pseudo, static_cast<uint16_t>(segment.size()));
    // The unfolded pseudo header sum seeds the segment's sum, so a single fold and complement
    // cover both.
    checksum = internetChecksum(segment.data(), segment.size(),
                                sumWords(pseudo.data(), pseudo.size(), 0));
  }
  set16(segment, 16, checksum);
  return segment;
}

Bytes FrameBuilder::ipDatagram(const Bytes& payload, uint16_t offsetUnits,
                               bool moreFragments) const {
  const Ipv4Header& h = *ipv4_;
  Bytes options = paddedToWords(h.options);
  Bytes datagram;
  uint8_t words = h.headerWords.value_or(static_cast<uint8_t>(5 + options.size() / 4));
  // Version 4 goes in the high nibble. The IHL is masked to four bits, so an override cannot
  // corrupt the version.
  datagram.push_back(static_cast<uint8_t>(0x40 | (words & 0x0F)));
  datagram.push_back(h.tos);
  // By default, a bare 20-byte TCP segment gives 20 + 0 + 20 = 40.
  put16(datagram, h.totalLength.value_or(
                      static_cast<uint16_t>(20 + options.size() + payload.size())));
  put16(datagram, h.id);
  // The offset keeps 13 bits, so an offset of 8192 units wraps to 0. DF and MF sit in the top bits
  // above it.
  uint16_t fragment = static_cast<uint16_t>(offsetUnits & 0x1FFF);
  if (h.dontFragment) fragment |= 0x4000;
  if (moreFragments) fragment |= 0x2000;
  put16(datagram, fragment);
  datagram.push_back(h.ttl);
  datagram.push_back(h.protocol);
  put16(datagram, 0);
  put32(datagram, h.source);
  put32(datagram, h.destination);
  datagram.insert(datagram.end(), options.begin(), options.end());
  // Computed while the datagram holds only the header, with the checksum field still zero, so the
  // payload stays outside the sum as IPv4 requires.
  set16(datagram, 10, h.checksum.value_or(internetChecksum(datagram.data(), datagram.size())));
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return datagram;
}

Bytes FrameBuilder::frameAround(const Bytes& networkBytes) const {
  const EthernetHeader& e = ethernet_;
  Bytes frame(e.destination.begin(), e.destination.end());
  frame.insert(frame.end(), e.source.begin(), e.source.end());
  // A service tag goes in front of the 802.1Q tag, each as a TPID followed by the tag control.
  if (e.serviceTag) {
    put16(frame, kEtherTypeServiceVlan);
    put16(frame, *e.serviceTag);
  }
  if (e.vlanTag) {
    put16(frame, kEtherTypeVlan);
    put16(frame, *e.vlanTag);
  }
  if (e.llcSnap) {
    // 8 counts the 3 LLC bytes, the 3 OUI bytes and the etherType written next. A 40-byte datagram
    // therefore gives a length of 48, and padding is left out of it.
    put16(frame, static_cast<uint16_t>(8 + networkBytes.size()));
    frame.insert(frame.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00});
  }
  put16(frame, e.etherType);
  frame.insert(frame.end(), networkBytes.begin(), networkBytes.end());
  // Padding is added after the datagram only, so the IP total length and checksums do not cover
  // it.
  if (frame.size() < padTo_) frame.resize(padTo_, 0);
  return frame;
}

Bytes FrameBuilder::wireBytes() const {
  Bytes inner = ipPayload();
  // Without an IPv4 header, the TCP segment or payload follows the Ethernet header directly.
  return frameAround(ipv4_ ? ipDatagram(inner, ipv4_->fragmentOffset, ipv4_->moreFragments)
                           : inner);
}

Frame FrameBuilder::build(uint64_t time) const {
  Frame frame;
  frame.time = time;
  frame.bytes = wireBytes();
  // The wire length is taken before truncation, so a frame truncated to 60 of 74 bytes still
  // reports 74.
  frame.wireLength = static_cast<uint32_t>(frame.bytes.size());
  if (truncateTo_ && *truncateTo_ < frame.bytes.size()) frame.bytes.resize(*truncateTo_);
  return frame;
}

std::vector<Frame> withVlanTags(std::vector<Frame> frames, uint16_t vlanTag,
                                std::optional<uint16_t> serviceTag) {
  Bytes tags;
  if (serviceTag) {
    put16(tags, kEtherTypeServiceVlan);
    put16(tags, *serviceTag);
  }
  put16(tags, kEtherTypeVlan);
  put16(tags, vlanTag);
  for (Frame& frame : frames) {
    if (frame.bytes.size() < 12) throw std::logic_error("a frame to tag holds its addresses");
    // Offset 12 is just past the two MAC addresses, so the frame's own etherType moves behind the
    // tags. Each frame grows by 4 bytes, or by 8 with a service tag.
    frame.bytes.insert(frame.bytes.begin() + 12, tags.begin(), tags.end());
    frame.wireLength += static_cast<uint32_t>(tags.size());
  }
  return frames;
}

std::vector<Frame> cutToSnapLength(std::vector<Frame> frames, size_t snapLength) {
  for (Frame& frame : frames) {
    // The wire length is first raised to at least the captured size, so a frame whose wireLength
    // is 0 still reports its full length after the cut. For example, a 1514-byte frame at snap
    // length 96 keeps 96 bytes and reports 1514.
    frame.wireLength = std::max<uint32_t>(frame.wireLength, static_cast<uint32_t>(frame.bytes.size()));
    if (frame.bytes.size() > snapLength) frame.bytes.resize(snapLength);
  }
  return frames;
}

std::vector<Frame> FrameBuilder::buildFragments(size_t maxFragmentPayload, uint64_t time) const {
  if (!ipv4_) throw std::logic_error("buildFragments needs an IPv4 header");
  // Fragment offsets count 8-byte units, so every piece but the last must be a multiple of 8. For
  // example, 100 rounds down to 96.
  size_t piece = maxFragmentPayload / 8 * 8;
  if (piece == 0) throw std::logic_error("fragments hold at least 8 bytes");
  // The whole TCP segment, checksummed once over all its data, is cut up, so only the first
  // fragment carries the TCP header.
  Bytes whole = ipPayload();
  std::vector<Frame> frames;
  // The frames.empty() clause yields one fragment even for an empty payload. For example, 200
  // bytes with pieces of 96 give lengths 96, 96 and 8 at offsets 0, 12 and 24.
  for (size_t at = 0; at < whole.size() || frames.empty(); at += piece) {
    size_t length = std::min(piece, whole.size() - at);
    Bytes part(whole.begin() + static_cast<std::ptrdiff_t>(at),
               whole.begin() + static_cast<std::ptrdiff_t>(at + length));
    // The last piece keeps MF when the header sets moreFragments, so a slice from the middle of a
    // larger datagram can be built.
    bool more = at + length < whole.size() || ipv4_->moreFragments;
    Frame frame;
    frame.time = time;
    frame.bytes = frameAround(ipDatagram(
        part, static_cast<uint16_t>(ipv4_->fragmentOffset + at / 8), more));
    frame.wireLength = static_cast<uint32_t>(frame.bytes.size());
    frames.push_back(std::move(frame));
    if (length == 0) break;
  }
  return frames;
}

TcpConversation::TcpConversation(Endpoint client, Endpoint server, uint64_t startTime,
                                 uint32_t clientIsn, uint32_t serverIsn)
    : client_(client), server_(server), time_(startTime), clientSeq_(clientIsn),
      serverSeq_(serverIsn) {}

TcpConversation& TcpConversation::step(uint64_t microseconds) {
  step_ = microseconds;
  return *this;
}

TcpConversation& TcpConversation::at(uint64_t time) {
  time_ = time;
  return *this;
}

TcpConversation& TcpConversation::window(uint16_t field) {
  window_ = field;
  return *this;
}

// Returns the current time and moves the clock on. The first frame is stamped startTime, the next
// startTime + step.
uint64_t TcpConversation::nextTime() {
  uint64_t now = time_;
  time_ += step_;
  return now;
}

TcpConversation& TcpConversation::segment(Side from, uint8_t flags, const Bytes& payload,
                                          const Bytes& tcpOptions) {
  const Endpoint& self = from == kClient ? client_ : server_;
  const Endpoint& peer = from == kClient ? server_ : client_;
  // A reference, so the sending side's counter advances after the frame is built.
  uint32_t& seq = from == kClient ? clientSeq_ : serverSeq_;
  uint32_t peerSeq = from == kClient ? serverSeq_ : clientSeq_;
  EthernetHeader ethernet;
  ethernet.source = self.mac;
  ethernet.destination = peer.mac;
  Ipv4Header ip;
  ip.source = self.address;
  ip.destination = peer.address;
  // One id counter serves both sides and wraps after 65535.
  ip.id = ipId_++;
  ip.dontFragment = true;
  TcpHeader tcp;
  tcp.sourcePort = self.port;
  tcp.destinationPort = peer.port;
  tcp.seq = seq;
  // The ACK number is the peer's next sequence number, which includes any SYN or FIN it has sent.
  tcp.ack = (flags & kAck) != 0 ? peerSeq : 0;
  tcp.flags = flags;
  tcp.window = window_;
  tcp.options = tcpOptions;
  frames_.push_back(FrameBuilder().ethernet(ethernet).ipv4(ip).tcp(tcp).payload(payload).build(
      nextTime()));
  Bytes& data = from == kClient ? clientData_ : serverData_;
  data.insert(data.end(), payload.begin(), payload.end());
  seq += static_cast<uint32_t>(payload.size());
  // The SYN from ISN 1000 uses number 1000, so the client's next data starts at 1001.
  if ((flags & (kSyn | kFin)) != 0) seq += 1;
  return *this;
}

// With the defaults: SYN seq 1000, then SYN/ACK seq 500000 ack 1001, then ACK seq 1001 ack 500001.
TcpConversation& TcpConversation::handshake() {
  segment(kClient, kSyn, {}, tcpMss(1460));
  segment(kServer, kSyn | kAck, {}, tcpMss(1460));
  return segment(kClient, kAck);
}

// Empty data sends nothing. 3000 bytes at 1460 give segments of 1460, 1460 and 80, and only the
// last carries PSH.
TcpConversation& TcpConversation::send(Side from, const Bytes& data, size_t segmentSize) {
  if (segmentSize == 0) throw std::logic_error("segments hold at least one byte");
  for (size_t at = 0; at < data.size(); at += segmentSize) {
    size_t length = std::min(segmentSize, data.size() - at);
    bool last = at + length == data.size();
    Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + length));
    segment(from, last ? kAck | kPsh : kAck, part);
  }
  return *this;
}

TcpConversation& TcpConversation::send(Side from, std::string_view text, size_t segmentSize) {
  return send(from, bytesOf(text), segmentSize);
}

TcpConversation& TcpConversation::ack(Side from) { return segment(from, kAck); }

TcpConversation& TcpConversation::fin(Side from) { return segment(from, kFin | kAck); }

TcpConversation& TcpConversation::rst(Side from) { return segment(from, kRst | kAck); }

// Each FIN advances its sender by one, so the final ACK acknowledges the peer's FIN.
TcpConversation& TcpConversation::close(Side initiator) {
  Side peer = initiator == kClient ? kServer : kClient;
  fin(initiator);
  fin(peer);
  return ack(initiator);
}

// The skipped bytes never enter sent(), but later segments start beyond them, and the peer's ACKs
// acknowledge them.
TcpConversation& TcpConversation::skip(Side from, uint32_t bytes) {
  (from == kClient ? clientSeq_ : serverSeq_) += bytes;
  return *this;
}

TcpConversation& TcpConversation::retransmit(size_t index) {
  // Copied by value, because push_back may reallocate frames_ and invalidate a reference to the
  // element. at() throws for a bad index, and sequence state is left unchanged.
  Frame again = frames_.at(index);
  again.time = nextTime();
  frames_.push_back(std::move(again));
  return *this;
}

TcpConversation& TcpConversation::swap(size_t first, size_t second) {
  // Only the contents move. Each position keeps its time, so the time stamps stay ascending.
  std::swap(frames_.at(first).bytes, frames_.at(second).bytes);
  std::swap(frames_.at(first).wireLength, frames_.at(second).wireLength);
  return *this;
}

// Sequence numbers and sent data are not rolled back, so the removed frame's bytes appear lost in
// the capture.
TcpConversation& TcpConversation::remove(size_t index) {
  if (index >= frames_.size()) throw std::out_of_range("no such frame");
  frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(index));
  return *this;
}

}  // namespace corrana_test
