// The client's walk: request by request through the client's bytes, each request line and head
// read by the rules, each body skipped by its framing, searching for the next request line after
// bytes were lost, with each request's place kept for pairing its response.
#include <cstdint>

#include "http/OB_HTTPGrammar.h"

OB_HTTPGrammar::ParseStop OB_HTTPGrammar::parseRequests() {
  direction_ = 0;
  if (stream_->setFirst() == -1) return ParseStop::None;
  // Searching: the next request line begins the next whole request (a session that continues
  // one cut off, or bytes after a gap, begin inside a message).
  bool searching = parser_.resync_;
  if (parser_.resync_) {
    const int placed = placeFromCarry(0);
    if (placed == 0) return ParseStop::None;
    if (placed == 1) searching = false;
    if (placed == kPlaceLost) {
      // The request the earlier piece said begins here was never captured: what follows is
      // searched as after any lost head.
      parser_.noteRequestGap(OB_HTTPProtocol::GapLoss::Head);
      resume();
    }
  } else if (packets_ != nullptr && packets_->startsAfterGap()) {
    parser_.noteRequestGap(OB_HTTPProtocol::GapLoss::Head);
    searching = true;
  }
  ParseStop stop = ParseStop::None;
  auto note = [&stop](ParseStop why) {
    if (stop == ParseStop::None) stop = why;
  };
  // After lost bytes the requests that follow are recorded, but how many were lost is not
  // known: their responses are not paired (the parser's pairing limit).
  auto lost = [&](OB_HTTPProtocol::GapLoss why) {
    parser_.noteRequestGap(why);
    resume();
    searching = true;
  };
  unsigned char* lineStart = nullptr;
  bool first = true;
  for (;;) {
    OB_StreamPosition before;
    stream_->savePosition(before);
    LWS();
    lineStart = stream_->markNext(kLineStartSlot);
    OB_StreamPosition headAt;
    stream_->savePosition(headAt);
    OB_StreamPosition bodyStart;
    int head = findHeadEnd(&bodyStart);
    // While searching, the gap before the cursor is already accounted for.
    if (!headIntact(before, head, bodyStart, !searching)) {
      // A head the capture cut still shows its request line; the search goes on after it.
      const OB_StreamPosition resumeAt = resume_;
      if (cutRequestHead(before, headAt, !searching, false)) first = false;
      resume_ = resumeAt;
      lost(OB_HTTPProtocol::GapLoss::Head);
      continue;
    }
    // A head the capture cut where the bytes end is the last thing to read; cut inside its
    // request line, it shows no request.
    if (head == kHeadNotFound &&
        (cutRequestHead(before, headAt, !searching, false) || cutInFirstLine(headAt))) {
      return stop;
    }
    // A search resumes at a line's start, or at the first byte after lost bytes (where a
    // segment, and most often a request, begins), and takes only a method's own letters: body
    // bytes run into the next request line make no method.
    if (head == kHeadNotFound && !searching && carryRequestHead(headAt)) return stop;
    strictMethod_ = searching;
    const int requestLine = Request_Line();
    strictMethod_ = false;
    if (requestLine == 0) {
      if (searching) {
        if (nextCandidate()) continue;
        return stop;
      }
      if (!first) {
        stop = noMessageHere();
        if (stop == ParseStop::None) noteNextAtEnd(0);
        return stop;
      }
      break;  // the first message of a whole direction: perhaps a simple request
    }
    placeRequest(headAt, false);
    first = false;
    searching = false;
    bool again = false;
    while (!again) {
      if (head == kHeadNotFound) note(ParseStop::CutShort);
      messageHead(true, head, bodyStart);
      // Once the pool has run out the request's length is not known: nothing further of this
      // direction can be recorded or found.
      if (parser_.requestsDropped_) {
        note(ParseStop::Full);
        return stop;
      }
      OB_HTTPXact* xact = parser_.xactAt(parser_.commRespCount);
      // The body was skipped in sequence space: bytes lost inside it, up to its very end, are
      // accounted for, and the next head follows it with nothing lost between.
      bool bodyPlaced = false;
      if (chunked_) {
        int32_t sum = 0;
        const int complete = Entity_Body_Chunked(&sum);
        // The chunks counted before lost bytes are not the body's size.
        if (xact != nullptr) {
          xact->req_bytes = complete == kLostBytes ? OB_HTTPXact::kUnknownBytes : sum;
        }
        if (complete == kLostBytes) {
          lost(OB_HTTPProtocol::GapLoss::ChunkLine);
          break;
        }
        if (complete <= 0) {
          note(complete < 0 ? ParseStop::Chunk : ParseStop::CutShort);
          return stop;
        }
      } else if (xact != nullptr && xact->req_bytes > 0) {
        const int skipped = skipBody(xact->req_bytes);
        if (skipped == kLostBytes) {
          lost(OB_HTTPProtocol::GapLoss::Head);
          break;
        }
        if (skipped == 0) {
          // A body that is not all there ends the direction: its bytes are no request lines.
          // The request ends with it, where an acknowledgement of the server's shows its answer.
          if (uint32_t end = 0; bodyEndSeq(xact->req_bytes, &end)) {
            noteNext(0, end);
            OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(parser_.commRespCount);
            if (place != nullptr && place->known && !parser_.gapPending_) {
              place->end = end;
              place->endKnown = true;
            }
          }
          note(afterBody(xact->req_bytes));
          return stop;
        }
        bodyPlaced = packets_ != nullptr;
      }
      OB_StreamPosition after;
      stream_->savePosition(after);
      LWS();
      stream_->savePosition(headAt);
      head = findHeadEnd(&bodyStart);
      if (!headIntact(after, head, bodyStart, !bodyPlaced)) {
        const OB_StreamPosition resumeAt = resume_;
        cutRequestHead(after, headAt, !bodyPlaced, true);
        resume_ = resumeAt;
        lost(OB_HTTPProtocol::GapLoss::Head);
        again = true;
      } else if (head == kHeadNotFound && (cutRequestHead(after, headAt, !bodyPlaced, true) ||
                                           cutInFirstLine(headAt))) {
        return stop;
      } else if (head == kHeadNotFound && carryRequestHead(headAt)) {
        // The request before ends where the carried one begins.
        OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(parser_.commRespCount);
        if (place != nullptr && place->known && !parser_.gapPending_) {
          place->end = parser_.next_[0];
          place->endKnown = true;
        }
        return stop;
      } else if (Request_Line() == 0) {
        note(noMessageHere());
        if (stop == ParseStop::None) {
          noteNextAtEnd(0);
          placeLastEnd();
        }
        return stop;
      } else {
        placeRequest(headAt, true);
      }
    }
  }

  return simpleRequest(lineStart);
}

OB_HTTPGrammar::ParseStop OB_HTTPGrammar::simpleRequest(unsigned char* lineStart) {
  stream_->resetNext(lineStart, kLineStartSlot);
  if (GetNextKWT() == KW_GET &&
      stream_->bumpToNext(static_cast<int32_t>(keywordLength(KW_GET))) != 0) {
    unsigned char* methodEnd = stream_->markNext(kMethodEndSlot);
    LWS();
    unsigned char* uriStart = stream_->markNext(kURIStartSlot);
    if (Request_URI() != 0) {
      unsigned char* uriEnd = stream_->markNext(0);
      if (checkForDone() == 1) {
        reportValue(AT_Method, lineStart, methodEnd);
        reportValue(AT_RequestURI, uriStart, uriEnd);
        Entity_Body_Request(0);
        return ParseStop::None;
      }
    }
  }
  stream_->resetNext(lineStart, kLineStartSlot);
  return noMessageHere();
}
