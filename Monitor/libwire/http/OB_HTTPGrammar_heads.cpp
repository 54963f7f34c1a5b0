// Message heads: where a request's or response's head ends (its first empty line, or the end of
// the data), the header block the rules read inside it, and whether what stands where a message
// should begin is a message at all.
#include "http/OB_HTTPGrammar.h"

namespace {

bool isLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }

}  // namespace

void OB_HTTPGrammar::headerBlock(bool request) {
  for (;;) {
    unsigned char* start = stream_->markNext(kLineStartSlot);
    int accepted = General_Header();
    if (accepted == 0) {
      stream_->resetNext(start, kLineStartSlot);
      accepted = request ? Request_Header() : Response_Header();
    }
    if (accepted == 0) {
      stream_->resetNext(start, kLineStartSlot);
      accepted = Entity_Header();
    }
    if (accepted == 0) {
      stream_->resetNext(start, kLineStartSlot);
      return;
    }
    // A header that ends the data leaves the cursor where it began.
    if (checkForDone() == 1 || stream_->getNextPtr() == start) return;
  }
}

bool OB_HTTPGrammar::atEmptyLine() {
  const unsigned char c = stream_->getNext();
  if (c == '\n') return true;
  const unsigned char* following = stream_->lookNextIndex(1);
  return c == '\r' && following != nullptr && *following == '\n';
}

int OB_HTTPGrammar::nextLine() {
  if (stream_->getNext() != '\n') {
    // A search that fails leaves the cursor at the start of the last buffer: put it back.
    OB_StreamPosition here;
    stream_->savePosition(here);
    if (stream_->findPattern("\n") == 0) {
      stream_->restorePosition(here);
      return 0;
    }
  }
  return stream_->incNext();
}

int OB_HTTPGrammar::skipThroughEmptyLine() {
  for (;;) {
    if (atEmptyLine()) {
      if (stream_->getNext() == '\r') stream_->incNext();
      return stream_->incNext();
    }
    if (nextLine() == 0) return -1;
  }
}

int OB_HTTPGrammar::findHeadEnd(OB_StreamPosition* end) {
  OB_StreamPosition start;
  stream_->savePosition(start);
  int found = 0;
  // The head's first line is never empty: a message begins with its request or status line.
  if (nextLine() != 0) {
    const bool bare = atEmptyLine();
    const int through = skipThroughEmptyLine();
    if (through > 0) {
      stream_->savePosition(*end);
      found = bare ? kHeadWithoutHeaders : kHeadWithHeaders;
    } else if (through == 0) {
      found = kHeadEndsData;
    }
  }
  stream_->restorePosition(start);
  return found;
}

void OB_HTTPGrammar::messageHead(bool request, int head, const OB_StreamPosition& bodyStart) {
  chunked_ = false;
  bodyAfterData_ = head == kHeadEndsData;
  // A head whose first line is followed by its empty line has no header lines: what the rules
  // would read next is the body.
  if (head != kHeadWithoutHeaders) headerBlock(request);
  // The body begins right after the head's first empty line, whatever the header rules made of
  // the lines before it.
  if (head == kHeadWithHeaders || head == kHeadWithoutHeaders) stream_->restorePosition(bodyStart);
}

OB_HTTPGrammar::ParseStop OB_HTTPGrammar::noMessageHere() {
  OB_StreamPosition here;
  stream_->savePosition(here);
  ParseStop stop = ParseStop::None;
  for (bool blank = true;;) {
    const unsigned char c = stream_->getNext();
    if (blank && (c == ' ' || c == '\t' || isLineEnd(c))) {
      if (stream_->incNext() == 0) break;  // only white space to the end
      continue;
    }
    blank = false;
    // A whole line, or bytes no line of text holds, where a message line was due.
    if (c == '\n' || (c < 32 && c != '\t' && c != '\r') || c == 127) {
      stop = ParseStop::MessageLine;
      break;
    }
    if (stream_->incNext() == 0) {
      stop = ParseStop::CutShort;
      break;
    }
  }
  stream_->restorePosition(here);
  return stop;
}

int OB_HTTPGrammar::checkForDone() {
  // Nearly always the run of line ends and a byte on either side of it lie in the cursor's
  // buffer: it is read there in place, and the walk below is left for the runs that do not.
  if (const unsigned char* at = stream_->getNextPtr(); at != nullptr) {
    const int64_t before = stream_->getPrevSpan();
    const int64_t after = stream_->getNextSpan();
    int64_t i = -1;
    while (i >= -before && isLineEnd(at[i])) --i;
    // Not when the run reaches back to the buffer's start.
    if (i >= -before) {
      ++i;  // onto the run's first byte, or back onto the cursor when there is no run
      int lineFeeds = 0;
      for (;;) {
        if (!isLineEnd(at[i])) {
          if (i != 0) stream_->bumpToNext(static_cast<int32_t>(i));
          return 0;
        }
        // Not when the next step would leave the buffer.
        if (i + 1 >= after) break;
        if (at[i] == '\n' && ++lineFeeds == 2) {
          stream_->bumpToNext(static_cast<int32_t>(i + 1));
          return 1;
        }
        ++i;
      }
    }
  }
  if (stream_->bumpToNext(-1) == 0) return 0;
  while (isLineEnd(stream_->getNext()) && stream_->bumpToNext(-1) != 0) {
  }
  // At the start of the data the run may begin on the first byte itself.
  if (!isLineEnd(stream_->getNext()) && stream_->incNext() == 0) return 0;
  // The head ends at its first empty line: the run's second LF. The body, whatever bytes it
  // begins with, starts right after it.
  int lineFeeds = 0;
  while (isLineEnd(stream_->getNext())) {
    if (stream_->getNext() == '\n' && ++lineFeeds == 2) {
      stream_->incNext();
      return 1;
    }
    if (stream_->incNext() == 0) return 1;  // the end of the data
  }
  return 0;
}

int OB_HTTPGrammar::ScanLine() {
  unsigned char* start = stream_->markNext(kRequestBodySlot);
  int found = 0;
  bool previousEnded = false;
  while (stream_->incNext() != 0) {
    const bool ends = isLineEnd(stream_->getNext());
    if (ends && previousEnded) {
      found = 1;
      break;
    }
    previousEnded = ends;
  }
  stream_->resetNext(start, kRequestBodySlot);
  return found;
}

bool OB_HTTPGrammar::atLastLineEnd(const OB_StreamPosition& at) {
  OB_StreamPosition here;
  stream_->savePosition(here);
  stream_->restorePosition(at);
  const bool lineEnd = isLineEnd(stream_->getNext());
  stream_->restorePosition(here);
  return lineEnd;
}
