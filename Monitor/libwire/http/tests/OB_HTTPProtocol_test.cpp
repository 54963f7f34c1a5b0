// The HTTP analyser's object: the value hand-over with its field widths, the pairing of responses
// with requests, the transaction pool's limit, content-type completion and the common-log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FileText.h"
#include "HTTPTestSupport.h"
#include "OB_Log.h"
#include "TempDir.h"
#include "http/OB_HTTPGrammar.h"
#include "http/OB_HTTPProtocol.h"
#include "tcp/OB_TCPSession.h"

using httptest::PieceStream;
using AT = OB_HTTPProtocol::AnalysisType;

namespace {

// Drives one parser through request and status lines and single values, each from a stream of
// its own (kept alive as long as the driver).
class Conversation {
 public:
  explicit Conversation(int queues = 1, int perQueue = 8) : parser(queues, perQueue) {}

  // Each call builds a fresh grammar over whichever stream was installed last, so the line must be
  // kept and installed first; the tests expect 1 when the rule matches.
  int request(const std::string& line) {
    keep(line);
    return OB_HTTPGrammar(parser, parser.getStream()).Request_Line();
  }
  int response(const std::string& line) {
    keep(line);
    return OB_HTTPGrammar(parser, parser.getStream()).Status_Line();
  }
  // Hands text over as a value of the given type; the stream holds one byte more, so the end
  // is a byte of it.
  void value(AT type, const std::string& text, size_t pieces = 1) {
    // The newline is never part of the value: the end position passed below points at it, so the
    // stretch handed over is exactly the text.
    std::string bytes = text + "\n";
    std::vector<size_t> cuts;
    // Cuts are spread evenly over the bytes. For example, 65543 bytes plus the newline is 65544,
    // and five pieces cut at 13108, 26217, 39326 and 52435.
    for (size_t i = 1; i < pieces; ++i) cuts.push_back(bytes.size() * i / pieces);
    // The stream is held in streams_ because the parser keeps using the installed stream after
    // this call returns.
    streams_.push_back(std::make_unique<PieceStream>(PieceStream::split(bytes, cuts)));
    PieceStream& s = *streams_.back();
    parser.setStream(s.stream());
    // The end is exclusive: for "/index.html" the end position 11 is the first byte after the
    // value.
    parser.dataOutput(type, s.at(0), s.at(text.size()));
  }

  // Transactions are numbered from 1. A missing one records a failure and returns a blank static
  // instead of null, so the test goes on. That blank object is shared by every call, so anything
  // written through it persists.
  OB_HTTPXact& xact(int n) {
    OB_HTTPXact* found = parser.xactAt(n);
    EXPECT_NE(nullptr, found) << "transaction " << n;
    static OB_HTTPXact none;
    return found != nullptr ? *found : none;
  }

  OB_HTTPProtocol parser;

 private:
  // Status and request lines go in whole, as a single piece, unlike the values, which can be
  // split.
  void keep(const std::string& text) {
    streams_.push_back(std::make_unique<PieceStream>(std::vector<std::string>{text}));
    parser.setStream(streams_.back()->stream());
  }
  std::vector<std::unique_ptr<PieceStream>> streams_;
};

// The process log in an install directory of its own, at debug level 1.
class LogFile {
 public:
  // The variable must be set before init, because count later reads http.log from the logs
  // directory under this scratch directory.
  LogFile() {
    mkdir((dir_ + "/logs").c_str(), 0755);
    setenv("OB_INSTALLDIR", dir_.c_str(), 1);
    OB_Log::init("http", 1, nullptr);
  }
  // The log is reset before the variable is removed, mirroring the order of set-up.
  ~LogFile() {
    OB_Log::reset();
    unsetenv("OB_INSTALLDIR");
  }
  int count(const std::string& needle) {
    const std::string all = corrana_test::readFile(dir_ + "/logs/http.log");
    int n = 0;
    // The search advances one byte past each hit rather than the needle's length, so overlapping
    // matches are counted too.
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  corrana_test::TempDir scratch_;
  // This works only because scratch_ is declared above dir_ and so is constructed first.
  std::string dir_ = scratch_.path();
};

// A MIME table of the tests' own.
class Table : public OB_HTTPMIMETable {
 public:
  struct Type {
    std::string name;
    std::vector<std::string> extensions;
  };
  explicit Table(std::vector<Type> types) : types_(std::move(types)) {}
  // The accessors index the vectors without bounds checks, so callers must stay below the counts
  // reported here.
  int getMIMETypeCount() const override { return static_cast<int>(types_.size()); }
  const char* getMIMEType(int t) const override { return types_[t].name.c_str(); }
  int getExtensionCount(int t) const override {
    return static_cast<int>(types_[t].extensions.size());
  }
  const char* getExtension(int t, int e) const override {
    return types_[t].extensions[e].c_str();
  }

 private:
  std::vector<Type> types_;
};

// Installs a table only for the scope. The destructor installs null so that later tests, such as
// the one without a table, see no table.
class InstalledTable {
 public:
  explicit InstalledTable(const OB_HTTPMIMETable* table) { HTTPMIMEInfo_setTable(table); }
  ~InstalledTable() { HTTPMIMEInfo_setTable(nullptr); }
};

// The 256-byte buffer is passed with its full size, and the string is taken up to the NUL that
// guessContentType writes.
std::string guess(OB_HTTPProtocol& parser, const char* uri) {
  char out[256];
  parser.guessContentType(uri, out, sizeof(out));
  return out;
}

}  // namespace

TEST(HTTPProtocolObject, AnswersItsOwnFacesAndThoseOfItsBases) {
  OB_HTTPProtocol* parser = OB_HTTPProtocol::create();
  ASSERT_NE(nullptr, parser);
  EXPECT_STREQ("OB_HTTPProtocol", parser->getClassName());
  EXPECT_NE(nullptr, obQuery<OB_Protocol>(parser));
  EXPECT_NE(nullptr, obQuery<OB_Data>(parser));
  EXPECT_NE(nullptr, obQuery<OB_Object>(parser));
  // Querying back from the OB_Data face must give the very same pointer, not a copy or an offset
  // base.
  EXPECT_EQ(parser, obQuery<OB_HTTPProtocol>(obQuery<OB_Data>(parser)));
  parser->release();
}

// Each field keeps at most its width minus one. The request URI and host stop at 1023, the user
// agent at 255 and the reason at 511. Versions and status codes stop at four characters:
// "1.0.1234" becomes "1.0." and "20000" becomes "2000". Content type and length go to the request
// fields before the response version and to the response fields after it.
TEST(HTTPValueHandOver, ElevenValuesLandInTheirFieldsCutToWidthLessOne) {
  Conversation c;
  c.value(AT::AT_Method, "GET");
  c.value(AT::AT_RequestURI, std::string(2000, 'u'));
  c.value(AT::AT_RequestVersion, "1.0.1234");
  c.value(AT::AT_Host, std::string(1100, 'h'));
  c.value(AT::AT_Referer, "http://r/");
  c.value(AT::AT_UserAgent, std::string(300, 'a'));
  c.value(AT::AT_ContentType, "text/plain");
  c.value(AT::AT_ContentLength, "1234");
  c.value(AT::AT_ResponseVersion, "1.1");
  c.value(AT::AT_StatusCode, "20000");
  c.value(AT::AT_ReasonPhrase, std::string(600, 'r'));
  c.value(AT::AT_ContentType, "image/gif");
  c.value(AT::AT_ContentLength, "99");
  // Recognised values that are not kept.
  c.value(AT::AT_Date, "Sun, 06 Nov 1994 08:49:37 GMT");
  c.value(AT::AT_Server, "x/1");
  c.value(AT::AT_EntityBody, "body");

  // Only the method value opens a transaction; the other values fill the one already open.
  ASSERT_EQ(1u, c.parser.getXactCount());
  OB_HTTPXact& x = c.xact(1);
  EXPECT_STREQ("GET", x.req_method.c_str());
  EXPECT_EQ(std::string(1023, 'u'), x.req_request_uri.c_str());
  EXPECT_STREQ("1.0.", x.req_http_vers.c_str());
  EXPECT_EQ(std::string(1023, 'h'), x.req_host.c_str());
  EXPECT_STREQ("http://r/", x.req_referer.c_str());
  EXPECT_EQ(std::string(255, 'a'), x.req_user_agent.c_str());
  EXPECT_STREQ("text/plain", x.req_content_type.c_str());
  EXPECT_EQ(1234, x.req_bytes);
  EXPECT_STREQ("1.1", x.res_http_vers.c_str());
  EXPECT_STREQ("2000", x.res_status_code.c_str());
  EXPECT_EQ(std::string(511, 'r'), x.res_reason_phrase.c_str());
  EXPECT_STREQ("image/gif", x.res_content_type.c_str());
  EXPECT_EQ(99, x.res_bytes);
  // Each count is 1 here because the values describe one command and one reply.
  EXPECT_EQ(1, c.parser.commRespCount);
  EXPECT_EQ(1, c.parser.respCount);
  EXPECT_EQ(0, c.parser.problemPairing);
}

TEST(HTTPValueHandOver, LongValuesAreCountedPastSixteenBitsAndAcrossBuffers) {
  Conversation c;
  c.value(AT::AT_Method, "GET");
  // 65543 bytes: a 16-bit count would wrap to 7 and store seven bytes.
  std::string uri = std::string(65536, 'a') + "bcdefgh";
  c.value(AT::AT_RequestURI, uri, 5);
  // Even past 16 bits, only the first 1023 bytes are kept.
  EXPECT_EQ(std::string(1023, 'a'), c.xact(1).req_request_uri.c_str());
  // With 17 pieces of 18 bytes, the cuts fall at 1 through 16. Every byte but the last two sits in
  // a buffer of its own.
  c.value(AT::AT_Host, "host.example:8080", 17);
  EXPECT_STREQ("host.example:8080", c.xact(1).req_host.c_str());
}

TEST(HTTPValueHandOver, PutsTheCursorBackWhereItWas) {
  Conversation c;
  c.value(AT::AT_Method, "GET");
  // The pieces are "/in", "dex." and "html HTTP", so the URI spans all three buffers.
  PieceStream s(PieceStream::split("/index.html HTTP", {3, 7}));
  c.parser.setStream(s.stream());
  s.moveTo(12);
  c.parser.dataOutput(AT::AT_RequestURI, s.at(0), s.at(11));
  // Reading the value must not leave the cursor at the value's end or at 0.
  EXPECT_EQ(12, s.cursor());
  EXPECT_STREQ("/index.html", c.xact(1).req_request_uri.c_str());
  // An empty stretch empties the field.
  c.parser.dataOutput(AT::AT_RequestURI, s.at(4), s.at(4));
  EXPECT_STREQ("", c.xact(1).req_request_uri.c_str());
}

TEST(HTTPValueHandOver, ContentLengthSaturatesAndIsNeverNegative) {
  LogFile log;
  Conversation c;
  c.value(AT::AT_Method, "POST");
  // Each call overwrites the same request length, so every expectation sees only its own text.
  auto bytes = [&](const std::string& text) {
    c.value(AT::AT_ContentLength, text);
    return c.xact(1).req_bytes;
  };
  EXPECT_EQ(1234, bytes("1234"));
  // The expectations show leading spaces and a plus sign are skipped, reading stops at the first
  // non-digit, a minus gives 0, and overflow saturates at INT_MAX.
  EXPECT_EQ(12, bytes("12abc"));
  EXPECT_EQ(42, bytes("  42"));
  EXPECT_EQ(7, bytes("+7"));
  EXPECT_EQ(0, bytes("-5"));
  EXPECT_EQ(INT_MAX, bytes("2147483648"));
  EXPECT_EQ(INT_MAX, bytes(std::string(29, '9')));
  // Saturation up to 29 characters is silent; only 30 characters or more are refused and logged.
  EXPECT_EQ(0, log.count("Content-Length"));
  EXPECT_EQ(0, bytes(std::string(30, '1')));
  EXPECT_EQ(1, log.count("an HTTP Content-Length of 30 characters is too long to be a length; "
                         "taken as 0"));
}

// Requests are pipelined: each response goes to the oldest request still unanswered, so the values
// after the 404 belong to transaction 2.
TEST(HTTPPairing, EachResponseFillsItsOwnRequest) {
  Conversation c;
  ASSERT_EQ(1, c.request("GET /a HTTP/1.1\r\n"));
  ASSERT_EQ(1, c.request("GET /b HTTP/1.1\r\n"));
  EXPECT_EQ(c.parser.xactAt(1), c.parser.getResponseTarget());
  ASSERT_EQ(1, c.response("HTTP/1.1 200 OK\r\n"));
  c.value(AT::AT_ContentType, "text/html");
  ASSERT_EQ(1, c.response("HTTP/1.1 404 Not Found\r\n"));
  c.value(AT::AT_ContentLength, "12");
  EXPECT_STREQ("200", c.xact(1).res_status_code.c_str());
  EXPECT_STREQ("text/html", c.xact(1).res_content_type.c_str());
  EXPECT_STREQ("404", c.xact(2).res_status_code.c_str());
  EXPECT_STREQ("Not Found", c.xact(2).res_reason_phrase.c_str());
  EXPECT_EQ(12, c.xact(2).res_bytes);
  EXPECT_EQ(0, c.xact(1).res_bytes);
  EXPECT_EQ(0, c.parser.problemPairing);
  // The expectations tie link 0 to transaction 1 and link 2 to transaction 2. Link 3, past the two
  // recorded, gives null.
  EXPECT_EQ(c.parser.xactAt(2), c.parser.getCurrentLink(2));
  EXPECT_EQ(c.parser.xactAt(1), c.parser.getCurrentLink(0));
  EXPECT_EQ(nullptr, c.parser.getCurrentLink(3));
}

TEST(HTTPPairing, AnExtraResponseIsDroppedAndLeavesThePairedOneAlone) {
  LogFile log;
  Conversation c;
  ASSERT_EQ(1, c.request("GET /a HTTP/1.0\r\n"));
  ASSERT_EQ(1, c.response("HTTP/1.0 200 OK\r\n"));
  c.value(AT::AT_ContentType, "text/html");
  c.value(AT::AT_ContentLength, "5");
  // The grammar still accepts the line, but the parser has no request left to pair it with. Its
  // status and values are dropped, counted once in problemPairing and logged.
  EXPECT_EQ(1, c.response("HTTP/1.1 500 Boom\r\n"));
  c.value(AT::AT_ContentType, "text/plain");
  c.value(AT::AT_ContentLength, "9");
  OB_HTTPXact& x = c.xact(1);
  EXPECT_STREQ("1.0", x.res_http_vers.c_str());
  EXPECT_STREQ("200", x.res_status_code.c_str());
  EXPECT_STREQ("OK", x.res_reason_phrase.c_str());
  EXPECT_STREQ("text/html", x.res_content_type.c_str());
  EXPECT_EQ(5, x.res_bytes);
  EXPECT_EQ(1, c.parser.problemPairing);
  EXPECT_EQ(1, c.parser.respCount);
  EXPECT_EQ(1, log.count("HTTP: More responses than commands."));
}

TEST(HTTPPairing, AResponseBeforeAnyRequestStoresNothing) {
  LogFile log;
  Conversation c;
  // The grammar accepts the status line with no request open, but nothing is created. The value
  // that follows also finds no target and logs its own line.
  EXPECT_EQ(1, c.response("HTTP/1.0 200 OK\r\n"));
  c.value(AT::AT_ContentType, "text/html");
  EXPECT_EQ(0u, c.parser.getXactCount());
  EXPECT_EQ(1, c.parser.problemPairing);
  EXPECT_EQ(1, log.count("HTTP: NO COMMANDS FOR THIS RESPONSE"));
  EXPECT_GE(log.count("HTTP: Problem pairing. Ignoring field."), 1);
}

TEST(HTTPPairing, UnansweredRequestsGetTheTypeNone) {
  Conversation c;
  ASSERT_EQ(1, c.request("GET /a/ HTTP/1.0\r\n"));
  ASSERT_EQ(1, c.request("GET /b.gif HTTP/1.0\r\n"));
  ASSERT_EQ(1, c.response("HTTP/1.0 200 OK\r\n"));
  // Filling types guesses for an answered response from its URI: a trailing slash means text/html.
  // A request with no response gets "none", and a GET's request type stays empty.
  c.parser.HTTPMIMEInfo_fill();
  EXPECT_STREQ("text/html", c.xact(1).res_content_type.c_str());
  EXPECT_STREQ("none", c.xact(2).res_content_type.c_str());
  EXPECT_STREQ("", c.xact(2).req_content_type.c_str());
  // commRespCount counts commands and respCount counts responses, so an unanswered request shows
  // as a difference of one.
  EXPECT_EQ(2, c.parser.commRespCount);
  EXPECT_EQ(1, c.parser.respCount);
}

TEST(HTTPPairing, AnExhaustedPoolStopsRecordingWithoutBlockingOrOverwriting) {
  LogFile log;
  // A second count of 2 means only two transactions can be recorded.
  Conversation c(1, 2);
  ASSERT_EQ(1, c.request("GET /a HTTP/1.0\r\n"));
  ASSERT_EQ(1, c.request("GET /b HTTP/1.0\r\n"));
  // The third request is still accepted by the grammar, but it is not recorded. Its Host below
  // must not land in transaction 2. The warning is logged once even though the fourth request is
  // dropped too.
  EXPECT_EQ(1, c.request("GET /c HTTP/1.0\r\n"));
  c.value(AT::AT_Host, "c.example");
  EXPECT_EQ(1, c.request("GET /d HTTP/1.0\r\n"));
  EXPECT_EQ(2u, c.parser.getXactCount());
  EXPECT_EQ(2, c.parser.commRespCount);
  EXPECT_STREQ("/b", c.xact(2).req_request_uri.c_str());
  EXPECT_STREQ("", c.xact(2).req_host.c_str());
  EXPECT_EQ(1, c.parser.problemPairing);
  EXPECT_EQ(1, log.count("the rest of the connection is not recorded"));
  // The responses of the unrecorded requests pair with nothing.
  c.response("HTTP/1.0 200 A\r\n");
  c.response("HTTP/1.0 200 B\r\n");
  c.response("HTTP/1.0 500 C\r\n");
  EXPECT_STREQ("B", c.xact(2).res_reason_phrase.c_str());
  EXPECT_EQ(2, c.parser.respCount);

  // A reset gives the transactions back.
  c.parser.reset();
  ASSERT_EQ(1, c.request("GET /e HTTP/1.0\r\n"));
  EXPECT_STREQ("/e", c.xact(1).req_request_uri.c_str());
  EXPECT_EQ(0, c.parser.problemPairing);
}

TEST(HTTPPairing, ResetClearsStateAndTheResponseTarget) {
  Conversation c;
  ASSERT_EQ(1, c.request("GET /a HTTP/1.0\r\n"));
  ASSERT_EQ(1, c.response("HTTP/1.0 200 OK\r\n"));
  // One request and one response leave state 2; the reset returns it to 0.
  EXPECT_EQ(2, c.parser.getState());
  c.parser.reset();
  EXPECT_EQ(0, c.parser.getState());
  EXPECT_EQ(nullptr, c.parser.getResponseTarget());
  EXPECT_EQ(0u, c.parser.getXactCount());
  EXPECT_EQ(nullptr, c.parser.getCurrentLink(1));
  // A response with nothing to pair with stores nowhere, not into a transaction of the last
  // session.
  c.response("HTTP/1.0 301 Moved\r\n");
  EXPECT_EQ(0u, c.parser.getXactCount());
  ASSERT_EQ(1, c.request("GET /b HTTP/1.0\r\n"));
  EXPECT_EQ(c.parser.xactAt(1), c.parser.getResponseTarget());
}

TEST(HTTPArchive, ARecordNeedingMoreTransactionsThanThePoolFailsToRead) {
  Conversation c;
  // A client address must be set for the record to be written.
  c.parser.clientIP = 0x0A000001;
  for (const char* uri : {"/1", "/2", "/3"}) {
    ASSERT_EQ(1, c.request(std::string("GET ") + uri + " HTTP/1.0\r\n"));
  }
  FILE* file = tmpfile();
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(0, c.parser.write(file));

  rewind(file);
  OB_HTTPProtocol small(1, 2);
  // The archive holds three transactions, so a parser limited to two refuses the record with -1,
  // while one with room for four reads it all back.
  EXPECT_EQ(-1, small.read(file));

  rewind(file);
  OB_HTTPProtocol big(1, 4);
  ASSERT_EQ(0, big.read(file));
  EXPECT_EQ(3u, big.getXactCount());
  ASSERT_NE(nullptr, big.xactAt(3));
  EXPECT_STREQ("/3", big.xactAt(3)->req_request_uri.c_str());
  // Links are rebuilt on read, not just the transaction fields.
  EXPECT_EQ(big.xactAt(2), big.getCurrentLink(2));
  fclose(file);
}

TEST(HTTPCommonLog, OneLinePerTransactionWithClientAndURI) {
  Conversation c;
  // Printed most significant byte first: 0xC0A80102 is 192.168.1.2.
  c.parser.clientIP = 0xC0A80102;
  ASSERT_EQ(1, c.request("GET /a HTTP/1.0\r\n"));
  ASSERT_EQ(1, c.request("HEAD /b?x=1 HTTP/1.0\r\n"));
  FILE* file = tmpfile();
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(0, c.parser.print(file));
  rewind(file);
  char text[128] = {};
  size_t n = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  // Each transaction gives one line with the client address, a space and the URI as sent, query
  // included.
  EXPECT_EQ("192.168.1.2 /a\n192.168.1.2 /b?x=1\n", std::string(text, n));
}

// The first table entry with a matching extension wins, so gif gives image/gif rather than
// image/other. Extensions match regardless of case.
TEST(HTTPContentType, GuessedFromThePathByTheConfiguredTable) {
  Table table({{"image/gif", {"gif"}},
               {"text/html", {"htm", "html"}},
               {"image/other", {"gif", "png"}}});
  InstalledTable installed(&table);
  OB_HTTPProtocol parser(1, 2);
  EXPECT_EQ("text/html", guess(parser, "/dir/"));
  // Text after a '?' or ';' is ignored, so a trailing slash before the query still means
  // text/html.
  EXPECT_EQ("text/html", guess(parser, "/dir/?a.gif"));
  EXPECT_EQ("image/gif", guess(parser, "/a/B.GIF?x=1.png"));
  EXPECT_EQ("image/gif", guess(parser, "/a/b.gif;type=x"));
  // The expectations treat a '?' or ';' at position 0 differently from one later in the path: this
  // URI still finds the gif extension.
  EXPECT_EQ("image/gif", guess(parser, "?;/a.gif"));
  EXPECT_EQ("image/other", guess(parser, "/a.png"));
  EXPECT_EQ("text/html", guess(parser, "/index.HTML"));
  EXPECT_EQ("application/octet-stream", guess(parser, "/a/b"));
  // A dot in a directory name is not an extension; only the last path segment counts.
  EXPECT_EQ("application/octet-stream", guess(parser, "/a.b/c"));
  EXPECT_EQ("application/octet-stream", guess(parser, "/a.unknown"));
  // Empty paths, paths without an extension and unknown extensions all fall back to
  // application/octet-stream.
  EXPECT_EQ("application/octet-stream", guess(parser, ""));
  EXPECT_EQ("application/octet-stream", guess(parser, "?;"));
}

TEST(HTTPContentType, WithoutATableEverythingWithAnExtensionIsOctets) {
  OB_HTTPProtocol parser(1, 2);
  EXPECT_EQ("application/octet-stream", guess(parser, "/a.gif"));
  // Without a table, the trailing-slash rule still applies.
  EXPECT_EQ("text/html", guess(parser, "/"));
}

TEST(HTTPContentType, ALongTypeNameIsCutToTheField) {
  Table table(std::vector<Table::Type>{{std::string(300, 't'), {"x"}}});
  InstalledTable installed(&table);
  OB_HTTPProtocol parser(1, 2);
  // The array is larger than the size passed, and '#' fills it, so any write past the 256 bytes
  // given would show.
  char out[256 + 8];
  std::memset(out, '#', sizeof(out));
  parser.guessContentType("/a.x", out, 256);
  EXPECT_EQ(std::string(255, 't'), out);
  // 255 characters and the NUL fill the 256 bytes; the byte after them is untouched.
  EXPECT_EQ('#', out[256]);
}

// Completion keeps a given type in lower case and drops everything from the ';' on. It guesses a
// missing type from the URI for a request with a body length and for every response. A GET without
// a type keeps an empty request type.
TEST(HTTPContentType, CompletionNormalisesGivenTypesAndGuessesMissingOnes) {
  Table table(std::vector<Table::Type>{{"image/gif", {"gif"}}});
  InstalledTable installed(&table);
  Conversation c;
  ASSERT_EQ(1, c.request("POST /up.gif HTTP/1.0\r\n"));
  c.value(AT::AT_ContentLength, "10");
  ASSERT_EQ(1, c.request("POST /form HTTP/1.0\r\n"));
  c.value(AT::AT_ContentType, "Application/X-WWW-Form; charset=UTF-8");
  ASSERT_EQ(1, c.request("GET /pic.GIF HTTP/1.0\r\n"));
  ASSERT_EQ(1, c.response("HTTP/1.0 200 OK\r\n"));
  c.value(AT::AT_ContentType, "Text/HTML; charset=ISO-8859-1");
  ASSERT_EQ(1, c.response("HTTP/1.0 200 OK\r\n"));
  ASSERT_EQ(1, c.response("HTTP/1.0 200 OK\r\n"));
  c.parser.HTTPMIMEInfo_fill();
  EXPECT_STREQ("image/gif", c.xact(1).req_content_type.c_str());
  EXPECT_STREQ("text/html", c.xact(1).res_content_type.c_str());
  EXPECT_STREQ("application/x-www-form", c.xact(2).req_content_type.c_str());
  // The response type of /form is guessed from a path without an extension, so it becomes octets.
  EXPECT_STREQ("application/octet-stream", c.xact(2).res_content_type.c_str());
  EXPECT_STREQ("", c.xact(3).req_content_type.c_str());
  EXPECT_STREQ("image/gif", c.xact(3).res_content_type.c_str());
}

TEST(HTTPParseStop, AStoppedParseLeavesOneDebugLineNamingConnectionSideAndReason) {
  LogFile log;
  OB_TCPSession session;
  // The session takes the buffers by pointer through add.
  session.client.add(new httptest::OwnedBuffer("GET / HTTP/1.1\r\n\r\n"));
  // "zz" is not a hexadecimal chunk size, so parsing of the server side stops at the chunk.
  session.server.add(new httptest::OwnedBuffer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                               "\r\nzz\r\n"));
  OB_HTTPProtocol parser(1, 4);
  parser.processObject(&session);
  EXPECT_EQ(parser.getParseStop(), OB_HTTPProtocol::ParseStop::Chunk);
  // The session's addresses are never set here, so the expected line names zero addresses and
  // port.
  EXPECT_EQ(1, log.count("HTTP: 0.0.0.0 > 0.0.0.0:0: parse stopped in the server's bytes: "
                         "malformed chunk\n"));
  // A reset also forgets why the last parse stopped.
  parser.reset();
  EXPECT_EQ(parser.getParseStop(), OB_HTTPProtocol::ParseStop::None);
}
