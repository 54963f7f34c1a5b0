/*
 * Decodes one captured Ethernet frame into the packet's IPv4 and TCP fields, reading only the
 * captured bytes and stopping at the first header that is absent, cut short or malformed, with the
 * fields not yet reached left cleared. setPacketInfo fills both the current view (sequence number,
 * content size, payload offset, flags, size) and a copy of the whole segment in the segment
 * fields. selectPayload narrows the current view to a slice of that segment, and keep and restore
 * carry a view across a time when the frame bytes are gone. copyBuffer copies the current view's
 * captured payload into the attached buffer, which reset releases.
 */
#include "tcp/OB_Packet.h"

#include "OB_Log.h"
#include "OB_Tools.h"
#include "OB_VLANTags.h"
#include "tcp/OB_PacketBuffer.h"
#include "tcp/protoSpec.h"

namespace {

// Header fields are big-endian on the wire; frames carry them at any alignment.
inline uint16_t load16(const unsigned char* p) {
  // Bytes 0x08, 0x00 give 0x0800 at any address, with no alignment needed.
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t load32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

constexpr uint32_t kEthernetHeader = 14;
constexpr uint16_t kTypeIPv4 = 0x0800;
constexpr uint16_t kMax8023Length = 1500;
constexpr uint32_t kMinIPHeader = 20;
constexpr uint32_t kMinTCPHeader = 20;
constexpr uint8_t kProtocolTCP = 6;

// Where the IPv4 header starts, or 0 when the frame announces none that is present. The
// type/length field lies at `at` (after any tags), the header it describes right behind it.
uint32_t findIPHeader(const unsigned char* frame, uint32_t length, uint32_t at, uint16_t type) {
  // Untagged, the type field is at 12, so next is 14 and an IPv4 header starts there. A value
  // above 1500 is an ethertype, so any one other than IPv4 is not IP. Otherwise it is an 802.3
  // length, and LLC skips DSAP, SSAP and control (next + 3).
  const uint32_t next = at + 2;
  if (type == kTypeIPv4) return next;
  if (type > kMax8023Length) return 0;
  // 802.2 LLC with the IP service access point.
  if (length >= next + 2 && frame[next] == 0x06 && frame[next + 1] == 0x06) return next + 3;
  // 802.2 SNAP carrying the IPv4 ethertype.
  static const unsigned char kSnapIPv4[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  // SNAP is accepted only when all 8 bytes are captured and each one matches; the IP header then
  // follows the 8-byte header.
  if (length >= next + 8) {
    for (uint32_t i = 0; i < 8; ++i) {
      if (frame[next + i] != kSnapIPv4[i]) return 0;
    }
    return next + 8;
  }
  return 0;
}

// The shift of a SYN's window scale option among its TCP options (length bytes, all captured),
// at most kMaxWindowShift as the receiver takes it; -1 when the option is not there or the
// options are malformed before it.
int8_t windowScaleOption(const unsigned char* options, uint32_t length) {
  constexpr uint8_t kEnd = 0;
  constexpr uint8_t kNoOperation = 1;
  constexpr uint8_t kWindowScale = 3;
  constexpr uint8_t kMaxWindowShift = 14;
  // NOP takes one byte; every other kind carries its own total size in the byte after the kind.
  for (uint32_t at = 0; at < length;) {
    const uint8_t kind = options[at];
    if (kind == kEnd) return -1;
    if (kind == kNoOperation) {
      ++at;
      continue;
    }
    if (length - at < 2) return -1;
    const uint8_t size = options[at + 1];
    // A size below 2 would never move `at` forward, and one past the remaining bytes runs off the
    // captured options.
    if (size < 2 || size > length - at) return -1;
    if (kind == kWindowScale) {
      if (size != 3) return -1;
      // A shift of 15 or more is taken as 14.
      return static_cast<int8_t>(options[at + 2] < kMaxWindowShift ? options[at + 2]
                                                                   : kMaxWindowShift);
    }
    at += size;
  }
  return -1;
}

}  // namespace

// The order is its own identifier, then OB_Object's, then the buffer's; when none answers, out is
// nulled.
int OB_Packet::queryInterface(OB_ClassID id, void** out) {
  if (out == nullptr) return -1;
  if (id == getClassID()) {
    *out = this;
    return 0;
  }
  if (OB_Object::queryInterface(id, out) == 0) return 0;
  if (buffer != nullptr) return buffer->queryInterface(id, out);
  *out = nullptr;
  return -1;
}

int OB_Packet::addressMatch(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  return src == srcIP && sport == srcPort && dst == dstIP && dport == dstPort ? 1 : 0;
}

int OB_Packet::setPacketInfo(const void* frame, int length) {
  // Clearing first means every early return leaves zeroed fields rather than the previous frame's.
  clearDecoded();
  data = static_cast<const unsigned char*>(frame);
  // A negative length or null frame gives 0 captured bytes, which fails the 14-byte check below.
  capturedLength = (length > 0 && data != nullptr) ? static_cast<uint32_t>(length) : 0;
  // Only the low 16 bits are kept: 70000 captured bytes give 4464.
  packetSize = static_cast<uint16_t>(capturedLength);
  if (capturedLength < kEthernetHeader) return 0;

  // A tagged frame is read, and classified, as the frame behind its tags.
  const int64_t tags = OB_VLANTags::length(data, capturedLength);
  // A negative tag length means the tags are cut short, so the frame is classified as plain
  // Ethernet II and not decoded as IP.
  if (tags < 0) {
    protoSpecId = ComparePacketProtoSpec(data, capturedLength, protoSpec_GetRootEthernetII());
    return 0;
  }
  const uint32_t typeAt = OB_VLANTags::kTypeOffset + static_cast<uint32_t>(tags);
  const uint16_t type = load16(data + typeAt);
  protoSpecId = ComparePacketProtoSpec(
      data, capturedLength,
      type <= kMax8023Length ? protoSpec_GetRoot8023() : protoSpec_GetRootEthernetII(),
      static_cast<uint32_t>(tags));

  const uint32_t ip = findIPHeader(data, capturedLength, typeAt, type);
  if (ip == 0 || capturedLength < ip + kMinIPHeader) return 0;
  const unsigned char* iph = data + ip;
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes.
  const uint32_t ihl = (iph[0] & 0x0Fu) * 4;
  if ((iph[0] >> 4) != 4 || ihl < kMinIPHeader || capturedLength < ip + ihl) return 0;

  // This is set before the protocol check, so IPv4 frames that are not TCP still report isIP.
  ipFound = 1;
  srcIP = load32(iph + 12);
  dstIP = load32(iph + 16);
  ipType = iph[9];
  if (ipType != kProtocolTCP) return 0;

  // Only the first fragment starts with the TCP header.
  if ((load16(iph + 6) & 0x1FFF) != 0) return 0;

  // The IP header's total length, not the captured length, fixes the TCP segment's size.
  const uint32_t total = load16(iph + 2);
  const uint32_t tcp = ip + ihl;
  if (capturedLength < tcp + kMinTCPHeader) return 0;
  const unsigned char* tcph = data + tcp;
  // This is the upper nibble of byte 12 times 4: 0x50 gives 20 and 0x80 gives 32.
  const uint32_t dataOffset = (tcph[12] >> 2) & 0x3C;
  // Requiring total to cover both headers keeps the subtraction for the content size from
  // wrapping.
  if (dataOffset < kMinTCPHeader || capturedLength < tcp + dataOffset ||
      total < ihl + dataOffset) {
    return 0;
  }

  m_iCode = tcph[13] & 0x3F;
  srcPort = load16(tcph);
  dstPort = load16(tcph + 2);
  seqno = load32(tcph + 4);
  ackno = load32(tcph + 8);
  window = load16(tcph + 14);
  // The window scale is read only from a SYN's options, and stays -1 otherwise.
  if ((m_iCode & kSYN) != 0)
    windowScale = windowScaleOption(tcph + kMinTCPHeader, dataOffset - kMinTCPHeader);
  // A segment length of exactly one bare header carries nothing, whatever options the data
  // offset announces; otherwise the payload is what follows the TCP header.
  const uint32_t segmentLength = total - ihl;
  // Total 60 and IHL 20 give a segment length of 40, so with a data offset of 20 there are 20
  // content bytes.
  if (segmentLength > kMinTCPHeader) {
    contentSize = static_cast<uint16_t>(segmentLength - dataOffset);
    // A payload offset of 0 is what marks "no payload" to the accessors, copyBuffer and
    // selectPayload.
    if (contentSize > 0) payloadOffset = tcp + dataOffset;
  }
  // The whole segment is snapshotted so that later selectPayload calls can always start from it.
  segmentSeqno = seqno;
  segmentContentSize = contentSize;
  segmentPayloadOffset = payloadOffset;
  segmentCode = m_iCode;
  segmentPacketSize = packetSize;
  return 0;
}

int OB_Packet::selectPayload(uint32_t offset, uint32_t length) {
  // Testing length against size minus offset avoids the overflow that offset + length could hit.
  if (segmentPayloadOffset == 0 || offset > segmentContentSize ||
      length > segmentContentSize - offset) {
    return -1;
  }
  // For a content size of 100, selectPayload(40, 60) moves seqno and payloadOffset ahead by 40 and
  // clears SYN. FIN stays, because 40 + 60 ends the payload.
  const bool whole = offset == 0 && length == segmentContentSize;
  seqno = segmentSeqno + offset;
  contentSize = static_cast<uint16_t>(length);
  payloadOffset = segmentPayloadOffset + offset;
  // A piece counts its headers and its own bytes.
  packetSize = whole ? segmentPacketSize : static_cast<uint16_t>(segmentPayloadOffset + length);
  m_iCode = segmentCode;
  if (offset != 0) m_iCode &= static_cast<uint8_t>(~kSYN);
  if (offset + length != segmentContentSize) m_iCode &= static_cast<uint8_t>(~(kFIN | kRST));
  return 0;
}

OB_Packet::Kept OB_Packet::keep() const {
  Kept kept;
  kept.seqno = seqno;
  kept.ackno = ackno;
  kept.tv_sec = tv_sec;
  kept.tv_usec = tv_usec;
  kept.contentSize = contentSize;
  kept.packetSize = packetSize;
  kept.window = window;
  kept.code = m_iCode;
  kept.startsSegment = startsSegment();
  return kept;
}

// Clearing leaves data null and both payload offsets 0, so a restored packet copies no bytes and
// selectPayload on it returns -1.
void OB_Packet::restore(const Kept& kept, uint32_t fromIP, uint16_t fromPort, uint32_t toIP,
                        uint16_t toPort, OB_Buffer* payload) {
  clearDecoded();
  srcIP = fromIP;
  srcPort = fromPort;
  dstIP = toIP;
  dstPort = toPort;
  ipType = 6;
  ipFound = 1;
  seqno = kept.seqno;
  ackno = kept.ackno;
  tv_sec = kept.tv_sec;
  tv_usec = kept.tv_usec;
  contentSize = kept.contentSize;
  packetSize = kept.packetSize;
  window = kept.window;
  m_iCode = kept.code;
  // A piece that began inside its segment's payload keeps saying so.
  segmentSeqno = kept.startsSegment ? kept.seqno : kept.seqno - 1;
  segmentContentSize = kept.contentSize;
  segmentCode = kept.code;
  segmentPacketSize = kept.packetSize;
  buffer = payload;
}

int OB_Packet::copyBuffer() {
  if (buffer == nullptr) return -1;
  const uint32_t captured = getCapturedContentSize();
  // When the captured payload is empty or larger than the buffer, the buffer is left untouched and
  // 0 is returned.
  if (captured == 0 || captured > buffer->getSize()) return 0;
  return buffer->copyBuffer(data + payloadOffset, captured) == 0 ? 0 : -1;
}

int OB_Packet::setBuffer(OB_Buffer* newBuffer) {
  // The pointer is attached even when the buffer is not an OB_PacketBuffer and -1 is returned.
  buffer = newBuffer;
  OB_PacketBuffer* packetBuffer = obQuery<OB_PacketBuffer>(newBuffer);
  if (packetBuffer == nullptr) return -1;
  return packetBuffer->setSeqNo(seqno);
}

// The capture time and the attached buffer are not touched here; a windowScale of -1 means no
// option was seen.
void OB_Packet::clearDecoded() {
  srcIP = 0;
  dstIP = 0;
  protoSpecId = 0;
  seqno = 0;
  ackno = 0;
  window = 0;
  windowScale = -1;
  srcPort = 0;
  dstPort = 0;
  ipType = 0;
  packetSize = 0;
  contentSize = 0;
  m_iCode = 0;
  ipFound = 0;
  data = nullptr;
  capturedLength = 0;
  payloadOffset = 0;
  segmentSeqno = 0;
  segmentContentSize = 0;
  segmentPayloadOffset = 0;
  segmentCode = 0;
  segmentPacketSize = 0;
}

int OB_Packet::reset() {
  clearDecoded();
  tv_sec = 0;
  tv_usec = 0;
  if (buffer != nullptr) {
    OB_Buffer* attached = buffer;
    // The field is cleared before release, so the packet no longer points at the buffer however
    // release ends.
    buffer = nullptr;
    attached->release();
  }
  return 0;
}

int OB_Packet::print(FILE* stream) {
  // Sixteen bytes hold the longest dotted quad plus its terminator.
  char src[16];
  char dst[16];
  OB_Tools::IPAddressString(srcIP, src);
  OB_Tools::IPAddressString(dstIP, dst);
  OB_Log::flog(stream, "length: %4d", buffer != nullptr ? static_cast<int>(buffer->getLength()) : 0);
  OB_Log::flog(stream,
               "\n\nsrcIP:%s srcPort:%d dstIP:%s dstPort:%d seqno:%10u m_iCode:%d ipType:%d "
               "tv_sec:%10u ",
               src, srcPort, dst, dstPort, seqno, m_iCode, ipType, tv_sec);
  if (buffer != nullptr) buffer->print(stream);
  return 0;
}
