// Writes the savefiles that show how the packet road holds under a flood, for roadBench to
// replay: a flood of SYNs that nobody answers, of the segments a live server and network make,
// or of frames whose address pairs were chosen to share one slot of a table, then (or alone)
// ordinary HTTP connections to the same server. `floodTrace --help` says how to call it. The
// traces are made, not kept: a million and a half frames take a few seconds to write.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <random>
#include <unordered_set>
#include <utility>

#include "ChosenKeys.h"
#include "FrameBuilder.h"
#include "PcapWriter.h"

namespace {

using corrana_test::Frame;
using corrana_test::TcpConversation;

constexpr const char* kUsage =
    "usage: floodTrace KIND OUT.pcap [ENTRIES]\n"
    "Writes a trace of ordinary HTTP connections to 10.1.0.1:80, with a flood before them:\n"
    "  crafted   60,000 SYNs from 3,811 addresses, their ports chosen so that the sum\n"
    "            (source | destination) + ports lands every one in one bucket of 4093,\n"
    "            then 2,000 connections\n"
    "  flood     1,500,000 SYNs from sequential addresses, then 2,000 connections\n"
    "  normal    20,000 connections and no flood\n"
    "and the floods a live server and network make, ENTRIES of them (300,000 when not given;\n"
    "1 to 10,000,000) from sequential addresses, then 20,000 connections:\n"
    "  answered  a SYN answered by the server's SYN/ACK (as SYN cookies answer)\n"
    "  reset     a SYN, its SYN/ACK, a blind ACK from the spoofer and the server's reset\n"
    "  stray     a request segment (ACK|PSH, a GET) without a connection, unanswered\n"
    "  stray-reset  such a request segment, answered by the server's reset\n"
    "and ENTRIES (100,000 when not given) 70-byte UDP frames, each of an address pair of its\n"
    "own, then 20,000 connections, for the network statistics' address pairs:\n"
    "  pairs     pairs chosen so that all share one slot of an index hashed by\n"
    "            key ^ key >> 29 over (source << 32 | destination)\n"
    "  pairs-random  pairs drawn at random\n"
    "  --help    print this and exit\n";

constexpr uint32_t kBuckets = 4093;
constexpr uint16_t kServerPort = 80;
constexpr uint64_t kStart = 1700000000ull * 1000000;  // µs since 1970

const uint32_t kServer = corrana_test::ipv4Address("10.1.0.1");

TcpConversation::Endpoint endpoint(uint32_t address, uint16_t port) {
  return {address, port, {0x02, 0, 0, 0, static_cast<uint8_t>(address), static_cast<uint8_t>(port)}};
}

// A SYN from the client that nobody answers, at time.
void addSyn(std::vector<Frame>& frames, uint32_t client, uint16_t port, uint64_t time) {
  TcpConversation syn(endpoint(client, port), endpoint(kServer, kServerPort), time);
  syn.segment(TcpConversation::kClient, corrana_test::kSyn);
  frames.push_back(syn.frames().front());
}

// count ordinary connections (handshake, one GET, a small answer, both FINs) from addresses
// 10.2.x.y, one after another from time on; the time after the last frame.
uint64_t addConnections(std::vector<Frame>& frames, uint32_t count, uint64_t time) {
  const uint32_t base = corrana_test::ipv4Address("10.2.0.0");
  for (uint32_t n = 0; n < count; ++n) {
    TcpConversation c(endpoint(base + 1 + n / 40000, static_cast<uint16_t>(20000 + n % 40000)),
                      endpoint(kServer, kServerPort), time);
    c.step(10);
    c.handshake();
    c.send(TcpConversation::kClient,
           "GET /page/" + std::to_string(n) + " HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
    c.send(TcpConversation::kServer,
           "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\nhello world\n");
    c.close();
    for (const Frame& frame : c.frames()) frames.push_back(frame);
    time = frames.back().time + 10;
  }
  return time;
}

// 60,000 SYNs from 3,811 addresses, all in the bucket that 10.3.0.0:1024 takes under the sum.
uint64_t addCraftedFlood(std::vector<Frame>& frames, uint64_t time) {
  const uint32_t first = corrana_test::ipv4Address("10.3.0.0");
  const uint32_t bucket = ((first | kServer) + 1024 + kServerPort) % kBuckets;
  uint32_t made = 0;
  for (uint32_t address = first; made < 60000; ++address) {
    const uint32_t reach = ((address | kServer) + kServerPort) % kBuckets;
    uint32_t port = 1024 + (bucket + kBuckets - reach) % kBuckets;
    for (; port < 65536 && made < 60000; port += kBuckets, ++made, time += 2)
      addSyn(frames, address, static_cast<uint16_t>(port), time);
  }
  return time;
}

// 1,500,000 SYNs from sequential addresses 11.0.0.0 on, one port each.
uint64_t addFlood(std::vector<Frame>& frames, uint64_t time) {
  const uint32_t first = corrana_test::ipv4Address("11.0.0.0");
  for (uint32_t n = 0; n < 1500000; ++n, time += 2) addSyn(frames, first + n, 40000, time);
  return time;
}

// The kinds a live server and network make, one entry each from sequential addresses 11.0.0.0
// on, port 40000.
enum class Entry { kAnswered, kReset, kStray, kStrayReset };

uint64_t addLiveFlood(std::vector<Frame>& frames, Entry kind, uint32_t entries, uint64_t time) {
  const uint32_t first = corrana_test::ipv4Address("11.0.0.0");
  for (uint32_t n = 0; n < entries; ++n) {
    TcpConversation c(endpoint(first + n, 40000), endpoint(kServer, kServerPort), time);
    c.step(1);
    switch (kind) {
      case Entry::kAnswered:
        c.segment(TcpConversation::kClient, corrana_test::kSyn)
            .segment(TcpConversation::kServer, corrana_test::kSyn | corrana_test::kAck);
        break;
      case Entry::kReset: {
        c.segment(TcpConversation::kClient, corrana_test::kSyn)
            .segment(TcpConversation::kServer, corrana_test::kSyn | corrana_test::kAck);
        // The spoofer never sees the SYN/ACK: its ACK guesses the server's sequence number,
        // wrongly, and the server resets it as TCP resets an unacceptable ACK (its sequence
        // number the one acknowledged, no ACK).
        TcpConversation blind(endpoint(first + n, 40000), endpoint(kServer, kServerPort),
                              c.frames().back().time + 1, c.nextSeq(TcpConversation::kClient),
                              0x5EED0000u + n);
        blind.step(1)
            .segment(TcpConversation::kClient, corrana_test::kAck)
            .segment(TcpConversation::kServer, corrana_test::kRst);
        for (const Frame* frame : {&c.frames()[0], &c.frames()[1], &blind.frames()[0],
                                   &blind.frames()[1]})
          frames.push_back(*frame);
        time = frames.back().time + 2;
        continue;
      }
      case Entry::kStray:
      case Entry::kStrayReset:
        c.send(TcpConversation::kClient, "GET /flood/" + std::to_string(n) +
                                             " HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
        if (kind == Entry::kStrayReset) c.rst(TcpConversation::kServer);
        break;
    }
    for (const Frame& frame : c.frames()) frames.push_back(frame);
    time = frames.back().time + 2;
  }
  return time;
}

// One 70-byte UDP datagram from source port 40000 to port 53 of destination at time: a frame
// the network statistics count by its pair, which no watched server claims.
Frame udpFrame(uint32_t source, uint32_t destination, uint64_t time) {
  corrana_test::Ipv4Header ip;
  ip.source = source;
  ip.destination = destination;
  ip.protocol = corrana_test::kIpProtocolUdp;
  // Ports 40000 and 53, 36 bytes with its header, no checksum, then zeros.
  corrana_test::Bytes datagram(36, 0);
  const uint8_t header[] = {0x9C, 0x40, 0x00, 0x35, 0x00, 36};
  std::copy(std::begin(header), std::end(header), datagram.begin());
  return corrana_test::FrameBuilder().ipv4(ip).payload(datagram).build(time);
}

// One frame of each pair, from time on; the time after the last frame.
uint64_t addPairFlood(std::vector<Frame>& frames,
                      const std::vector<std::pair<uint32_t, uint32_t>>& pairs, uint64_t time) {
  for (const auto& [source, destination] : pairs) {
    frames.push_back(udpFrame(source, destination, time));
    time += 2;
  }
  return time;
}

// count distinct address pairs drawn at random.
std::vector<std::pair<uint32_t, uint32_t>> randomPairs(uint32_t count) {
  std::mt19937_64 random(71);
  std::unordered_set<uint64_t> drawn;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  while (pairs.size() < count) {
    const uint64_t key = random();
    if (drawn.insert(key).second)
      pairs.emplace_back(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key));
  }
  return pairs;
}

// ENTRIES from text: false when it is not a whole number from 1 to 10,000,000.
bool parseEntries(const char* text, uint32_t* entries) {
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || value < 1 || value > 10000000) return false;
  *entries = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3 && argc != 4) {
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string kind = argv[1];
  const bool pairs = kind == "pairs" || kind == "pairs-random";
  uint32_t entries = pairs ? 100000 : 300000;
  if (argc == 4 && !parseEntries(argv[3], &entries)) {
    fprintf(stderr, "floodTrace: ENTRIES must be a number from 1 to 10000000, not \"%s\"\n",
            argv[3]);
    fputs(kUsage, stderr);
    return 2;
  }
  const struct {
    const char* name;
    Entry entry;
  } liveKinds[] = {{"answered", Entry::kAnswered},
                   {"reset", Entry::kReset},
                   {"stray", Entry::kStray},
                   {"stray-reset", Entry::kStrayReset}};
  const Entry* live = nullptr;
  for (const auto& liveKind : liveKinds)
    if (kind == liveKind.name) live = &liveKind.entry;
  if (argc == 4 && live == nullptr && !pairs) {
    fprintf(stderr, "floodTrace: ENTRIES is for the kinds a live server and network make and "
                    "the pair floods\n");
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<Frame> frames;
  uint64_t time = kStart;
  if (live != nullptr) {
    time = addLiveFlood(frames, *live, entries, time);
    addConnections(frames, 20000, time);
  } else if (kind == "crafted") {
    time = addCraftedFlood(frames, time);
    addConnections(frames, 2000, time);
  } else if (kind == "flood") {
    time = addFlood(frames, time);
    addConnections(frames, 2000, time);
  } else if (pairs) {
    time = addPairFlood(frames,
                        kind == "pairs" ? corrana_test::addressPairsOnOneSlot(entries)
                                        : randomPairs(entries),
                        time);
    addConnections(frames, 20000, time);
  } else if (kind == "normal") {
    addConnections(frames, 20000, time);
  } else {
    fprintf(stderr, "floodTrace: unknown kind \"%s\"\n", argv[1]);
    fputs(kUsage, stderr);
    return 2;
  }
  if (!corrana_test::PcapWriter::write(argv[2], frames)) return 1;  // the writer said why
  printf("%s: %zu frames\n", argv[2], frames.size());
  return 0;
}
