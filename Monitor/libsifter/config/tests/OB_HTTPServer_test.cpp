// HTTP server definitions: the watched-server list, the filters and URL masking, the text and
// wire records and their limits.
#include "config/OB_HTTPServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "SifterTestSupport.h"
#include "config/OB_ConfigRecordIO.h"
#include "tcp/OB_Packet.h"

using namespace sifter_test;

namespace {

const uint32_t kServer = ip(10, 0, 0, 80);
const uint32_t kClient = ip(192, 168, 1, 7);

// Unlike the FTP test, the packet here goes from the client to `server:port`, so this asks whether
// requests to the server are watched.
int watched(uint32_t server, uint16_t port) {
  OB_Packet p;
  p.srcIP = kClient;
  p.srcPort = 40000;
  p.dstIP = server;
  p.dstPort = port;
  return isWatchedPacket(&p);
}

void setList(char** entries, uint16_t* count, std::initializer_list<const char*> texts) {
  *count = 0;
  for (const char* t : texts) OB_ConfigRecordIO::setOwned(&entries[(*count)++], t);
}

// The address list is filled only by the records' readers; the tests fill it directly.
class MultiServer : public OB_HTTPServer {
 public:
  // `publish` runs only after the count and both entries are set, so it sees the whole two-address
  // list.
  void setAddresses(uint32_t a, uint32_t b) {
    numAddresses = 2;
    addresses[0] = a;
    addresses[1] = b;
    publish();
  }
};

// A several-address server with one of everything.
void fillMulti(MultiServer* s) {
  // Fills every section of a several-address server. The replacement list's own count `n` is
  // thrown away because `paramMaskCount` counts variables and replacements as pairs: one pair
  // here, "sid" masked to "X".
  s->setServerType(1);
  s->setName("farm");
  s->setAddresses(ip(10, 0, 0, 1), ip(10, 0, 0, 2));
  setList(s->mAltDNSes, &s->mNumOfAltDNSes, {"www.a", "www.b"});
  s->paramMaskApply = 1;
  setList(s->paramMaskVariables, &s->paramMaskCount, {"sid"});
  uint16_t n = 0;
  setList(s->paramMaskReplacements, &n, {"X"});
  s->clientIPApply = 1;
  s->clientIPCount = 1;
  s->clientIPRanges[0][0] = ip(10, 0, 0, 1);
  s->clientIPRanges[0][1] = ip(10, 0, 0, 9);
  s->urlSubstrApply = 1;
  setList(s->urlSubstrs, &s->urlSubstrCount, {".gif"});
  s->setPort(8080);
  // One report list named "r". The text record writes it as `numOfReports{1}`, `reportName{r}` and
  // then a `numOfReports{0}` line.
  OB_ConfigReportList* list = OB_ConfigReportList::create();
  list->name = "r";
  s->reportLists.append(list);
}

// The exact text `fillMulti` produces. Single-address fields are empty. Each filter list is
// written inside braces, one entry per line, and each client range is one line holding low and
// high.
const char* kMultiText =
    "# HTTP Server\nserverType{1}\nsIPAddress{}\nsNumOfAltDNSes{}\nsAltDNSes{}\n"
    "mName{farm}\nmNumOfIPAddresses{2}\nmIPAddresses{10.0.0.1 10.0.0.2}\n"
    "mNumOfAltDNSes{2}\nmAltDNSes{www.a www.b}\nfilterName{}\n"
    "paramMaskApply{1}\nparamMaskCount{1}\nparamMaskVariables{\nsid\n}\n"
    "paramMaskReplacements{\nX\n}\n"
    "clientIPApply{1}\nclientIPDiscard{0}\nclientIPCount{1}\nclientIPRanges{\n"
    "10.0.0.1 10.0.0.9\n}\n"
    "urlSubstrApply{1}\nurlSubstrDiscard{0}\nurlSubstrCount{1}\nurlSubstrs{\n.gif\n}\n"
    "usrAgntSubstrApply{0}\nusrAgntSubstrDiscard{0}\nusrAgntSubstrCount{0}\nusrAgntSubstrs{\n}\n"
    "name{farm}\nport{8080}\nnumOfReports{1}\nreportName{r}\nnumOfReports{0}\n\n";

TEST(OBHTTPServer, StandsInTheWatchedListForItsLifetimeAndInitKeepsThePort) {
  {
    // The custom deleter makes `release` the way the server ends when the block closes, after
    // which the list is checked for emptiness.
    std::unique_ptr<OB_HTTPServer, void (*)(OB_HTTPServer*)> server(
        OB_HTTPServer::create(), [](OB_HTTPServer* s) { s->release(); });
    // A new server defaults to port 80, so only port 80 of its address is watched and port 8080 is
    // not.
    EXPECT_EQ(server->getPort(), 80);
    server->setIPAddress(kServer);
    EXPECT_EQ(getServerList()->getCount(), 1);
    EXPECT_EQ(watched(kServer, 80), 1);
    EXPECT_EQ(watched(kServer, 8080), 0);
    EXPECT_EQ(server->isMatch(kServer, 80), 1);

    server->setPort(8080);
    server->urlSubstrApply = 1;
    // `init` puts the URL-substring filter back to off but keeps the port set before it.
    server->init();
    EXPECT_EQ(server->getPort(), 8080);
    EXPECT_EQ(server->urlSubstrApply, 0);
    EXPECT_EQ(watched(kServer, 8080), 0);  // the address went with init
  }
  EXPECT_EQ(getServerList()->getCount(), 0);
  EXPECT_EQ(watched(kServer, 80), 0);
}

TEST(OBHTTPServer, FileRecordIsExactAndAReadDefinitionIsWatched) {
  MultiServer multi;
  fillMulti(&multi);
  EXPECT_EQ(writeText(&multi), kMultiText);

  OB_HTTPServer back;
  std::string rest;
  ASSERT_EQ(readText(&back, std::string(kMultiText) + "# HTTP Server\n", &rest), 0);
  EXPECT_EQ(rest, "# HTTP Server\n");
  EXPECT_EQ(writeText(&back), kMultiText);
  EXPECT_STREQ(back.getName(), "farm");
  EXPECT_EQ(watched(ip(10, 0, 0, 2), 8080), 1);
  EXPECT_EQ(back.isAltDNS("www.b"), 1);
  EXPECT_EQ(back.isAltDNS("WWW.B"), 0);
}

// A record saved by a Windows editor: every line ends in CR LF. The CRs belong to no value, so
// the mask variable is "sid", the substring ".gif" and the name "farm".
TEST(OBHTTPServer, FileRecordWithCRLFLineEndsReadsTheSameValues) {
  // Inserts a CR before every LF, turning each line end into CR LF.
  std::string crlf;
  for (char c : std::string(kMultiText)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  OB_HTTPServer back;
  ASSERT_EQ(readText(&back, crlf), 0);
  EXPECT_EQ(writeText(&back), kMultiText);
  char url[64] = "/a?sid=123&b=2";
  // With "sid" masked to "X", only the value 123 changes and "&b=2" is kept.
  EXPECT_EQ(back.maskParamValues(url, sizeof url), 1);
  EXPECT_STREQ(url, "/a?sid=X&b=2");
  EXPECT_EQ(back.isURLMatch("/x.gif"), 1);
  EXPECT_EQ(back.isAltDNS("www.b"), 1);
  EXPECT_STREQ(back.getName(), "farm");
}

TEST(OBHTTPServer, FileReadOrdersRangesAndKeepsLongNamesWhole) {
  OB_HTTPServer single;
  single.setIPAddress(kServer);
  std::string longName(1500, 'n');
  setList(single.sAltDNSes, &single.sNumOfAltDNSes, {"a", longName.c_str()});
  single.clientIPCount = 1;
  single.clientIPRanges[0][0] = ip(10, 0, 0, 9);
  single.clientIPRanges[0][1] = ip(10, 0, 0, 1);
  OB_HTTPServer back;
  ASSERT_EQ(readText(&back, writeText(&single)), 0);
  EXPECT_EQ(back.getServerType(), 0);
  EXPECT_EQ(back.isServerIPMatch(&kServer), 1);
  EXPECT_EQ(back.sNumOfAltDNSes, 2);
  // The 1500-character alternate name survives the round trip whole and still matches.
  EXPECT_EQ(back.isAltDNS(longName.c_str()), 1);
  EXPECT_EQ(back.clientIPRanges[0][0], ip(10, 0, 0, 1));
  EXPECT_EQ(back.clientIPRanges[0][1], ip(10, 0, 0, 9));
}

TEST(OBHTTPServer, MasksTheFirstOccurrenceOfEachParameterAndCutsAtTheBuffer) {
  OB_HTTPServer s;
  s.paramMaskApply = 1;
  setList(s.paramMaskVariables, &s.paramMaskCount, {"sid"});
  uint16_t n = 0;
  setList(s.paramMaskReplacements, &n, {"X"});
  // `kURLSize` is the buffer size `maskParamValues` assumes when no size is passed.
  char url[OB_HTTPServer::kURLSize];
  strcpy(url, "/a?sid=123&b=2");
  EXPECT_EQ(s.maskParamValues(url), 1);
  EXPECT_STREQ(url, "/a?sid=X&b=2");
  strcpy(url, "/a?b=2&sid=123");
  EXPECT_EQ(s.maskParamValues(url), 1);
  EXPECT_STREQ(url, "/a?b=2&sid=X");
  strcpy(url, "/a?sid=1&sid=2");
  EXPECT_EQ(s.maskParamValues(url), 1);
  EXPECT_STREQ(url, "/a?sid=X&sid=2");
  // The value already equals the replacement, so the call reports no change. "sidx" below is not
  // "sid", so a name must match in full.
  EXPECT_EQ(s.maskParamValues(url), 0);  // already masked: no change
  strcpy(url, "/a?sidx=1");
  EXPECT_EQ(s.maskParamValues(url), 0);

  // A replacement that makes the URL longer than its buffer is cut there.
  setList(s.paramMaskReplacements, &n, {"LONGREPLACEMENT"});
  char small[16];
  strcpy(small, "/?sid=1&b=2");
  EXPECT_EQ(s.maskParamValues(small, sizeof small), 1);
  // "/?sid=" (6 characters) plus the 15-character replacement would make 21 characters before
  // "&b=2". A 16-byte buffer keeps 15 characters and the terminator, so the URL ends at
  // "LONGREPLA".
  EXPECT_STREQ(small, "/?sid=LONGREPLA");
  s.paramMaskApply = 0;
  strcpy(url, "/a?sid=1");
  EXPECT_EQ(s.maskParamValues(url), 0);
}

TEST(OBHTTPServer, ClientURLAndUserAgentFiltersKeepOrDiscard) {
  OB_HTTPServer s;
  const uint32_t inside = ip(10, 0, 0, 5);
  const uint32_t outside = ip(10, 0, 1, 5);
  // With the client filter off, every client passes. Once it is on, keep mode passes only clients
  // inside a range and discard mode passes only clients outside every range. So with no ranges,
  // discard passes everyone.
  EXPECT_EQ(s.isClientIPMatch(&outside), 1);
  s.clientIPApply = 1;
  EXPECT_EQ(s.isClientIPMatch(&inside), 0);  // keep mode, no ranges: nobody passes
  s.clientIPDiscard = 1;
  EXPECT_EQ(s.isClientIPMatch(&inside), 1);
  s.clientIPCount = 1;
  s.clientIPRanges[0][0] = ip(10, 0, 0, 1);
  s.clientIPRanges[0][1] = ip(10, 0, 0, 9);
  EXPECT_EQ(s.isClientIPMatch(&inside), 0);
  EXPECT_EQ(s.isClientIPMatch(&outside), 1);
  s.clientIPDiscard = 0;
  EXPECT_EQ(s.isClientIPMatch(&inside), 1);
  EXPECT_EQ(s.isClientIPMatch(&outside), 0);

  EXPECT_EQ(s.isContentFiltered(), 0);
  EXPECT_EQ(s.isURLMatch("/x.html"), 1);
  s.urlSubstrApply = 1;
  setList(s.urlSubstrs, &s.urlSubstrCount, {".gif", ".jpg"});
  // The URL-substring filter being on is what makes the server count as content-filtered.
  EXPECT_EQ(s.isContentFiltered(), 1);
  EXPECT_EQ(s.isURLMatch("/x.gif"), 1);
  EXPECT_EQ(s.isURLMatch("/x.html"), 0);
  s.urlSubstrDiscard = 1;
  EXPECT_EQ(s.isURLMatch("/x.gif"), 0);
  EXPECT_EQ(s.isURLMatch("/x.html"), 1);
  s.usrAgntSubstrApply = 1;
  setList(s.usrAgntSubstrs, &s.usrAgntSubstrCount, {"bot"});
  // The user-agent filter matches on a substring: "bot" is found in "searchbot/1" but not in
  // "Mozilla".
  EXPECT_EQ(s.isUserAgentMatch("searchbot/1"), 1);
  EXPECT_EQ(s.isUserAgentMatch("Mozilla"), 0);
}

TEST(OBHTTPServer, WireRecordIsExactAndTheConsolesFormReadsBack) {
  MultiServer multi;
  fillMulti(&multi);
  // A discard flag of 7 goes on the wire as the byte 1: any nonzero flag is sent as 1.
  multi.clientIPDiscard = 7;
  // Wire order follows the text record: type, one address, its alternate names, the name,
  // addresses, alternate names, filter name, then each filter's flags, count and entries. It ends
  // with the name, port, report count, report name and a closing zero count.
  const std::string sent =
      u8(1) + line("0.0.0.0") + u16(0) + line("farm") + u16(2) + line("10.0.0.1") +
      line("10.0.0.2") + u16(2) + line("www.a") + line("www.b") + line("") + u8(1) + u16(1) +
      line("sid") + line("X") + u8(1) + u8(1) + u16(1) + line("10.0.0.1") + line("10.0.0.9") +
      u8(1) + u8(0) + u16(1) + line(".gif") + u8(0) + u8(0) + u16(0) + line("farm") +
      u16(8080) + u16(1) + line("r") + u16(0);
  {
    SocketPair pair;
    ASSERT_EQ(multi.writeJ(pair.near()), 0);
    EXPECT_EQ(pair.drain(), sent);
  }
  // The console's form writes each flag with `flagIn`. It sends one address with one alternate
  // name "alias", a client range given high first, the name "web" and port 81.
  const std::string console =
      u8(0) + line("10.0.0.80") + u16(1) + line("alias") + line("") + u16(0) + u16(0) +
      line("f") + flagIn(0) + u16(0) + flagIn(1) + flagIn(0) + u16(1) + line("10.0.0.9") +
      line("10.0.0.1") + flagIn(0) + flagIn(0) + u16(0) + flagIn(0) + flagIn(0) + u16(0) +
      line("web") + u16(81) + u16(0);
  SocketPair pair;
  pair.feed(console);
  OB_HTTPServer back;
  ASSERT_EQ(back.readJ(pair.near()), 0);
  EXPECT_STREQ(back.getName(), "web");
  EXPECT_EQ(back.isAltDNS("alias"), 1);
  EXPECT_EQ(back.clientIPRanges[0][0], ip(10, 0, 0, 9));  // as sent: holds no address
  const uint32_t five = ip(10, 0, 0, 5);
  EXPECT_EQ(back.isClientIPMatch(&five), 0);
  EXPECT_EQ(watched(kServer, 81), 1);
}

class OBHTTPServerLog : public QuitTest {};

TEST_F(OBHTTPServerLog, WireRefusesBadTypesAddressesAndCountsAboveTheirPlaces) {
  const std::string single = u8(0) + line("10.0.0.80");
  // A valid prefix up to the filter name: the one-address part, no alternate names, an empty name,
  // no addresses and no several-address names.
  const std::string names = single + u16(0) + line("") + u16(0) + u16(0) + line("");
  const std::string many(600 * 2, '\n');  // enough lines for any count the reader would take
  struct Case {
    std::string bytes;
    const char* logged;
  } cases[] = {
      {u8(2) + line("0.0.0.0") + many, "refused: the HTTP server type 2 is neither 0 (one address) nor 1 (several addresses)"},
      {u8(0) + line("ten.0.0.1"), "refused: the HTTP server's address \"ten.0.0.1\" is malformed"},
      {single + u16(33) + many, "refused: an HTTP server has 33 alternate names, at most 32"},
      {single + u16(0) + line("") + u16(33) + many, "refused: an HTTP server has 33 server addresses, at most 32"},
      {single + u16(0) + line("") + u16(1) + line("10.0.0.256"), "refused: an address of the HTTP server of several addresses \"10.0.0.256\" is malformed"},
      {single + u16(0) + line("") + u16(0) + u16(33) + many, "refused: an HTTP server has 33 alternate names, at most 32"},
      {names + flagIn(1) + u16(513) + many, "refused: an HTTP server has 513 parameter masks, at most 512"},
      {names + flagIn(0) + u16(0) + flagIn(1) + flagIn(0) + u16(1) + line("x"),
       "refused: the low end of a client address range \"x\" is malformed"},
      {names + flagIn(0) + u16(0) + flagIn(1) + flagIn(0) + u16(1) + line("10.0.0.1") + line("y"),
       "refused: the high end of a client address range \"y\" is malformed"},
      {names + flagIn(0) + u16(0) + flagIn(1) + flagIn(0) + u16(513) + many,
       "refused: an HTTP server has 513 client address ranges, at most 512"},
      {names + flagIn(0) + u16(0) + flagIn(0) + flagIn(0) + u16(0) + flagIn(0) + flagIn(0) +
           u16(513) + many,
       "refused: an HTTP server has 513 URL substrings, at most 512"},
      {names + flagIn(0) + u16(1) + line("sid"), ""},  // the stream ends inside the list
  };
  for (const Case& c : cases) {
    startLog();
    SocketPair pair;
    pair.feed(c.bytes);
    OB_HTTPServer s;
    EXPECT_EQ(s.readJ(pair.near()), -1) << c.logged;
    // Each refused record still leaves the type at 0 or 1. Each case's message must appear in the
    // log started for that case alone.
    EXPECT_LE(s.getServerType(), 1);
    EXPECT_NE(logText().find(c.logged), std::string::npos) << "log: " << logText();
  }
}

class OBHTTPServerFile : public QuitTest {};

TEST_F(OBHTTPServerFile, MalformedRecordsEndTheProcessWithTheirMessage) {
  auto withLine = [](const std::string& from, const std::string& to) {
    std::string text = kMultiText;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {withLine("serverType{1}", "serverType{2}"),
       "the HTTP server type 2 is neither 0 (one address) nor 1 (several addresses)"},
      {withLine("10.0.0.1 10.0.0.2}", "10.0.0.1 255.255.255.255}"),
       "the HTTP server address \"255.255.255.255\" is malformed"},
      {withLine("mNumOfIPAddresses{2}", "mNumOfIPAddresses{33}"),
       "the HTTP server lists 33 server addresses, not 0 to 32"},
      {withLine("mNumOfAltDNSes{2}", "mNumOfAltDNSes{33}"),
       "the HTTP server lists 33 alternate names, not 0 to 32"},
      {withLine("paramMaskCount{1}", "paramMaskCount{513}"),
       "the HTTP server lists 513 parameter masks, not 0 to 512"},
      {withLine("10.0.0.1 10.0.0.9\n", "10.0.0.1\n"),
       "the HTTP server's client address range \"10.0.0.1\" is not two addresses, low and high"},
  };
  for (const Case& c : cases) {
    expectQuit(
        [&] {
          OB_HTTPServer s;
          readText(&s, c.text);
        },
        c.message);
  }
  expectQuit(
      [] {
        OB_HTTPServer s;
        // Type 3 is neither 0 nor 1, so `isAltDNS` ends the process instead of answering.
        s.setServerType(3);
        s.isAltDNS("x");
      },
      "httpServer_isAltDNS: invalid server type for this function");
}

}  // namespace
