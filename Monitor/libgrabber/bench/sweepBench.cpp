// Sweep benchmark: how long the packet road waits for the session lock while the idle sweep
// hands on 2,000 idle keep-alive connections of 10 transactions each to the HTTP consumer.
// `sweepBench --help` says how to call it.
//
// One thread plays the packet road: it hands the stream builder, again and again, a segment
// that belongs to no connection (counted and dropped under the session lock, so each call is
// the wait for that lock plus a few hundred nanoseconds) and times each call. It does so first
// while nothing else runs (the floor: what the machine's scheduling alone costs a call), then
// for as long as one sweep takes. The sweep runs on the main thread, as the stream builder's
// own thread runs it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ConsumerTestSupport.h"
#include "FrameBuilder.h"
#include "OB_HTTPConsumer.h"
#include "OB_StreamBuilder.h"
#include "Road.h"
#include "Usage.h"
#include "UTimeStamp.h"
#include "tcp/OB_Packet.h"

namespace {

constexpr const char* kUsage =
    "usage: sweepBench\n"
    "Holds 2,000 idle HTTP keep-alive connections of 10 transactions each, sweeps them while\n"
    "another thread feeds the packet road, and prints the road's longest wait for the session\n"
    "lock during the sweep beside its longest wait with no sweep running. Give it two cores\n"
    "(taskset -c 2,3): on one, the figures are the scheduler's.\n"
    "  --help   print this and exit\n";

constexpr uint32_t kConnections = 2000;
constexpr int kTransactions = 10;
constexpr uint64_t kSecond = 1000000;              // µs
constexpr uint64_t kStart = 1700000000 * kSecond;  // µs since 1970
constexpr uint16_t kServerPort = 80;

using corrana_test::Frame;
using corrana_test::TcpConversation;

// The stream builder with its sweep callable from here.
class Sweeper : public OB_StreamBuilder {
 public:
  using OB_StreamBuilder::pack;
};

TcpConversation::Endpoint endpoint(uint32_t address, uint16_t port) {
  return {address, port, {0x02, 0, 0, 0, static_cast<uint8_t>(address), static_cast<uint8_t>(port)}};
}

const uint32_t kServer = corrana_test::ipv4Address("10.1.0.1");

// Decodes the frame into packet as the packet manager does, with its payload copied.
void decode(const Frame& frame, OB_Packet* packet) {
  packet->reset();
  packet->setPacketInfo(frame.bytes.data(), static_cast<int>(frame.bytes.size()));
  packet->tv_sec = static_cast<uint32_t>(frame.time / kSecond);
  packet->tv_usec = static_cast<uint32_t>(frame.time % kSecond);
  if (packet->getContentSize() > 0) {
    packet->setBuffer(new consumertest::Payload(static_cast<uint32_t>(packet->getContentSize())));
    packet->copyBuffer();
  }
}

// Connection n: handshake and kTransactions requests with their responses, left open.
void feedKeepAlive(OB_StreamBuilder* builder, uint32_t n) {
  const uint32_t client = corrana_test::ipv4Address("10.2.0.0") + 1 + n / 40000;
  TcpConversation c(endpoint(client, static_cast<uint16_t>(20000 + n % 40000)),
                    endpoint(kServer, kServerPort), kStart);
  c.step(10).handshake();
  for (int t = 0; t < kTransactions; ++t) {
    c.send(TcpConversation::kClient, "GET /page/" + std::to_string(n) + "/" + std::to_string(t) +
                                         " HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
    c.send(TcpConversation::kServer,
           "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\nhello world\n");
    c.ack(TcpConversation::kClient);
  }
  OB_Packet packet;
  for (const Frame& frame : c.frames()) {
    decode(frame, &packet);
    builder->processObject(&packet);
    packet.reset();
  }
}

struct Waits {
  uint64_t calls = 0;
  double longestUs = 0;
  uint64_t overMs = 0;  // calls that took over a millisecond
};

// Feeds probe to the builder until stop is set, timing every call.
Waits road(OB_StreamBuilder* builder, OB_Packet* probe, const std::atomic<bool>& stop) {
  Waits waits;
  while (!stop.load(std::memory_order_acquire)) {
    const auto begin = std::chrono::steady_clock::now();
    builder->processObject(probe);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
    ++waits.calls;
    waits.longestUs = std::max(waits.longestUs, us);
    if (us > 1000) ++waits.overMs;
  }
  return waits;
}

// Runs the road on its own thread while work runs here; what the road saw.
template <class Work>
Waits roadDuring(OB_StreamBuilder* builder, OB_Packet* probe, Work work) {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  Waits waits;
  std::thread thread([&] {
    running.store(true, std::memory_order_release);
    waits = road(builder, probe, stop);
  });
  while (!running.load(std::memory_order_acquire)) std::this_thread::yield();
  work();
  stop.store(true, std::memory_order_release);
  thread.join();
  return waits;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = bench::usageOnly(argc, argv, kUsage); status >= 0) return status;
  UTimeStamp::setClock(kStart);
  auto* builder = new Sweeper();
  builder->init();
  auto* writer = new road::Writer("http", {{kServer, kServerPort}}, false);
  OB_HTTPConsumer* http = OB_HTTPConsumer::create();
  http->append(writer);
  builder->append(http);

  for (uint32_t n = 0; n < kConnections; ++n) feedKeepAlive(builder, n);
  const int held = builder->getSessionCount();

  // A pure ACK of no connection: the road takes the session lock, finds nothing and counts it.
  TcpConversation stray(endpoint(corrana_test::ipv4Address("10.9.9.9"), 1000),
                        endpoint(kServer, kServerPort), kStart);
  stray.ack(TcpConversation::kClient);
  OB_Packet probe;
  decode(stray.frames().front(), &probe);

  // Past the HTTP idle limit: every connection is idle, and the sweep hands each on.
  UTimeStamp::setClock(kStart + 61 * kSecond);
  double sweepSeconds = 0;
  const Waits swept = roadDuring(builder, &probe, [&] {
    const auto begin = std::chrono::steady_clock::now();
    builder->pack();
    sweepSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  });
  const Waits floor = roadDuring(builder, &probe, [&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(sweepSeconds));
  });

  printf("idle sessions       %d held, %llu transactions handed on by the sweep\n", held,
         static_cast<unsigned long long>(writer->transactions));
  printf("sweep seconds       %.3f\n", sweepSeconds);
  printf("road during sweep   %llu calls, longest wait for the session lock %.1f us, %llu over 1 ms\n",
         static_cast<unsigned long long>(swept.calls), swept.longestUs,
         static_cast<unsigned long long>(swept.overMs));
  printf("road without sweep  %llu calls, longest %.1f us, %llu over 1 ms (the floor)\n",
         static_cast<unsigned long long>(floor.calls), floor.longestUs,
         static_cast<unsigned long long>(floor.overMs));

  probe.reset();
  builder->remove(http);
  obRelease(builder);
  obRelease(http);
  obRelease(writer);
  UTimeStamp::clearClock();
  return 0;
}
