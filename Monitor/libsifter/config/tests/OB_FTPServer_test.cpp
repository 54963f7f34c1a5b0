// FTP server definitions: the watched-server list, address matching, the text record with its
// reverse look-up, and the wire record.
#include "config/OB_FTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "OB_Tools.h"
#include "SifterTestSupport.h"
#include "stats/AnalysisHash.h"
#include "tcp/OB_Packet.h"

using namespace sifter_test;

namespace {

const uint32_t kServer = ip(10, 0, 0, 21);

// Builds a packet sent from `server:port` to a fixed client and returns what `isWatchedPacket`
// says about it. The server is the source, so this asks whether the server's replies are watched.
int watched(uint32_t server, uint16_t port) {
  OB_Packet p;
  p.srcIP = server;
  p.srcPort = port;
  p.dstIP = ip(192, 168, 1, 7);
  p.dstPort = 40000;
  return isWatchedPacket(&p);
}

// Installed as the reverse look-up by the fixture. It names only `kServer`, writing "FTP.Example"
// and returning 0, and returns -1 for every other address.
int fakeLookup(uint32_t address, char* name, size_t size) {
  if (address != kServer) return -1;
  snprintf(name, size, "FTP.Example");
  return 0;
}

// Installs `fakeLookup` after the `QuitTest` set-up and removes it before the `QuitTest`
// tear-down, so no test leaves the hook in place for the next.
class OBFTPServer : public QuitTest {
 protected:
  void SetUp() override {
    QuitTest::SetUp();
    OB_Tools::setReverseLookup(fakeLookup);
  }
  void TearDown() override {
    OB_Tools::setReverseLookup(nullptr);
    QuitTest::TearDown();
  }
};

// The exact text of a one-address server: a header line, one `name{value}` line per field with the
// several-address fields empty, and a blank line ending the record.
const char* kSingleText =
    "# FTP Server\nserverType{0}\nsIPAddress{10.0.0.21}\nmName{}\nmNumOfIPAddresses{}\n"
    "mIPAddresses{}\n\n";
const char* kMultiText =
    "# FTP Server\nserverType{1}\nsIPAddress{}\nmName{files}\nmNumOfIPAddresses{2}\n"
    "mIPAddresses{10.0.0.1 10.0.0.2}\n\n";

TEST_F(OBFTPServer, FileRecordsAreExactAndNameTheServer) {
  OB_FTPServer single;
  single.setIPAddress(kServer);
  single.setName("from the console");
  single.setPort(2121);
  // The written record holds neither the name "from the console" nor the port 2121; only the type
  // and the address are kept.
  EXPECT_EQ(writeText(&single), kSingleText);

  OB_FTPServer back;
  std::string rest;
  // The reader stops at the blank line that ends the record and hands back the next record's
  // header untouched in `rest`.
  ASSERT_EQ(readText(&back, std::string(kSingleText) + "# FTP Server\n", &rest), 0);
  EXPECT_EQ(rest, "# FTP Server\n");
  EXPECT_STREQ(back.getName(), "10.0.0.21");  // no domain cache: the dotted quad
  // The record carries no port, so the read-back server has port 21 rather than the 2121 set on
  // `single`.
  EXPECT_EQ(back.getPort(), 21);
  EXPECT_EQ(back.isMatch(&kServer), 1);
  EXPECT_EQ(watched(kServer, 21), 1);
  EXPECT_EQ(watched(kServer, 2121), 1);  // single itself, still listed

  OB_FTPServer multi;
  ASSERT_EQ(readText(&multi, kMultiText), 0);
  EXPECT_STREQ(multi.getName(), "files");
  // Writing the read record gives the same text, so the several-address form round-trips field for
  // field.
  EXPECT_EQ(writeText(&multi), kMultiText);
  const uint32_t second = ip(10, 0, 0, 2);
  EXPECT_EQ(multi.isMatch(&second), 1);
  EXPECT_EQ(multi.isMatch(&kServer), 0);
  EXPECT_EQ(watched(second, 21), 1);
}

// The look-ups made on the reading thread: a configuration read under cfg.lock waits on none.
std::thread::id readingThread;
// Counts only the calls made on `readingThread`. It is atomic because `countingLookup` may also
// run on the cache's own thread in the background mode.
std::atomic<int> lookUpsWhileReading{0};
int countingLookup(uint32_t address, char* name, size_t size) {
  if (std::this_thread::get_id() == readingThread) ++lookUpsWhileReading;
  return fakeLookup(address, name, size);
}

// In both cache modes, a read record whose address is in the domain cache takes the cached name.
// An address with no entry takes its dotted quad. Neither read makes a look-up on the reading
// thread.
TEST_F(OBFTPServer, ARecordIsNamedFromTheDomainCacheWithoutALookUp) {
  std::filesystem::create_directories(dir_.path() + "/db");
  OB_Tools::setReverseLookup(countingLookup);
  readingThread = std::this_thread::get_id();
  const std::string unknown = std::string(kSingleText).replace(
      std::string(kSingleText).find("10.0.0.21"), 9, "10.0.0.22");
  // The export tool's cache, which would resolve on the asking thread, and the engine's, which
  // resolves on a thread of its own.
  for (OB_NameLookups lookups : {OB_NameLookups::kInline, OB_NameLookups::kBackground}) {
    AnalysisHash_init(lookups);
    // The name given here for `kServer` is the one the record read below must take.
    AnalysisHash_getDomainName(kServer, "ftp.cached");
    lookUpsWhileReading = 0;
    OB_FTPServer known;
    ASSERT_EQ(readText(&known, kSingleText), 0);
    EXPECT_STREQ(known.getName(), "ftp.cached");
    OB_FTPServer other;
    ASSERT_EQ(readText(&other, unknown), 0);
    EXPECT_STREQ(other.getName(), "10.0.0.22");
    EXPECT_EQ(lookUpsWhileReading.load(), 0);
    // Freed on each pass, so the second mode starts without the first mode's entry.
    AnalysisHash_free();
  }
}

TEST_F(OBFTPServer, StandsInTheWatchedListForItsLifetimeAndInitKeepsThePort) {
  {
    OB_FTPServer* server = OB_FTPServer::create();
    server->setIPAddress(kServer);
    // Once its address is set, the created server is the only entry in the list and its replies on
    // port 21 are watched.
    EXPECT_EQ(getServerList()->getCount(), 1);
    EXPECT_EQ(watched(kServer, 21), 1);
    server->setPort(2121);
    server->init();
    EXPECT_EQ(server->getPort(), 2121);
    // After `release` the list is empty and port 21 of the address is no longer watched.
    server->release();
  }
  EXPECT_EQ(getServerList()->getCount(), 0);
  EXPECT_EQ(watched(kServer, 21), 0);
}

TEST_F(OBFTPServer, WireRecordIsExactAndReadsBack) {
  OB_FTPServer multi;
  ASSERT_EQ(readText(&multi, kMultiText), 0);
  const std::string bytes = u8(1) + line("0.0.0.0") + line("files") + u16(2) + line("10.0.0.1") +
                            line("10.0.0.2") + line("files");
  {
    SocketPair pair;
    ASSERT_EQ(multi.writeJ(pair.near()), 0);
    EXPECT_EQ(pair.drain(), bytes);
  }
  SocketPair pair;
  pair.feed(bytes);
  OB_FTPServer back;
  // The wire record holds no port either, so the 2121 set before `readJ` is the port the read
  // addresses are watched on.
  back.setPort(2121);
  ASSERT_EQ(back.readJ(pair.near()), 0);
  EXPECT_EQ(writeText(&back), kMultiText);
  EXPECT_EQ(watched(ip(10, 0, 0, 1), 2121), 1);
}

TEST_F(OBFTPServer, WireRefusesBadTypesAddressesAndTooManyAddresses) {
  // Forty empty lines, more than the 33 address lines the reader would need, so only the count
  // limit can refuse the record.
  const std::string many(40, '\n');
  struct Case {
    std::string bytes;
    const char* logged;
  } cases[] = {
      {u8(5) + line("0.0.0.0") + line("") + u16(0) + line(""),
       "refused: the FTP server type 5 is neither 0 (one address) nor 1 (several addresses)"},
      {u8(0) + line("255.255.255.255") + line("") + u16(0) + line(""),
       "refused: the FTP server's address \"255.255.255.255\" is malformed"},
      {u8(1) + line("0.0.0.0") + line("n") + u16(33) + many,
       "refused: an FTP server has 33 addresses, at most 32"},
      {u8(1) + line("0.0.0.0") + line("n") + u16(1) + line("x.y"),
       "refused: an address of the FTP server of several addresses \"x.y\" is malformed"},
      {u8(1) + line("0.0.0.0") + line("n") + u16(0) + "cut", ""},
  };
  for (const Case& c : cases) {
    startLog();
    SocketPair pair;
    pair.feed(c.bytes);
    OB_FTPServer s;
    EXPECT_EQ(s.readJ(pair.near()), -1) << c.logged;
    // Even a refused record leaves the server with a type of 0 or 1.
    EXPECT_LE(s.getServerType(), 1);
    EXPECT_NE(logText().find(c.logged), std::string::npos) << "log: " << logText();
  }
}

TEST_F(OBFTPServer, MalformedRecordsEndTheProcessWithTheirMessage) {
  auto withLine = [](const char* text, const std::string& from, const std::string& to) {
    std::string s = text;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {withLine(kSingleText, "serverType{0}", "serverType{2}"),
       "the FTP server type 2 is neither 0 (one address) nor 1 (several addresses)"},
      {withLine(kSingleText, "10.0.0.21", "255.255.255.255"),
       "the FTP server address \"255.255.255.255\" is malformed"},
      {withLine(kMultiText, "{2}", "{33}"),
       "the FTP server \"files\" lists 33 addresses, not 0 to 32"},
      {withLine(kMultiText, "{2}", "{3}"), "the FTP server address \"\" is malformed"},
  };
  for (const Case& c : cases) {
    expectQuit(
        [&] {
          OB_FTPServer s;
          readText(&s, c.text);
        },
        c.message);
  }
  expectQuit(
      [] {
        OB_FTPServer s;
        // Type 4 is neither 0 nor 1, so `isMatch` ends the process instead of answering.
        s.setServerType(4);
        s.isMatch(&kServer);
      },
      "ftpServer_isMatch: invalid type");
}

}  // namespace
