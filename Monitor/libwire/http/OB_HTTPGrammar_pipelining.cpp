// Pipelining detection: whether the client sent a request without waiting for the response
// before it, from how each request's segment lies and what it acknowledged. A connection that
// has shown pipelining pairs a response after a loss only on stricter anchors.
#include <cstdint>

#include "http/OB_HTTPGrammar.h"

void OB_HTTPGrammar::notePipelining(const OB_StreamPosition& at,
                                    const OB_HTTPProtocol::RequestPlace& place,
                                    const OB_HTTPProtocol::RequestPlace* before) {
  const uint32_t ack = place.sentAck;
  // A request that shares its segment with the bytes before it, or was sent without a byte of
  // the server's having arrived since the one before (whose response has at least its status
  // line), was sent without waiting for that response.
  if (!packets_->beginsSegment(at) ||
      (before != nullptr && before->known && static_cast<int32_t>(ack - before->sentAck) <= 0)) {
    parser_.pipelined_ = true;
  }
  // The same where client bytes were lost before the piece's first request: they were sent
  // before it with no response byte between them and it, when it acknowledged no more than
  // where the responses before the piece ended.
  bool nothing = false;
  uint32_t end = 0;
  if (before == nullptr && place.gapBefore && answerEndOf(0, &nothing, &end) && !nothing &&
      static_cast<int32_t>(ack - end) <= 0) {
    parser_.pipelined_ = true;
  }
}

bool OB_HTTPGrammar::statusLineAt(const OB_StreamPosition& at) {
  OB_StreamPosition here;
  stream_->savePosition(here);
  stream_->restorePosition(at);
  const bool status = peekIs("HTTP/", 5, false);
  stream_->restorePosition(here);
  return status;
}

bool OB_HTTPGrammar::pipeliningShown() {
  if (parser_.pipelined_ || parser_.serverShownChecked_ || packets_ == nullptr) {
    return parser_.pipelined_;
  }
  parser_.serverShownChecked_ = true;
  // A client that waits for each response acknowledges, with a request's first segment,
  // exactly the start of that request's response: a request that acknowledged captured server
  // bytes anywhere else was sent while a response was arriving. The acknowledgements grow
  // with the requests (one that did not grow showed pipelining already), so one walk over the
  // server's bytes finds
  // them all.
  OB_StreamPosition here;
  stream_->savePosition(here);
  if (stream_->setFirst() == -1) return false;
  OB_StreamPosition from;
  stream_->savePosition(from);
  stream_->restorePosition(here);
  for (uint32_t k = 1; k <= parser_.commRespCount; ++k) {
    const OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(k);
    if (place == nullptr || !place->known) continue;
    ++parser_.anchorWork_;
    OB_StreamPosition at;
    const OB_PacketStream::Seek found = packets_->seekSequence(from, place->sentAck, &at);
    if (found == OB_PacketStream::Seek::PastEnd) break;
    if (found == OB_PacketStream::Seek::Found && at.data != nullptr) {
      // Carried bytes of an earlier piece carry no acknowledgements: nothing to tell there.
      uint32_t ack = 0;
      if (packets_->ackAt(at, &ack) && (!packets_->beginsSegment(at) || !statusLineAt(at))) {
        parser_.pipelined_ = true;
        break;
      }
    }
    if (at.data != nullptr) from = at;
  }
  return parser_.pipelined_;
}
