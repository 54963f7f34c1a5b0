/*
 * Runs the console command server against a temporary install directory and checks its wire
 * replies and its log lines. SetUp builds the folders, a key file holding 9 and a TestEngine, and
 * hands the engine to a fresh server before opening its listener and starting it. TearDown stops,
 * joins and releases the server before it deletes the engine the server points to. request()
 * stamps each request with the server's current key, and serve() sends its frame to the listening
 * port and returns the raw reply. The statistics tests swap in their own capture block and put the
 * previous one back before theirs is freed.
 */
#include "OB_CEngineTCPServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleClient.h"
#include "FileText.h"
#include "OB_CEngineTCPConnection.h"
#include "OB_CaptureEngineStats.h"
#include "OB_EngineMgr.h"
#include "OB_Log.h"
#include "SocketPair.h"
#include "TempDir.h"
#include "archive/OB_ArchiveHeader.h"
#include "tcp/OB_TCPSessionStats.h"

namespace {

using namespace corrana_test;

// An engine manager built from a one-word argument list, with an admin password and a database
// folder inside the test's temporary directory.
class TestEngine : public OB_EngineMgr {
 public:
  explicit TestEngine(const std::string& db)
      : OB_EngineMgr(1, const_cast<char**>(kArgs), nullptr, nullptr) {
    snprintf(configAdmin.password, sizeof configAdmin.password, "secret");
    snprintf(configAdmin.databaseDir, sizeof configAdmin.databaseDir, "%s", db.c_str());
  }

 private:
  // The name the log file follows; the tests read logs/cenginetest.log.
  static constexpr const char* kArgs[] = {"cenginetest", nullptr};
};

// Opens the statistics handler for a socket whose peer is gone.
class OpenConnection : public OB_CEngineTCPConnection {
 public:
  using OB_CEngineTCPConnection::hcommand_GET_MONITOR_STATS;
};

class CEngineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_.path() + "/admin").c_str(), 0755);
    mkdir((dir_.path() + "/logs").c_str(), 0755);
    mkdir(db().c_str(), 0755);
    setenv("OB_INSTALLDIR", dir_.path().c_str(), 1);
    // The server reads this key and writes back the next one, so the key it serves here is 10.
    std::ofstream(dir_.path() + "/admin/cengineKey") << "9\n";
    OB_EngineMgr::setSignalHandlers(0);  // a hung test stays killable
    // The engine must exist before setManager, and the listener must be open before start, or
    // start has no port to serve.
    engine_ = new TestEngine(db());
    server_ = OB_CEngineTCPServer::create();
    server_->setManager(engine_);
    ASSERT_EQ(server_->openListener(), 0);
    ASSERT_EQ(server_->start(), 0);
  }
  // The server stops and is joined before the engine is deleted, so no serving thread can reach a
  // freed manager.
  void TearDown() override {
    server_->stop();
    server_->join(nullptr, 0);
    server_->release();
    delete engine_;
    OB_Log::reset();
    unsetenv("OB_INSTALLDIR");
  }

  std::string db() const { return dir_.path() + "/db"; }
  std::string serve(const ConsoleRequest& request) {
    return requestReply(server_->getPort(), request.frame());
  }
  ConsoleRequest request(int32_t command) {
    ConsoleRequest r;
    r.command = command;
    r.key = server_->getConfigKey();
    return r;
  }

  TempDir dir_;
  TestEngine* engine_ = nullptr;
  OB_TCPServer* server_ = nullptr;
};

TEST_F(CEngineServerTest, DrawsItsKeyFromCengineKeyAndRequiresVersion7) {
  // The 9 read from cengineKey becomes 10, both in memory and in the file.
  EXPECT_EQ(server_->getConfigKey(), 10u);
  EXPECT_EQ(readFile(dir_.path() + "/admin/cengineKey"), "10\n");
  ConsoleRequest old = request(40);
  old.version = 6;
  EXPECT_EQ(serve(old), failureReply("Invalid client version.\n"));
}

TEST_F(CEngineServerTest, IdleClientsHoldNoOtherClient) {
  // Twenty connections that never send would each hold the server for the whole timeout if it
  // served them in turn.
  server_->setIOTimeout(30000);
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connectLoopback(server_->getPort()));
  const auto start = std::chrono::steady_clock::now();
  // Three zero counts: an empty database gives empty network, HTTP and FTP lists.
  EXPECT_EQ(serve(request(45)), successReply(wireU16(0) + wireU16(0) + wireU16(0)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (int s : idle) close(s);
}

// The layout older clients read stays; the two words after the session counts, which they drop,
// carry the drops by the kernel and by the interface, and four more, which they do not read,
// the sessions given up before they were established.
TEST_F(CEngineServerTest, MonitorStatisticsSendTheCaptureBlockSessionCountsAndTheDropsSplit) {
  OB_CaptureEngineStats* capture = new OB_CaptureEngineStats();
  capture->setValue(OB_CaptureEngineStats::kStartTime, 1000);
  // Each capture counter in this range holds its own index, so the expected 8 to 12 check both
  // which counters are sent and their order.
  for (int i = OB_CaptureEngineStats::kAllPacksSeen; i <= OB_CaptureEngineStats::kAllReportedDropped;
       ++i)
    capture->setValue(i, static_cast<uint32_t>(i));
  capture->setDriverDrops(7, 5);
  OB_CaptureEngineStats* previous = getCaptureEngineStats();
  setCaptureEngineStats(capture);
  tcpSessionStats_init();
  OB_TCPSessionStats& s = *getTCPSessionStats();
  // The session counters in wire order; each gets 100 plus its place, from 100 to 127.
  OB_TCPSessionStats::Counter* order[] = {
      &s.segmentsReceived,   &s.bytesReceived,    &s.segmentsUsed,      &s.bytesUsed,
      &s.segmentsExtraneous, &s.bytesExtraneous,  &s.segmentsClosed,    &s.bytesClosed,
      &s.segmentsNoMemory,   &s.bytesNoMemory,    &s.bytesCompleted,    &s.sessionsRetrieved,
      &s.sessionsReturned,   &s.connectionsBuilt, &s.httpStarted,       &s.httpParsed,
      &s.httpFinished,       &s.ftpStarted,       &s.ftpParsed,         &s.ftpFinished,
      &s.timedOutRejected,   &s.timedOutUnacked,  &s.timedOutComplete,  &s.timedOutOddSequence,
      &s.timedOutNoSyn,      &s.timedOutGaps,     &s.payloadBytes,      &s.effectiveBytes};
  std::string expected = wireU32(1000) + wireU32(8) + wireU32(9) + wireU32(10) + wireU32(11) +
                         wireU32(12);
  for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i) {
    order[i]->store(static_cast<uint32_t>(100 + i));
    expected += wireU32(static_cast<uint32_t>(100 + i));
  }
  s.connectionsStarted.store(7777);  // not sent
  // The kernel drops and the interface drops that setDriverDrops(7, 5) set.
  expected += wireU32(7) + wireU32(5);
  uint32_t next = 200;
  // The eight newer counters follow, numbered 200 to 207.
  for (OB_TCPSessionStats::Counter* c :
       {&s.gaveWayUnanswered, &s.gaveWayHalfOpen, &s.gaveWayPickedUp, &s.endedUnestablished,
        &s.segmentsOutOfWindow, &s.bytesOutOfWindow, &s.segmentsNotCaptured,
        &s.bytesNotCaptured}) {
    c->store(next);
    expected += wireU32(next++);
  }

  EXPECT_EQ(serve(request(40)), successReply(expected));

  // The previous block is restored before this one is deleted, so the global never points at freed
  // memory.
  setCaptureEngineStats(previous);
  tcpSessionStats_init();
  delete capture;
}

// A viewer polls the status every few seconds: a status request that succeeds leaves no line in
// the log, one that is refused does, as does every other request.
TEST_F(CEngineServerTest, AStatusRequestIsLoggedOnlyWhenItFails) {
  OB_CaptureEngineStats capture;
  OB_CaptureEngineStats* previous = getCaptureEngineStats();
  setCaptureEngineStats(&capture);
  const std::string head = successReply("");
  // Only the head is compared, because the statistics that follow it vary.
  ASSERT_EQ(serve(request(40)).substr(0, head.size()), head);
  ConsoleRequest old = request(40);
  old.version = 6;
  EXPECT_EQ(serve(old), failureReply("Invalid client version.\n"));
  // Requests are served one after another: once this one is answered, the two before it have
  // been logged.
  EXPECT_EQ(serve(request(45)), successReply(wireU16(0) + wireU16(0) + wireU16(0)));
  setCaptureEngineStats(previous);
  const std::string log = readFile(dir_.path() + "/logs/cenginetest.log");
  EXPECT_NE(log.find(" - (40) root 127.0.0.1 'Invalid client version.'\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("(40) root 127.0.0.1 'OK'"), std::string::npos) << log;
}

TEST_F(CEngineServerTest, ClientGoneDuringStatisticsFailsTheCommandNotTheEngine) {
  OB_CaptureEngineStats capture;
  OB_CaptureEngineStats* previous = getCaptureEngineStats();
  setCaptureEngineStats(&capture);
  SocketPair pair;
  ASSERT_TRUE(pair.ok());
  pair.hangUp();
  // Called directly, the connection has no peer address, so the log names it 0.0.0.0.
  OpenConnection* connection = new OpenConnection();
  // The peer has hung up, so the write fails; the handler returns -1 and the process survives.
  EXPECT_EQ(connection->hcommand_GET_MONITOR_STATS(pair.near()), -1);  // and no SIGPIPE
  setCaptureEngineStats(nullptr);
  EXPECT_EQ(connection->hcommand_GET_MONITOR_STATS(pair.near()), -1);  // no block registered
  // Reference counted: given back with release, not delete.
  connection->release();
  setCaptureEngineStats(previous);
  const std::string log = readFile(dir_.path() + "/logs/cenginetest.log");
  EXPECT_NE(log.find("the capture statistics could not be sent to the console client 0.0.0.0: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the capture statistics could not be sent to the console client 0.0.0.0: "
                     "the capture engine keeps none yet"),
            std::string::npos)
      << log;
}

TEST_F(CEngineServerTest, DatabaseListSendsNetworkHTTPAndFTPListsInThatOrder) {
  EXPECT_EQ(serve(request(45)), successReply(wireU16(0) + wireU16(0) + wireU16(0)));

  std::string path = db() + "/http-MonJan0112000002020";
  // A writer header for an HTTP archive, stored under the database folder so the next listing
  // finds it.
  OB_ArchiveHeader header(path.c_str(), OB_ArchiveHeader::kWriterType, 1577880000, 0, "http",
                          "eth0", "tcp", 0, nullptr);
  FILE* file = fopen(path.c_str(), "w+b");
  ASSERT_NE(file, nullptr);
  header.write(file);
  fclose(file);
  SocketPair pair;
  // writeJ sends the header's wire form; draining the pair gives the exact bytes the listing
  // should carry.
  ASSERT_EQ(header.writeJ(pair.near()), 0);
  const std::string entry = pair.drain();
  // The entry sits in the middle list, the HTTP one, with a count of 1.
  EXPECT_EQ(serve(request(45)), successReply(wireU16(0) + wireU16(1) + entry + wireU16(0)));
}

}  // namespace
