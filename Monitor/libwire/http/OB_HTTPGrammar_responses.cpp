// The server's walk: response by response through the server's bytes, each status line and head
// read by the rules, each paired with its request by the parser, and each body passed over by
// what its head says of its framing. After lost bytes the walk goes on only from a response
// whose segment shows which request it answers.
#include <cstdint>
#include <cstring>

#include "http/OB_HTTPCarry.h"
#include "http/OB_HTTPGrammar.h"

namespace {

// Whether text is exactly code: as strcmp, without a call for each response's few checks.
template <size_t N>
bool isText(const char* text, const char (&code)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (text[i] != code[i]) return false;
  }
  return true;
}

bool isHeadRequest(const OB_HTTPXact& xact) { return isText(xact.req_method.c_str(), "HEAD"); }

// Responses that carry no body whatever their headers say (status: the status line's three
// digits): skipping one would run over the responses that follow it.
bool hasNoBody(const char* status, bool headRequest) {
  return isText(status, "304") || isText(status, "204") || status[0] == '1' || headRequest;
}

// An interim response (100 Continue, 102 Processing, 103 Early Hints) precedes the final one
// and is not the request's answer; 101 Switching Protocols is final.
bool isInterim(const char* status) { return status[0] == '1' && !isText(status, "101"); }

}  // namespace

OB_HTTPGrammar::ParseStop OB_HTTPGrammar::parseResponses() {
  direction_ = 1;
  if (stream_->setFirst() == -1) {
    placeWithoutServerBytes();
    return ParseStop::None;
  }
  // Responses are paired by their order. Once bytes are lost where a response's place cannot
  // be known, no later response can be told whose it is by its order: the requests left are
  // recorded without a response, and pairing resumes only at a response whose segment shows
  // for certain which request it answers (anchoredRequest).
  ResponseWalk walk;
  placePickedUp();
  if (!placeFirstResponse(walk)) return walk.stop;
  if (!walk.lostPlace && !readFirstResponseHead(walk)) return walk.stop;
  for (;;) {
    if (walk.lostPlace && !resumeAtAnchor(walk)) break;
    if (walk.head == kHeadNotFound) walk.note(ParseStop::CutShort);
    messageHead(false, walk.head, walk.bodyStart);
    if (parser_.headCount_ != nullptr) countHead(walk.headAt);
    OB_HTTPXact* paired = parser_.currentResponse();
    if (paired == nullptr && parser_.blind_) {
      // A response that pairs with no request: its length was not kept, so the next one is
      // looked for by its anchor.
      resume_ = walk.headAt;
      walk.inclusive = false;
      walk.lostPlace = true;
      continue;
    }
    ResponseBody body;
    const BodyStep step = responseBody(walk, paired, &body);
    if (step == BodyStep::Lost) continue;
    if (step == BodyStep::Stop || !nextResponseHead(walk, body)) break;
  }
  // A piece cut at the byte limit hands on whether its client showed pipelining.
  if (parser_.cutting_) pipeliningShown();
  return walk.stop;
}

void OB_HTTPGrammar::placeWithoutServerBytes() {
  // The next response begins where it would have, the earlier piece's place or the first byte
  // after the server's SYN.
  const OB_ParseCarry* carry = parser_.carryIn_;
  const OB_HTTPCarry* http = parser_.httpIn_;
  if (carry != nullptr && carry->nextKnown[1]) {
    parser_.nextKnown_[1] = true;
    parser_.next_[1] = carry->next[1];
    parser_.chunked_[1] = http != nullptr && http->chunked[1];
    parser_.afterData_[1] = http != nullptr && http->afterData[1];
    parser_.trailer_[1] = http != nullptr && http->trailer[1];
  } else if (!parser_.resync_ && packets_ != nullptr &&
             (packets_->xStatus & OB_PacketStream::kSynSeen) != 0) {
    parser_.nextKnown_[1] = true;
    parser_.next_[1] = packets_->xMinSeq + 1;
  }
}

bool OB_HTTPGrammar::placeFirstResponse(ResponseWalk& walk) {
  // A body running to the server's close goes on through the whole piece: no response follows.
  if (parser_.inFlightIn_ != nullptr &&
      parser_.inFlightFraming_ == OB_HTTPProtocol::BodyFraming::ToClose) {
    return false;
  }
  walk.searching = parser_.resync_;
  if (parser_.resync_) {
    const int placed = placeFromCarry(1);
    if (placed == 0) return false;
    if (placed == 1) walk.searching = false;
    if (placed == kPlaceLost) {
      // Where the earlier piece said the next response begins was never captured: a head
      // lost, as in a whole connection.
      loseResponsePlace(walk, GapLoss::Head);
    }
  } else if (packets_ != nullptr && packets_->startsAfterGap() && !pickedUp_ &&
             parser_.headCount_ == nullptr) {
    // (A picked-up connection placed or counted begins with a response.)
    loseResponsePlace(walk, GapLoss::Head);
    stream_->savePosition(resume_);
  }
  return true;
}

bool OB_HTTPGrammar::readFirstResponseHead(ResponseWalk& walk) {
  OB_StreamPosition before;
  stream_->savePosition(before);
  LWS();
  stream_->markNext(kLineStartSlot);
  stream_->savePosition(walk.headAt);
  walk.head = findHeadEnd(&walk.bodyStart);
  if (!headIntact(before, walk.head, walk.bodyStart, true)) {
    // A head the capture cut still shows its status; where it ends is lost all the same.
    const OB_StreamPosition resumeAt = resume_;
    if (!walk.searching) cutResponseHead(before, walk.headAt, true);
    // A continued piece's search for an anchor begins with its first segment: the head the
    // capture cut there is paired when its numbers show whose it is.
    resume_ = walk.searching ? walk.headAt : resumeAt;
    loseResponsePlace(walk, GapLoss::Head);
    return true;
  }
  // A head cut at the piece's end is carried only from where a response certainly begins; one
  // the capture cut ends the bytes there are.
  if (walk.head == kHeadNotFound && !walk.searching &&
      (cutResponseHead(before, walk.headAt, true) || carryResponseHead(walk.headAt))) {
    return false;
  }
  prepareAnchor(walk.headAt);
  bool found = Status_Line() != 0;
  // Resynchronising: the first status line begins the first whole response.
  while (!found && walk.searching && stream_->incNext() != 0 &&
         stream_->findPattern("HTTP/") != 0) {
    stream_->savePosition(walk.headAt);
    walk.head = findHeadEnd(&walk.bodyStart);
    prepareAnchor(walk.headAt);
    found = Status_Line() != 0;
  }
  if (found) return true;
  // A session that continues one cut off may hold no whole response: a long body goes on.
  if (!walk.searching) walk.note(noMessageHere());
  return false;
}

bool OB_HTTPGrammar::resumeAtAnchor(ResponseWalk& walk) {
  // The next run of responses begins at an anchored head after the lost bytes.
  bool found = false;
  while (!found && findAnchor(walk.inclusive)) {
    walk.inclusive = false;
    stream_->savePosition(walk.headAt);
    resume_ = walk.headAt;
    walk.head = findHeadEnd(&walk.bodyStart);
    const bool intact = headIntact(walk.headAt, walk.head, walk.bodyStart, false);
    // A head the capture cut where the bytes end is the last thing to read.
    if (intact && walk.head == kHeadNotFound && cutResponseHead(walk.headAt, walk.headAt, false))
      return false;
    found = intact && Status_Line() != 0;
    if (!found) {
      // A head the capture cut is paired by its anchor all the same; the search goes on after it.
      if (!intact && cutResponseHead(walk.headAt, walk.headAt, false))
        parser_.noteResponseGap(GapLoss::Head);
      parser_.anchor_ = 0;
      resume_ = walk.headAt;
    }
  }
  if (!found) return false;
  walk.lostPlace = false;
  walk.inclusive = true;
  return true;
}

OB_HTTPGrammar::BodyStep OB_HTTPGrammar::loseResponsePlace(ResponseWalk& walk, GapLoss why) {
  if (parser_.headCount_ != nullptr) parser_.headCount_->whole = false;
  parser_.noteResponseGap(why);
  walk.lostPlace = true;
  return BodyStep::Lost;
}

bool OB_HTTPGrammar::cutResponseHead(const OB_StreamPosition& from,
                                     const OB_StreamPosition& head, bool withEdge) {
  uint32_t segmentEnd = 0;
  if (!cutAfterFirstLine(from, head, withEdge, &segmentEnd, false)) return false;
  const bool lineWhole =
      std::memchr(head.data + head.offset, '\n', head.length - head.offset) != nullptr;
  stream_->restorePosition(head);
  forgetKeyword();
  if (parser_.anchor_ == 0) prepareAnchor(head);
  // A line cut where the bytes end has no line end: its code, read, is what it shows.
  parser_.framing_ = OB_HTTPProtocol::HeadFraming{};
  if (Status_Line() == 0 && (lineWhole || parser_.framing_.status[0] == '\0')) {
    stream_->restorePosition(head);
    forgetKeyword();
    return false;
  }
  // Where the response ends is not known: a piece cut at the byte limit with it hands on a
  // lost place, so that the next piece pairs no response by its order.
  if (parser_.cutting_) parser_.blind_ = true;
  OB_HTTPXact* paired = parser_.currentResponse();
  if (paired == nullptr) return true;
  // Read past the cut, the reason phrase ran into bytes that are not its own.
  if (!lineWhole) paired->res_reason_phrase = "";
  const char* status = parser_.framing_.status;
  // The final response that follows an interim one is the request's answer.
  if (isInterim(status)) {
    parser_.unpairResponse();
  } else {
    paired->res_bytes =
        hasNoBody(status, isHeadRequest(*paired)) ? 0 : OB_HTTPXact::kUnknownBytes;
  }
  return true;
}

OB_HTTPGrammar::BodyStep OB_HTTPGrammar::responseBody(ResponseWalk& walk, OB_HTTPXact* paired,
                                                      ResponseBody* body) {
  // The framing comes from the head itself, also for a response whose values are not
  // recorded (one owed to an earlier piece's request is skipped by it).
  const OB_HTTPProtocol::HeadFraming& framing = parser_.framing_;
  const bool interim = isInterim(framing.status);
  // Such a response sends no body: a Content-Length it carries announces what a GET would
  // have had, not bytes sent.
  const bool noBody = hasNoBody(framing.status, paired != nullptr && isHeadRequest(*paired));
  if (paired != nullptr && noBody) paired->res_bytes = 0;
  // An interim response of an owed request leaves its final response owed.
  if (interim && parser_.droppedOwed_) ++parser_.owedIn_;
  body->moreExpected = parser_.respCount < parser_.commRespCount || parser_.owedIn_ > 0;
  // What follows a switch of protocols is another protocol's.
  if (isText(framing.status, "101")) return BodyStep::Stop;
  if (interim) {
    // The final response that follows is the request's answer: it is expected, whatever
    // happens to its head.
    if (paired != nullptr) {
      parser_.unpairResponse();
      body->moreExpected = true;
    }
    body->atNext = true;
    // A head that ends the data: the final response begins in the next piece.
    if (walk.head == kHeadEndsData) noteNextAtEnd(1);
    return BodyStep::Next;
  }
  if (chunked_ && !noBody) return chunkedResponseBody(walk, paired, body);
  // A known length (none at all included) says where the body ends, whether or not its bytes
  // were captured.
  if (body->moreExpected && (noBody || framing.lengthSeen)) {
    return lengthResponseBody(walk, paired, noBody ? 0 : framing.length, body);
  }
  if (body->moreExpected) return unframedResponseBody(walk, paired, body);
  lastResponseBody(paired, noBody, body);
  return BodyStep::Next;
}

OB_HTTPGrammar::BodyStep OB_HTTPGrammar::chunkedResponseBody(ResponseWalk& walk,
                                                             OB_HTTPXact* paired,
                                                             ResponseBody* body) {
  int32_t sum = 0;
  const int complete = Entity_Body_Chunked(&sum);
  if (paired != nullptr) {
    // Lost bytes, or a size line that is none (an overflowing size included): the chunks
    // counted before are not the body's size.
    paired->res_bytes = complete < 0 ? OB_HTTPXact::kUnknownBytes : sum;
  }
  if (complete == kLostBytes) return loseResponsePlace(walk, GapLoss::ChunkLine);
  if (complete == 0 && paired != nullptr) {
    if (parser_.cutting_ && parser_.nextKnown_[1] && parser_.chunked_[1]) {
      // The body goes on past these bytes: the piece where it ends records the transaction.
      holdBody(paired, OB_HTTPProtocol::BodyFraming::Chunked, sum + cutChunk_, false);
    } else if (!parser_.serverEnded_ || parser_.endSizeUnknown_ ||
               cutChunkSent_ == OB_HTTPXact::kUnknownBytes) {
      // Cut where the capture ended, or where the client's reset left the server's bytes on
      // their way unread: the chunks seen are not the body.
      paired->res_bytes = OB_HTTPXact::kUnknownBytes;
    } else {
      // The server's end came inside a chunk's data: what it sent of that chunk counts too.
      paired->res_bytes = sum + cutChunkSent_;
    }
  }
  if (complete <= 0) {
    walk.note(complete < 0 ? ParseStop::Chunk : ParseStop::CutShort);
    return BodyStep::Stop;
  }
  body->atNext = true;
  return BodyStep::Next;
}

OB_HTTPGrammar::BodyStep OB_HTTPGrammar::lengthResponseBody(ResponseWalk& walk,
                                                            OB_HTTPXact* paired, int32_t length,
                                                            ResponseBody* body) {
  OB_StreamPosition start;
  stream_->savePosition(start);
  if (uint32_t end = 0; paired != nullptr && bodyEndSeq(length, &end)) noteAnswerEnd(end);
  const int skipped = skipBody(length);
  if (skipped == kLostBytes) return loseResponsePlace(walk, GapLoss::Head);
  if (skipped == 0) {
    stream_->restorePosition(start);
    if (uint32_t end = 0; bodyEndSeq(length, &end)) noteNext(1, end);
    if (paired != nullptr) sizeLengthBody(paired, length);
    walk.note(afterBody(length));
    return BodyStep::Stop;
  }
  if (length == 0 && walk.head == kHeadEndsData) {
    // The head ended the data: the next response begins in the next piece.
    noteNextAtEnd(1);
    return BodyStep::Stop;
  }
  OB_StreamPosition bodyEnd;
  stream_->savePosition(bodyEnd);
  if (Entity_Body_Response(0) == 0) {
    // No further status line: what is left after the body is no message.
    if (packets_ != nullptr && packets_->afterGap(bodyEnd, &resume_)) {
      return loseResponsePlace(walk, GapLoss::Head);
    }
    // Fewer bytes than "HTTP/" left after a framed body: a head cut off at once.
    if (!carryResponseHead(bodyEnd)) walk.note(noMessageHere());
    return BodyStep::Stop;
  }
  // The next "HTTP/" lies beyond lost bytes: what follows the body may hold whole responses.
  body->bodyPlaced = length > 0 && packets_ != nullptr;
  if (lostSince(bodyEnd, !body->bodyPlaced)) return loseResponsePlace(walk, GapLoss::Head);
  body->atNext = true;
  return BodyStep::Next;
}

OB_HTTPGrammar::BodyStep OB_HTTPGrammar::unframedResponseBody(ResponseWalk& walk,
                                                              OB_HTTPXact* paired,
                                                              ResponseBody* body) {
  // A body of unknown length: searched for the next "HTTP/", which it may hold itself.
  OB_StreamPosition bodyEnd;
  stream_->savePosition(bodyEnd);
  if (Entity_Body_Response(0) == 0) {
    if (packets_ != nullptr && packets_->afterGap(bodyEnd, &resume_)) {
      return loseResponsePlace(walk, GapLoss::UnknownLength);
    }
    // It runs to the server's close.
    sizeBodyToTheClose(paired);
    return BodyStep::Stop;
  }
  // The next "HTTP/" lies beyond lost bytes: the body may hold whole responses.
  if (lostSince(bodyEnd)) return loseResponsePlace(walk, GapLoss::UnknownLength);
  // Whether that is a response or bytes of the body is not known.
  if (parser_.headCount_ != nullptr) parser_.headCount_->whole = false;
  body->framed = false;
  return BodyStep::Next;
}

void OB_HTTPGrammar::lastResponseBody(OB_HTTPXact* paired, bool noBody, ResponseBody* body) {
  // The body of the last expected response is not scanned: nothing follows it that could be
  // paired. Where it ends is kept for a piece that continues this one.
  body->framed = false;
  if (paired == nullptr) return;
  const OB_HTTPProtocol::HeadFraming& framing = parser_.framing_;
  if (noBody || framing.lengthSeen) {
    const int32_t length = noBody ? 0 : framing.length;
    if (uint32_t end = 0; bodyEndSeq(length, &end)) {
      noteNext(1, end);
      noteAnswerEnd(end);
    }
    sizeLengthBody(paired, length);
  } else {
    // Without a length or chunks the body runs to the server's close.
    sizeBodyToTheClose(paired);
  }
}

bool OB_HTTPGrammar::nextResponseHead(ResponseWalk& walk, const ResponseBody& body) {
  OB_StreamPosition after;
  stream_->savePosition(after);
  LWS();
  stream_->savePosition(walk.headAt);
  walk.head = findHeadEnd(&walk.bodyStart);
  if (!headIntact(after, walk.head, walk.bodyStart, !body.bodyPlaced)) {
    if (!body.moreExpected) return false;
    const OB_StreamPosition resumeAt = resume_;
    cutResponseHead(after, walk.headAt, !body.bodyPlaced);
    resume_ = resumeAt;
    loseResponsePlace(walk, GapLoss::Head);
    return true;
  }
  if (walk.head == kHeadNotFound && body.atNext &&
      (cutResponseHead(after, walk.headAt, !body.bodyPlaced) || carryResponseHead(walk.headAt))) {
    return false;
  }
  prepareAnchor(walk.headAt);
  if (Status_Line() != 0) return true;
  if (body.framed) walk.note(noMessageHere());
  return false;
}
