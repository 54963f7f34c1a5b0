/*
 * Checks how OB_Packet decodes a captured frame into addresses, ports, sequence numbers, flags and
 * payload bounds, and how it copies the payload into an attached buffer. Each test builds frames
 * with FrameBuilder and decodes them through Decoded, which holds the bytes in a heap block of
 * exactly the frame's length. The tests then read the decoded fields back. The calls on a packet
 * run in order: setPacketInfo, then setBuffer and copyBuffer, then reset, which releases the
 * buffer. Frames cover Ethernet II, 802.3 with LLC or SNAP, VLAN tag stacks, IP and TCP options,
 * truncation, padding, malformed headers, fragments and random bytes.
 */
#include "tcp/OB_Packet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "FrameBuilder.h"
#include "PacketTestSupport.h"
#include "tcp/protoSpec.h"

using namespace corrana_test;
using packettest::CountedBuffer;

namespace {

// Decodes a copy of the frame held in a heap block of exactly its length, so that a read past
// the captured bytes is caught by the address sanitizer.
struct Decoded {
  // An empty frame still gets a one-byte block, so the pointer handed to the packet is never null
  // while length stays 0.
  explicit Decoded(const Bytes& frame)
      : bytes(new unsigned char[frame.empty() ? 1 : frame.size()]), length(frame.size()) {
    if (!frame.empty()) std::memcpy(bytes.get(), frame.data(), frame.size());
    // The packet keeps only a pointer into bytes. bytes is declared before packet, so it is
    // destroyed after packet and outlives every use.
    packet.setPacketInfo(bytes.get(), static_cast<int>(length));
  }
  explicit Decoded(const FrameBuilder& builder) : Decoded(builder.build().bytes) {}
  // Attaches a buffer of the given capacity, copies, and gives back what was copied.
  std::string copied(uint32_t capacity = 1460) {
    // The packet takes the buffer, and the reset below releases it;
    // ResetClearsEveryFieldAndReleasesTheBuffer shows this through its destroy count.
    CountedBuffer* buffer = new CountedBuffer(capacity);
    packet.setBuffer(buffer);
    packet.copyBuffer();
    // The text is read out before reset, because reset releases the buffer.
    std::string text = buffer->bytes();
    packet.reset();
    return text;
  }
  std::unique_ptr<unsigned char[]> bytes;
  size_t length;
  OB_Packet packet;
};

// 10.0.0.1:1025 -> 10.0.0.2:80, ACK, the given payload.
FrameBuilder segment(std::string_view payload = "", TcpHeader tcp = {}) {
  Ipv4Header ip;
  ip.source = 0x0A000001;
  ip.destination = 0x0A000002;
  // Zero means unset, so a caller cannot ask for port 0 or sequence number 0; segment() alone
  // gives 1025 -> 80 at sequence 1000.
  if (tcp.sourcePort == 0) tcp.sourcePort = 1025;
  if (tcp.destinationPort == 0) tcp.destinationPort = 80;
  if (tcp.seq == 0) tcp.seq = 1000;
  FrameBuilder builder;
  builder.ipv4(ip).tcp(tcp).payload(payload);
  return builder;
}

// Every TCP field at zero is how the decoder shows that it read IP but found no usable TCP header.
void expectNoTCP(OB_Packet& p) {
  EXPECT_EQ(p.srcPort, 0);
  EXPECT_EQ(p.dstPort, 0);
  EXPECT_EQ(p.seqno, 0u);
  EXPECT_EQ(p.ackno, 0u);
  EXPECT_EQ(p.getCode(), 0);
  EXPECT_EQ(p.getContentSize(), 0);
}

TEST(PacketDecoder, EthernetIITCPFieldByField) {
  TcpHeader tcp;
  tcp.sourcePort = 0xBEEF;
  tcp.seq = 0xFEDCBA98;
  tcp.ack = 0x01020304;
  tcp.flags = kAck | kPsh | kFin;
  Ipv4Header ip;
  ip.source = 0xC0A80101;
  ip.destination = 0x0A0B0C0D;
  tcp.destinationPort = 80;
  Decoded d(FrameBuilder().ipv4(ip).tcp(tcp).payload(std::string(100, 'x')));
  OB_Packet& p = d.packet;
  EXPECT_EQ(p.isIP(), 1);
  EXPECT_EQ(p.getIPType(), 6);
  EXPECT_EQ(p.srcIP, 0xC0A80101u);
  EXPECT_EQ(p.dstIP, 0x0A0B0C0Du);
  EXPECT_EQ(p.srcPort, 0xBEEF);
  EXPECT_EQ(p.dstPort, 80);
  EXPECT_EQ(p.seqno, 0xFEDCBA98u);
  EXPECT_EQ(p.ackno, 0x01020304u);
  // 0x19 is FIN (0x01) | PSH (0x08) | ACK (0x10).
  EXPECT_EQ(p.getCode(), 0x19);
  // The packet size is 14 Ethernet + 20 IP + 20 TCP + 100 payload = 154, so the payload starts at
  // 54.
  EXPECT_EQ(p.getPacketSize(), 154);
  EXPECT_EQ(p.getContentSize(), 100);
  EXPECT_EQ(p.getPayloadOffset(), 54u);
  EXPECT_EQ(p.getPacketData(), d.bytes.get());
  EXPECT_EQ(p.protoSpecId, 0) << "no tree loaded classifies nothing";
  EXPECT_EQ(p.addressMatch(0xC0A80101, 0xBEEF, 0x0A0B0C0D, 80), 1);
  // addressMatch depends on direction: the same pair with its ends swapped gives 0.
  EXPECT_EQ(p.addressMatch(0x0A0B0C0D, 80, 0xC0A80101, 0xBEEF), 0);
}

TEST(PacketDecoder, IEEE8023WithLLCAndSNAPCarryIP) {
  EthernetHeader snapHeader;
  snapHeader.llcSnap = true;
  Bytes snapFrame = segment("GET / HTTP/1.0\r\n\r\n").ethernet(snapHeader).build().bytes;
  Decoded snap(snapFrame);
  EXPECT_EQ(snap.packet.isIP(), 1);
  // 22 is the 14-byte 802.3 header plus 3 bytes of LLC and 5 of SNAP; 40 is the IP and TCP
  // headers.
  EXPECT_EQ(snap.packet.getPayloadOffset(), 22u + 40u);
  EXPECT_EQ(snap.copied(), "GET / HTTP/1.0\r\n\r\n");

  // The same SNAP bytes behind an Ethernet II type other than IPv4 are not IP.
  Bytes other = snapFrame;
  // 0x86DD, the IPv6 EtherType, replaces the length field, so the frame reads as Ethernet II of a
  // type other than IPv4.
  other[12] = 0x86;
  other[13] = 0xDD;
  EXPECT_EQ(Decoded(other).packet.isIP(), 0);

  // Plain 802.2 LLC with the IP service access point: DSAP 06, SSAP 06, UI.
  Bytes llc = segment("PWD\r\n").build().bytes;
  // The three LLC bytes go in right after the 14-byte header, moving IP to offset 17.
  llc.insert(llc.begin() + 14, {0x06, 0x06, 0x03});
  // A type field below 1536 reads as an 802.3 length; here it counts the bytes after the 14-byte
  // header.
  llc[12] = 0;
  llc[13] = static_cast<uint8_t>(llc.size() - 14);
  Decoded d(llc);
  EXPECT_EQ(d.packet.isIP(), 1);
  EXPECT_EQ(d.packet.getPayloadOffset(), 17u + 40u);
  EXPECT_EQ(d.copied(), "PWD\r\n");

  EthernetHeader arp;
  arp.etherType = kEtherTypeArp;
  EXPECT_EQ(Decoded(segment().ethernet(arp)).packet.isIP(), 0);
}

class TaggedFrames : public ::testing::Test {
 protected:
  // Loading the spec tree is what lets decoding set protoSpecId; without it the id stays 0, as in
  // EthernetIITCPFieldByField.
  void SetUp() override { ASSERT_EQ(protoSpec_InitProtoSpecUtils(CORRANA_PSPC_BIN), 0); }
  void TearDown() override { protoSpec_FreeProtoSpecUtils(); }
};

// A trunk's mirror port: behind one 802.1Q tag, or an 802.1ad or 0x9100 and an 802.1Q one, the
// frame reads and is classified as it would untagged, its offsets moved by the tags; so behind a
// stack of three.
TEST_F(TaggedFrames, AreReadAsTheFrameBehindAnyStackOfTags) {
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  const Frame plain = segment(request).build();
  Decoded untagged(plain.bytes);
  // The id the loaded tree gives this untagged frame is the one every tagged form below must get.
  ASSERT_EQ(untagged.packet.protoSpecId, 22) << "HTTP over TCP over IPv4";
  struct Tags {
    std::optional<uint16_t> outer;
    uint16_t outerType;
  };
  // The four stacks are one 802.1Q tag alone, then an outer tag typed 802.1ad, 802.1Q or 0x9100
  // over an inner 802.1Q one.
  for (const Tags& tags :
       {Tags{std::nullopt, 0}, Tags{uint16_t{0x0064}, kEtherTypeServiceVlan},
        Tags{uint16_t{0x0064}, kEtherTypeVlan}, Tags{uint16_t{0x0064}, 0x9100}}) {
    std::vector<Frame> frames = withVlanTags({plain}, 0x2007, tags.outer);
    if (tags.outer) {
      // The outer tag's type sits at bytes 12 and 13, so overwriting them changes only the kind of
      // the outer tag.
      frames[0].bytes[12] = static_cast<uint8_t>(tags.outerType >> 8);
      frames[0].bytes[13] = static_cast<uint8_t>(tags.outerType);
    }
    // Each tag adds 4 bytes, so one tag moves offsets by 4 and two by 8.
    const uint32_t tagBytes = tags.outer ? 8 : 4;
    Decoded d(frames[0].bytes);
    OB_Packet& p = d.packet;
    SCOPED_TRACE(tagBytes);
    EXPECT_EQ(p.isIP(), 1);
    EXPECT_EQ(p.protoSpecId, untagged.packet.protoSpecId);
    EXPECT_EQ(p.srcIP, 0x0A000001u);
    EXPECT_EQ(p.dstPort, 80);
    EXPECT_EQ(p.seqno, 1000u);
    EXPECT_EQ(p.getContentSize(), request.size());
    EXPECT_EQ(p.getPayloadOffset(), untagged.packet.getPayloadOffset() + tagBytes);
    EXPECT_EQ(p.getPacketSize(), plain.bytes.size() + tagBytes);
    EXPECT_EQ(d.copied(), request);
  }

  EthernetHeader snapBehindTag;
  snapBehindTag.llcSnap = true;
  snapBehindTag.vlanTag = 5;
  Decoded snap(segment("PWD\r\n").ethernet(snapBehindTag));
  EXPECT_EQ(snap.packet.isIP(), 1);
  EXPECT_EQ(snap.packet.getPayloadOffset(), 4u + 22u + 40u);
  EXPECT_EQ(snap.packet.protoSpecId, 32);

  // With three tags the payload offset grows by 3 x 4 = 12.
  Decoded three(withVlanTags(withVlanTags({plain}, 1), 2, 3)[0].bytes);
  EXPECT_EQ(three.packet.isIP(), 1);
  EXPECT_EQ(three.packet.getPayloadOffset(), untagged.packet.getPayloadOffset() + 12);
  EXPECT_EQ(three.copied(), request);
  // Tags cut short announce nothing.
  const Bytes twoTags = withVlanTags({plain}, 2, 3)[0].bytes;
  // With two tags the inner type field ends at 12 + 4 + 4 + 2 = 22, so every cut from 12 to 22
  // stops before an IP header could begin.
  for (size_t cut = 12; cut <= 14 + 8; ++cut) {
    Decoded shortTags(Bytes(twoTags.begin(), twoTags.begin() + cut));
    EXPECT_EQ(shortTags.packet.isIP(), 0) << cut;
  }
}

TEST(PacketDecoder, IPAndTCPOptionsMoveThePayload) {
  Ipv4Header ip;
  ip.options = ipv4Option(148, {0, 0});  // router alert
  TcpHeader tcp;
  tcp.sourcePort = 1025;
  tcp.destinationPort = 21;
  tcp.options = concat({tcpMss(1460), tcpNop(), tcpWindowScale(7), tcpSackPermitted()});
  Decoded d(FrameBuilder().ipv4(ip).tcp(tcp).payload("USER anonymous\r\n"));
  // 24 is the 20-byte IP header plus the 4-byte router alert. 32 is the 20-byte TCP header plus
  // MSS 4, NOP 1, window scale 3 and SACK-permitted 2; those 10 bytes round up to 12 because the
  // data offset counts 4-byte words.
  EXPECT_EQ(d.packet.getPayloadOffset(), 14u + 24u + 32u);
  EXPECT_EQ(d.packet.getContentSize(), 16);
  EXPECT_EQ(d.copied(), "USER anonymous\r\n");
}

// A SYN's window scale option is read among its others (a shift past 14 counts as 14); options
// that run past their header, and the option on a segment that is no SYN, give none.
TEST(PacketDecoder, ASynsWindowScaleIsReadAndMalformedOptionsGiveNone) {
  // Returns the decoded windowScale, which is -1 when none is read; the window itself is checked
  // whatever the options.
  auto scaleOf = [](const Bytes& options, uint8_t flags) {
    TcpHeader tcp;
    tcp.flags = flags;
    tcp.window = 502;
    tcp.options = options;
    Decoded d(FrameBuilder().ipv4({}).tcp(tcp));
    EXPECT_EQ(d.packet.window, 502);
    return static_cast<int>(d.packet.windowScale);
  };
  const uint8_t syn = corrana_test::kSyn;
  EXPECT_EQ(scaleOf(concat({tcpMss(1460), tcpSackPermitted(), tcpNop(), tcpWindowScale(7)}), syn),
            7);
  // A shift of 20 is reported as 14, and a SYN that also carries ACK still counts as a SYN.
  EXPECT_EQ(scaleOf(concat({tcpNop(), tcpWindowScale(20)}), syn | corrana_test::kAck), 14);
  EXPECT_EQ(scaleOf(tcpMss(1460), syn), -1);
  EXPECT_EQ(scaleOf(tcpWindowScale(7), corrana_test::kAck), -1);
  EXPECT_EQ(scaleOf(Bytes{2, 40, 5, 180}, syn), -1);           // a length past the options
  // Two NOPs are followed by kind 3 with length 1 instead of 3.
  EXPECT_EQ(scaleOf(Bytes{1, 1, 3, 1, 7, 0, 0, 0}, syn), -1);  // a scale of the wrong length
  EXPECT_EQ(scaleOf(Bytes{0, 3, 3, 7}, syn), -1);              // after the end of the list
}

TEST(PacketDecoder, SegmentOfOneBareHeaderLengthCarriesNothing) {
  // IP total minus header is exactly 20 while the data offset announces options.
  Ipv4Header ip;
  // 40 - 20 leaves 20 bytes for TCP, but the four NOPs make the TCP header 24 bytes. The header
  // overruns the segment, so there is no content, and padding to 60 adds bytes the lengths do not
  // cover.
  ip.totalLength = 40;
  TcpHeader tcp;
  tcp.options = concat({tcpNop(), tcpNop(), tcpNop(), tcpNop()});
  Decoded d(FrameBuilder().ipv4(ip).tcp(tcp).padTo(60));
  EXPECT_EQ(d.packet.isIP(), 1);
  EXPECT_EQ(d.packet.getContentSize(), 0);
}

TEST(PacketDecoder, PaddedFrameCopiesThePayloadNotThePadding) {
  // 1-5 byte payloads are padded to 60 bytes: the frame's last bytes are padding.
  for (const char* text : {"0\r\n\r\n", "PWD\r\n", "Q"}) {
    // Frames under 60 bytes are padded, so getPacketSize is 60 while the content size comes from
    // the IP total length.
    Decoded d(segment(text).padTo(60));
    ASSERT_EQ(d.packet.getPacketSize(), 60);
    ASSERT_EQ(d.packet.getContentSize(), strlen(text));
    EXPECT_EQ(d.copied(), text);
  }
}

TEST(PacketDecoder, TruncatedFramesReadNothingPastTheCapturedBytes) {
  const Bytes full = segment(std::string(200, 'p')).build().bytes;
  for (size_t cut = 0; cut < full.size(); ++cut) {
    // Each cut is copied into an exact-size block, so the address sanitizer catches any read past
    // the cut.
    Decoded d(Bytes(full.begin(), full.begin() + cut));
    OB_Packet& p = d.packet;
    EXPECT_EQ(p.getPacketSize(), cut);
    // Below 34 bytes the 20-byte IP header is incomplete; below 54 the TCP header is.
    if (cut < 14 + 20) {
      EXPECT_EQ(p.isIP(), 0) << cut;
    } else if (cut < 14 + 40) {
      EXPECT_EQ(p.isIP(), 1) << cut;
      EXPECT_EQ(p.getIPType(), 6);
      expectNoTCP(p);
    } else {
      // Whole headers: the content size is what they announce; what is present of the payload
      // is copied.
      EXPECT_EQ(p.getContentSize(), 200);
      // For example, cut 100 leaves 100 - 54 = 46 captured payload bytes of the 200 announced.
      EXPECT_EQ(p.getCapturedContentSize(), cut - 54);
      EXPECT_EQ(d.copied(), std::string(cut - 54, 'p')) << cut;
    }
  }
}

TEST(PacketDecoder, MalformedHeaders) {
  Ipv4Header ip;
  ip.headerWords = 4;
  // 4 words are 16 bytes, under the 20-byte minimum; 15 words are 60 bytes, more than the 40 bytes
  // after the Ethernet header.
  EXPECT_EQ(Decoded(FrameBuilder().ipv4(ip).tcp({})).packet.isIP(), 0) << "ihl below 20";
  ip.headerWords = 15;
  EXPECT_EQ(Decoded(FrameBuilder().ipv4(ip).tcp({})).packet.isIP(), 0) << "ihl past the frame";
  Bytes v6 = segment().build().bytes;
  // 0x65 puts version 6 in the high nibble and keeps an IHL of 5.
  v6[14] = 0x65;
  EXPECT_EQ(Decoded(v6).packet.isIP(), 0) << "version not 4";

  // A malformed TCP header keeps IP and the protocol, but no TCP field.
  TcpHeader tcp;
  // 4 words are 16 bytes, below the 20-byte TCP minimum; the 15 words below are 60 bytes, past the
  // segment.
  tcp.dataOffsetWords = 4;
  Decoded low(segment("hello", tcp));
  EXPECT_EQ(low.packet.isIP(), 1);
  EXPECT_EQ(low.packet.getIPType(), 6);
  expectNoTCP(low.packet);
  tcp.dataOffsetWords = 15;
  Decoded past(segment("hello", tcp));
  expectNoTCP(past.packet);
  ip = Ipv4Header();
  ip.totalLength = 30;  // smaller than the two headers
  Decoded lying(FrameBuilder().ipv4(ip).tcp({}).payload("hello"));
  EXPECT_EQ(lying.packet.isIP(), 1);
  expectNoTCP(lying.packet);

  // A total length that announces more than the frame holds copies what the frame holds.
  ip.totalLength = 540;
  Decoded longer(FrameBuilder().ipv4(ip).tcp({}).payload("abc"));
  EXPECT_EQ(longer.packet.getContentSize(), 500);
  EXPECT_EQ(longer.copied(), "abc");
}

TEST(PacketDecoder, OnlyTheFirstFragmentIsDecodedAsTCP) {
  std::vector<Frame> fragments = segment(std::string(64, 'f')).buildFragments(48);
  // The loop below tests nothing unless there is at least one fragment after the first.
  ASSERT_GE(fragments.size(), 2u);
  Decoded first(fragments[0].bytes);
  EXPECT_EQ(first.packet.srcPort, 1025);
  EXPECT_EQ(first.packet.seqno, 1000u);
  // Later fragments carry no TCP header, so only their IP fields are set.
  for (size_t i = 1; i < fragments.size(); ++i) {
    Decoded later(fragments[i].bytes);
    EXPECT_EQ(later.packet.isIP(), 1);
    EXPECT_EQ(later.packet.getIPType(), 6);
    EXPECT_EQ(later.packet.srcIP, 0x0A000001u);
    expectNoTCP(later.packet);
  }
  Ipv4Header udp;
  udp.protocol = kIpProtocolUdp;
  Decoded other(FrameBuilder().ipv4(udp).payload("12345678dns?"));
  EXPECT_EQ(other.packet.getIPType(), 17);
  expectNoTCP(other.packet);
}

TEST(PacketDecoder, GarbageOfAnyLengthIsSafe) {
  std::mt19937 random(12345);
  OB_Packet p;
  // A null pointer or a negative length must leave the packet empty without reading.
  p.setPacketInfo(nullptr, 100);
  EXPECT_EQ(p.isIP(), 0);
  p.setPacketInfo("x", -5);
  EXPECT_EQ(p.getPacketSize(), 0);
  // The fixed seed makes the 4000 rounds the same on each run; lengths range from 0 to 119.
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes(random() % 120);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    // This sets type 0x0800, version 4 with the random IHL kept, and protocol 6 at byte 14 + 9, so
    // random lengths reach the IPv4 and TCP checks.
    if (bytes.size() > 34 && round % 2 == 0) {  // steer half into the IPv4/TCP path
      bytes[12] = 0x08;
      bytes[13] = 0x00;
      bytes[14] = static_cast<uint8_t>(0x40 | (bytes[14] & 0x0F));
      bytes[23] = 6;
    }
    Decoded d(bytes);
    const uint32_t offset = d.packet.getPayloadOffset();
    const uint16_t content = d.packet.getContentSize();
    const uint32_t captured = d.packet.getCapturedContentSize();
    std::string copied = d.copied();
    // Whatever is copied must equal the captured content size, fit within the announced content,
    // and match the frame's own bytes at the payload offset.
    if (!copied.empty()) {
      ASSERT_EQ(copied.size(), captured);
      ASSERT_LE(copied.size(), content);
      ASSERT_LE(offset + copied.size(), bytes.size());
      ASSERT_EQ(copied, std::string(bytes.begin() + offset, bytes.begin() + offset + copied.size()));
    }
  }
}

TEST(PacketDecoder, CopyLargerThanTheBufferLeavesItEmpty) {
  // A 40-byte payload into a 32-byte buffer copies nothing at all, rather than a part.
  EXPECT_EQ(Decoded(segment(std::string(40, 'z'))).copied(32), "");
  OB_Packet bare;
  EXPECT_EQ(bare.copyBuffer(), -1) << "no buffer attached";
}

TEST(PacketObject, ResetClearsEveryFieldAndReleasesTheBuffer) {
  Decoded d(segment("data"));
  // CountedBuffer raises destroyed when it is deleted, which shows reset released it exactly once.
  int destroyed = 0;
  d.packet.setBuffer(new CountedBuffer(32, &destroyed));
  d.packet.tv_sec = 77;
  d.packet.tv_usec = 88;
  d.packet.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(d.packet.getBuffer(), nullptr);
  EXPECT_EQ(d.packet.seqno, 0u);
  EXPECT_EQ(d.packet.ackno, 0u);
  EXPECT_EQ(d.packet.getIPType(), 0);
  EXPECT_EQ(d.packet.tv_sec, 0u);
  EXPECT_EQ(d.packet.tv_usec, 0u);
  EXPECT_EQ(d.packet.protoSpecId, 0);
  EXPECT_EQ(d.packet.getPacketData(), nullptr);
  // A packet never set up has 0xFFFF, while reset leaves 0, so the two states differ.
  EXPECT_EQ(OB_Packet().protoSpecId, 0xFFFF);
}

TEST(PacketObject, AnswersTheFacesOfItsBuffer) {
  OB_Packet p;
  // obQuery finds OB_PacketBuffer and OB_ReferenceCounter through the attached buffer, so before
  // setBuffer they are null.
  EXPECT_EQ(obQuery<OB_Packet>(&p), &p);
  EXPECT_EQ(obQuery<OB_PacketBuffer>(&p), nullptr);
  p.seqno = 4242;
  CountedBuffer* buffer = new CountedBuffer(8);
  EXPECT_EQ(p.setBuffer(buffer), 0);
  // setBuffer hands the packet's seqno on to the buffer.
  EXPECT_EQ(buffer->getSeqNo(), 4242u);
  EXPECT_EQ(obQuery<OB_PacketBuffer>(&p), static_cast<OB_PacketBuffer*>(buffer));
  EXPECT_EQ(obQuery<OB_ReferenceCounter>(&p), static_cast<OB_ReferenceCounter*>(buffer));
  p.reset();
}

TEST(PacketObject, PrintShowsAddressesAndPayload) {
  Decoded d(segment("hi"));
  d.packet.tv_sec = 5;
  d.packet.setBuffer(new CountedBuffer(8));
  d.packet.copyBuffer();
  char text[512] = {};
  // The last byte of text is kept back from the stream, so the text stays terminated.
  FILE* out = fmemopen(text, sizeof(text) - 1, "w");
  ASSERT_NE(out, nullptr);
  d.packet.print(out);
  fclose(out);
  // m_iCode 16 is the ACK flag alone, and the copied payload "hi" follows the header line.
  EXPECT_STREQ(text,
               "length:    2\n\nsrcIP:10.0.0.1 srcPort:1025 dstIP:10.0.0.2 dstPort:80 "
               "seqno:      1000 m_iCode:16 ipType:6 tv_sec:         5 length:    2\nhi");
  d.packet.reset();
}

}  // namespace
