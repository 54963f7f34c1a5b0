// Lost bytes: whether a head or the bytes since a position hold a gap in the captured sequence
// numbers, where the stream comes back after one (resume_), and where a request searched for
// after a loss may begin.
#include <cstdint>

#include "http/OB_HTTPGrammar.h"

bool OB_HTTPGrammar::stepBack(const OB_StreamPosition& at, OB_StreamPosition* before) {
  OB_StreamPosition here;
  stream_->savePosition(here);
  stream_->restorePosition(at);
  const bool stepped = stream_->bumpToNext(-1) != 0;
  stream_->savePosition(*before);
  stream_->restorePosition(here);
  return stepped;
}

bool OB_HTTPGrammar::headIntact(const OB_StreamPosition& from, int head,
                                const OB_StreamPosition& bodyStart, bool withEdge) {
  // Stored bytes without gaps between them: no head lost any.
  if (packets_ == nullptr || packets_->storedInOrder()) return true;
  // From the byte before the head: lost bytes right before it (a whole message, perhaps) count.
  OB_StreamPosition edge = from;
  if (withEdge) stepBack(from, &edge);
  if (head == kHeadWithHeaders || head == kHeadWithoutHeaders) {
    // Up to the head's last byte: a gap after it is the body's (or the next message's).
    OB_StreamPosition last;
    stepBack(bodyStart, &last);
    if (!packets_->gapBetween(edge, last)) return true;
    return !packets_->afterGap(edge, &resume_);
  }
  // The head runs to the end of the data: any gap after its start lies inside it.
  return !packets_->afterGap(edge, &resume_);
}

bool OB_HTTPGrammar::lostSince(const OB_StreamPosition& from, bool withEdge) {
  if (packets_ == nullptr || packets_->storedInOrder()) return false;
  OB_StreamPosition here;
  stream_->savePosition(here);
  OB_StreamPosition edge = from;
  if (withEdge) stepBack(from, &edge);
  if (!packets_->gapBetween(edge, here)) return false;
  return packets_->afterGap(edge, &resume_);
}

bool OB_HTTPGrammar::nextCandidate() {
  OB_StreamPosition from;
  stream_->savePosition(from);
  OB_StreamPosition segment;
  uint32_t segmentSeq = 0;
  uint32_t ack = 0;
  const bool segmentFollows =
      packets_ != nullptr && packets_->segmentStartFrom(from, false, &segment, &segmentSeq, &ack);
  const int more = nextLine();
  if (segmentFollows) {
    OB_StreamPosition lineStart;
    stream_->savePosition(lineStart);
    uint32_t lineSeq = 0;
    if (more == 0 || !packets_->sequenceAt(lineStart, &lineSeq) ||
        static_cast<int32_t>(segmentSeq - lineSeq) < 0) {
      stream_->restorePosition(segment);
      forgetKeyword();
      return true;
    }
  }
  return more != 0;
}

void OB_HTTPGrammar::resume() {
  stream_->restorePosition(resume_);
  forgetKeyword();
}
