// Frames cut by the capture's snap length: the first bytes of a segment are stored, the rest of
// it never captured. A head cut after its first line still shows the request or the status.
#include <cstdint>
#include <cstring>

#include "http/OB_HTTPGrammar.h"

bool OB_HTTPGrammar::cutAfterFirstLine(const OB_StreamPosition& from,
                                       const OB_StreamPosition& head, bool withEdge,
                                       uint32_t* segmentEnd, bool wholeLine) {
  if (packets_ == nullptr || head.data == nullptr || head.offset >= head.length) return false;
  if (!packets_->cutAfter(head, segmentEnd)) return false;
  OB_StreamPosition edge = from;
  if (withEdge) stepBack(from, &edge);
  if (packets_->gapBetween(edge, head)) return false;
  const unsigned char* bytes = head.data + head.offset;
  const size_t kept = head.length - head.offset;
  if (wholeLine) return std::memchr(bytes, '\n', kept) != nullptr;
  // "HTTP/", the version, a blank, the status code and the byte after it: the code is read
  // before the cut.
  if (kept < 5 || std::memcmp(bytes, "HTTP/", 5) != 0) return false;
  const auto* space = static_cast<const unsigned char*>(std::memchr(bytes, ' ', kept));
  if (space == nullptr || kept - static_cast<size_t>(space - bytes) < 5) return false;
  for (int i = 1; i <= 3; ++i) {
    if (space[i] < '0' || space[i] > '9') return false;
  }
  return true;
}

bool OB_HTTPGrammar::cutInFirstLine(const OB_StreamPosition& head) {
  uint32_t segmentEnd = 0;
  return packets_ != nullptr && head.data != nullptr && head.offset < head.length &&
         packets_->cutAfter(head, &segmentEnd) &&
         std::memchr(head.data + head.offset, '\n', head.length - head.offset) == nullptr;
}

bool OB_HTTPGrammar::cutRequestHead(const OB_StreamPosition& from, const OB_StreamPosition& head,
                                    bool withEdge, bool follows) {
  uint32_t segmentEnd = 0;
  if (parser_.requestsDropped_ || !cutAfterFirstLine(from, head, withEdge, &segmentEnd, true)) {
    return false;
  }
  stream_->restorePosition(head);
  forgetKeyword();
  // Only a method's own letters: the line is read without the head that would confirm it.
  strictMethod_ = true;
  const int requestLine = Request_Line();
  strictMethod_ = false;
  if (requestLine == 0 || parser_.requestsDropped_) {
    stream_->restorePosition(head);
    forgetKeyword();
    return false;
  }
  placeRequest(head, follows);
  if (OB_HTTPXact* xact = parser_.xactAt(parser_.commRespCount); xact != nullptr)
    xact->req_bytes = OB_HTTPXact::kUnknownBytes;
  OB_HTTPProtocol::RequestPlace* place = parser_.placeOf(parser_.commRespCount);
  if (place != nullptr && place->known) {
    place->end = segmentEnd;
    place->endKnown = true;
  }
  return true;
}
