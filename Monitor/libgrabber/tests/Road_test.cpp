// The whole capture road on real traces: each recording (the project's own, and the shared traces
// when they are there) is replayed through a "file:" adapter into the packet manager, the stream
// builder and both consumers, and the transactions that reach the writers are compared with what
// tshark reads from the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../bench/Road.h"
#include "FileText.h"
#include "FrameBuilder.h"
#include "OB_CLFWriter.h"
#include "OB_Log.h"
#include "OB_NamedStringList.h"
#include "OB_Options.h"
#include "OB_String.h"
#include "PcapWriter.h"
#include "TempDir.h"
#include "UTimeStamp.h"
#include "Tshark.h"
#include "records/OB_Consumer.h"
#include "tcp/OB_PacketStream.h"
#include "tcp/OB_TCPSession.h"
#include "tcp/OB_TCPSessionStats.h"

namespace {

using corrana_test::haveTshark;

using road::FTPConnection;
using road::Server;
using corrana_test::tsharkFields;

// What tshark reads from one trace: the HTTP requests the road must turn into transactions,
// with their servers, and the FTP control connections keyed by client address and port.
//
// Request lines without an HTTP version ("GET /HTTP/1.1", "OPTIONS"), which tshark reads
// leniently, are the HTTP parser's to judge; they are counted apart. Requests on a connection
// whose start was not captured are compared as any others: the road picks it up mid-stream.
struct TsharkView {
  std::vector<std::pair<std::string, std::string>> requests;
  size_t requestsWithoutVersion = 0;
  std::set<Server> httpServers;
  std::map<std::pair<std::string, std::string>, FTPConnection> ftp;
  std::map<std::pair<std::string, std::string>, bool> ftpContinued;  // inside a multi-line reply
  std::set<Server> ftpServers;
};

TsharkView readWithTshark(const std::string& path) {
  TsharkView view;
  struct Request {
    std::string stream, method, uri, version;
  };
  std::vector<Request> requests;
  for (const auto& row :
       corrana_test::tsharkMessages(path, "http.request",
                    "-e tcp.stream -e ip.dst -e tcp.dstport -e http.request.method "
                    "-e http.request.uri -e http.request.version")) {
    if (row.size() < 6 || row[1].empty() || row[3].empty()) continue;
    requests.push_back({row[0], row[3], row[4], row[5]});
    view.httpServers.insert({corrana_test::ipv4Address(row[1].c_str()),
                             static_cast<uint16_t>(atoi(row[2].c_str()))});
  }
  for (const Request& request : requests) {
    if (request.version.empty()) {
      ++view.requestsWithoutVersion;
    } else {
      view.requests.emplace_back(request.method, request.uri);
    }
  }
  for (const auto& row : tsharkFields(path, "ftp",
                                      "-e ip.src -e ip.dst -e tcp.srcport -e tcp.dstport "
                                      "-e ftp.request.command -e ftp.request.arg "
                                      "-e ftp.response.code")) {
    if (row.size() < 7) continue;
    if (row[3] == "21" && !row[4].empty()) {
      view.ftp[{row[0], row[2]}].commands.emplace_back(row[4], row[5]);
      view.ftpServers.insert({corrana_test::ipv4Address(row[1].c_str()), 21});
    } else if (row[2] == "21") {
      const std::pair<std::string, std::string> client{row[1], row[3]};
      corrana_test::addFTPReplyCodes(row[6], view.ftp[client].replyCodes,
                                     view.ftpContinued[client]);
      view.ftpServers.insert({corrana_test::ipv4Address(row[0].c_str()), 21});
    }
  }
  return view;
}

// Text as tshark prints it: a byte that does not begin a whole UTF-8 sequence becomes U+FFFD.
std::string asTsharkShows(const std::string& text) {
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                                          : (lead >> 3) == 30                ? 4
                                                                             : 0;
    bool whole = length != 0 && i + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k)
      whole = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
    if (whole) {
      shown.append(text, i, length);
      i += length;
    } else {
      shown += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return shown;
}

// Makes install the install folder, its adapter replaying the capture file at path.
void installReplaying(const corrana_test::TempDir& install, const std::string& path) {
  mkdir((install.path() + "/admin").c_str(), 0755);
  mkdir((install.path() + "/logs").c_str(), 0755);
  setenv("OB_INSTALLDIR", install.path().c_str(), 1);
  std::ofstream(install.path() + "/admin/adapters.cfg") << "adapter: file:" << path << "\n";
}

// Replays one trace through the road and compares the transactions that reach the writers with
// what tshark reads; adds the HTTP requests the road passed on to requestsSeen.
void roadMatchesTshark(const std::filesystem::path& trace, size_t* requestsSeen) {
  corrana_test::TempDir install;
  installReplaying(install, trace.string());
  TsharkView expected = readWithTshark(trace.string());

  road::Road road(expected.httpServers, expected.ftpServers, true);
  ASSERT_TRUE(road.run());
  EXPECT_EQ(road.readError, "");

  std::vector<std::pair<std::string, std::string>> want = expected.requests;
  std::vector<std::pair<std::string, std::string>> got = road.httpWriter->requests;
  for (auto& [method, uri] : got) uri = asTsharkShows(uri);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  if (expected.requestsWithoutVersion == 0) {
    EXPECT_EQ(got, want);
  } else {
    // Every request with a version is there; what else the parser made of the others is not
    // compared.
    std::vector<std::pair<std::string, std::string>> missing;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << missing.size() << " requests missing";
    EXPECT_LE(got.size(), want.size() + expected.requestsWithoutVersion);
  }
  *requestsSeen += got.size();

  std::vector<FTPConnection> wantFTP;
  for (auto& [key, connection] : expected.ftp) wantFTP.push_back(connection);
  std::vector<FTPConnection> gotFTP = road.ftpWriter->connections;
  std::sort(wantFTP.begin(), wantFTP.end());
  std::sort(gotFTP.begin(), gotFTP.end());
  EXPECT_EQ(gotFTP.size(), wantFTP.size());
  EXPECT_TRUE(gotFTP == wantFTP);

  // Every frame was counted, and nothing on these small traces ran out of pooled buffers.
  uint32_t frames = 0;
  road.manager->getValue(OB_CaptureEngineStats::kAllPacksSeen, &frames);
  EXPECT_GT(frames, 0u);
  OB_Log::reset();
}

// The project's own recordings, HTTP and FTP, so that a plain clone runs the whole road on real
// traffic too; then the shared traces, when they are there.
TEST(Road, RecordingsGiveTheTransactionsTsharkSees) {
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed: nothing to compare with";
  size_t requestsSeen = 0;
  for (const std::filesystem::path& trace : corrana_test::traceFiles()) {
    SCOPED_TRACE(trace.filename().string());
    roadMatchesTshark(trace, &requestsSeen);
  }
  EXPECT_GT(requestsSeen, 0u);
}

// The shared keep-alive connection recorded with a 200-byte snap length, replayed from its
// handshake: every response head shows its status but not its length, and the byte limit cuts
// the connection into pieces right after such heads. Each of its requests, answered one by one,
// gets the status tshark pairs with it by order (each response came before the next request).
TEST(Road, AKeepAliveConnectionCutAt200BytesGivesEveryRequestItsOwnStatus) {
  // An extra check where the shared traces stand beside the checkout: a plain clone has the
  // frame-built cases of the same fault (HTTPSnapCut), and skips nothing for want of the trace.
  const std::string packed = std::string(CORRANA_TRACES_DIR) + "/keepalive-cut200.pcap.xz";
  if (!std::filesystem::exists(packed)) return;
  if (!haveTshark()) GTEST_SKIP() << "tshark is not installed: nothing to compare with";
  if (system("xz --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xz is not installed: " << packed << " cannot be unpacked";
  corrana_test::TempDir install;
  const std::string path = install.file("keepalive-cut200.pcap");
  ASSERT_EQ(system(("xz -dc '" + packed + "' > '" + path + "'").c_str()), 0) << packed;

  const auto requests = corrana_test::tsharkMessages(
      path, "http.request",
      "-e frame.number -e ip.dst -e tcp.dstport -e http.request.method -e http.request.uri");
  const auto responses = corrana_test::tsharkMessages(path, "http.response.code",
                                                      "-e frame.number -e http.response.code");
  ASSERT_EQ(requests.size(), 3750u);
  ASSERT_EQ(responses.size(), requests.size());
  std::vector<std::string> want;
  for (size_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(requests[i].size(), 5u);
    ASSERT_EQ(responses[i].size(), 2u);
    const long asked = atol(requests[i][0].c_str());
    const long answered = atol(responses[i][0].c_str());
    ASSERT_GT(answered, asked) << requests[i][4];
    if (i + 1 < requests.size()) {
      ASSERT_LT(answered, atol(requests[i + 1][0].c_str()));
    }
    want.push_back(requests[i][3] + " " + requests[i][4] + " " + responses[i][1]);
  }

  installReplaying(install, path);
  const Server server{corrana_test::ipv4Address(requests[0][1].c_str()),
                      static_cast<uint16_t>(atoi(requests[0][2].c_str()))};
  road::Road road({server}, {}, false, true);
  ASSERT_TRUE(road.run());
  EXPECT_EQ(road.readError, "");
  EXPECT_EQ(road.httpWriter->sessions, 1u);
  // Client, server, method, URI, status, ...: the pieces are parsed and written in order.
  std::vector<std::string> got;
  for (const std::string& line : road.httpWriter->lines) {
    std::vector<std::string> fields(1);
    for (const char c : line) {
      if (c == '\t') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    ASSERT_GE(fields.size(), 5u) << line;
    got.push_back(fields[2] + " " + asTsharkShows(fields[3]) + " " + fields[4]);
  }
  ASSERT_EQ(got.size(), want.size());
  size_t differ = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    if (differ++ == 0) {
      ADD_FAILURE() << "request " << i + 1 << ": " << got[i] << ", tshark: " << want[i];
    }
  }
  EXPECT_EQ(differ, 0u) << "requests whose status is not tshark's";
  OB_Log::reset();
}

// A connection longer than the byte limit reaches the writers in pieces: they count one
// connection, and bytes missing from two of its pieces make it one discontiguous connection.
TEST(Road, AConnectionCutIntoPiecesCountsOnce) {
  corrana_test::TempDir install;
  const uint32_t serverIP = corrana_test::ipv4Address("198.18.0.1");
  corrana_test::TcpConversation c({corrana_test::ipv4Address("198.18.0.2"), 40000, {2, 0, 0, 0, 0, 1}},
                                  {serverIP, 80, {2, 0, 0, 0, 0, 2}});
  const std::string body(3000000, 'b');
  c.handshake().send(corrana_test::TcpConversation::kClient, "GET /big HTTP/1.1\r\nHost: b\r\n\r\n");
  const size_t response = c.size();
  c.send(corrana_test::TcpConversation::kServer,
         "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + body);
  c.close();
  // One segment lost in the first piece, one in the second (a piece holds about 842).
  std::vector<corrana_test::Frame> frames = c.frames();
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(response + 1000));
  frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(response + 100));
  const std::string path = install.path() + "/long.pcap";
  ASSERT_TRUE(corrana_test::PcapWriter::write(path, frames));
  installReplaying(install, path);

  road::Road road({{serverIP, 80}}, {}, false);
  ASSERT_TRUE(road.run());
  EXPECT_EQ(road.httpWriter->sessions, 1u);
  EXPECT_EQ(OB_TCPSessionStats::value(getTCPSessionStats()->timedOutGaps), 1u);
  OB_Log::reset();
}

// A connection still open where the replay ends, its request unanswered and sent in two
// segments, is handed on at the end with that request. The frames are stamped with the wall
// clock, so the stream builder's own sweeps, which read the wall clock once the replay has let
// it go, never find the connection idle: only the road's end hands it on.
TEST(Road, ARequestOnAConnectionOpenAtTheEndIsLogged) {
  corrana_test::TempDir install;
  const uint32_t serverIP = corrana_test::ipv4Address("198.18.0.1");
  corrana_test::TcpConversation c({corrana_test::ipv4Address("198.18.0.2"), 40001, {2, 0, 0, 0, 0, 1}},
                                  {serverIP, 80, {2, 0, 0, 0, 0, 2}}, UTimeStamp::GetTimeStamp());
  const std::string body = "field=value&other=thing";
  c.handshake()
      .send(corrana_test::TcpConversation::kClient,
            "POST /form HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n")
      .ack(corrana_test::TcpConversation::kServer)
      .send(corrana_test::TcpConversation::kClient, body);
  const std::string path = install.path() + "/open.pcap";
  ASSERT_TRUE(corrana_test::PcapWriter::write(path, c.frames()));
  installReplaying(install, path);

  road::Road road({{serverIP, 80}}, {}, true);
  ASSERT_TRUE(road.run());
  const std::vector<std::pair<std::string, std::string>> want{{"POST", "/form"}};
  EXPECT_EQ(road.httpWriter->requests, want);
  EXPECT_EQ(road.httpWriter->sessions, 1u);
  OB_Log::reset();
}

// The servers that answer a SYN from port 80 in these frames.
std::set<Server> httpServersOf(const std::vector<corrana_test::Frame>& frames) {
  std::set<Server> servers;
  OB_Packet packet;
  for (const corrana_test::Frame& frame : frames) {
    packet.setPacketInfo(frame.bytes.data(), static_cast<int>(frame.bytes.size()));
    if ((packet.getCode() & (OB_Packet::kSYN | OB_Packet::kACK)) ==
            (OB_Packet::kSYN | OB_Packet::kACK) &&
        packet.srcPort == 80)
      servers.insert({packet.srcIP, 80});
  }
  return servers;
}

// The access log the road writes for these frames, replayed from a savefile; its lines sorted,
// since the connections still open at the end are handed on in no fixed order.
std::vector<std::string> accessLogOf(const std::vector<corrana_test::Frame>& frames,
                                     const std::set<Server>& servers) {
  corrana_test::TempDir install;
  const std::string path = install.path() + "/trace.pcap";
  EXPECT_TRUE(corrana_test::PcapWriter::write(path, frames));
  installReplaying(install, path);
  OB_NamedStringList options;
  options.setOwner(1);
  options.append(new OB_String("access.log"), "CommonLogFile");
  setOptions(&options);
  {
    road::Road road(servers, {}, false);
    OB_CLFWriter* clf = OB_CLFWriter::create();
    road.http->append(clf);
    clf->release();  // the consumer's writer list holds its own reference
    EXPECT_TRUE(road.run());
  }
  setOptions(nullptr);
  OB_Log::reset();
  std::vector<std::string> lines;
  std::istringstream text(corrana_test::readFile(install.path() + "/logs/access.log"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The frames with their outermost tag's type made `type` (a provider's 0x9100 tag).
std::vector<corrana_test::Frame> outerTagType(std::vector<corrana_test::Frame> frames,
                                              uint16_t type) {
  for (corrana_test::Frame& frame : frames) {
    frame.bytes[12] = static_cast<uint8_t>(type >> 8);
    frame.bytes[13] = static_cast<uint8_t>(type);
  }
  return frames;
}

// A trunk's mirror port shows the conversations behind VLAN tags: each HTTP recording, replayed
// with an 802.1Q tag on every frame, with an 802.1ad or a 0x9100 one and an 802.1Q one, and
// behind three tags, gives the access log it gives untagged.
TEST(Road, TaggedRecordingsGiveTheAccessLogOfTheUntaggedOnes) {
  size_t lines = 0;
  for (const std::filesystem::path& trace : corrana_test::traceFiles("http_")) {
    SCOPED_TRACE(trace.filename().string());
    std::vector<corrana_test::Frame> frames;
    ASSERT_TRUE(corrana_test::PcapWriter::read(trace.string(), &frames));
    const std::set<Server> servers = httpServersOf(frames);
    const std::vector<std::string> untagged = accessLogOf(frames, servers);
    lines += untagged.size();
    EXPECT_EQ(accessLogOf(corrana_test::withVlanTags(frames, 0x0007), servers), untagged);
    EXPECT_EQ(accessLogOf(corrana_test::withVlanTags(frames, 0x0007, 0x0064), servers), untagged);
    EXPECT_EQ(accessLogOf(outerTagType(corrana_test::withVlanTags(frames, 0x0007, 0x0064), 0x9100),
                          servers),
              untagged);
    EXPECT_EQ(accessLogOf(corrana_test::withVlanTags(corrana_test::withVlanTags(frames, 0x0007),
                                                     0x0008, 0x0064),
                          servers),
              untagged);
  }
  EXPECT_GT(lines, 0u);
}

// Each line of an access log as "METHOD URI STATUS BYTES": what a cut capture can still show.
std::vector<std::string> requestsStatusesAndSizes(const std::vector<std::string>& log) {
  std::vector<std::string> shown;
  for (const std::string& line : log) {
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    std::istringstream after(line.substr(close + 1));
    std::string status;
    std::string bytes;
    after >> status >> bytes;
    std::string request = line.substr(open + 1, close - open - 1);
    request = request.substr(0, request.rfind(' '));  // without " HTTP/1.1"
    shown.push_back(request + " " + status + " " + bytes);
  }
  std::sort(shown.begin(), shown.end());
  return shown;
}

// A capture whose snap length cut the frames: each head shows its request or status line, the
// sizes of bodies cut short are unknown, and no response is made a server error: each is paired
// by what the server acknowledged when it began. At 200 bytes the requests and the short 404 are
// whole; at 96 only each message's first line is.
TEST(Road, FramesCutByTheSnapLengthShowTheirRequestsAndStatuses) {
  using corrana_test::TcpConversation;
  const uint32_t serverIP = corrana_test::ipv4Address("198.18.0.1");
  const std::string common =
      "Server: nginx/1.22.1\r\nDate: Sat, 12 Dec 2026 20:00:00 GMT\r\nContent-Type: text/html\r\n"
      "Last-Modified: Fri, 11 Dec 2026 10:00:00 GMT\r\nConnection: keep-alive\r\n"
      "ETag: \"6578a1b0-1388\"\r\n";
  struct Exchange {
    std::string method, uri, response;
  };
  const std::vector<Exchange> exchanges = {
      {"GET", "/big.html",
       "HTTP/1.1 200 OK\r\n" + common + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'b')},
      {"GET", "/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
      {"GET", "/same.html", "HTTP/1.1 304 Not Modified\r\n" + common + "\r\n"},
      {"HEAD", "/big.html", "HTTP/1.1 200 OK\r\n" + common + "Content-Length: 5000\r\n\r\n"},
      {"GET", "/small.html",
       "HTTP/1.1 200 OK\r\n" + common + "Content-Length: 100\r\n\r\n" + std::string(100, 's')},
      // Last on its connection, with its body in its segment: it ends where the bytes end.
      {"PUT", "/upload", "HTTP/1.1 201 Created\r\n" + common + "Content-Length: 0\r\n\r\n"},
  };
  std::vector<corrana_test::Frame> frames;
  for (uint16_t connection = 0; connection < 3; ++connection) {
    TcpConversation c({corrana_test::ipv4Address("198.18.0.2"),
                       static_cast<uint16_t>(40100 + connection), {2, 0, 0, 0, 0, 1}},
                      {serverIP, 80, {2, 0, 0, 0, 0, 2}}, 1700000000000000ull + connection);
    c.handshake();
    for (const Exchange& e : exchanges) {
      const std::string body = e.method == "PUT" ? "Content-Length: 2\r\n\r\nok" : "\r\n";
      c.send(TcpConversation::kClient, e.method + " " + e.uri + "?c" + std::to_string(connection) +
                                           " HTTP/1.1\r\nHost: 198.18.0.1\r\nUser-Agent: "
                                           "curl/7.88.1\r\nAccept: */*\r\n" + body)
          .send(TcpConversation::kServer, e.response)
          .ack(TcpConversation::kClient);
    }
    c.close();
    frames.insert(frames.end(), c.frames().begin(), c.frames().end());
  }
  // A request whose head was cut, answered "100 Continue" before its body: the final response
  // that follows is its answer.
  TcpConversation form({corrana_test::ipv4Address("198.18.0.2"), 40199, {2, 0, 0, 0, 0, 1}},
                       {serverIP, 80, {2, 0, 0, 0, 0, 2}}, 1700000000500000ull);
  form.handshake()
      .send(TcpConversation::kClient,
            "POST /form HTTP/1.1\r\nHost: 198.18.0.1\r\nExpect: 100-continue\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nUser-Agent: curl/7.88.1\r\nContent-Length: "
            "3000\r\n\r\n")
      .send(TcpConversation::kServer, "HTTP/1.1 100 Continue\r\n\r\n")
      .send(TcpConversation::kClient, std::string(3000, 'f'))
      .send(TcpConversation::kServer,
            "HTTP/1.1 200 OK\r\n" + common + "Content-Length: 3000\r\n\r\n" +
                std::string(3000, 'r'))
      .ack(TcpConversation::kClient)
      .close();
  frames.insert(frames.end(), form.frames().begin(), form.frames().end());
  auto expected = [&exchanges](const std::vector<std::string>& statusesAndSizes) {
    std::vector<std::string> lines{"POST /form " + statusesAndSizes.back()};
    for (int connection = 0; connection < 3; ++connection)
      for (size_t i = 0; i < exchanges.size(); ++i)
        lines.push_back(exchanges[i].method + " " + exchanges[i].uri + "?c" +
                        std::to_string(connection) + " " + statusesAndSizes[i]);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::set<Server> servers{{serverIP, 80}};
  // The last status and size are those of the form.
  EXPECT_EQ(requestsStatusesAndSizes(accessLogOf(frames, servers)),
            expected({"200 5000", "404 9", "304 0", "200 0", "200 100", "201 0", "200 3000"}));
  // What the snap length cut from a segment is no missing segment: no connection counts as
  // discontiguous (the road's stream builder cleared the count when it was made).
  auto gaps = [] { return OB_TCPSessionStats::value(getTCPSessionStats()->timedOutGaps); };
  EXPECT_EQ(requestsStatusesAndSizes(accessLogOf(corrana_test::cutToSnapLength(frames, 200), servers)),
            expected({"200 -", "404 9", "304 0", "200 0", "200 -", "201 -", "200 -"}));
  EXPECT_EQ(gaps(), 0u);
  EXPECT_EQ(requestsStatusesAndSizes(accessLogOf(corrana_test::cutToSnapLength(frames, 96), servers)),
            expected({"200 -", "404 -", "304 0", "200 0", "200 -", "201 -", "200 -"}));
  EXPECT_EQ(gaps(), 0u);
}

}  // namespace

namespace {

using corrana_test::TcpConversation;

const uint32_t kServerIP = corrana_test::ipv4Address("198.18.0.1");

TcpConversation webConnection(uint16_t clientPort, uint64_t start = 1700000000000000ull,
                              uint32_t clientIsn = 1000, uint32_t serverIsn = 500000) {
  return TcpConversation({corrana_test::ipv4Address("198.18.0.2"), clientPort, {2, 0, 0, 0, 0, 1}},
                         {kServerIP, 80, {2, 0, 0, 0, 0, 2}}, start, clientIsn, serverIsn);
}

std::string request(const std::string& uri, const std::string& headers = "") {
  return "GET " + uri + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n";
}
std::string response(size_t length, const std::string& type = "text/html",
                     const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'x');
}

// "METHOD URI STATUS BYTES" of each line of the access log the road writes for these frames.
std::vector<std::string> shownFor(const std::vector<corrana_test::Frame>& frames) {
  return requestsStatusesAndSizes(accessLogOf(frames, {{kServerIP, 80}}));
}

// The capture begins after /q1 was sent and sees /q2, sent before any response came: the first
// response answers /q1, a request it never saw. Where bytes lost or cut inside a body of known
// length leave every head in its place, the heads are still counted and each request gets its
// own response; where they hide how many responses there are (a head lost, a chunk-size line
// lost, heads cut by the snap length), the requests whose responses cannot be told apart stay
// without one, and the numbers of the later requests still pair them with their own.
TEST(Road, APickedUpPipelinedConnectionPairsOnlyWhatTheNumbersShow) {
  enum Loss { kNone, kBodySegment, kSnapLength, kHead, kChunkLine };
  auto shown = [](Loss loss) {
    TcpConversation c = webConnection(41003);
    c.handshake().send(TcpConversation::kClient, request("/q1"));
    const size_t capture = c.size();
    c.send(TcpConversation::kClient, request("/q2"));
    const size_t first = c.size();
    if (loss == kChunkLine) {
      const std::string chunk = "7d0\r\n" + std::string(2000, 'c') + "\r\n";
      c.send(TcpConversation::kServer,
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk + "0\r\n\r\n",
             1000);
    } else {
      c.send(TcpConversation::kServer, response(5000, "text/html"));
    }
    const size_t second = c.size();
    c.send(TcpConversation::kServer, response(66, "text/css"));
    c.send(TcpConversation::kClient, request("/q3")).send(TcpConversation::kServer, response(77));
    c.ack(TcpConversation::kClient).close();
    std::vector<corrana_test::Frame> frames = c.frames();
    // Frame first + 2: inside the 5,000-byte body, or the second chunk's size line.
    if (loss == kBodySegment || loss == kChunkLine) frames.erase(frames.begin() + first + 2);
    if (loss == kHead) frames.erase(frames.begin() + second);
    frames.erase(frames.begin(), frames.begin() + capture);
    if (loss == kSnapLength) frames = corrana_test::cutToSnapLength(frames, 200);
    return shownFor(frames);
  };
  const std::vector<std::string> own{"GET /q2 200 66", "GET /q3 200 77"};
  EXPECT_EQ(shown(kNone), own);
  EXPECT_EQ(shown(kBodySegment), own);
  EXPECT_EQ(shown(kSnapLength), own);
  const std::vector<std::string> told{"GET /q2 500 0", "GET /q3 200 77"};
  EXPECT_EQ(shown(kHead), told);
  EXPECT_EQ(shown(kChunkLine), told);
}

// The same with a server's long heads cut at 200 bytes: the unseen /r1's 404 and /r2's
// 200 show their status lines but not their lengths, so nothing tells which is /r2's; /r3's
// response is its own by its numbers, its size unknown.
TEST(Road, HeadsCutByTheSnapLengthPairNoResponseWithAnotherRequest) {
  const std::string common =
      "Server: nginx/1.22.1\r\nDate: Sat, 12 Dec 2026 20:00:00 GMT\r\nContent-Type: text/html\r\n"
      "Last-Modified: Fri, 11 Dec 2026 10:00:00 GMT\r\nConnection: keep-alive\r\n"
      "ETag: \"6578a1b0-1388\"\r\n";
  TcpConversation c = webConnection(41005);
  c.handshake().send(TcpConversation::kClient, request("/r1"));
  const size_t capture = c.size();
  c.send(TcpConversation::kClient, request("/r2"));
  c.send(TcpConversation::kServer,
         "HTTP/1.1 404 Not Found\r\n" + common + "Content-Length: 9\r\n\r\nnot found");
  c.send(TcpConversation::kServer,
         "HTTP/1.1 200 OK\r\n" + common + "Content-Length: 3000\r\n\r\n" + std::string(3000, 'y'));
  c.ack(TcpConversation::kClient).send(TcpConversation::kClient, request("/r3"));
  c.send(TcpConversation::kServer,
         "HTTP/1.1 200 OK\r\n" + common + "Content-Length: 40\r\n\r\n" + std::string(40, 'z'));
  c.ack(TcpConversation::kClient).close();
  std::vector<corrana_test::Frame> frames(c.frames().begin() + static_cast<std::ptrdiff_t>(capture),
                                          c.frames().end());
  EXPECT_EQ(shownFor(frames), (std::vector<std::string>{"GET /r2 200 3000", "GET /r3 200 40"}));
  EXPECT_EQ(shownFor(corrana_test::cutToSnapLength(frames, 200)),
            (std::vector<std::string>{"GET /r2 500 0", "GET /r3 200 -"}));
}

// A connection open before the capture whose requests carry 400 bytes of headers, cut at 200
// bytes: each request's method and URI lie in the bytes kept, so the first one picks the
// connection up, and every request is logged as on a connection whose handshake was seen.
TEST(Road, ARequestCutByTheSnapLengthPicksItsConnectionUp) {
  TcpConversation c = webConnection(41004);
  c.handshake();
  const size_t capture = c.size();
  const std::string pad = "X-Pad: " + std::string(380, 'p') + "\r\n";
  for (const char* uri : {"/p1", "/p2", "/p3"}) {
    c.send(TcpConversation::kClient, request(uri, pad))
        .send(TcpConversation::kServer, response(20));
    c.ack(TcpConversation::kClient);
  }
  c.close();
  const std::vector<std::string> all{"GET /p1 200 20", "GET /p2 200 20", "GET /p3 200 20"};
  std::vector<corrana_test::Frame> picked(c.frames().begin() + static_cast<std::ptrdiff_t>(capture),
                                          c.frames().end());
  EXPECT_EQ(shownFor(corrana_test::cutToSnapLength(picked, 200)), all);
  EXPECT_EQ(shownFor(corrana_test::cutToSnapLength(c.frames(), 200)), all);
}

}  // namespace

namespace {

using corrana_test::TcpConversation;

// Copies the bytes each direction of a finished session stored, before the consumers after it
// parse (and let go of) them: what the capture kept of the connection, in sequence order.
class StoredBytes : public OB_Consumer {
 public:
  int processObject(OB_Object* object) override {
    OB_TCPSession* session = obQuery<OB_TCPSession>(object);
    if (session == nullptr) return -1;
    client += bytesOf(session->client);
    server += bytesOf(session->server);
    return 0;
  }
  std::string client;
  std::string server;

 private:
  static std::string bytesOf(OB_PacketStream& stream) {
    std::string bytes;
    if (stream.setFirst() != 0) return bytes;
    for (;;) {
      const uint32_t span = stream.getNextSpan();
      bytes.append(reinterpret_cast<const char*>(stream.getNextPtr()), span);
      if (stream.bumpToNext(static_cast<int32_t>(span)) == 0) return bytes;
    }
  }
};

// A 200 response whose head and body take `total` bytes together.
std::string responseTaking(size_t total) {
  std::string text = response(total - 70);
  return response(total - 70 + total - text.size());
}

// A frame the snap length cut holds its payload's first bytes, however long the payload: the
// road hands them on in pieces of at most 1,460 bytes, the last piece running to the segment's
// end with what is left of the bytes captured, as a short frame cut so goes on. The stream then
// holds every byte captured, the bytes past each cut are counted as not captured (never as no
// memory), and a head in those bytes, wherever it lies in the segment, gives its transaction.
TEST(Road, FramesCutByTheSnapLengthGiveEveryByteBeforeTheCut) {
  const std::string cookie = "Cookie: " + std::string(2500, 'k') + "\r\n";
  struct Case {
    const char* what;
    size_t kept;  // payload bytes the snap length leaves of each frame
    std::function<void(TcpConversation&)> talk;
    std::vector<std::string> shown;  // "METHOD URI STATUS BYTES", sorted
  };
  // One response in one segment of `size` bytes.
  auto oneSegment = [](size_t size) {
    return [size](TcpConversation& c) {
      c.send(TcpConversation::kClient, request("/r"))
          .send(TcpConversation::kServer, responseTaking(size), 65000);
    };
  };
  // Its transaction as shown.
  auto answered = [](size_t size) {
    const std::string text = responseTaking(size);
    return std::vector<std::string>{"GET /r 200 " +
                                    std::to_string(text.size() - text.find("\r\n\r\n") - 4)};
  };
  const std::vector<Case> cases = {
      {"3,000 bytes cut inside the first 1,460", 1000, oneSegment(3000), answered(3000)},
      {"3,000 bytes cut at a piece's edge", 2920, oneSegment(3000), answered(3000)},
      {"65,000 bytes cut inside a later piece", 7 * 1460 + 333, oneSegment(65000),
       answered(65000)},
      {"65,000 bytes cut at the first piece's edge", 1460, oneSegment(65000), answered(65000)},
      // Two pipelined requests answered in 65,000-byte segments: the second response's head
      // lies in the fourth piece of the first segment, the cut in its body.
      {"a second response's head whole, cut in its body", 6000,
       [](TcpConversation& c) {
         c.send(TcpConversation::kClient, request("/a"))
             .send(TcpConversation::kClient, request("/b"));
         const std::string both = response(5000) + response(100000);
         for (size_t at = 0; at < both.size(); at += 65000)
           c.send(TcpConversation::kServer, both.substr(at, 65000), 65000)
               .ack(TcpConversation::kClient);
       },
       {"GET /a 200 5000", "GET /b 200 100000"}},
      {"a request's head cut in its second piece", 1600,
       [&cookie](TcpConversation& c) {
         c.send(TcpConversation::kClient, request("/long", cookie), 65000)
             .send(TcpConversation::kServer, response(20));
       },
       {"GET /long 200 20"}},
  };
  const uint32_t serverIP = corrana_test::ipv4Address("198.18.0.1");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TcpConversation c = webConnection(41010);
    c.handshake();
    test.talk(c);
    c.ack(TcpConversation::kClient).close();
    const std::vector<corrana_test::Frame> frames =
        corrana_test::cutToSnapLength(c.frames(), 54 + test.kept);
    // What the capture kept of each direction, and what it cut.
    std::string keptClient;
    std::string keptServer;
    uint32_t cutFrames = 0;
    uint32_t cutBytes = 0;
    OB_Packet packet;
    for (const corrana_test::Frame& frame : frames) {
      packet.setPacketInfo(frame.bytes.data(), static_cast<int>(frame.bytes.size()));
      const std::string payload(
          reinterpret_cast<const char*>(frame.bytes.data()) + packet.getPayloadOffset(),
          packet.getCapturedContentSize());
      (packet.srcPort == 80 ? keptServer : keptClient) += payload;
      if (frame.wireLength > frame.bytes.size()) {
        ++cutFrames;
        cutBytes += frame.wireLength - static_cast<uint32_t>(frame.bytes.size());
      }
    }
    ASSERT_GT(cutFrames, 0u);

    corrana_test::TempDir install;
    const std::string path = install.path() + "/cut.pcap";
    ASSERT_TRUE(corrana_test::PcapWriter::write(path, frames));
    installReplaying(install, path);
    // Goes after the road, whose stream builder lists it.
    std::unique_ptr<StoredBytes, void (*)(StoredBytes*)> stored(
        new StoredBytes(), [](StoredBytes* consumer) { obRelease(consumer); });
    {
      road::Road road({{serverIP, 80}}, {}, false, true);
      road.builder->first();
      road.builder->insert(stored.get());
      ASSERT_TRUE(road.run());
      std::vector<std::string> shown;
      for (const std::string& line : road.httpWriter->lines) {
        std::vector<std::string> fields(1);
        for (char ch : line) {
          if (ch == '\t')
            fields.emplace_back();
          else
            fields.back().push_back(ch);
        }
        shown.push_back(fields[2] + " " + fields[3] + " " + fields[4] + " " + fields[6]);
      }
      std::sort(shown.begin(), shown.end());
      EXPECT_EQ(shown, test.shown);
    }
    EXPECT_EQ(stored->client, keptClient);
    EXPECT_EQ(stored->server, keptServer);
    const OB_TCPSessionStats& stats = *getTCPSessionStats();
    EXPECT_EQ(OB_TCPSessionStats::value(stats.segmentsNoMemory), 0u);
    EXPECT_EQ(OB_TCPSessionStats::value(stats.segmentsNotCaptured), cutFrames);
    EXPECT_EQ(OB_TCPSessionStats::value(stats.bytesNotCaptured), cutBytes);
    // Bytes cut from a segment whose first bytes were kept are no missing segment.
    EXPECT_EQ(OB_TCPSessionStats::value(stats.timedOutGaps), 0u);
    OB_Log::reset();
  }
}

}  // namespace
