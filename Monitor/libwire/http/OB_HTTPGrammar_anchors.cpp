// The anchors after a loss: where each request begins and ends and what its first segment
// acknowledged, where each paired response ended, and from those the one request a response
// head after lost bytes answers for certain, so that pairing by order can start again there.
#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "OB_Log.h"
#include "http/OB_HTTPGrammar.h"

void OB_HTTPGrammar::placeRequest(const OB_StreamPosition& at, bool follows) {
  OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(parser_.commRespCount);
  uint32_t seq = 0;
  uint32_t ack = 0;
  if (packets_ == nullptr || place == nullptr || place->known) return;
  if (!packets_->segmentAt(at, &seq, &ack)) return;
  place->known = true;
  place->start = seq;
  place->sentAck = ack;
  OB_HTTPProtocol::RequestPlace* before = parser_.placeOf(parser_.commRespCount - 1u);
  if (follows && before != nullptr && !place->gapBefore) {
    before->end = seq;
    before->endKnown = true;
  }
  notePipelining(at, *place, before);
}

void OB_HTTPGrammar::placeLastEnd() {
  OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(parser_.commRespCount);
  uint32_t end = 0;
  if (packets_ == nullptr || place == nullptr || !place->known || parser_.gapPending_) return;
  if (!packets_->endSequence(&end)) return;
  place->end = end;
  place->endKnown = true;
}

uint32_t OB_HTTPGrammar::anchoredRequest(const OB_StreamPosition& at) {
  if (packets_ == nullptr || at.offset != 0) return 0;
  OB_StreamPosition start;
  uint32_t seq = 0;
  uint32_t ack = 0;
  if (!packets_->segmentStartFrom(at, true, &start, &seq, &ack) || start.link != at.link) {
    return 0;
  }
  const uint32_t requests = parser_.commRespCount;
  // The first request not yet passed by the pairing whose end the segment acknowledges: looked
  // up, as a walk over the requests for each segment of a connection of many would take their
  // product.
  if (!requestEndsMade_) indexRequestEnds();
  const uint32_t from = static_cast<uint32_t>(parser_.respCount) + 1;
  ++parser_.anchorWork_;
  const auto found = std::lower_bound(requestEnds_.begin(), requestEnds_.end(),
                                      std::pair<uint32_t, uint32_t>(ack, from));
  if (found == requestEnds_.end() || found->first != ack || found->second > requests) return 0;
  const uint32_t k = found->second;
  const OB_HTTPProtocol::RequestPlace& place = *parser_.placeOf(k);
  if (!place.known || place.sentAck != seq) return 0;
  if (k < requests) {
    const OB_HTTPProtocol::RequestPlace& after = *parser_.placeOf(k + 1);
    if (!after.known || static_cast<int32_t>(after.sentAck - seq) <= 0) return 0;
  }
  // A picked-up connection's count of heads may prove it answers an earlier request. Without
  // that count, requests the capture never saw may still have waited for their responses when
  // the first one it saw was sent: a head anchored to that one may be theirs.
  if (!agreesWithSurplus(at, k)) return 0;
  if (k == 1 && !surplusKnown_ && !parser_.resync_ &&
      (packets_->xStatus & OB_PacketStream::kMidStream) != 0)
    return 0;
  if (!pipeliningShown()) return k;
  if (place.gapBefore || !answeredBefore(k, seq, place.sentAck)) return 0;
  return k;
}

bool OB_HTTPGrammar::answerEndOf(uint32_t n, bool* nothing, uint32_t* end) {
  *nothing = false;
  if (n > 0) {
    const OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(n);
    if (place == nullptr || !place->answerEndKnown) return false;
    *end = place->answerEnd;
    return true;
  }
  if (parser_.resync_) {
    // A continued piece: the earlier piece knew where its last response ended, none owed.
    *end = parser_.priorAnswerEnd_;
    return parser_.priorAnswerKnown_;
  }
  // Before a connection's first request nothing was answered; its first response begins
  // right after the server's SYN, when that was seen. Of a connection picked up mid-stream,
  // the requests before the first one seen were never seen, nor where their responses ended.
  if (packets_ != nullptr && (packets_->xStatus & OB_PacketStream::kMidStream) != 0) return false;
  *nothing = !parser_.serverStartKnown_;
  *end = parser_.serverStart_;
  return true;
}

bool OB_HTTPGrammar::answeredBefore(uint32_t k, uint32_t seq, uint32_t sentAck) {
  bool nothing = false;
  uint32_t end = 0;
  if (k == 1) return answerEndOf(0, &nothing, &end) && (nothing || static_cast<int32_t>(seq - end) >= 0);
  const OB_HTTPProtocol::RequestPlace& before = *parser_.placeOf(k - 1);
  if (!before.known) return false;
  // Read to its end before the head.
  if (before.answerEndKnown && static_cast<int32_t>(seq - before.answerEnd) >= 0) return true;
  if (!answerEndOf(k - 2, &nothing, &end)) return false;
  // Begun before k was sent (server bytes reached the client between sending k - 1 and k),
  // the responses before it having ended when k - 1 was sent: those bytes were its own.
  if (static_cast<int32_t>(sentAck - before.sentAck) > 0 &&
      (nothing || static_cast<int32_t>(before.sentAck - end) >= 0)) {
    return true;
  }
  // Begun where the response before it ended, before the head: the head is a later response's,
  // unless an interim response went first, which only a request with a body is sent.
  const OB_HTTPXact* previous = parser_.xactAt(static_cast<int>(k - 1));
  return !nothing && !before.gapBefore && previous != nullptr && previous->req_bytes == 0 &&
         static_cast<int32_t>(seq - end) > 0;
}

void OB_HTTPGrammar::noteAnswerEnd(uint32_t end) {
  if (parser_.responseDropped_) return;
  OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(static_cast<uint32_t>(parser_.respCount));
  if (place == nullptr) return;
  place->answerEndKnown = true;
  place->answerEnd = end;
}

void OB_HTTPGrammar::indexRequestEnds() {
  requestEndsMade_ = true;
  requestEnds_.clear();
  try {
    for (uint32_t k = 1; k <= parser_.commRespCount; ++k) {
      ++parser_.anchorWork_;
      const OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(k);
      if (place != nullptr && place->endKnown) requestEnds_.emplace_back(place->end, k);
    }
  } catch (const std::bad_alloc&) {
    OB_Log::quit("no memory to place an HTTP connection's requests");
  }
  std::sort(requestEnds_.begin(), requestEnds_.end());
}

void OB_HTTPGrammar::prepareAnchor(const OB_StreamPosition& at) {
  parser_.anchor_ = parser_.needsAnchor() ? anchoredRequest(at) : 0;
}

bool OB_HTTPGrammar::findAnchor(bool inclusive) {
  if (packets_ == nullptr) return false;
  OB_StreamPosition from = resume_;
  OB_StreamPosition at;
  uint32_t seq = 0;
  uint32_t ack = 0;
  for (; packets_->segmentStartFrom(from, inclusive, &at, &seq, &ack); from = at) {
    ++parser_.anchorWork_;
    inclusive = false;
    stream_->restorePosition(at);
    forgetKeyword();
    if (!peekIs("HTTP/", 5, false)) continue;
    const uint32_t k = anchoredRequest(at);
    if (k == 0) continue;
    parser_.anchor_ = k;
    return true;
  }
  return false;
}
