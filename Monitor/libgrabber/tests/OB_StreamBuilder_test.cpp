// The stream builder fed with the decoded frames of built conversations: which packets make and
// find sessions, what reaches the consumers and in what order, the idle sweep's limits against
// the test clock, an exhausted session pool, and exceptions raised while sessions are handed on.
#include "OB_StreamBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverControl.h"
#include "FrameBuilder.h"
#include "OB_Exception.h"
#include "OB_NamedStringList.h"
#include "OB_Options.h"
#include "OB_String.h"
#include "UTimeStamp.h"
#include "ftp/OB_FTPProtocol.h"
#include "ftp/OB_FTPXact.h"
#include "http/OB_HTTPProtocol.h"
#include "records/OB_Consumer.h"
#include "tcp/OB_Packet.h"
#include "tcp/OB_PacketBuffer.h"
#include "tcp/OB_Server.h"
#include "tcp/OB_TCPSessionStats.h"

using corrana_test::Bytes;
using corrana_test::Frame;
using corrana_test::TcpConversation;

namespace {

constexpr uint64_t kSecond = 1000000;            // µs
constexpr uint64_t kStart = 1700000000 * kSecond;  // µs since 1970
constexpr uint16_t kTriggerPort = 7;

TcpConversation::Endpoint endpoint(const char* address, uint16_t port) {
  return {corrana_test::ipv4Address(address), port,
          {0x02, 0, 0, 0, 0, static_cast<uint8_t>(port)}};
}

TcpConversation conversation(uint16_t clientPort, uint16_t serverPort, uint64_t start = kStart) {
  return TcpConversation(endpoint("10.0.0.1", clientPort), endpoint("10.0.0.2", serverPort), start);
}

// A payload buffer with storage of its own, counted as the capture engine's pooled ones are.
class TestBuffer : public OB_PacketBuffer, public OB_ReferenceCounter {
  OB_CLASS_IDENTITY(TestBuffer, 0x7E570101, "TestBuffer", OB_PacketBuffer, OB_ReferenceCounter)

 public:
  TestBuffer() { initBuffer(1460); }
  ~TestBuffer() override { resetBuffer(); }
};

// What a consumer saw of a session.
struct Seen {
  uint16_t clientPort;
  uint16_t serverPort;
  uint32_t clientBytes;
  uint32_t serverBytes;
};

// A consumer that records every session offered to it, and can throw instead.
class RecordingConsumer : public OB_Consumer {
 public:
  int processObject(OB_Object* object) override {
    OB_TCPSession* session = obQuery<OB_TCPSession>(object);
    if (session == nullptr) return -1;
    if (throwCode != 0 || (throwOnClientPort != 0 && session->client.xPort == throwOnClientPort))
      throw OB_Exception(throwCode != 0 ? throwCode : -1, "consumer failed", "test", 1);
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back({session->client.xPort, session->server.xPort, session->client.xBytXfer,
                    session->server.xBytXfer});
    changed.notify_all();
    return 0;
  }
  // The sessions seen other than the sweep triggers.
  std::vector<Seen> sessions() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Seen> out;
    for (const Seen& s : seen)
      if (s.serverPort != kTriggerPort) out.push_back(s);
    return out;
  }
  std::vector<uint16_t> clientPorts() {
    std::vector<uint16_t> ports;
    for (const Seen& s : sessions()) ports.push_back(s.clientPort);
    return ports;
  }
  // Waits (for an event, not a time) until n sessions were seen; gives up after a minute.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] { return seen.size() >= n; });
  }

  int throwCode = 0;
  uint16_t throwOnClientPort = 0;  // throws for this client's session only
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;
};

class CountingListener : public OB_Listener<OB_TCPSession> {
 public:
  int notify(OB_TCPSession* /*session*/) override { return ++calls; }
  int calls = 0;
};

class StreamBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UTimeStamp::setClock(kStart);
    build();
  }
  void TearDown() override {
    obRelease(builder);
    obRelease(consumer);
    setOptions(nullptr);
    delete options;
    UTimeStamp::clearClock();
  }

  void build(bool synchronous = true) {
    obRelease(builder);
    builder = OB_StreamBuilder::create(nullptr);
    ASSERT_NE(builder, nullptr);
    builder->setSynchronous(synchronous ? 1 : 0);
    builder->append(consumer);
  }
  // Rebuilds the stream builder under these options.
  void buildWith(std::vector<std::pair<const char*, const char*>> entries, bool sync = true) {
    setOptions(nullptr);
    delete options;
    options = new OB_NamedStringList();
    options->setOwner(1);
    for (auto& [name, value] : entries) options->append(new OB_String(value), name);
    setOptions(options);
    build(sync);
  }

  // Decodes the frame into the reusable packet as the packet manager does and hands it on.
  int feed(const Frame& frame) {
    packet.reset();
    packet.setPacketInfo(frame.bytes.data(), static_cast<int>(frame.bytes.size()));
    packet.tv_sec = static_cast<uint32_t>(frame.time / kSecond);
    packet.tv_usec = static_cast<uint32_t>(frame.time % kSecond);
    if (packet.getContentSize() > 0) {
      packet.setBuffer(new TestBuffer());
      packet.copyBuffer();
    }
    int result = builder->processObject(&packet);
    packet.reset();
    return result;
  }
  // feed, with the driver clock at the frame's time, as a replay runs.
  int feedAt(const Frame& frame) {
    UTimeStamp::setClock(frame.time);
    return feed(frame);
  }
  void feedAll(const TcpConversation& c, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < c.size() && i < to; ++i) feed(c.frames()[i]);
  }
  // Moves the clock to start + seconds and finishes a short conversation there, so that a
  // synchronous pass runs (and sweeps when due).
  void passAt(uint64_t seconds) {
    UTimeStamp::setClock(kStart + seconds * kSecond);
    TcpConversation trigger = conversation(nextTriggerPort++, kTriggerPort, kStart + seconds * kSecond);
    trigger.handshake().rst(TcpConversation::kClient);
    feedAll(trigger);
  }

  static uint32_t v(const OB_TCPSessionStats::Counter& c) { return OB_TCPSessionStats::value(c); }
  OB_TCPSessionStats& stats = *getTCPSessionStats();
  RecordingConsumer* consumer = new RecordingConsumer();
  OB_StreamBuilder* builder = nullptr;
  OB_NamedStringList* options = nullptr;
  OB_Packet packet;
  uint16_t nextTriggerPort = 40000;
};

// Text that OB_MemoryPool::print writes for the session pool.
std::string poolReport(OB_StreamBuilder* builder) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  builder->getSessionPool()->print(stream);
  fclose(stream);
  std::string out(text, size);
  free(text);
  return out;
}

TEST_F(StreamBuilderTest, AnswersItsFacesAndRefusesWhatIsNotATCPPacket) {
  EXPECT_EQ(obQuery<OB_StreamBuilder>(static_cast<OB_Processor*>(builder)), builder);
  EXPECT_NE(obQuery<OB_Processor>(builder), nullptr);
  EXPECT_NE(obQuery<OB_Thread>(builder), nullptr);
  EXPECT_NE(obQuery<OB_List<OB_Object>>(builder), nullptr);

  OB_String notAPacket("x");
  EXPECT_EQ(builder->processObject(&notAPacket), -1);
  corrana_test::EthernetHeader arpHeader;
  arpHeader.etherType = corrana_test::kEtherTypeArp;
  Frame arp = corrana_test::FrameBuilder().ethernet(arpHeader).payload(Bytes(28, 0)).build(kStart);
  EXPECT_EQ(feed(arp), 0);
  corrana_test::Ipv4Header udpHeader;
  udpHeader.source = 1;
  udpHeader.destination = 2;
  udpHeader.protocol = corrana_test::kIpProtocolUdp;
  Frame udp = corrana_test::FrameBuilder().ipv4(udpHeader).payload(Bytes(8, 0)).build(kStart);
  EXPECT_EQ(feed(udp), -1);
  EXPECT_EQ(v(stats.segmentsReceived), 0u);
}

TEST_F(StreamBuilderTest, FindsSessionsInBothDirectionsAndHandsThemOnWhenFinished) {
  CountingListener listener;
  builder->addListener(&listener);
  TcpConversation first = conversation(1025, 80);
  first.handshake().send(TcpConversation::kClient, "GET / HTTP/1.0\r\n\r\n");
  first.send(TcpConversation::kServer, "HTTP/1.0 200 OK\r\n\r\nhello").fin(TcpConversation::kClient);
  first.fin(TcpConversation::kServer);
  TcpConversation second = conversation(1026, 80);
  second.handshake().send(TcpConversation::kClient, "GET /a HTTP/1.0\r\n\r\n");
  second.fin(TcpConversation::kClient).fin(TcpConversation::kServer);

  // Interleaved: each packet must find its own session, from either side.
  feedAll(first, 0, 5);
  feedAll(second, 0, 3);
  EXPECT_EQ(builder->getSessionCount(), 2);
  feedAll(second, 3);
  feedAll(first, 5);

  EXPECT_EQ(builder->getSessionCount(), 0);
  std::vector<Seen> seen = consumer->sessions();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].clientPort, 1026);  // finished first
  EXPECT_EQ(seen[0].clientBytes, second.sent(TcpConversation::kClient).size());
  EXPECT_EQ(seen[1].clientPort, 1025);
  EXPECT_EQ(seen[1].serverPort, 80);
  EXPECT_EQ(seen[1].clientBytes, first.sent(TcpConversation::kClient).size());
  EXPECT_EQ(seen[1].serverBytes, first.sent(TcpConversation::kServer).size());

  const uint32_t frames = static_cast<uint32_t>(first.size() + second.size());
  EXPECT_EQ(v(stats.segmentsReceived), frames);
  EXPECT_EQ(v(stats.segmentsExtraneous), 0u);
  EXPECT_EQ(v(stats.sessionsRetrieved), 2u);
  EXPECT_EQ(v(stats.sessionsReturned), 2u);
  EXPECT_EQ(v(stats.connectionsBuilt), 2u);
  EXPECT_EQ(listener.calls, static_cast<int>(frames));
  builder->removeListener(&listener);
  feedAll(conversation(1027, 80).handshake());
  EXPECT_EQ(listener.calls, static_cast<int>(frames));
}

TEST_F(StreamBuilderTest, QueuedSessionsReachTheConsumersInTheOrderTheyFinished) {
  build(false);
  std::vector<TcpConversation> talks;
  for (uint16_t port : {2001, 2002, 2003}) {
    talks.push_back(conversation(port, 80));
    talks.back().handshake().send(TcpConversation::kClient, "GET / HTTP/1.0\r\n\r\n");
    feedAll(talks.back());
  }
  for (int i : {2, 0, 1}) {
    talks[i].fin(TcpConversation::kServer).fin(TcpConversation::kClient);
    feedAll(talks[i], talks[i].size() - 2);
  }
  EXPECT_EQ(builder->getQueuedCount(), 3);
  EXPECT_TRUE(consumer->sessions().empty());

  for (int i = 0; i < 3; ++i) builder->doTask();
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{2003, 2001, 2002}));
  EXPECT_EQ(builder->getQueuedCount(), 0);
}

// Sessions finished while the thread was busy go on together in its next pass; a consumer's
// exception ends the pass, and what the batch still held goes on in the pass after.
TEST_F(StreamBuilderTest, OnePassHandsOnTheWholeBatchAndAFailedOneKeepsTheRest) {
  build(false);
  consumer->throwOnClientPort = 2102;
  for (uint16_t port : {2101, 2102, 2103}) {
    TcpConversation c = conversation(port, 80);
    feedAll(c.handshake().send(TcpConversation::kClient, "GET / HTTP/1.0\r\n\r\n").close());
  }
  EXPECT_EQ(builder->getQueuedCount(), 3);
  EXPECT_EQ(builder->doTask(), -1);
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{2101}));
  EXPECT_EQ(builder->getQueuedCount(), 1) << "the failed session is gone, the third waits";

  TcpConversation d = conversation(2104, 80);
  feedAll(d.handshake().close());
  builder->doTask();
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{2101, 2103, 2104}));
  EXPECT_EQ(builder->getQueuedCount(), 0);
  EXPECT_EQ(v(stats.sessionsReturned), v(stats.sessionsRetrieved));
}

// A consumer that holds the stream builder's thread in its first session until opened.
class GateConsumer : public OB_Consumer {
 public:
  int processObject(OB_Object* /*object*/) override {
    std::unique_lock<std::mutex> hold(lock);
    ++entered;
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
    return 0;
  }
  void waitEntered() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return entered > 0; });
  }
  void openGate() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
};

// Past its hand-over limit (a replay's) the road waits while the thread is busy, so that on one
// core it cannot run ahead of the consumers; it goes on once the thread takes what waits.
TEST_F(StreamBuilderTest, PastTheHandOverLimitTheRoadWaitsForTheThread) {
  build(false);
  auto* gate = new GateConsumer();
  builder->append(gate);
  builder->setHandOverLimit(1);
  ASSERT_EQ(builder->start(), 0);
  TcpConversation a = conversation(2201, 80);
  a.handshake().send(TcpConversation::kClient, "GET /a HTTP/1.0\r\n\r\n").close();
  TcpConversation b = conversation(2202, 80);
  b.handshake().send(TcpConversation::kClient, "GET /b HTTP/1.0\r\n\r\n").close();
  std::atomic<bool> fedB{false};
  std::thread road([&] {
    feedAll(a);
    feedAll(b);
    fedB = true;
  });
  gate->waitEntered();  // the thread holds a's session
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fedB) << "b's end waits for the thread, which is busy with a";
  gate->openGate();
  road.join();
  ASSERT_TRUE(consumer->waitFor(2));
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{2201, 2202}));
  builder->stop();
  EXPECT_EQ(builder->join(nullptr, 0), 0);
  builder->remove(gate);
  gate->release();
}

// A thread that does not run is waited for once, for a bounded time, and not again.
TEST_F(StreamBuilderTest, PastTheHandOverLimitARoadWhoseThreadDoesNotRunGoesOn) {
  build(false);
  builder->setHandOverLimit(1);
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t port = 2301; port < 2311; ++port) {
    TcpConversation c = conversation(port, 80);
    feedAll(c.handshake().send(TcpConversation::kClient, "GET / HTTP/1.0\r\n\r\n").close());
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::milliseconds(OB_StreamBuilder::kStalledMs * 5));
  EXPECT_EQ(builder->getQueuedCount(), 10);
  EXPECT_EQ(v(stats.segmentsNoMemory), 0u);
}

TEST_F(StreamBuilderTest, CreatesSessionsOnlyOnSyn) {
  TcpConversation late = conversation(3000, 80);
  late.handshake().send(TcpConversation::kClient, "GET / HTTP/1.0\r\n\r\n");
  // The handshake was missed: the data packet belongs to nobody.
  const Frame& data = late.frames()[3];
  EXPECT_EQ(feed(data), 0);
  EXPECT_EQ(v(stats.segmentsExtraneous), 1u);
  EXPECT_EQ(v(stats.bytesExtraneous), data.bytes.size());
  EXPECT_EQ(builder->getSessionCount(), 0);
  EXPECT_EQ(v(stats.sessionsRetrieved), 0u);

  // A SYN makes one; a repeated SYN of the same connection goes to that one.
  feed(late.frames()[0]);
  feed(late.frames()[0]);
  EXPECT_EQ(builder->getSessionCount(), 1);
  EXPECT_EQ(v(stats.sessionsRetrieved), 1u);
  feedAll(late, 1);
  EXPECT_EQ(v(stats.segmentsExtraneous), 1u);
}

TEST_F(StreamBuilderTest, ANewConnectionOnAHeldSessionsAddressesEndsIt) {
  // The first connection's end is never captured; the client then reuses its port.
  TcpConversation first = conversation(4000, 80);
  first.handshake().send(TcpConversation::kClient, "GET /one HTTP/1.1\r\n\r\n");
  first.send(TcpConversation::kServer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  TcpConversation second = TcpConversation(endpoint("10.0.0.1", 4000), endpoint("10.0.0.2", 80),
                                           kStart + 5 * kSecond, 777777, 900000);
  second.handshake().send(TcpConversation::kClient, "GET /two HTTP/1.1\r\n\r\n");
  second.close();
  feedAll(first);
  feed(first.frames()[0]);  // a retransmitted SYN is the same connection
  EXPECT_TRUE(consumer->sessions().empty());
  feedAll(second);

  std::vector<Seen> seen = consumer->sessions();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].clientBytes, first.sent(TcpConversation::kClient).size());
  EXPECT_EQ(seen[0].serverBytes, first.sent(TcpConversation::kServer).size());
  EXPECT_EQ(seen[1].clientBytes, second.sent(TcpConversation::kClient).size());
  EXPECT_EQ(seen[1].serverBytes, 0u);
  EXPECT_EQ(v(stats.timedOutComplete), 1u);
  EXPECT_EQ(v(stats.sessionsRetrieved), 2u);
  EXPECT_EQ(v(stats.sessionsReturned), 2u);
  EXPECT_EQ(builder->getSessionCount(), 0);
}

// Parses every session it is offered as HTTP and keeps "URI status" of each transaction.
class HTTPConsumer : public OB_Consumer {
 public:
  int processObject(OB_Object* object) override {
    OB_TCPSession* session = obQuery<OB_TCPSession>(object);
    if (session == nullptr) return -1;
    ++sessions;
    parser.reset();
    parser.processObject(session);
    continued.push_back(parser.continued);
    for (int n = 1; OB_HTTPXact* x = parser.xactAt(n); ++n) {
      seen.push_back(std::string(x->req_request_uri.c_str()) + " " + x->res_status_code.c_str());
      bytes.push_back(std::string(x->req_request_uri.c_str()) + " " +
                      std::to_string(x->res_bytes));
    }
    parser.reset();
    return 0;
  }
  int sessions = 0;
  std::vector<std::string> seen;
  std::vector<std::string> bytes;  // "URI response-bytes" of each transaction
  std::vector<int32_t> continued;  // the protocol record's mark, per session
  OB_HTTPProtocol parser{1, 64};
};

// An HTTPConsumer on the builder for as long as it lives.
class AttachedHTTP {
 public:
  explicit AttachedHTTP(OB_StreamBuilder* builder) : builder_(builder), http_(new HTTPConsumer()) {
    builder_->append(http_);
  }
  ~AttachedHTTP() {
    builder_->remove(http_);
    http_->release();
  }
  AttachedHTTP(const AttachedHTTP&) = delete;
  AttachedHTTP& operator=(const AttachedHTTP&) = delete;
  HTTPConsumer* operator->() const { return http_; }

 private:
  OB_StreamBuilder* builder_;
  HTTPConsumer* http_;
};

// A 200 response whose body is framed by its Content-Length.
std::string okWithLength(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// data as one chunk of a chunked body.
std::string chunk(const std::string& data) {
  char size[16];
  snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n";
}

// Three megabytes on one keep-alive connection: one connection in every count, whatever the
// pieces the byte limit cuts it into; the response that straddles the cuts keeps its whole
// length and the next request still gets its own response.
TEST_F(StreamBuilderTest, AThreeMegabyteConnectionCountsOnce) {
  AttachedHTTP http(builder);
  TcpConversation c = conversation(4200, 80);
  c.handshake();
  const std::string body(3 * 1024 * 1024, 'x');
  c.send(TcpConversation::kClient, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer, okWithLength(body));
  c.ack(TcpConversation::kClient);
  c.send(TcpConversation::kClient, "GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno");
  c.close();
  feedAll(c);
  ASSERT_EQ(http->sessions, 3);
  EXPECT_EQ(http->continued, (std::vector<int32_t>{0, 1, 1}));
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/big 200", "/small 404"}));
  EXPECT_EQ(v(stats.connectionsStarted), 1u);
  EXPECT_EQ(v(stats.connectionsBuilt), 1u);
  EXPECT_EQ(v(stats.sessionsRetrieved), 1u);
  EXPECT_EQ(v(stats.sessionsReturned), 1u);
  // The pieces' payload spans add up to the connection's, each byte once.
  EXPECT_EQ(v(stats.effectiveBytes), c.sent(TcpConversation::kClient).size() +
                                         c.sent(TcpConversation::kServer).size());
}

// A keep-alive connection whose responses pass the byte limit: the part up to the limit is
// handed on, and the rest of the connection, followed in a session of its own, gives the
// requests and responses after it.
TEST_F(StreamBuilderTest, AConnectionCutOffAtTheByteLimitGoesOnInASessionOfItsOwn) {
  AttachedHTTP http(builder);
  TcpConversation c = conversation(4100, 80);
  c.handshake();
  const std::string body(50000, 'x');
  std::vector<std::string> want;
  for (int i = 1; i <= 30; ++i) {
    const std::string uri = "/pic" + std::to_string(i);
    c.send(TcpConversation::kClient, "GET " + uri + " HTTP/1.1\r\nHost: h\r\n\r\n");
    c.send(TcpConversation::kServer, okWithLength(body));
    c.ack(TcpConversation::kClient);
    want.push_back(uri + " 200");
  }
  c.close();
  feedAll(c);
  EXPECT_EQ(http->sessions, 2);
  EXPECT_EQ(http->seen, want);
  // Only the closing ACK after the second FIN, as for any session, finds no session.
  EXPECT_EQ(v(stats.segmentsExtraneous), 1u);
  EXPECT_EQ(builder->getSessionCount(), 0);
}

// The piece after a cut goes on where the earlier piece's parse said: a body that holds a
// status line is not taken for a response, and a response to a request of the earlier piece
// answers that request, never one of this piece.
TEST_F(StreamBuilderTest, APieceAfterACutGoesOnWhereTheEarlierPieceLeftOff) {
  AttachedHTTP http(builder);
  TcpConversation c = conversation(4300, 80);
  c.handshake();
  std::string body(2 * 1024 * 1024, 'x');
  const std::string fake = "\r\nHTTP/1.1 500 Fake\r\nContent-Length: 0\r\n\r\n";
  body.replace(1500 * 1024, fake.size(), fake);
  c.send(TcpConversation::kClient, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer, okWithLength(body));
  c.ack(TcpConversation::kClient);
  c.send(TcpConversation::kClient, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer, "HTTP/1.1 204 No Content\r\n\r\n");
  const std::string upload(2 * 1024 * 1024, 'u');
  c.send(TcpConversation::kClient, "POST /upload HTTP/1.1\r\nContent-Length: " +
                                       std::to_string(upload.size()) + "\r\n\r\n" + upload);
  c.send(TcpConversation::kServer, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  c.send(TcpConversation::kClient, "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  c.close();
  feedAll(c);
  ASSERT_GE(http->sessions, 3);
  // The 201 of the upload arrives in a later piece than the upload, which waits for it there:
  // it answers the upload, not /after.
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/big 200", "/next 204", "/upload 201",
                                                  "/after 200"}));
  EXPECT_EQ(v(stats.connectionsBuilt), 1u);
}

// A chunked response straddling the cuts is read on chunk by chunk in the later pieces, so a
// status line inside its data is never taken for a response.
TEST_F(StreamBuilderTest, AChunkedBodyGoesOnAcrossTheCuts) {
  AttachedHTTP http(builder);
  TcpConversation c = conversation(4400, 80);
  c.handshake();
  std::string data(700 * 1024, 'c');
  const std::string fake = "\r\nHTTP/1.1 500 Fake\r\nContent-Length: 0\r\n\r\n";
  data.replace(650 * 1024, fake.size(), fake);
  std::string body;
  for (int i = 0; i < 4; ++i) body += chunk(data);
  body += "0\r\n\r\n";
  c.send(TcpConversation::kClient, "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  c.ack(TcpConversation::kClient);
  c.send(TcpConversation::kClient, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer, "HTTP/1.1 204 No Content\r\n\r\n");
  c.close();
  feedAll(c);
  EXPECT_EQ(http->sessions, 3);
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/chunked 200", "/next 204"}));
}

// A keep-alive response in flight at the cut is recorded once, in whichever piece, with the
// bytes of its whole body: chunked and length-framed alike.
TEST_F(StreamBuilderTest, AResponseInFlightAtTheCutKeepsItsWholeBody) {
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    AttachedHTTP http(builder);
    TcpConversation c = conversation(chunked ? 4500 : 4501, 80);
    c.handshake();
    const std::string data(3 * 1024 * 1024, 'd');
    std::string response;
    if (chunked) {
      response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < data.size(); at += 100000) response += chunk(data.substr(at, 100000));
      response += "0\r\n\r\n";
    } else {
      response = okWithLength(data);
    }
    c.send(TcpConversation::kClient, "GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
    c.send(TcpConversation::kServer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    c.ack(TcpConversation::kClient);
    c.send(TcpConversation::kClient, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    c.send(TcpConversation::kServer, response);
    c.ack(TcpConversation::kClient);
    c.send(TcpConversation::kClient, "GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
    c.send(TcpConversation::kServer, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno");
    c.close();
    feedAll(c);
    EXPECT_GE(http->sessions, 3);
    EXPECT_EQ(http->seen, (std::vector<std::string>{"/first 200", "/big 200", "/last 404"}));
    EXPECT_EQ(http->bytes, (std::vector<std::string>{"/first 5", "/big " + std::to_string(data.size()),
                                                     "/last 2"}));
  }
}

// Requests still waiting for their responses at a cut are recorded once, by a later piece:
// with their responses when those come, without when the connection ends first.
TEST_F(StreamBuilderTest, RequestsWaitingAtTheCutAreRecordedOnceByALaterPiece) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered after the cut" : "the connection ends first");
    AttachedHTTP http(builder);
    TcpConversation c = conversation(answered ? 4600 : 4601, 80);
    c.handshake();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1234567\r\n\r\n";
    const std::string body(OB_TCPSession::kByteLimit - head.size(), 'w');
    c.send(TcpConversation::kClient, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    c.send(TcpConversation::kClient, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    c.send(TcpConversation::kServer, okWithLength(body));
    if (answered) c.send(TcpConversation::kServer, okWithLength("late"));
    c.close();
    feedAll(c);
    EXPECT_EQ(http->sessions, 2);
    EXPECT_EQ(http->seen, (std::vector<std::string>{"/a 200", answered ? "/b 200" : "/b "}));
  }
  // No frame after the cut: the rest of the connection is handed on at the stop all the same.
  AttachedHTTP http(builder);
  TcpConversation c = conversation(4602, 80);
  c.handshake();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1234567\r\n\r\n";
  c.send(TcpConversation::kClient, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kClient, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer,
         okWithLength(std::string(OB_TCPSession::kByteLimit - head.size(), 'w')));
  feedAll(c);
  int open = 0;
  int queued = 0;
  builder->handOnAll(&open, &queued);
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/a 200", "/b "}));
}

// A second cut that finds no free session for the rest of the connection: that piece is the
// last one, and the request still waiting there is recorded by it, without its response.
TEST_F(StreamBuilderTest, RequestsWaitingAtACutWithoutARestAreRecordedByThePiece) {
  buildWith({{"SessionPools", "1"}, {"SessionsPerPool", "2"}});
  AttachedHTTP http(builder);
  TcpConversation c = conversation(4603, 80);
  c.handshake();
  c.send(TcpConversation::kClient, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kClient, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  const size_t bodyStart = c.size();
  c.send(TcpConversation::kServer, okWithLength(std::string(3 * OB_TCPSession::kByteLimit, 'w')));
  c.send(TcpConversation::kServer, okWithLength("late"));
  c.close();
  // Another connection takes the session the first piece gave back, once the second piece
  // has begun.
  const size_t secondPiece = bodyStart + OB_TCPSession::kByteLimit / 1460 + 10;
  feedAll(c, 0, secondPiece);
  TcpConversation other = conversation(4604, 80);
  feedAll(other.handshake());
  feedAll(c, secondPiece);
  EXPECT_EQ(http->sessions, 2);
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/a 200", "/b "}));
}

// A connection that ends inside a chunked body the cut handed on: its last piece records the
// transaction, once, with the chunks that came.
TEST_F(StreamBuilderTest, AChunkedBodyEndingWithTheConnectionAfterACutIsRecordedOnce) {
  AttachedHTTP http(builder);
  TcpConversation c = conversation(4502, 80);
  c.handshake();
  std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 15; ++i) response += chunk(std::string(100000, 'e'));
  c.send(TcpConversation::kClient, "GET /cut HTTP/1.1\r\nHost: h\r\n\r\n");
  c.send(TcpConversation::kServer, response);
  c.close();
  feedAll(c);
  EXPECT_EQ(http->sessions, 2);
  EXPECT_EQ(http->bytes, (std::vector<std::string>{"/cut 1500000"}));
}

// ---- Connections that go on after the sweep, or whose start the capture never saw ----

// A watched server for as long as it lives.
class Watched {
 public:
  Watched(const char* address, uint16_t port) {
    server_.setIPAddress(corrana_test::ipv4Address(address));
    server_.setPort(port);
  }

 private:
  OB_Server server_;
};

// Parses every FTP session it is offered and keeps "command parameter replies" of each command.
class FTPRecorder : public OB_Consumer {
 public:
  int processObject(OB_Object* object) override {
    OB_TCPSession* session = obQuery<OB_TCPSession>(object);
    if (session == nullptr || session->server.xPort != 21) return -1;
    parser.reset();
    parser.processObject(session);
    for (int n = 1; OB_FTPXact* x = obQuery<OB_FTPXact>(parser.getCurrentLink(n)); ++n) {
      std::string line = std::string(OB_FTPXact::commandName(x->command)) + " " +
                         (x->getParameter() != nullptr ? x->getParameter() : "");
      for (int r = 0; r < x->replyCount; ++r) line += " " + std::to_string(x->replyCodes[r]);
      seen.push_back(line);
    }
    parser.reset();
    return 0;
  }
  std::vector<std::string> seen;
  OB_FTPProtocol parser;
};

std::string get(const std::string& uri) { return "GET " + uri + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno";

// A keep-alive connection idle past the sweep: what it did is logged on time, and its later
// requests, read where it rested, get their own responses. It counts as one connection, ended
// by its FINs, not timed out.
TEST_F(StreamBuilderTest, AKeepAliveConnectionIdlePastTheSweepGoesOnWhereItRested) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  AttachedHTTP http(builder);
  C c = conversation(4600, 80);
  c.handshake().send(C::kClient, get("/i1.html"));
  c.send(C::kServer, okWithLength(std::string(120, 'a'))).ack(C::kClient);
  feedAll(c);
  const size_t rested = c.size();
  for (uint64_t second = 1; second <= 63; second += 2) passAt(second);  // other clients come and go
  EXPECT_EQ(http->bytes, (std::vector<std::string>{"/i1.html 120"}));
  EXPECT_EQ(builder->getSessionCount(), 1);

  c.at(kStart + 100 * kSecond).send(C::kClient, get("/i2.html")).send(C::kServer, okWithLength("hello"));
  c.send(C::kClient, get("/i3.html")).send(C::kServer, kNotFound).close();
  feedAll(c, rested);
  EXPECT_EQ(http->seen,
            (std::vector<std::string>{"/i1.html 200", "/i2.html 200", "/i3.html 404"}));
  EXPECT_EQ(http->bytes, (std::vector<std::string>{"/i1.html 120", "/i2.html 5", "/i3.html 2"}));
  const uint32_t triggers = nextTriggerPort - 40000u;
  EXPECT_EQ(v(stats.connectionsStarted), 1u + triggers);
  EXPECT_EQ(v(stats.connectionsBuilt), 1u + triggers);
  EXPECT_EQ(v(stats.timedOutComplete), 0u);
  EXPECT_EQ(v(stats.sessionsReturned), v(stats.sessionsRetrieved));
  EXPECT_EQ(builder->getSessionCount(), 0);
}

// A request still waiting when the sweep hands its connection on is answered later: the
// response is its own, as across a cut.
TEST_F(StreamBuilderTest, ARequestWaitingWhenTheSweepHandsItsConnectionOnGetsItsLaterResponse) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  AttachedHTTP http(builder);
  C c = conversation(4610, 80);
  c.handshake().send(C::kClient, get("/poll"));
  feedAll(c);
  const size_t waiting = c.size();
  passAt(1);
  passAt(62);
  EXPECT_TRUE(http->seen.empty());
  c.at(kStart + 90 * kSecond).send(C::kServer, okWithLength("event")).ack(C::kClient);
  c.send(C::kClient, get("/after")).send(C::kServer, "HTTP/1.1 204 No Content\r\n\r\n").close();
  feedAll(c, waiting);
  EXPECT_EQ(http->bytes, (std::vector<std::string>{"/poll 5", "/after 0"}));
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/poll 200", "/after 204"}));
}

// Idle so long that what was known of it went too: its next request starts a session picked up
// mid-stream, and every request is still logged with its own response.
TEST_F(StreamBuilderTest, AConnectionIdleTwoSweepsLongIsPickedUpWithItsNextRequest) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  AttachedHTTP http(builder);
  C c = conversation(4620, 80);
  c.handshake().send(C::kClient, get("/i1.html")).send(C::kServer, okWithLength("one"));
  feedAll(c.ack(C::kClient));
  const size_t rested = c.size();
  passAt(1);
  passAt(62);
  passAt(124);  // the session that kept its place carried nothing: given up
  EXPECT_EQ(builder->getSessionCount(), 0);
  EXPECT_EQ(v(stats.timedOutComplete), 1u);
  c.at(kStart + 200 * kSecond).send(C::kClient, get("/i2.html")).send(C::kServer, okWithLength("two!"));
  c.send(C::kClient, get("/i3.html")).send(C::kServer, kNotFound).close();
  feedAll(c, rested);
  EXPECT_EQ(http->seen,
            (std::vector<std::string>{"/i1.html 200", "/i2.html 200", "/i3.html 404"}));
  EXPECT_EQ(http->bytes, (std::vector<std::string>{"/i1.html 3", "/i2.html 4", "/i3.html 2"}));
}

// A connection opened before the capture began, first seen inside an upload's body: the
// requests from the first one that begins a segment are logged, and the response to the upload,
// whose request was never seen, answers none of them.
TEST_F(StreamBuilderTest, AConnectionFirstSeenMidStreamLogsItsLaterRequests) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  AttachedHTTP http(builder);
  C c = conversation(4630, 80);
  c.handshake();
  const size_t uploadAt = c.size();
  c.send(C::kClient, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3000\r\n\r\n" +
                         std::string(3000, 'u'));
  c.send(C::kServer, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  c.send(C::kClient, get("/a")).send(C::kServer, okWithLength("abc"));
  c.send(C::kClient, get("/b")).send(C::kServer, kNotFound).close();
  feedAll(c, uploadAt + 1);  // the capture begins with the upload's second segment
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/a 200", "/b 404"}));
  EXPECT_EQ(http->bytes, (std::vector<std::string>{"/a 3", "/b 2"}));
  EXPECT_EQ(v(stats.connectionsStarted), 1u);
  EXPECT_EQ(v(stats.connectionsBuilt), 1u);
  EXPECT_EQ(v(stats.timedOutGaps), 0u);  // bytes before the capture are not missing from it
  EXPECT_EQ(builder->getSessionCount(), 0);
}

// Only a client's payload to a watched server starts a session for an unknown connection: a
// pure ACK, a FIN or a RST starts none, nor do the server's bytes, nor a client's bytes to a
// server not watched.
TEST_F(StreamBuilderTest, OnlyAClientsPayloadToAWatchedServerPicksUpAnUnknownConnection) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  C c = conversation(4640, 80);
  c.handshake().send(C::kClient, get("/x")).send(C::kServer, okWithLength("x"));
  c.ack(C::kClient).fin(C::kClient).rst(C::kClient);
  // Frames: 0 to 2 the handshake, 3 the request, 4 the response, 5 ACK, 6 FIN, 7 RST.
  for (size_t frame : {4, 5, 6, 7}) EXPECT_EQ(feed(c.frames()[frame]), 0);
  C other = conversation(4641, 8080);
  other.handshake().send(C::kClient, get("/y"));
  feed(other.frames()[3]);
  EXPECT_EQ(builder->getSessionCount(), 0);
  EXPECT_EQ(v(stats.segmentsExtraneous), 5u);
  EXPECT_EQ(v(stats.sessionsRetrieved), 0u);

  feed(c.frames()[3]);
  EXPECT_EQ(builder->getSessionCount(), 1);
  EXPECT_EQ(v(stats.connectionsStarted), 1u);
  EXPECT_EQ(v(stats.segmentsExtraneous), 5u);
}

// The FTP control connection rests up to an hour between commands: past its sweep it goes on
// where it rested, and one first seen mid-stream gives its commands from the first it catches.
TEST_F(StreamBuilderTest, FTPCommandsAfterTheSweepOrBeforeTheCaptureAreLoggedWithTheirReplies) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 21);
  auto* ftp = new FTPRecorder();
  builder->append(ftp);
  auto login = [](C& c) {
    c.handshake().send(C::kServer, "220 ready\r\n").send(C::kClient, "USER carol\r\n");
    c.send(C::kServer, "331 password\r\n").send(C::kClient, "PASS x\r\n");
    c.send(C::kServer, "230 in\r\n").ack(C::kClient);
  };
  auto later = [](C& c, uint64_t at) {
    c.at(at).send(C::kClient, "CWD pub\r\n").send(C::kServer, "250 ok\r\n");
    c.send(C::kClient, "QUIT\r\n").send(C::kServer, "221 bye\r\n").close();
  };

  C rested = conversation(4650, 21);
  login(rested);
  feedAll(rested);
  const size_t restedAt = rested.size();
  passAt(1);
  passAt(3700);
  EXPECT_EQ(ftp->seen, (std::vector<std::string>{"USER carol 331", "PASS x 230"}));
  later(rested, kStart + 3800 * kSecond);
  feedAll(rested, restedAt);
  EXPECT_EQ(ftp->seen, (std::vector<std::string>{"USER carol 331", "PASS x 230", "CWD pub 250",
                                                 "QUIT  221"}));

  ftp->seen.clear();
  C early = conversation(4651, 21, kStart + 3900 * kSecond);
  login(early);
  const size_t captureAt = early.size();
  later(early, kStart + 3901 * kSecond);
  feedAll(early, captureAt);
  EXPECT_EQ(ftp->seen, (std::vector<std::string>{"CWD pub 250", "QUIT  221"}));
  builder->remove(ftp);
  ftp->release();
}

TEST_F(StreamBuilderTest, SweepDropsIdleSessionsByTheirPorts) {
  auto open = [&](uint16_t client, uint16_t server, int64_t second) {
    TcpConversation c = conversation(client, server, kStart + second * static_cast<int64_t>(kSecond));
    feedAll(c.handshake());
  };
  open(5001, 21, 0);   // FTP
  open(5002, 21, 1);
  open(21, 80, 0);     // between the FTP and the HTTP port
  open(5003, 80, -1);  // HTTP
  open(5004, 443, 0);  // another port
  open(5005, 443, 1);
  ASSERT_EQ(builder->getSessionCount(), 6);

  passAt(1);  // the first pass always sweeps; nothing is idle long enough yet
  EXPECT_EQ(builder->getSessionCount(), 6);
  passAt(61);  // the HTTP session is idle 62 s, but 60 s after the last sweep none runs
  EXPECT_EQ(builder->getSessionCount(), 6);
  passAt(62);  // more than 60 s idle with port 80 on either end
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{21, 5003}));
  passAt(3600);  // idle exactly 3600 s: kept on port 21 and on other ports
  EXPECT_EQ(builder->getSessionCount(), 4);
  passAt(3661);
  EXPECT_EQ(builder->getSessionCount(), 0);
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{21, 5003, 5001, 5002, 5004, 5005}));
  EXPECT_EQ(v(stats.timedOutComplete), 6u);
  EXPECT_EQ(v(stats.sessionsReturned), v(stats.sessionsRetrieved));
}

// A stream builder that says whether its session lock is held, and sweeps when told.
class WatchedBuilder : public OB_StreamBuilder {
 public:
  using OB_StreamBuilder::isSessionLockHeld;
  using OB_StreamBuilder::pack;
};

// Notes, at every session it is offered, whether the stream builder's session lock is held.
class LockWatchingConsumer : public RecordingConsumer {
 public:
  explicit LockWatchingConsumer(WatchedBuilder* watched) : watched_(watched) {}
  int processObject(OB_Object* object) override {
    if (watched_->isSessionLockHeld()) ++underLock;
    return RecordingConsumer::processObject(object);
  }
  int underLock = 0;

 private:
  WatchedBuilder* watched_;  // not owned
};

// The sweep on the stream builder's own pass hands idle sessions on outside the session lock,
// so the packet road never waits for a consumer: keep-alive connections that carried requests
// (suspended and handed on) and one that only shook hands (timed out, handed on).
TEST_F(StreamBuilderTest, TheSweepHandsIdleSessionsOnWithoutHoldingTheSessionLock) {
  using C = TcpConversation;
  obRelease(builder);
  auto* watched = new WatchedBuilder();
  watched->init();
  builder = watched;
  builder->append(consumer);
  auto* watcher = new LockWatchingConsumer(watched);
  builder->append(watcher);
  for (uint16_t port : {4701, 4702}) {
    C c = conversation(port, 80);
    feedAll(c.handshake().send(C::kClient, get("/idle")).send(C::kServer, kNotFound).ack(C::kClient));
  }
  C quiet = conversation(4703, 80);
  feedAll(quiet.handshake());
  ASSERT_EQ(builder->getSessionCount(), 3);

  UTimeStamp::setClock(kStart + 61 * kSecond);
  EXPECT_EQ(builder->doTask(), 0);  // the first pass sweeps
  EXPECT_EQ(watcher->clientPorts(), (std::vector<uint16_t>{4701, 4702, 4703}));
  EXPECT_EQ(watcher->underLock, 0);
  EXPECT_EQ(builder->getQueuedCount(), 0);
  EXPECT_EQ(builder->getSessionCount(), 2);  // the two that may go on keep their places
  builder->remove(watcher);
  watcher->release();
}

// A consumer that raises on one swept session stops the pass; the sessions the sweep had
// already taken out wait in the batch and reach the consumers with the next pass.
TEST_F(StreamBuilderTest, SweptSessionsAfterAConsumersExceptionWaitForTheNextPass) {
  using C = TcpConversation;
  build(false);
  for (uint16_t port : {4711, 4712, 4713}) {
    C c = conversation(port, 80);
    feedAll(c.handshake().send(C::kClient, get("/idle")).send(C::kServer, kNotFound));
  }
  consumer->throwOnClientPort = 4711;
  UTimeStamp::setClock(kStart + 61 * kSecond);
  EXPECT_EQ(builder->doTask(), -1);
  EXPECT_EQ(consumer->clientPorts(), std::vector<uint16_t>{});
  EXPECT_EQ(builder->getQueuedCount(), 2);

  consumer->throwOnClientPort = 0;
  EXPECT_EQ(builder->doTask(), 0);
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{4712, 4713}));
  EXPECT_EQ(builder->getQueuedCount(), 0);
}

// A client's FIN ends its direction, not the connection: the response sent after it reaches
// the consumers with the connection once the server has closed too. One whose server never
// closes stays only until the idle sweep hands it on, so half-closed connections cannot fill
// the hash.
TEST_F(StreamBuilderTest, AHalfClosedConnectionEndsWithItsOtherSideOrTheSweep) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  TcpConversation a = conversation(9001, 80);
  a.handshake().send(TcpConversation::kClient, "GET / HTTP/1.1\r\n\r\n");
  a.fin(TcpConversation::kClient).send(TcpConversation::kServer, response);
  a.fin(TcpConversation::kServer).ack(TcpConversation::kClient);
  feedAll(a);
  TcpConversation b = conversation(9002, 80);
  b.handshake().send(TcpConversation::kClient, "GET / HTTP/1.1\r\n\r\n");
  b.fin(TcpConversation::kClient).send(TcpConversation::kServer, response);
  feedAll(b);
  std::vector<Seen> seen = consumer->sessions();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].clientPort, 9001);
  EXPECT_EQ(seen[0].serverBytes, response.size());
  EXPECT_EQ(builder->getSessionCount(), 1);
  passAt(1);
  passAt(62);
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{9001, 9002}));
  EXPECT_EQ(consumer->sessions().back().serverBytes, response.size());
  EXPECT_EQ(builder->getSessionCount(), 0);
}

// A connection whose capture missed a frame of its handshake ends with its FINs as a whole one
// does, its client the client and both directions' bytes kept: a SYN/ACK stands for the SYN it
// acknowledges, and the client's first segment after its SYN acknowledges the server's. A server
// that sent before any such acknowledgement (a greeting) keeps its bytes out, but its FIN still
// ends its direction.
TEST_F(StreamBuilderTest, AConnectionMissingAHandshakeFrameEndsWithItsFins) {
  using C = TcpConversation;
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Frames: 0 SYN, 1 SYN/ACK, 2 ACK, 3 request, 4 response, 5 to 7 the close.
  for (auto [port, lost] : {std::pair<uint16_t, std::vector<size_t>>{9201, {1}},
                            {9202, {0}},
                            {9203, {2, 1}}}) {
    C c = conversation(port, 80);
    c.handshake().send(C::kClient, request).send(C::kServer, response).close();
    for (size_t frame : lost) c.remove(frame);
    feedAll(c);
  }
  C ftp = conversation(9204, 21);
  ftp.handshake().send(C::kServer, "220 ready\r\n").send(C::kClient, "QUIT\r\n");
  ftp.send(C::kServer, "221 bye\r\n").close(C::kServer);
  ftp.remove(2).remove(1);
  feedAll(ftp);

  EXPECT_EQ(builder->getSessionCount(), 0);
  std::vector<Seen> seen = consumer->sessions();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].clientPort, 9201 + i);
    EXPECT_EQ(seen[i].serverPort, 80);
    EXPECT_EQ(seen[i].clientBytes, request.size()) << seen[i].clientPort;
    EXPECT_EQ(seen[i].serverBytes, response.size()) << seen[i].clientPort;
  }
  EXPECT_EQ(seen[3].clientPort, 9204);
  EXPECT_EQ(seen[3].clientBytes, 6u);
  EXPECT_EQ(v(stats.connectionsBuilt), 4u);
  EXPECT_EQ(v(stats.timedOutUnacked) + v(stats.timedOutComplete), 0u);
}

// At a stop every session the builder holds goes on to the consumers: those finished but not
// yet taken by the thread, then the open ones as the idle sweep would give them up.
TEST_F(StreamBuilderTest, HandingAllOnAtAStopLeavesNoSessionBehind) {
  build(false);
  for (uint16_t port : {9101, 9102}) {
    TcpConversation c = conversation(port, 80);
    c.handshake().send(TcpConversation::kClient, "GET / HTTP/1.1\r\n\r\n");
    feedAll(c.send(TcpConversation::kServer, "HTTP/1.1 204 No Content\r\n\r\n"));
  }
  TcpConversation closed = conversation(9103, 80);
  feedAll(closed.handshake().send(TcpConversation::kClient, "GET / HTTP/1.0\r\n\r\n").close());
  ASSERT_EQ(builder->getSessionCount(), 2);
  ASSERT_EQ(builder->getQueuedCount(), 1);
  int open = 0;
  int queued = 0;
  builder->handOnAll(&open, &queued);
  EXPECT_EQ(open, 2);
  EXPECT_EQ(queued, 1);
  std::vector<uint16_t> ports = consumer->clientPorts();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], 9103);
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<uint16_t>{9101, 9102, 9103}));
  EXPECT_EQ(builder->getSessionCount(), 0);
  EXPECT_EQ(builder->getQueuedCount(), 0);
  EXPECT_EQ(v(stats.timedOutComplete), 2u);
  EXPECT_EQ(v(stats.sessionsReturned), v(stats.sessionsRetrieved));
}

TEST_F(StreamBuilderTest, SessionIdle3601SecondsIsDroppedOnPort21AndOthers) {
  feedAll(conversation(5001, 21, kStart).handshake());
  feedAll(conversation(5002, 21, kStart + kSecond).handshake());
  feedAll(conversation(5003, 443, kStart).handshake());
  feedAll(conversation(5004, 443, kStart + kSecond).handshake());
  passAt(1);
  passAt(3601);
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{5001, 5003}));
  EXPECT_EQ(builder->getSessionCount(), 2);
}

TEST_F(StreamBuilderTest, ExhaustedPoolCountsThePacketAndDoesNotWait) {
  buildWith({{"SessionPools", "1"}, {"SessionsPerPool", "2"}});
  TcpConversation a = conversation(6001, 80), b = conversation(6002, 80), c = conversation(6003, 80);
  feedAll(a.handshake());
  feedAll(b.handshake());
  c.handshake();
  EXPECT_EQ(feed(c.frames()[0]), 0);  // returns instead of waiting for a free session
  EXPECT_EQ(v(stats.segmentsNoMemory), 1u);
  EXPECT_EQ(v(stats.bytesNoMemory), c.frames()[0].bytes.size());
  EXPECT_EQ(builder->getSessionCount(), 2);
  EXPECT_EQ(v(stats.sessionsRetrieved), 2u);

  // Once a session is finished and handed on, its place serves the next SYN.
  a.fin(TcpConversation::kClient).fin(TcpConversation::kServer);
  feedAll(a, a.size() - 2);
  EXPECT_EQ(builder->getSessionCount(), 1);
  EXPECT_EQ(feed(c.frames()[0]), 0);
  EXPECT_EQ(builder->getSessionCount(), 2);
  EXPECT_EQ(v(stats.segmentsNoMemory), 1u);
}

// A pool full of the sessions a SYN flood leaves, whether the server answers the SYNs or not
// (SYN cookies answer every one): each new connection takes the place of the oldest of them,
// every real connection reaches the consumers and none of the flood's does, and a real
// connection, once its handshake is done, never gives its place up.
TEST_F(StreamBuilderTest, FloodedSessionsGiveTheirPlacesToRealConnectionsWhenThePoolIsFull) {
  using C = TcpConversation;
  const OB_TCPSessionStats::Counter* counters[] = {&stats.gaveWayUnanswered, &stats.gaveWayHalfOpen};
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered by SYN/ACK" : "unanswered");
    buildWith({{"SessionPools", "1"}, {"SessionsPerPool", "4"}});
    tcpSessionStats_init();
    const OB_TCPSessionStats::Counter& gaveWay = *counters[answered ? 1 : 0];
    for (uint16_t port = 7001; port <= 7004; ++port) {
      C flood = conversation(port, 80);
      flood.segment(C::kClient, corrana_test::kSyn);
      if (answered) flood.segment(C::kServer, corrana_test::kSyn | corrana_test::kAck);
      feedAll(flood);
    }
    ASSERT_EQ(builder->getSessionCount(), 4);
    consumer->seen.clear();
    for (uint16_t port = 7101; port <= 7106; ++port) {
      C c = conversation(port, 80);
      feedAll(c.handshake().send(C::kClient, "GET / HTTP/1.0\r\n\r\n").close());
    }
    EXPECT_EQ(consumer->clientPorts(),
              (std::vector<uint16_t>{7101, 7102, 7103, 7104, 7105, 7106}));
    EXPECT_EQ(v(stats.segmentsNoMemory), 0u);
    // The first real connection took the oldest flood session's place; once it ended, its own
    // place served the next one, so the other three are still held.
    EXPECT_EQ(v(gaveWay), 1u);
    EXPECT_EQ(builder->getSessionCount(), 3);

    // Established connections still open are not given up: with the flood gone, a further SYN
    // finds no room and is counted as such.
    std::vector<C> open;
    for (uint16_t port = 7201; port <= 7204; ++port) {
      open.push_back(conversation(port, 80));
      feedAll(open.back().handshake());
    }
    EXPECT_EQ(v(gaveWay), 4u);
    C late = conversation(7301, 80);
    feedAll(late.segment(C::kClient, corrana_test::kSyn));
    EXPECT_EQ(v(stats.segmentsNoMemory), 1u);
    EXPECT_EQ(builder->getSessionCount(), 4);
    EXPECT_EQ(v(stats.connectionsBuilt), 6u);
    EXPECT_EQ(v(stats.timedOutUnacked), 0u);
  }
}

// A segment that begins a request, sent without a connection (spoofed), is picked up but holds
// its place only until a real connection needs it, and writes nothing: neither when the server
// resets it nor when the sweep gives it up. A segment from inside a body picks up nothing.
TEST_F(StreamBuilderTest, RequestsWithoutAConnectionKeepNoPlaceAndLogNothing) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  buildWith({{"SessionPools", "1"}, {"SessionsPerPool", "4"}});
  AttachedHTTP http(builder);
  for (uint16_t port = 7701; port <= 7704; ++port) {
    C spoofed = conversation(port, 80);
    feedAll(spoofed.send(C::kClient, get("/spoofed")));
  }
  ASSERT_EQ(builder->getSessionCount(), 4);
  for (uint16_t port = 7801; port <= 7806; ++port) {
    C c = conversation(port, 80);
    feedAll(c.handshake().send(C::kClient, get("/real")).send(C::kServer, okWithLength("r")).close());
  }
  EXPECT_EQ(consumer->clientPorts(),
            (std::vector<uint16_t>{7801, 7802, 7803, 7804, 7805, 7806}));
  EXPECT_EQ(v(stats.gaveWayPickedUp), 1u);
  EXPECT_EQ(v(stats.segmentsNoMemory), 0u);

  C reset = conversation(7901, 80);
  feedAll(reset.send(C::kClient, get("/reset")).segment(C::kServer, corrana_test::kRst));
  C body = conversation(7902, 80);
  feedAll(body.send(C::kClient, std::string(600, 'b')));
  EXPECT_EQ(v(stats.endedUnestablished), 1u);
  passAt(1);
  passAt(62);
  EXPECT_EQ(builder->getSessionCount(), 0);
  EXPECT_EQ(v(stats.endedUnestablished), 4u);  // the reset one and the three the sweep gave up
  EXPECT_EQ(std::count(http->seen.begin(), http->seen.end(), "/real 200"), 6);
  EXPECT_EQ(http->seen.size(), 6u);
  EXPECT_EQ(consumer->sessions().size(), 6u);
}

// What still comes of a connection after its end starts nothing: the rest of an upload the
// server refused and reset, and a late copy of a request after the close.
TEST_F(StreamBuilderTest, SegmentsAfterAConnectionsEndStartNothing) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  AttachedHTTP http(builder);
  C upload = conversation(7951, 80);
  upload.handshake().send(C::kClient, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 16000\r\n\r\n" +
                                          std::string(1000, 'u'));
  upload.send(C::kServer, "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n").rst(C::kServer);
  upload.send(C::kClient, std::string(15000, 'u'));  // in flight when the reset came
  feedAll(upload);
  C copied = conversation(7952, 80);
  copied.handshake().send(C::kClient, get("/once")).send(C::kServer, okWithLength("1")).close();
  feedAll(copied);
  feed(copied.frames()[3]);  // the request again, a late duplicate
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/up 413", "/once 200"}));
  EXPECT_EQ(v(stats.connectionsStarted), 2u);
  EXPECT_EQ(builder->getSessionCount(), 0);
  EXPECT_EQ(v(stats.segmentsClosed), 1u);

  // A new connection on the same addresses is no late copy: it is followed, and so is a later
  // request of it that the capture meets without its start, once the end is long past.
  C again = conversation(7952, 80, kStart + 5 * kSecond);
  feedAll(again.handshake().send(C::kClient, get("/again")).send(C::kServer, okWithLength("22")).close());
  C later = conversation(7951, 80, kStart + 100 * kSecond);
  later.handshake();
  const size_t picked = later.size();
  feedAll(later.send(C::kClient, get("/later")).send(C::kServer, okWithLength("333")).close(), picked);
  EXPECT_EQ(http->seen,
            (std::vector<std::string>{"/up 413", "/once 200", "/again 200", "/later 200"}));
}

// A segment with a live keep-alive connection's addresses whose numbers lie outside what its
// receiver accepts changes nothing: a reset a million numbers past the window from either side,
// a FIN of each side away from its place, a SYN with another initial number (its server
// answers with an acknowledgement of the old connection). The requests after it are logged
// with their responses, and the segment is counted as outside the window.
TEST_F(StreamBuilderTest, AForgedResetFinOrSynLeavesALiveConnectionAsItWas) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  AttachedHTTP http(builder);
  const uint32_t beyond = 1000000 + 65535;
  // Each forgery as a frame sent at the side's place moved by `by` numbers (a SYN or FIN takes
  // one number, given back with the rest).
  auto forged = [](C& c, C::Side side, uint32_t by, uint8_t flags) {
    const uint32_t taken = (flags & (corrana_test::kSyn | corrana_test::kFin)) != 0 ? 1 : 0;
    c.skip(side, by).segment(side, flags).skip(side, 0u - by - taken);
  };
  const std::vector<std::function<void(C&)>> forgeries = {
      [&](C& c) { forged(c, C::kClient, beyond, corrana_test::kRst | corrana_test::kAck); },
      [&](C& c) { forged(c, C::kServer, beyond, corrana_test::kRst | corrana_test::kAck); },
      [&](C& c) { forged(c, C::kClient, 0u - beyond, corrana_test::kRst); },
      [&](C& c) {
        forged(c, C::kClient, beyond, corrana_test::kFin | corrana_test::kAck);
        forged(c, C::kServer, beyond, corrana_test::kFin | corrana_test::kAck);
      },
      [&](C& c) {
        forged(c, C::kClient, 5000000, corrana_test::kSyn);
        c.ack(C::kServer);
      },
  };
  uint16_t port = 8501;
  std::vector<std::string> want;
  for (const auto& forge : forgeries) {
    C c = conversation(port++, 80);
    c.handshake().send(C::kClient, get("/a")).send(C::kServer, okWithLength("a")).ack(C::kClient);
    forge(c);
    c.send(C::kClient, get("/b")).send(C::kServer, okWithLength("bb")).ack(C::kClient);
    c.send(C::kClient, get("/c")).send(C::kServer, kNotFound).close();
    feedAll(c);
    for (const char* line : {"/a 200", "/b 200", "/c 404"}) want.push_back(line);
  }
  EXPECT_EQ(http->seen, want);
  EXPECT_EQ(v(stats.segmentsOutOfWindow), 6u);
  EXPECT_EQ(v(stats.connectionsStarted), forgeries.size());
  EXPECT_EQ(builder->getSessionCount(), 0);
}

// A capture that loses many windows of a connection's bytes at once, both directions (a burst of
// drops), meets the connection again far from where it left it: the segments whose
// acknowledgement shows their sender has all its peer sent are its own, and the connection is
// followed on, its later requests each with its own response.
TEST_F(StreamBuilderTest, ABurstOfLossesManyWindowsLongLeavesTheConnectionFollowed) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  AttachedHTTP http(builder);
  C c = conversation(8701, 80);
  c.handshake().send(C::kClient, get("/before")).send(C::kServer, okWithLength("b")).ack(C::kClient);
  feedAll(c);
  // The download, then an upload, each a megabyte, lost whole with what answered them.
  const size_t lost = c.size();
  c.send(C::kClient, get("/big")).send(C::kServer, okWithLength(std::string(1000000, 'd')));
  c.ack(C::kClient);
  c.send(C::kClient, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" +
                         std::string(1000000, 'u'));
  const size_t seen = c.size();
  c.send(C::kServer, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n").ack(C::kClient);
  c.send(C::kClient, get("/after")).send(C::kServer, kNotFound).ack(C::kClient);
  c.send(C::kClient, get("/last")).send(C::kServer, okWithLength("last")).close();
  ASSERT_GT(seen, lost + 100);
  feedAll(c, seen);
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/before 200", "/after 404", "/last 200"}));
  // The server's first segment after the loss waited aside for the client's acknowledgement of
  // it, and was taken then: nothing was refused.
  EXPECT_EQ(v(stats.segmentsOutOfWindow), 0u);
  EXPECT_EQ(builder->getSessionCount(), 0);

  // A forger who makes two segments that meet moves the connection's numbers to his, and his
  // reset there ends it; what the connection sends next, far from his numbers, is the
  // connection's again: picked up with its next request, nothing of it refused as closed.
  C d = conversation(8702, 80);
  d.handshake().send(C::kClient, get("/one")).send(C::kServer, okWithLength("1")).ack(C::kClient);
  C forger = TcpConversation(endpoint("10.0.0.1", 8702), endpoint("10.0.0.2", 80), kStart,
                             3000000000u, 2000000000u);
  forger.ack(C::kServer).ack(C::kClient).rst(C::kClient);
  feedAll(d);
  feedAll(forger);
  d.send(C::kClient, get("/two")).send(C::kServer, okWithLength("22")).close();
  feedAll(d, 6);
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/before 200", "/after 404", "/last 200",
                                                  "/one 200", "/two 200"}));
  EXPECT_EQ(v(stats.segmentsClosed), 0u);
}

// A client's next connection on the ports of one its server reset, its SYN and SYN/ACK missed
// by the capture: its numbers lie nowhere near the old connection's, so it is no late copy of
// it and is picked up with its first request.
TEST_F(StreamBuilderTest, TheNextConnectionOnAResetConnectionsPortsIsPickedUp) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  AttachedHTTP http(builder);
  C old = conversation(8601, 80);
  feedAll(old.handshake()
              .send(C::kClient, get("/a"))
              .send(C::kServer, okWithLength("a"))
              .rst(C::kServer));
  C next = TcpConversation(endpoint("10.0.0.1", 8601), endpoint("10.0.0.2", 80),
                           kStart + 5 * kSecond, 90000000, 3000000000u);
  next.handshake();
  for (const char* uri : {"/b", "/c", "/d"})
    next.send(C::kClient, get(uri)).send(C::kServer, okWithLength(uri)).ack(C::kClient);
  next.close();
  feedAll(next, 2);
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/a 200", "/b 200", "/c 200", "/d 200"}));
  EXPECT_EQ(v(stats.segmentsClosed), 0u);
}

namespace {

// How the capture met a connection of the table below.
enum class Met {
  kHandshake,      // its handshake, without the window scale option
  kScaled,         // its handshake, both SYNs scaling windows by 2^14
  kPickedUp,       // from its first request on
  kSynAckMissed,   // its handshake but the SYN/ACK
};

const char* nameOf(Met met) {
  switch (met) {
    case Met::kHandshake: return "handshake";
    case Met::kScaled: return "scaled";
    case Met::kPickedUp: return "picked up";
    case Met::kSynAckMissed: return "SYN/ACK missed";
  }
  return "";
}

// One keep-alive connection of the table to the watched 10.0.0.2:80, and the frames of others
// that the capture meets among its own.
struct Wire {
  Wire(uint16_t clientPort, Met met, uint64_t start)
      : c(conversation(clientPort, 80, start)), met(met), port(clientPort) {
    using C = TcpConversation;
    if (met == Met::kScaled) {
      const Bytes options = corrana_test::concat(
          {corrana_test::tcpMss(1460), corrana_test::tcpNop(), corrana_test::tcpWindowScale(14)});
      c.segment(C::kClient, corrana_test::kSyn, {}, options);
      c.segment(C::kServer, corrana_test::kSyn | corrana_test::kAck, {}, options);
      c.ack(C::kClient);
    } else {
      c.handshake();
      if (met == Met::kSynAckMissed) c.remove(1);
    }
    if (met == Met::kPickedUp) from = c.size();
  }
  // A request, its response and the client's acknowledgement.
  Wire& serve(const std::string& uri) {
    using C = TcpConversation;
    c.send(C::kClient, get(uri)).send(C::kServer, okWithLength(uri)).ack(C::kClient);
    return *this;
  }
  // A frame in side's name at its place in its stream moved by `by` numbers; its place stays.
  Wire& forge(TcpConversation::Side side, uint32_t by, uint8_t flags,
              const std::string& payload = "") {
    const uint32_t numbers = static_cast<uint32_t>(payload.size()) +
                             ((flags & (corrana_test::kSyn | corrana_test::kFin)) != 0 ? 1 : 0);
    c.skip(side, by).segment(side, flags, corrana_test::bytesOf(payload));
    c.skip(side, 0u - by - numbers);
    return *this;
  }
  // Frames of other connections, met before the frame of the connection's own now next.
  Wire& meanwhile(std::vector<Frame> frames) {
    between.push_back({c.size(), std::move(frames)});
    return *this;
  }
  // A sweep due at `time`: another connection that ends then, so that a pass runs.
  Wire& sweepAt(uint64_t time) {
    TcpConversation trigger = conversation(static_cast<uint16_t>(port + 20000), kTriggerPort, time);
    return meanwhile(trigger.handshake().rst(TcpConversation::kClient).frames());
  }
  uint64_t now() const { return c.frames().back().time; }

  TcpConversation c;
  Met met;
  uint16_t port;
  size_t from = 0;      // the first frame the capture met
  bool closed = false;  // the script ended the connection itself
  std::vector<std::pair<size_t, std::vector<Frame>>> between;
};

}  // namespace

// A frame the endpoint would refuse changes nothing of the connection, in whichever end's name
// it comes and however the capture met the connection: a reset inside the window away from its
// exact place (its receiver answers it and goes on; a connection quiet after it ends there and
// is picked up again with its next request), two invented frames that agree only with each
// other, a segment far ahead on the strength of its acknowledgement, a SYN with another initial
// number and one more frame; and a handshake whose SYN/ACK the capture missed keeps its place
// when a SYN flood fills the pool. Every request is logged with its own response and the
// connection's FINs end it. What the last batch of checks mended is here too: no byte after a
// FIN, a picked-up connection whose response lost 300 KB, windows as the handshake scaled them.
TEST_F(StreamBuilderTest, AFrameTheEndpointWouldRefuseChangesNothing) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  const uint64_t quiet = 30 * kSecond;
  // A blind forger's numbers, nowhere near the connection's.
  constexpr uint32_t kX = 3000000000u;
  constexpr uint32_t kY = 2000000000u;
  // A SYN with another initial number, then in the client's name an ACK at it plus one, or in
  // the server's a SYN/ACK answering it: numbers the forger chose, the server's among them.
  auto forgedHandshake = [](Wire& w, bool synAck) {
    constexpr uint32_t kFar = 3u << 29;  // beyond any window, even one scaled by 2^14
    w.forge(C::kClient, kFar, corrana_test::kSyn);
    w.c.skip(C::kClient, kFar + 1).skip(C::kServer, kFar);
    w.c.segment(synAck ? C::kServer : C::kClient,
                synAck ? corrana_test::kSyn | corrana_test::kAck : corrana_test::kAck);
    w.c.skip(C::kClient, 0u - kFar - 1).skip(C::kServer, 0u - kFar - (synAck ? 1 : 0));
  };
  auto pair = [&](Wire& w, C::Side first) {
    C forger(endpoint("10.0.0.1", w.port), endpoint("10.0.0.2", 80), w.now() + 1000, kX, kY);
    forger.ack(first).ack(first == C::kClient ? C::kServer : C::kClient);
    return forger;
  };
  struct Case {
    const char* name;
    std::vector<Met> mets;
    std::vector<C::Side> sides;  // the end in whose name the first forged frame comes
    std::function<void(Wire&, C::Side)> script;
    std::vector<std::string> logged;
    int outside;                 // segments counted outside the window
    int pool = 0;                // sessions in the pool, 0 for the default
  };
  const std::vector<Met> all = {Met::kHandshake, Met::kScaled, Met::kPickedUp};
  const std::vector<C::Side> both = {C::kClient, C::kServer};
  const std::vector<std::string> abc = {"/a 200", "/b 200", "/c 200"};
  const std::vector<Case> cases = {
      {"a reset 1,000 past the next number, answered", all, both,
       [](Wire& w, C::Side side) {
         w.serve("/a").forge(side, 1000, corrana_test::kRst | corrana_test::kAck);
         w.c.ack(side == C::kClient ? C::kServer : C::kClient);
         w.serve("/b").serve("/c");
       },
       abc, 1},
      {"a reset one before the next number", all, both,
       [](Wire& w, C::Side side) {
         w.serve("/a").forge(side, 0u - 1, corrana_test::kRst | corrana_test::kAck);
         w.serve("/b").serve("/c");
       },
       abc, 1},
      {"a reset 1,000 past the next number, then quiet", all, both,
       [&](Wire& w, C::Side side) {
         w.serve("/a").forge(side, 1000, corrana_test::kRst | corrana_test::kAck);
         w.c.at(w.now() + quiet);
         w.serve("/b");
         w.c.at(w.now() + 100 * kSecond);
         w.sweepAt(w.now() - kSecond);
         w.serve("/c");
       },
       abc, 0},
      {"a pair of invented frames that meet, before each request", all, both,
       [&](Wire& w, C::Side side) {
         w.serve("/a").meanwhile(pair(w, side).frames());
         w.serve("/b").meanwhile(pair(w, side).frames());
         w.serve("/c");
       },
       abc, 4},
      {"a pair of invented frames and a request at their numbers", all, both,
       [&](Wire& w, C::Side side) {
         w.serve("/a");
         C forger = pair(w, side);
         forger.send(C::kClient, get("/evil"));
         w.meanwhile(forger.frames());
         w.serve("/b").serve("/c");
       },
       abc, 3},
      {"a segment far ahead that acknowledges the peer's next number", all, both,
       [](Wire& w, C::Side side) {
         const std::string forged =
             side == C::kClient ? get("/jumpforged")
                                : std::string("HTTP/1.1 500 Forged\r\nContent-Length: 0\r\n\r\n");
         const uint32_t far = 3u << 29;
         w.serve("/a").forge(side, far, corrana_test::kAck | corrana_test::kPsh, forged);
         w.c.ack(side == C::kClient ? C::kServer : C::kClient);  // its receiver's duplicate ACK
         w.forge(side, far + static_cast<uint32_t>(forged.size()),
                 corrana_test::kRst | corrana_test::kAck);
         w.serve("/b").serve("/c");
       },
       abc, 2},
      {"an empty segment half the number space ahead, then a reset a window past it", all, both,
       [](Wire& w, C::Side side) {
         w.serve("/a").forge(side, (1u << 31) - 1000, corrana_test::kAck);
         w.forge(side, 3u << 29, corrana_test::kRst | corrana_test::kAck);
         w.serve("/b").serve("/c");
       },
       abc, 2},
      {"a SYN with another initial number and the client's ACK at it", all, {C::kClient},
       [&](Wire& w, C::Side) {
         w.serve("/a");
         forgedHandshake(w, false);
         w.serve("/b");
         w.c.at(w.now() + 100 * kSecond);
         w.sweepAt(w.now() - kSecond);
         w.serve("/c");
       },
       abc, 2},
      {"a SYN with another initial number and a SYN/ACK answering it", all, {C::kClient},
       [&](Wire& w, C::Side) {
         w.serve("/a");
         forgedHandshake(w, true);
         w.serve("/b").serve("/c");
       },
       abc, 2},
      {"a SYN and the client's ACK at it after a quiet time", all, {C::kClient},
       [&](Wire& w, C::Side) {
         w.serve("/a");
         w.c.at(w.now() + quiet);
         forgedHandshake(w, false);
         w.serve("/b");
         w.c.at(w.now() + 400 * kSecond);
         w.sweepAt(w.now() - kSecond);
         w.serve("/c");
       },
       abc, 1},
      {"a SYN flood into a full pool before the first response", {Met::kSynAckMissed},
       {C::kClient},
       [&](Wire& w, C::Side) {
         w.c.send(C::kClient, get("/a"));
         std::vector<Frame> flood;
         for (uint16_t port = 20001; port <= 20008; ++port) {
           C syn = conversation(port, 80, w.now());
           syn.segment(C::kClient, corrana_test::kSyn);
           flood.push_back(syn.frames()[0]);
         }
         w.meanwhile(flood);
         w.c.send(C::kServer, okWithLength("/a")).ack(C::kClient);
         w.serve("/b").serve("/c");
       },
       abc, 0, 4},
      {"bytes after a FIN", all, {C::kClient},
       [](Wire& w, C::Side) {
         w.serve("/a").serve("/b").serve("/c");
         w.c.fin(C::kClient).segment(C::kClient, corrana_test::kAck | corrana_test::kPsh,
                                     corrana_test::bytesOf(get("/afterfin")));
         w.c.fin(C::kServer).ack(C::kClient);
         w.closed = true;
       },
       abc, 1},
      {"a reset where the client really stands after the capture lost 2 MB of an upload",
       {Met::kScaled}, {C::kClient},
       [&](Wire& w, C::Side) {
         w.serve("/a");
         const std::string upload =
             "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n" +
             std::string(2000000, 'u');
         const size_t piece = 10 * 1460;
         size_t lostFrom = 0;
         for (size_t at = 0; at < upload.size(); at += piece) {
           if (at >= 100000 && lostFrom == 0) lostFrom = w.c.size();
           w.c.send(C::kClient, upload.substr(at, piece)).ack(C::kServer);
         }
         for (size_t i = w.c.size(); i > lostFrom; --i) w.c.remove(i - 1);
         w.c.rst(C::kClient);
         w.sweepAt(w.now() + 100 * kSecond);
         w.closed = true;
       },
       {"/a 200", "/up "}, 0},
      {"a picked-up connection whose response lost 300 KB", {Met::kPickedUp}, {C::kServer},
       [](Wire& w, C::Side) {
         w.c.window(512);  // 64 KB once scaled as a picked-up connection's windows are taken
         w.serve("/a");
         const std::string body(400000, 'd');
         w.c.send(C::kClient, get("/b"));
         const std::string response = okWithLength(body);
         const size_t piece = 2 * 1460;
         size_t lostFrom = 0;
         size_t lostTo = 0;
         for (size_t at = 0; at < response.size(); at += piece) {
           if (at >= 50000 && lostFrom == 0) lostFrom = w.c.size();
           w.c.send(C::kServer, response.substr(at, piece)).ack(C::kClient);
           if (at < 350000) lostTo = w.c.size();
         }
         for (size_t i = lostTo; i > lostFrom; --i) w.c.remove(i - 1);
         w.serve("/c");
       },
       {"/a 200", "/b 200", "/c 200"}, 0},
  };
  uint16_t port = 9001;
  uint64_t start = kStart;
  for (const Case& test : cases) {
    const std::string pool = std::to_string(test.pool);
    if (test.pool != 0) {
      buildWith({{"SessionPools", "1"}, {"SessionsPerPool", pool.c_str()}});
    } else {
      buildWith({});
    }
    AttachedHTTP logged(builder);
    for (Met met : test.mets) {
      for (C::Side side : test.sides) {
        SCOPED_TRACE(std::string(test.name) + ", " + nameOf(met) + ", " +
                     (side == C::kClient ? "client" : "server"));
        start += 1000 * kSecond;
        Wire w(port++, met, start);
        test.script(w, side);
        if (!w.closed) w.c.close();
        tcpSessionStats_init();
        logged->seen.clear();
        size_t meanwhile = 0;
        for (size_t i = w.from; i <= w.c.size(); ++i) {
          for (; meanwhile < w.between.size() && w.between[meanwhile].first <= i; ++meanwhile)
            for (const Frame& frame : w.between[meanwhile].second) feedAt(frame);
          if (i < w.c.size()) feedAt(w.c.frames()[i]);
        }
        EXPECT_EQ(logged->seen, test.logged);
        EXPECT_EQ(v(stats.segmentsOutOfWindow), static_cast<uint32_t>(test.outside));
        EXPECT_EQ(v(stats.segmentsNoMemory), 0u);
        // The connection's own FINs ended it: nothing of it, nor of a forger's, is left.
        if (test.pool == 0) {
          EXPECT_EQ(builder->getSessionCount(), 0);
        }
      }
    }
  }
}

// A piece cut at the byte limit that still waits for the stream builder's thread when the sweep
// hands the rest of its connection on reaches the consumers first: a connection's pieces are
// parsed in order, so the later piece's request is logged after the earlier one's.
TEST_F(StreamBuilderTest, TheSweepHandsAConnectionsPiecesOnInOrder) {
  using C = TcpConversation;
  obRelease(builder);
  auto* watched = new WatchedBuilder();
  watched->init();
  builder = watched;
  AttachedHTTP http(builder);
  C c = conversation(4801, 80);
  c.handshake().send(C::kClient, get("/big"));
  c.send(C::kServer, okWithLength(std::string(OB_TCPSession::kByteLimit + 1000, 'b')));
  c.ack(C::kClient).send(C::kClient, get("/next")).send(C::kServer, okWithLength("n"));
  c.ack(C::kClient);
  feedAll(c);
  ASSERT_EQ(builder->getQueuedCount(), 1);  // the first piece, which no pass has taken yet
  UTimeStamp::setClock(kStart + 61 * kSecond);
  ASSERT_EQ(watched->pack(), 0);  // a sweep after a pass that found nothing queued
  EXPECT_EQ(http->seen, (std::vector<std::string>{"/big 200", "/next 200"}));
  EXPECT_EQ(builder->getQueuedCount(), 0);
}

// After a flood of every kind each session counted as started has ended in exactly one way:
// handed on (built), timed out without a conversation (rejected, unacknowledged), given way by
// its kind, or ended before established; only the real connections reach the consumers.
TEST_F(StreamBuilderTest, EverySessionStartedEndsInExactlyOneWay) {
  using C = TcpConversation;
  Watched server("10.0.0.2", 80);
  buildWith({{"SessionPools", "1"}, {"SessionsPerPool", "8"}});
  uint16_t port = 8001;
  std::vector<uint16_t> real;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      C syn = conversation(port++, 80);
      feedAll(syn.segment(C::kClient, corrana_test::kSyn));
      C half = conversation(port++, 80);
      feedAll(half.segment(C::kClient, corrana_test::kSyn)
                  .segment(C::kServer, corrana_test::kSyn | corrana_test::kAck));
      C blind = conversation(port++, 80);
      feedAll(blind.send(C::kClient, get("/blind")));
    }
    C refused = conversation(port++, 80);
    feedAll(refused.segment(C::kClient, corrana_test::kSyn).rst(C::kServer));
    C scan = conversation(port++, 80);
    feedAll(scan.segment(C::kClient, corrana_test::kSyn)
                .segment(C::kServer, corrana_test::kSyn | corrana_test::kAck)
                .segment(C::kClient, corrana_test::kRst));
    C reset = conversation(port++, 80);
    feedAll(reset.send(C::kClient, get("/reset")).segment(C::kServer, corrana_test::kRst));
    // From port 0, which no stack sends from: a flood that counts its ports up wraps through it.
    C zero = conversation(0, 80);
    feedAll(zero.send(C::kClient, get("/zero")).segment(C::kServer, corrana_test::kRst));
    C zeroSyn = conversation(0, 80);
    feedAll(zeroSyn.handshake().send(C::kClient, get("/zero")));
    real.push_back(port);
    C c = conversation(port++, 80);
    feedAll(c.handshake().send(C::kClient, get("/real")).send(C::kServer, okWithLength("r")).close());
  }
  real.push_back(port);
  C open = conversation(port++, 80);
  feedAll(open.handshake().send(C::kClient, get("/open")).send(C::kServer, okWithLength("o")));
  passAt(1);
  passAt(62);   // the open connection is handed on and keeps its place for one more limit
  passAt(124);  // and is given up
  EXPECT_EQ(builder->getSessionCount(), 0);
  real.push_back(real.back());
  EXPECT_EQ(consumer->clientPorts(), real);

  const uint32_t triggers = nextTriggerPort - 40000u;
  const uint32_t started = v(stats.connectionsStarted);
  EXPECT_EQ(started, port - 8001u + triggers);
  EXPECT_EQ(v(stats.sessionsRetrieved), started);
  EXPECT_EQ(v(stats.sessionsReturned), started);
  const uint32_t gaveWay =
      v(stats.gaveWayUnanswered) + v(stats.gaveWayHalfOpen) + v(stats.gaveWayPickedUp);
  EXPECT_GT(v(stats.gaveWayUnanswered), 0u);
  EXPECT_GT(v(stats.gaveWayHalfOpen), 0u);
  EXPECT_GT(v(stats.gaveWayPickedUp), 0u);
  EXPECT_EQ(v(stats.connectionsBuilt) + v(stats.timedOutRejected) + v(stats.timedOutUnacked) +
                v(stats.timedOutNoSyn) + gaveWay + v(stats.endedUnestablished),
            started);
  EXPECT_EQ(v(stats.connectionsBuilt), real.size() - 1 + triggers);
  EXPECT_EQ(v(stats.timedOutComplete), 1u);  // the real connection left open
}

// A replay's pool may grow past its cap so as to lose no payload; an unanswered SYN holds none,
// so it gives its place up before the pool grows, and a flood takes no more memory than live.
TEST_F(StreamBuilderTest, AGrowingPoolGivesUpAnUnansweredSynBeforeItGrows) {
  buildWith({{"SessionPools", "1"}, {"SessionsPerPool", "2"}});
  builder->getSessionPool()->setGrow(1);
  TcpConversation answered = conversation(7401, 80), unanswered = conversation(7402, 80);
  feedAll(answered.handshake());
  feedAll(unanswered.segment(TcpConversation::kClient, corrana_test::kSyn));
  TcpConversation next = conversation(7403, 80);
  feedAll(next.handshake());
  EXPECT_EQ(v(stats.gaveWayUnanswered), 1u);
  EXPECT_EQ(builder->getSessionPool()->getPeakQueuesBeyondCap(), 0);
  // Nothing left to give up: the pool grows rather than lose the connection.
  TcpConversation last = conversation(7404, 80);
  feedAll(last.handshake());
  EXPECT_EQ(builder->getSessionPool()->getPeakQueuesBeyondCap(), 1);
  EXPECT_EQ(builder->getSessionCount(), 3);
  EXPECT_EQ(v(stats.segmentsNoMemory), 0u);
}

// Connections chosen so that a sum of their two ends lands them in one bucket of 4093 (one
// client address, the ports stepping by 4093) spread over the hash like any others.
TEST_F(StreamBuilderTest, ConnectionsChosenToCollideSpreadOverTheHash) {
  const uint32_t client = corrana_test::ipv4Address("198.51.100.7");
  const uint32_t server = corrana_test::ipv4Address("10.0.0.2");
  std::vector<uint32_t> slots;
  for (uint32_t n = 0; n < 16; ++n) {
    for (uint32_t clientPort = 1024 + n; clientPort + 4093 * 3 < 65536; clientPort += 4093) {
      // Other client addresses, each with its ports picked to reach the same sum.
      const uint32_t address = client + n * 256;
      const uint32_t shift = ((address | server) - (client | server)) % 4093;
      const auto port = static_cast<uint16_t>(clientPort + 4093 - shift - n);
      slots.push_back(builder->getSlotOf(address, port, server, 80));
      EXPECT_EQ(((address | server) + port + 80) % 4093, ((client | server) + 1024 + 80) % 4093);
    }
  }
  std::sort(slots.begin(), slots.end());
  const size_t distinct = std::unique(slots.begin(), slots.end()) - slots.begin();
  EXPECT_GT(distinct, slots.size() * 9 / 10) << slots.size();
  EXPECT_EQ(builder->getSlotOf(client, 1024, server, 80), builder->getSlotOf(server, 80, client, 1024));
}

TEST_F(StreamBuilderTest, PoolSizeOptionsThatAreNotPositiveKeepTheDefaults) {
  const struct {
    const char* pools;
    const char* perPool;
    int wantPools;
    int wantPerPool;
  } cases[] = {{"0", "abc", 4096, 64}, {"-5", "-1", 4096, 64}, {"99999999999", "7", 4096, 7},
               {"3", "5", 3, 5}};
  for (const auto& c : cases) {
    buildWith({{"SessionPools", c.pools}, {"SessionsPerPool", c.perPool}});
    std::string report = poolReport(builder);
    EXPECT_NE(report.find("max_mem_queues        = " + std::to_string(c.wantPools) + "\n"),
              std::string::npos)
        << c.pools << "\n" << report;
    EXPECT_NE(report.find("objects_per_mem_queue = " + std::to_string(c.wantPerPool) + "\n"),
              std::string::npos)
        << c.perPool << "\n" << report;
  }
}

TEST_F(StreamBuilderTest, ExceptionOfASynchronousPassIsReturnedAndTheSessionGoesBack) {
  buildWith({{"SessionPools", "1"}, {"SessionsPerPool", "1"}});
  consumer->throwCode = -7;
  TcpConversation a = conversation(7001, 80);
  feedAll(a.handshake());
  a.fin(TcpConversation::kClient).fin(TcpConversation::kServer);
  feed(a.frames()[a.size() - 2]);
  EXPECT_EQ(feed(a.frames().back()), -7);

  // The hash lock was let go and the one session is free again.
  consumer->throwCode = 0;
  TcpConversation b = conversation(7002, 80);
  b.handshake().close();
  feedAll(b);
  EXPECT_EQ(v(stats.segmentsNoMemory), 0u);
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{7002}));
}

TEST_F(StreamBuilderTest, ThreadHandsSessionsOnAndStopsWhenAskedWhileWaiting) {
  build(false);
  ASSERT_EQ(builder->start(), 0);
  for (uint16_t port : {8001, 8002}) {
    TcpConversation c = conversation(port, 80);
    feedAll(c.handshake().send(TcpConversation::kClient, "GET / HTTP/1.0\r\n\r\n").close());
  }
  ASSERT_TRUE(consumer->waitFor(2));
  EXPECT_EQ(consumer->clientPorts(), (std::vector<uint16_t>{8001, 8002}));
  // The thread now waits for the next finished session; the stop must end that wait.
  builder->stop();
  EXPECT_EQ(builder->join(nullptr, 0), 0);
}

TEST_F(StreamBuilderTest, ExceptionOnTheThreadIsCaughtAndStopsTheThread) {
  buildWith({{"SessionPools", "1"}, {"SessionsPerPool", "1"}}, false);
  consumer->throwCode = -9;
  ASSERT_EQ(builder->start(), 0);
  TcpConversation a = conversation(9001, 80);
  feedAll(a.handshake().close());
  EXPECT_EQ(builder->join(nullptr, 0), 0);  // the thread ended by itself
  EXPECT_EQ(builder->isRunning(), 0);
  EXPECT_EQ(builder->getQueuedCount(), 0);
  // The session that was being handed on went back to the pool.
  TcpConversation b = conversation(9002, 80);
  feed(b.handshake().frames()[0]);
  EXPECT_EQ(v(stats.segmentsNoMemory), 0u);
  EXPECT_EQ(builder->getSessionCount(), 1);
}

}  // namespace
