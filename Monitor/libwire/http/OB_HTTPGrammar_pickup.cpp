// A connection picked up mid-stream, at a client's request sent while requests the capture never
// saw may still have been unanswered: how many of the first captured responses are theirs, from
// where each response head lies against what each request's segment acknowledged.
#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "OB_Log.h"
#include "http/OB_HTTPGrammar.h"

bool OB_HTTPGrammar::placePickedUp() {
  OB_HTTPProtocol& parser = parser_;
  if (parser.resync_ || parser.headCount_ != nullptr || packets_ == nullptr ||
      (packets_->xStatus & OB_PacketStream::kMidStream) == 0) {
    return false;
  }
  const uint32_t requests = parser.commRespCount;
  if (requests == 0 || parser.requestsDropped_ || parser.gapPending_ || parser.blind_) return false;
  for (uint32_t k = 1; k <= requests; ++k) {
    const OB_HTTPProtocol::RequestPlace* place = parser.placeOf(k);
    const OB_HTTPXact* xact = parser.xactAt(static_cast<int>(k));
    // Bytes lost between two requests may have held another; those the snap length cut from
    // the end of the one before (which ends where its segment did) held none.
    const OB_HTTPProtocol::RequestPlace* before = k > 1 ? parser.placeOf(k - 1) : nullptr;
    const bool lostBetween =
        place != nullptr && k > 1 && place->gapBefore &&
        !(before != nullptr && before->endKnown && before->end == place->start);
    // Which response answers a HEAD request (and so carries no body) is what is sought: its
    // response cannot be framed before it is known.
    if (place == nullptr || !place->known || lostBetween || xact == nullptr ||
        std::string_view(xact->req_method.c_str()) == "HEAD") {
      return false;
    }
  }
  // The server's stored bytes begin with a status line, right where the first request's
  // segment acknowledged them (the peer's side of a picked-up connection opens there).
  OB_StreamPosition first;
  stream_->savePosition(first);
  uint32_t firstSeq = 0;
  if (!packets_->sequenceAt(first, &firstSeq) || firstSeq != packets_->xMinSeq + 1 ||
      !statusLineAt(first)) {
    return false;
  }
  countResponseHeads(&heads_);
  stream_->restorePosition(first);
  forgetKeyword();
  if (!heads_.whole) return false;

  // The heads' sequence numbers from the first byte on grow with them.
  const auto& heads = heads_.heads;
  auto headsBefore = [&](uint32_t seq) -> int64_t {
    const uint32_t offset = seq - firstSeq;
    if (static_cast<int32_t>(offset) <= 0) return 0;
    const auto at = std::lower_bound(
        heads.begin(), heads.end(), offset,
        [firstSeq](const std::pair<uint32_t, OB_StreamPosition>& head, uint32_t value) {
          return head.first - firstSeq < value;
        });
    return at - heads.begin();
  };
  int64_t surplus = static_cast<int64_t>(heads.size()) - requests;
  for (uint32_t k = 0; k < requests; ++k) {
    ++parser.anchorWork_;
    surplus = std::max(surplus, headsBefore(parser.placeOf(k + 1)->sentAck) - k);
  }
  surplus_ = static_cast<uint32_t>(std::max<int64_t>(surplus, 0));
  surplusKnown_ = true;
  // A head anchored to its request exactly the surplus on (anchoredRequest turns away those
  // that are not): the client had every response to the requests before that one when it sent
  // it, the unseen ones' included, so the surplus is all there is.
  for (size_t i = surplus_; i < heads.size(); ++i) {
    if (anchoredRequest(heads[i].second) == 0) continue;
    pickedUp_ = true;
    parser.owedIn_ = surplus_;
    parser.placeOf(1)->gapBefore = false;
    return true;
  }
  return false;
}

void OB_HTTPGrammar::countResponseHeads(OB_HTTPProtocol::HeadCount* count) {
  count->heads.clear();
  count->whole = true;
  OB_HTTPProtocol counter(1, 1);
  counter.headCount_ = count;
  // Every response is owed to a request it does not know: none pairs, each is passed over by
  // its own framing.
  counter.owedIn_ = UINT32_MAX;
  const OB_HTTPProtocol::ParseStop stop = counter.parseResponses(stream_);
  // Bytes where a head was due that are none, or a malformed chunk: the heads after are not
  // known. Data ending inside a head or body leaves every head before it counted.
  if (stop != OB_HTTPProtocol::ParseStop::None && stop != OB_HTTPProtocol::ParseStop::CutShort) {
    count->whole = false;
  }
}

void OB_HTTPGrammar::countHead(const OB_StreamPosition& at) {
  OB_HTTPProtocol::HeadCount& count = *parser_.headCount_;
  const char* status = parser_.framing_.status;
  // An interim response precedes its final one.
  if (status[0] == '1' && !(status[1] == '0' && status[2] == '1')) return;
  uint32_t seq = 0;
  if (!packets_->sequenceAt(at, &seq)) {
    count.whole = false;
    return;
  }
  try {
    count.heads.emplace_back(seq, at);
  } catch (const std::bad_alloc&) {
    OB_Log::quit("no memory to count the responses of an HTTP connection picked up mid-stream");
  }
}

bool OB_HTTPGrammar::agreesWithSurplus(const OB_StreamPosition& at, uint32_t k) {
  if (!surplusKnown_) return true;
  uint32_t seq = 0;
  if (!packets_->sequenceAt(at, &seq)) return false;
  const auto& heads = heads_.heads;
  if (heads.empty()) return false;
  // Looked up, as a walk over the heads for each segment looked at would take their product.
  const uint32_t base = heads.front().first;
  const auto found = std::lower_bound(
      heads.begin(), heads.end(), seq - base,
      [base](const std::pair<uint32_t, OB_StreamPosition>& head, uint32_t offset) {
        return head.first - base < offset;
      });
  // Not a head the walk by framing found (inside a body): no response.
  if (found == heads.end() || found->first != seq) return false;
  return k + surplus_ == static_cast<uint32_t>(found - heads.begin()) + 1;
}
