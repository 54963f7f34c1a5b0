// The size logged for a response body is what the wire shows of it, however many pieces the byte
// limit cut the connection into: the announced length of a body that ended, the bytes sent
// before the server's FIN or RST cut one short or closed one without a length, or unknown (-1,
// the access log's "-") where the capture ended, or the client's reset came, before the body's
// end. Each line is "URI status bytes", the pieces of a cut connection in order.
#include "HTTPGapFixture.h"

namespace {

using namespace httpgap;

std::string line(const std::string& uri, size_t bytes) {
  return uri + " 200 " + std::to_string(bytes);
}

std::string unknown(const std::string& uri) { return uri + " 200 -1"; }

std::string withLength(size_t announced, size_t sent) {
  return response("200 OK", "Content-Length: " + std::to_string(announced) + "\r\n",
                  std::string(sent, 'b'));
}

std::string withoutLength(size_t sent) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(sent, 'z');
}

std::string sizeLine(size_t size) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx\r\n", size);
  return text;
}

// A chunked body of `chunks` whole chunks of `size` bytes, then `partial` bytes of a chunk a
// thousand bytes longer: nothing of it ends the body.
std::string chunkedCutInside(int chunks, size_t size, size_t partial) {
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < chunks; ++i) text += sizeLine(size) + std::string(size, 'c') + "\r\n";
  return text + sizeLine(partial + 1000) + std::string(partial, 'c');
}

class HTTPBodySize : public HTTPGap {
 protected:
  // The connection opens, /a is asked for and the server sends `answer`.
  void answered(const std::string& answer) {
    startOver();
    send(kClient, get("/a"));
    send(kServer, answer);
  }
};

TEST_F(HTTPBodySize, ALengthBodyTheServerCutShortAcrossPiecesIsLoggedWithTheBytesItSent) {
  answered(withLength(5000000, 3000000));
  EXPECT_EQ(parseEachPiece(), std::vector<std::string>{line("/a", 3000000)});

  answered(withLength(2000000, 1500000));
  web.rst(kServer);
  EXPECT_EQ(parseEachPiece(), std::vector<std::string>{line("/a", 1500000)});

  // A body that ends in a later piece keeps its length, and what follows it pairs.
  answered(withLength(2000000, 2000000));
  send(kClient, get("/b"));
  send(kServer, withLength(7, 7));
  EXPECT_EQ(parseEachPiece(), (std::vector<std::string>{line("/a", 2000000), line("/b", 7)}));
}

// A segment the capture missed does not unmake a length body the server's numbers show sent to
// its end before the close (a lossy recording logged it "-" where tshark read it whole).
TEST_F(HTTPBodySize, ALengthBodySentToItsEndKeepsItsLengthThoughTheCaptureMissedBytesOfIt) {
  for (const size_t missing : {size_t{20}, size_t{1200}, size_t{2000}}) {
    SCOPED_TRACE(missing);
    answered(withLength(3000000, 3000000));
    web.remove(missing);
    EXPECT_EQ(parseEachPiece(), std::vector<std::string>{line("/a", 3000000)});
  }
}

TEST_F(HTTPBodySize, ABodyWithoutALengthIsSummedOverThePiecesToTheServersClose) {
  for (const size_t sent : {3000000u, 1300000u}) {
    SCOPED_TRACE(sent);
    answered(withoutLength(sent));
    EXPECT_EQ(parseEachPiece(), std::vector<std::string>{line("/a", sent)});
  }
  // Bytes of it never captured in a later piece: its size is unknown.
  answered(withoutLength(3000000));
  web.remove(web.size() - 10);
  EXPECT_EQ(parseEachPiece(), std::vector<std::string>{unknown("/a")});
}

TEST_F(HTTPBodySize, ABodyTheCaptureEndsInsideWithoutTheServersEndIsOfUnknownSize) {
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"length, one piece", withLength(5000, 3000)},
      {"length, across pieces", withLength(2000000, 1500000)},
      {"no length, one piece", withoutLength(54)},
      {"no length, across pieces", withoutLength(1300000)},
      {"chunked, one piece", chunkedCutInside(3, 4000, 1000)},
      {"chunked, across pieces", chunkedCutInside(30, 20000, 900000)}};
  for (const auto& [what, answer] : bodies) {
    SCOPED_TRACE(what);
    answered(answer);
    EXPECT_EQ(parseEachPiece(Ending::Open), std::vector<std::string>{unknown("/a")});
  }
}

TEST_F(HTTPBodySize, AChunkedBodyTheClientsResetCutIsOfUnknownSize) {
  for (const size_t partial : {1000u, 1400000u}) {
    SCOPED_TRACE(partial);
    answered(chunkedCutInside(3, 4000, partial));
    web.rst(kClient);
    EXPECT_EQ(parseEachPiece(), std::vector<std::string>{unknown("/a")});
  }
}

// Received whole, then the client's reset (as load tools and browsers end a connection with
// unread data): the piece past the byte limit's cut knows the body had ended.
TEST_F(HTTPBodySize, ALongLengthBodyReceivedWholeKeepsItsLengthAtTheClientsReset) {
  for (const size_t length : {1300000u, 2000000u, 3000000u}) {
    SCOPED_TRACE(length);
    answered(withLength(length, length));
    web.rst(kClient);
    EXPECT_EQ(parseEachPiece(), std::vector<std::string>{line("/a", length)});
  }
}

// The server's FIN or RST inside a chunk's data: the bytes it sent of that chunk count, in the
// piece the cut falls in, one piece or the last of several.
TEST_F(HTTPBodySize, AChunkedBodyTheServerCutInsideAChunkCountsThePartialChunk) {
  struct Case {
    int chunks;
    size_t size;
    size_t partial;
  };
  for (const Case& cut : {Case{9, 4096, 2000}, Case{30, 20000, 900000}}) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::to_string(cut.partial) + (reset ? " RST" : " FIN"));
      answered(chunkedCutInside(cut.chunks, cut.size, cut.partial));
      if (reset) web.rst(kServer);
      EXPECT_EQ(parseEachPiece(),
                std::vector<std::string>{line("/a", cut.chunks * cut.size + cut.partial)});
    }
  }
}

// A chunk size too large for any count is no size: the body's is unknown, not the sum of the
// chunks before it.
TEST_F(HTTPBodySize, AChunkSizeThatOverflowsLeavesTheBodySizeUnknown) {
  for (const std::string size : {"ffffffffffffffff", "10000000000000000", "80000000"}) {
    for (const std::string before : {"", "5\r\nabcde\r\n"}) {
      SCOPED_TRACE(before + size);
      answered("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + before + size +
               "\r\nabc\r\n0\r\n\r\n");
      EXPECT_EQ(parseEachPiece(), std::vector<std::string>{unknown("/a")});
    }
  }
}

}  // namespace
