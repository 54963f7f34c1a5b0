// The carry across a cut: a session cut at the byte limit hands the next piece where each
// direction's next message begins, whether a chunked body goes on there, and the bytes of a line
// or head cut in two; the next piece places its walk from what it was handed.
#include <cstdint>
#include <new>
#include <string>

#include "http/OB_HTTPCarry.h"
#include "http/OB_HTTPGrammar.h"

void OB_HTTPGrammar::noteNext(int direction, uint32_t seq, bool chunked, bool afterData) {
  uint32_t end = 0;
  if (packets_ == nullptr || !packets_->endSequence(&end)) return;
  if (static_cast<int32_t>(seq - end) < 0) return;
  parser_.nextKnown_[direction] = true;
  parser_.next_[direction] = seq;
  parser_.chunked_[direction] = chunked;
  parser_.afterData_[direction] = afterData;
  parser_.trailer_[direction] = false;
}

void OB_HTTPGrammar::noteNextAtEnd(int direction) {
  uint32_t end = 0;
  if (packets_ != nullptr && packets_->endSequence(&end)) noteNext(direction, end);
}

bool OB_HTTPGrammar::carryTail(const OB_StreamPosition& from, bool chunked, bool afterData) {
  if (!parser_.cutting_ || packets_ == nullptr) return false;
  // A head never begins with a line end: the cursor rests on the last byte of the message
  // before when the data end right after it.
  if (!chunked && !afterData && atLastLineEnd(from)) return false;
  uint32_t seq = 0;
  uint32_t end = 0;
  if (!packets_->sequenceAt(from, &seq) || !packets_->endSequence(&end)) return false;
  // The stored bytes from `from` on are exactly those up to the end only when none is missing.
  const uint32_t span = end - seq;
  if (span == 0 || span > OB_ParseCarry::kTailLimit) return false;
  OB_StreamPosition here;
  stream_->savePosition(here);
  stream_->restorePosition(from);
  std::string& tail = parser_.tail_[direction_];
  tail.clear();
  bool atEnd = false;
  try {
    while (tail.size() < span) {
      tail.push_back(static_cast<char>(stream_->getNext()));
      if (stream_->incNext() == 0) {
        atEnd = true;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    atEnd = false;
  }
  stream_->restorePosition(here);
  if (!atEnd || tail.size() != span) {
    tail.clear();
    return false;
  }
  parser_.nextKnown_[direction_] = true;
  parser_.next_[direction_] = seq;
  parser_.chunked_[direction_] = chunked;
  parser_.afterData_[direction_] = afterData;
  parser_.trailer_[direction_] = false;
  return true;
}

bool OB_HTTPGrammar::carryRequestHead(const OB_StreamPosition& at) {
  if (!parser_.cutting_ || atLastLineEnd(at)) return false;
  if (carryTail(at, false, false)) return true;
  // The request is read as far as it goes here, but where the next piece's requests begin is
  // not known: its responses pair only where certain.
  parser_.gapPending_ = true;
  return false;
}

bool OB_HTTPGrammar::carryResponseHead(const OB_StreamPosition& at) {
  if (!parser_.cutting_ || atLastLineEnd(at)) return false;
  // It answers the first request still without a response, which waits for it in the next
  // piece with those after it, paired there by order.
  if (parser_.canHandOnUnanswered() && carryTail(at, false, false)) return true;
  parser_.blind_ = true;
  return true;
}

int OB_HTTPGrammar::placeFromCarry(int direction) {
  const OB_ParseCarry* carry = parser_.carryIn_;
  const OB_HTTPCarry* http = parser_.httpIn_;
  if (carry == nullptr || packets_ == nullptr || !carry->nextKnown[direction]) return -1;
  const bool chunked = http != nullptr && http->chunked[direction];
  const bool afterData = http != nullptr && http->afterData[direction];
  OB_StreamPosition first;
  stream_->savePosition(first);
  OB_StreamPosition to;
  switch (packets_->seekSequence(first, carry->next[direction], &to)) {
    case OB_PacketStream::Seek::Found: {
      stream_->restorePosition(to);
      forgetKeyword();
      if (!chunked) {
        // A body of known length the earlier piece was in ended here.
        if (direction == 1) parser_.inFlightGoesOn_ = false;
        return 1;
      }
      // The chunked body the earlier piece was reading goes on.
      int32_t sum = 0;
      const int complete =
          Entity_Body_Chunked(&sum, afterData, http != nullptr && http->trailer[direction]);
      if (direction == 1) {
        // A body going on past this piece counts its cut chunk whole (the next piece reads on
        // after its data); one whose server ended here counts what was sent of it.
        const int32_t cut = parser_.cutting_ ? cutChunk_ : cutChunkSent_;
        parser_.inFlightBytes_ =
            complete < 0 || (complete == 0 && cut == OB_HTTPXact::kUnknownBytes)
                ? OB_HTTPXact::kUnknownBytes
            : complete == 0 ? sum + cut
                            : sum;
        parser_.inFlightGoesOn_ = complete == 0 && parser_.nextKnown_[1] && parser_.chunked_[1];
      }
      if (complete == 1) return 1;
      if (complete == kLostBytes) return kPlaceLost;
      return 0;
    }
    case OB_PacketStream::Seek::PastEnd:
      // A body of known length that ends right where the stored bytes end was sent whole: it
      // ended in this piece, whatever ends the connection after it.
      if (uint32_t end = 0; direction == 1 && !chunked && packets_->endSequence(&end) &&
                            end == carry->next[direction]) {
        parser_.inFlightGoesOn_ = false;
      }
      noteNext(direction, carry->next[direction], chunked, afterData);
      parser_.trailer_[direction] = http != nullptr && http->trailer[direction];
      return 0;
    case OB_PacketStream::Seek::InGap:
      resume_ = to;
      break;
  }
  if (direction == 1) {
    parser_.inFlightGoesOn_ = false;
    // Where the chunked body the earlier piece was reading goes on was never captured.
    if (chunked) parser_.inFlightBytes_ = OB_HTTPXact::kUnknownBytes;
  }
  return kPlaceLost;
}
