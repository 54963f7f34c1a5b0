// Body framing: how far a body runs (Content-Length, chunks, or to the next status line or the
// server's close), skipped in sequence space so that bytes lost inside it shift nothing after
// it, and how many bytes a body the end of the server's direction cut short is counted.
#include <cstdint>

#include "http/OB_HTTPGrammar.h"

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

OB_HTTPGrammar::ParseStop OB_HTTPGrammar::afterBody(int32_t length) {
  if (length <= 0 || stream_->lookNextIndex(length) == nullptr) {
    return length > 0 && stream_->lookNextIndex(length - 1) == nullptr ? ParseStop::CutShort
                                                                       : ParseStop::None;
  }
  OB_StreamPosition here;
  stream_->savePosition(here);
  stream_->bumpToNext(length);
  const ParseStop stop = noMessageHere();
  stream_->restorePosition(here);
  return stop;
}

int OB_HTTPGrammar::skipBody(int32_t n) {
  if (n <= 0) return 1;
  if (bodyAfterData_) return 0;
  // Stored bytes without gaps between them: the body's end lies n bytes on, as the search in
  // sequence space below would find it.
  if (packets_ == nullptr || packets_->storedInOrder()) return stream_->bumpToNext(n) != 0 ? 1 : 0;
  OB_StreamPosition from;
  stream_->savePosition(from);
  // The body begins right after the byte before it, even when bytes between were lost.
  OB_StreamPosition edge;
  const bool stepped = stepBack(from, &edge);
  uint32_t seq = 0;
  if (!packets_->sequenceAt(edge, &seq)) return stream_->bumpToNext(n) != 0 ? 1 : 0;
  if (stepped) ++seq;
  OB_StreamPosition to;
  // Searched from the body's first stored byte, which lies at most n bytes before its end.
  switch (packets_->seekSequence(from, seq + static_cast<uint32_t>(n), &to)) {
    case OB_PacketStream::Seek::Found:
      stream_->restorePosition(to);
      return 1;
    case OB_PacketStream::Seek::InGap:
      resume_ = to;
      return kLostBytes;
    case OB_PacketStream::Seek::PastEnd:
      break;
  }
  return 0;
}

bool OB_HTTPGrammar::bodyEndSeq(int32_t n, uint32_t* seq) {
  if (packets_ == nullptr) return false;
  if (bodyAfterData_) {
    if (!packets_->endSequence(seq)) return false;
    *seq += static_cast<uint32_t>(n > 0 ? n : 0);
    return true;
  }
  OB_StreamPosition from;
  stream_->savePosition(from);
  const uint32_t length = static_cast<uint32_t>(n > 0 ? n : 0);
  // Stored bytes without gaps between them: the body's first byte follows the byte before it.
  if (packets_->storedInOrder()) {
    if (!packets_->sequenceAt(from, seq)) return false;
    *seq += length;
    return true;
  }
  OB_StreamPosition edge;
  const bool stepped = stepBack(from, &edge);
  if (!packets_->sequenceAt(edge, seq)) return false;
  *seq += (stepped ? 1u : 0u) + length;
  return true;
}

int OB_HTTPGrammar::Entity_Body_Request(int length) {
  unsigned char* start = stream_->markNext(kRequestBodySlot);
  if (length < 0) return 0;
  if (length > 0 && stream_->bumpToNext(length) == 0) return 0;
  reportValue(AT_EntityBody, start, stream_->getNextPtr());
  return 1;
}

int OB_HTTPGrammar::Entity_Body_Response(int length) {
  unsigned char* start = stream_->markNext(kResponseBodySlot);
  if (length < 0) return 0;
  if ((length > 0 && stream_->bumpToNext(length) == 0) || stream_->findPattern("HTTP/") == 0) {
    stream_->resetNext(start, kResponseBodySlot);
    return 0;
  }
  return 1;
}

int OB_HTTPGrammar::Entity_Body_Chunked(int32_t* sum, bool afterData, bool inTrailer) {
  *sum = 0;
  if (inTrailer) return chunkTrailer();
  if (bodyAfterData_) {
    // The head ended the data: the body's first size line is the next piece's.
    bodyAfterData_ = false;
    uint32_t end = 0;
    if (packets_ != nullptr && packets_->endSequence(&end)) noteNext(direction_, end, true);
    cutChunk_ = 0;
    cutChunkSent_ = 0;
    return 0;
  }
  for (bool first = true;; first = false) {
    // A piece that continues a body cut inside a chunk's data begins at the data's line end.
    if (!first || !afterData) {
      const int sized = chunk(sum);
      if (sized != 1) return sized;
      if (chunkDone_) return 1;
    }
    OB_StreamPosition dataEnd;
    stream_->savePosition(dataEnd);
    // The data's own line end.
    if (stream_->getNext() == '\r' && stream_->incNext() == 0) {
      carryTail(dataEnd, true, true);
      return 0;
    }
    if (lostSince(dataEnd)) return kLostBytes;
    if (stream_->getNext() != '\n') return -1;
    if (stream_->incNext() == 0) {
      // The data ended right after the line end: the next size line is the next piece's.
      noteNextAtEnd(direction_);
      if (parser_.nextKnown_[direction_]) parser_.chunked_[direction_] = true;
      return 0;
    }
  }
}

int OB_HTTPGrammar::chunk(int32_t* sum) {
  chunkDone_ = false;
  cutChunk_ = 0;
  cutChunkSent_ = 0;
  OB_StreamPosition line;
  stream_->savePosition(line);
  // The chunk's size: hexadecimal, then extensions up to the line's end.
  int64_t size = 0;
  int digits = 0;
  for (int value; (value = hexValue(stream_->getNext())) >= 0; ++digits) {
    size = size * 16 + value;
    // Digits read on across bytes never captured are no size: the line is lost, not malformed.
    if (size > INT32_MAX - static_cast<int64_t>(*sum)) return lostSince(line) ? kLostBytes : -1;
    if (stream_->incNext() == 0) {
      if (lostSince(line)) return kLostBytes;
      carryTail(line, true, false);
      return 0;
    }
  }
  if (digits == 0) return lostSince(line) ? kLostBytes : -1;
  const int more = nextLine();
  // A size line with bytes missing: neither its size nor where the body goes on is known.
  if (lostSince(line)) return kLostBytes;
  if (more == 0 && packets_ != nullptr && packets_->afterGap(line, &resume_)) return kLostBytes;
  if (size == 0) {
    // The last chunk; the trailer's header lines end with an empty line.
    chunkDone_ = true;
    if (more != 0) return chunkTrailer();
    if (stream_->getNext() != '\n') {
      // The data ends inside the last chunk's line.
      chunkDone_ = false;
      carryTail(line, true, false);
      return 0;
    }
    // The line was the data's last: the trailer is the next piece's.
    noteNextAtEnd(direction_);
    if (parser_.nextKnown_[direction_]) {
      parser_.chunked_[direction_] = true;
      parser_.trailer_[direction_] = true;
    }
    chunkDone_ = false;
    return 0;
  }
  if (more == 0) {
    carryTail(line, true, false);
    return 0;
  }
  uint32_t dataEndSeq = 0;
  const bool placed = bodyEndSeq(static_cast<int32_t>(size), &dataEndSeq);
  const int skipped = skipBody(static_cast<int32_t>(size));
  if (skipped != 1) {
    // The data go on beyond these bytes: a piece that continues them reads on from there.
    if (skipped == 0 && placed) {
      noteNext(direction_, dataEndSeq, true, true);
      cutChunk_ = static_cast<int32_t>(size);
    }
    if (skipped == 0) {
      // Where the direction ended inside the data, the bytes of it that were sent count.
      const int32_t sent = bytesToTheEnd();
      cutChunkSent_ = sent > static_cast<int32_t>(size) ? static_cast<int32_t>(size) : sent;
    }
    return skipped;
  }
  *sum += static_cast<int32_t>(size);
  return 1;
}

int OB_HTTPGrammar::chunkTrailer() {
  OB_StreamPosition trailer;
  stream_->savePosition(trailer);
  const int through = skipThroughEmptyLine();
  if (lostSince(trailer)) return kLostBytes;
  if (through >= 0) {
    chunkDone_ = true;
    return 1;
  }
  chunkDone_ = false;
  if (carryTail(trailer, true, false)) parser_.trailer_[direction_] = true;
  return 0;
}

int32_t OB_HTTPGrammar::bytesToTheEnd() {
  uint32_t start = 0;
  uint32_t end = 0;
  if (parser_.endSizeUnknown_ || packets_ == nullptr || !bodyEndSeq(0, &start) ||
      !packets_->endSequence(&end)) {
    return OB_HTTPXact::kUnknownBytes;
  }
  if (!bodyAfterData_ && !packets_->storedInOrder()) {
    // From the byte before the body: bytes lost right at its start count.
    OB_StreamPosition here;
    stream_->savePosition(here);
    OB_StreamPosition edge;
    stepBack(here, &edge);
    OB_StreamPosition after;
    if (packets_->afterGap(edge, &after)) return OB_HTTPXact::kUnknownBytes;
  }
  const int32_t bytes = static_cast<int32_t>(end - start);
  return bytes > 0 ? bytes : 0;
}

void OB_HTTPGrammar::sizeLengthBody(OB_HTTPXact* xact, int32_t length) {
  if (packets_ == nullptr || xact == nullptr || length <= 0) return;
  uint32_t end = 0;
  if (!bodyEndSeq(length, &end)) return;
  // The number after the last one the direction's payload took (a FIN takes one of its own).
  const uint32_t sent =
      packets_->xMaxSeq - ((packets_->xStatus & OB_PacketStream::kFinSeen) != 0 ? 1u : 0u);
  if (static_cast<int32_t>(end - sent) <= 0) return;
  if (parser_.serverEnded_) {
    xact->res_bytes = bytesToTheEnd();
  } else if (parser_.cutting_ && parser_.nextKnown_[1] && parser_.next_[1] == end) {
    // Bytes lost before the cut leave unknown what it sent, should the server cut it short.
    holdBody(xact, OB_HTTPProtocol::BodyFraming::Length, length,
             bytesToTheEnd() == OB_HTTPXact::kUnknownBytes);
  } else {
    xact->res_bytes = OB_HTTPXact::kUnknownBytes;
  }
}

void OB_HTTPGrammar::sizeBodyToTheClose(OB_HTTPXact* xact) {
  if (xact == nullptr) return;
  if (parser_.serverEnded_) {
    xact->res_bytes = bytesToTheEnd();
  } else if (parser_.cutting_) {
    holdBody(xact, OB_HTTPProtocol::BodyFraming::ToClose, bytesToTheEnd(), false);
  } else {
    xact->res_bytes = OB_HTTPXact::kUnknownBytes;
  }
}

void OB_HTTPGrammar::holdBody(OB_HTTPXact* xact, OB_HTTPProtocol::BodyFraming framing,
                              int32_t bytes, bool lost) {
  parser_.held_ = xact;
  parser_.heldBytes_ = bytes;
  parser_.heldFraming_ = framing;
  parser_.heldLost_ = lost;
}
