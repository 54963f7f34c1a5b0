#include "OB_StreamBuilder.h"

#include <chrono>
#include <functional>
#include <new>

#include "OB_EngineMgr.h"
#include "OB_Exception.h"
#include "OB_Log.h"
#include "OB_PoolOption.h"
#include "UTimeStamp.h"
#include "records/OB_Consumer.h"
#include "tcp/OB_Packet.h"
#include "tcp/OB_Server.h"
#include "tcp/OB_TCPSessionStats.h"

namespace {

using Stats = OB_TCPSessionStats;

constexpr uint16_t kFTPPort = 21;
constexpr uint16_t kHTTPPort = 80;

// Releases the object when the scope is left, also by an exception.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(OB_Object* object) : object_(object) {}
  ~ReleaseOnExit() { obRelease(object_); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  OB_Object* object_;
};

// Longest HTTP method a pick-up looks for (the registered ones have at most 17 letters).
constexpr size_t kLongestMethod = 24;

// Whether the bytes begin an HTTP request: a method of upper-case letters and "-", as every
// registered method is, and a space; of a payload the capture cut (whole false), the URI after
// it and the space that ends it too, so that what was kept shows the request.
bool beginsRequest(const unsigned char* bytes, size_t size, bool whole) {
  size_t letters = 0;
  while (letters < size && letters < kLongestMethod &&
         ((bytes[letters] >= 'A' && bytes[letters] <= 'Z') || bytes[letters] == '-'))
    ++letters;
  if (letters == 0 || letters >= size || bytes[letters] != ' ') return false;
  if (whole) return true;
  size_t uri = letters + 1;
  while (uri < size && bytes[uri] > ' ' && bytes[uri] < 0x7F) ++uri;
  return uri > letters + 1 && uri < size && bytes[uri] == ' ';
}

// Whether the bytes begin an FTP command: three or four letters (either case), then a blank or
// the line's end.
bool beginsCommand(const unsigned char* bytes, size_t size) {
  size_t letters = 0;
  while (letters < size && letters < 5 &&
         ((bytes[letters] | 0x20) >= 'a' && (bytes[letters] | 0x20) <= 'z'))
    ++letters;
  if (letters < 3 || letters > 4 || letters == size) return false;
  const unsigned char after = bytes[letters];
  return after == ' ' || after == '\t' || after == '\r' || after == '\n';
}

// Whether a segment that matches no session may start one picked up mid-stream (a connection
// opened before the capture began, or one whose session the sweep gave up): its client's
// payload to a watched server, with an acknowledgement, beginning a request (to an HTTP server)
// or a command (to an FTP server); to a server watched for neither, either. A pure ACK, a FIN
// or a RST of an unknown connection starts none, nor a segment from inside a body or a
// command's line, nor the server's payload: after a reset the server's segments in flight keep
// coming for a while, and a session of them would log nothing. The payload is read as far as
// the capture kept it (a snap length may have cut it).
bool startsMidStream(OB_Packet* packet) {
  const uint8_t code = packet->getCode();
  const size_t size = packet->getCapturedContentSize();
  if ((code & (OB_Packet::kSYN | OB_Packet::kRST)) != 0 || (code & OB_Packet::kACK) == 0 ||
      size == 0 || packet->getPacketData() == nullptr ||
      isWatchedEnd(packet->dstIP, packet->dstPort) == 0)
    return false;
  const unsigned char* payload = packet->getPacketData() + packet->getPayloadOffset();
  const bool whole = packet->isPayloadCaptured();
  const bool http = isWatchedServer("http", packet->dstIP, packet->dstPort) != 0;
  const bool ftp = isWatchedServer("ftp", packet->dstIP, packet->dstPort) != 0;
  return ((http || !ftp) && beginsRequest(payload, size, whole)) ||
         ((ftp || !http) && beginsCommand(payload, size));
}

// The key of the session's connection.
OB_SessionTable::Key keyOfSession(const OB_TCPSession& session) {
  return OB_SessionTable::keyOf(session.client.xIPAddr, session.client.xPort,
                                session.server.xIPAddr, session.server.xPort);
}

}  // namespace

int OB_SessionDebugListener::notify(OB_TCPSession* session) {
  if (session != nullptr) session->print(stderr);
  return 0;
}

OB_StreamBuilder::OB_StreamBuilder(OB_EngineMgr* manager) : engineMgr_(manager) {
  OB_Log::debug("Initializing stream builder thread...");
  tcpSessionStats_init();
  OB_Log::debug("...done initializing stream builder\n");

  const uint64_t sessionBytes = sizeof(OB_PooledTCPSession);
  const int perPool = poolOption_count("SessionsPerPool", kDefaultSessionsPerPool, sessionBytes);
  const int pools = poolOption_count("SessionPools", kDefaultSessionPools,
                                     static_cast<uint64_t>(perPool) * sessionBytes);
  try {
    m_pTCPSessionPool = new OB_MemoryPool<OB_PooledTCPSession>(pools, perPool);
  } catch (const std::bad_alloc&) {
    m_pTCPSessionPool = nullptr;
  }
  if (m_pTCPSessionPool == nullptr)
    OB_Log::quit("no memory for the capture's session pool of %d pools of %d sessions\n", pools,
                 perPool);
  // A SYN that finds the pool exhausted must not wait: the capture thread holds the hash lock,
  // and only the sweep, which needs that lock, could give a session back.
  m_pTCPSessionPool->setWait(0);
  // Both at a sweep step's size, so that neither the road's queue nor a sweep's batch grows
  // (they swap their room).
  finished_.reserve(kSweepStep);
  batch_.reserve(kSweepStep);
  swept_.reserve(kSweepStep);
  dropped_.reserve(kSweepStep);
  carries_.reserve(kSweepStep);
}

OB_StreamBuilder::~OB_StreamBuilder() {
  for (size_t i = batchNext_; i < batch_.size(); ++i) batch_[i]->release();
  for (OB_TCPSession* session : finished_) session->release();
  {
    OB_MutexHold hold(&sessions_);
    for (uint32_t handle = 1; handle <= sessions_.getHandleLimit(); ++handle) {
      if (OB_TCPSession* session = sessions_.sessionOf(handle); session != nullptr) {
        sessions_.removeEntry(handle);
        session->release();
      }
    }
  }
  delete m_pTCPSessionPool;
  m_pTCPSessionPool = nullptr;
}

OB_StreamBuilder* OB_StreamBuilder::create(OB_EngineMgr* manager) {
  OB_StreamBuilder* builder = new OB_StreamBuilder(manager);
  if (builder != nullptr) builder->init();
  return builder;
}

int OB_StreamBuilder::setSynchronous(int on) {
  synchronous_.store(on, std::memory_order_relaxed);
  return 0;
}

int OB_StreamBuilder::processObject(OB_Object* object) {
  OB_Packet* packet = obQuery<OB_Packet>(object);
  if (packet == nullptr) return -1;
  if (packet->isIP() == 0) return 0;
  if (packet->getIPType() != 6) return -1;
  return processTCPPacket(packet);
}

int OB_StreamBuilder::setHandOverLimit(uint64_t bytes) {
  handOverLimit_.store(bytes, std::memory_order_relaxed);
  return 0;
}

int OB_StreamBuilder::processTCPPacket(OB_Packet* packet) {
  const int result = takePacket(packet);
  const uint64_t limit = handOverLimit_.load(std::memory_order_relaxed);
  if (limit != 0 && queuedBytes_.load(std::memory_order_relaxed) > limit &&
      synchronous_.load(std::memory_order_relaxed) == 0)
    awaitHandOver(limit);
  return result;
}

void OB_StreamBuilder::awaitHandOver(uint64_t limit) {
  std::unique_lock<std::mutex> hold(handOverLock_);
  const uint64_t stops = stops_;
  while (queuedBytes_.load(std::memory_order_relaxed) > limit && stops_ == stops &&
         batchesTaken_ != stalledAt_) {
    const uint64_t taken = batchesTaken_;
    roadWaiting_ = true;
    handOverReady_.notify_one();
    const bool moved =
        handOverTaken_.wait_for(hold, std::chrono::milliseconds(kStalledMs),
                                [&] { return batchesTaken_ != taken || stops_ != stops; });
    roadWaiting_ = false;
    // A thread that takes nothing may not run at all: the road goes on, and does not wait
    // again until the thread has taken a batch.
    if (!moved) stalledAt_ = taken;
  }
}

int OB_StreamBuilder::takePacket(OB_Packet* packet) {
  if (packet == nullptr) return -1;
  OB_MutexHold hold(&sessions_);
  try {
    Stats& stats = *getTCPSessionStats();
    const uint32_t size = packet->getPacketSize();
    Stats::count(stats.segmentsReceived);
    Stats::count(stats.bytesReceived, size);

    // Port 0 names no end of a connection: no stack sends from or to it, and a session with it
    // could not tell its two ends from a fresh session's.
    if (packet->srcPort == 0 || packet->dstPort == 0) {
      Stats::count(stats.segmentsExtraneous);
      Stats::count(stats.bytesExtraneous, size);
      return 0;
    }
    // The two ends in order, so both directions of a connection give one key.
    const OB_SessionTable::Key key =
        OB_SessionTable::keyOf(packet->srcIP, packet->srcPort, packet->dstIP, packet->dstPort);

    OB_TCPSession* session = findSession(key);
    const uint64_t micros = uint64_t{packet->tv_sec} * 1000000u + packet->tv_usec;
    // A reset held aside that nothing of its connection followed ended it there: the session is
    // over before this segment, which may carry the connection on.
    if (session != nullptr && session->resetDue(micros)) {
      session->takeHeldReset();
      settle(session, key, packet->tv_sec);
      session = nullptr;
    }
    // The connection's next one, when it began while this one was held: its SYN, seen (a
    // session of its own takes it) or refused while this one lived and since taken by the
    // server (pending). What this one was is kept with it, in case it goes on after all.
    bool newConnection = false;
    OB_TCPSession::PendingSyn pending;
    bool hasPending = false;
    OB_TCPSession::Footprint before;
    bool fits = false;
    if (session != nullptr) {
      const OB_TCPSession::Fit fit = session->fitOf(*packet);
      switch (fit) {
        case OB_TCPSession::Fit::kFits:
          fits = true;
          break;
        case OB_TCPSession::Fit::kStray:
        case OB_TCPSession::Fit::kHold:
          session->take(packet, fit);
          return 0;
        case OB_TCPSession::Fit::kPredecessor:
          // The connection goes on where it stood: what took its place was not its own. Only
          // where it can be picked up is the place given back.
          if (!startsMidStream(packet)) {
            session->refuse(*packet);
            return 0;
          }
          handOn(session);
          session = nullptr;
          break;
        case OB_TCPSession::Fit::kNewConnection:
          // The connection held ends here, handed on as the idle sweep would.
          hasPending =
              (packet->getCode() & (OB_Packet::kSYN | OB_Packet::kACK)) != OB_Packet::kSYN &&
              session->pendingSyn(&pending);
          before = session->footprint();
          handOn(session);
          session = nullptr;
          newConnection = true;
          break;
      }
    }
    if (session == nullptr) {
      const bool syn = (packet->getCode() & OB_Packet::kSYN) != 0;
      if (!newConnection && !syn && !startsMidStream(packet)) {
        Stats::count(stats.segmentsExtraneous);
        Stats::count(stats.bytesExtraneous, size);
        return 0;
      }
      const uint32_t hash = sessions_.hashOf(key);
      if (syn || newConnection) {
        ended_.forget(key, hash);
      } else if (ended_.holds(key, hash, *packet)) {
        // In flight after its connection's end, or a late copy: no new connection.
        Stats::count(stats.segmentsClosed);
        Stats::count(stats.bytesClosed, size);
        return 0;
      }
      bool full = false;
      session = newSession(key, &full);
      if (session == nullptr) {
        if (!full) return -1;
        Stats::count(stats.segmentsNoMemory);
        Stats::count(stats.bytesNoMemory, size);
        return 0;
      }
      if (hasPending) {
        session->openAtSyn(pending);
      } else if (!syn) {
        session->pickUp(packet, 1);
      }
      if (newConnection) session->setPredecessor(before);
    }

    const int wasEstablished = session->isEstablished();
    // A segment of a session found here was judged already; a new session's judges itself.
    const int result = fits ? session->takeFitting(packet) : session->processObject(packet);
    if (result == 0) {
      notifyListeners(session);
      // An established session never gives its place up: it leaves the arrival lists, where
      // the one to give way is looked for; one not yet established is ranked by its evidence.
      if (wasEstablished == 0) {
        if (session->isEstablished() != 0) {
          leaveArrivals(session);
        } else {
          rankArrival(session);
        }
      }
      settle(session, key, packet->tv_sec);
      return 0;
    }
    if (result == -1) {
      sessions_.remove(session);
      session->release();
      Stats::count(stats.sessionsReturned);
      return -1;
    }
    return result;
  } catch (OB_Exception& exception) {
    exception.print(stderr);
    return exception.err();
  }
}

bool OB_StreamBuilder::settle(OB_TCPSession* session, const OB_SessionTable::Key& key,
                              uint32_t second) {
  if (session->isFinished() == 0) return false;
  Stats& stats = *getTCPSessionStats();
  if (session->isCutOff() == 0)
    ended_.remember(key, sessions_.hashOf(key), session->footprint(), second);
  if (session->isEstablished() == 0) {
    // Ended before both ends showed a conversation (a blind segment answered by a reset, a
    // handshake reset): nothing to log.
    Stats::count(stats.endedUnestablished);
    sessions_.remove(session);
    session->release();
    Stats::count(stats.sessionsReturned);
    return true;
  }
  // A long transfer cut off and handed on: the rest of the connection goes on in a session of
  // its own, which takes this one's place.
  bool continues = false;
  if (session->isCutOff() != 0) {
    bool full = false;
    if (OB_TCPSession* rest = newSession(key, &full, session); rest != nullptr) {
      rest->continueFrom(*session);
      leaveArrivals(rest);
      // One connection in the session counts: the rest takes the piece's place.
      Stats::uncount(stats.sessionsRetrieved);
      continues = true;
    }
  }
  queueFinished(session, !continues);
  return true;
}

OB_TCPSession* OB_StreamBuilder::newSession(const OB_SessionTable::Key& key, bool* full,
                                            OB_TCPSession* keep) {
  // A session not yet established gives its place up before a growing pool (a replay's) grows
  // past its cap: it holds nothing that would be logged, and a flood then takes no more memory
  // in a replay than live.
  OB_PooledTCPSession* fresh = m_pTCPSessionPool->getObjectWithinCap();
  if (fresh == nullptr) fresh = evictUnestablished(keep);
  if (fresh == nullptr) fresh = m_pTCPSessionPool->getObject();
  if (fresh == nullptr) {
    *full = true;
    return nullptr;
  }
  fresh->reset();
  Stats::count(getTCPSessionStats()->sessionsRetrieved);
  try {
    // The handle lets the session be taken out without a look-up.
    fresh->setKey(sessions_.insert(key, fresh));
  } catch (const std::bad_alloc&) {
    OB_Log::log("no memory to follow a new TCP session; its packets are not used\n");
    fresh->release();
    Stats::count(getTCPSessionStats()->sessionsReturned);
    return nullptr;
  }
  return fresh;
}

uint32_t OB_StreamBuilder::handleOf(OB_TCPSession* session) {
  OB_Key<uint32_t>* key = obQuery<OB_Key<uint32_t>>(session);
  return key != nullptr && sessions_.sessionOf(key->getKey()) == session ? key->getKey() : 0;
}

void OB_StreamBuilder::leaveArrivals(OB_TCPSession* session) {
  if (const uint32_t handle = handleOf(session); handle != 0) sessions_.leaveArrivals(handle);
}

void OB_StreamBuilder::rankArrival(OB_TCPSession* session) {
  if (const uint32_t handle = handleOf(session); handle != 0)
    sessions_.rankArrival(handle, session->evidence());
}

uint32_t OB_StreamBuilder::oldestArrivalWhere(const std::function<bool(OB_TCPSession*)>& wanted) {
  // Established sessions leave the arrival lists as they become so, so the first wanted one of
  // the lowest rank is found at once. Bounded all the same: a session found established there
  // leaves its list for good, once.
  int looked = 0;
  for (int rank = 0; rank < OB_SessionTable::kArrivalRanks; ++rank) {
    for (uint32_t handle = sessions_.oldestArrival(rank); handle != 0 && looked < kEvictLooks;
         ++looked) {
      OB_TCPSession* session = sessions_.sessionOf(handle);
      if (session == nullptr) return 0;
      const uint32_t next = sessions_.newerArrival(handle);
      if (session->isEstablished() != 0) {
        sessions_.leaveArrivals(handle);
      } else if (wanted(session)) {
        return handle;
      }
      handle = next;
    }
  }
  return 0;
}

OB_PooledTCPSession* OB_StreamBuilder::evictUnestablished(OB_TCPSession* keep) {
  const uint32_t handle = oldestArrivalWhere([keep](OB_TCPSession* s) { return s != keep; });
  if (handle == 0) return nullptr;
  OB_TCPSession* session = sessions_.sessionOf(handle);
  session->giveWay();
  sessions_.removeEntry(handle);
  Stats::count(getTCPSessionStats()->sessionsReturned);
  // Reused as it is, with the reference the hash held, rather than given back to the pool and
  // taken again: every session in the hash came from the pool.
  return static_cast<OB_PooledTCPSession*>(session);
}

bool OB_StreamBuilder::reclaimPayload() {
  OB_MutexHold hold(&sessions_);
  const uint32_t handle = oldestArrivalWhere([](OB_TCPSession* s) {
    return s->client.xBytXfer + s->server.xBytXfer > 0;
  });
  if (handle == 0) return false;
  OB_TCPSession* session = sessions_.sessionOf(handle);
  session->giveWay();
  sessions_.removeEntry(handle);
  session->release();  // its buffers go back to their pools
  Stats::count(getTCPSessionStats()->sessionsReturned);
  return true;
}

void OB_StreamBuilder::queueFinished(OB_TCPSession* session, bool ends) {
  sessions_.remove(session);
  if (ends) Stats::count(getTCPSessionStats()->sessionsReturned);
  {
    std::lock_guard<std::mutex> hold(handOverLock_);
    try {
      finished_.push_back(session);
    } catch (const std::bad_alloc&) {
      OB_Log::quit("no memory to queue a finished TCP session for its consumers\n");
    }
    queued_.fetch_add(1, std::memory_order_release);
    queuedBytes_.store(queuedBytes_.load(std::memory_order_relaxed) + session->client.xBytXfer +
                           session->server.xBytXfer,
                       std::memory_order_relaxed);
    if (handOverWaiting_ && isBatchReady()) handOverReady_.notify_one();
  }
  if (synchronous_.load(std::memory_order_relaxed) != 0) pass();
}

bool OB_StreamBuilder::handOn(OB_TCPSession* session) {
  if (session->timeout() == 0) {
    queueFinished(session);
    return true;
  }
  sessions_.remove(session);
  session->release();
  Stats::count(getTCPSessionStats()->sessionsReturned);
  return false;
}

int OB_StreamBuilder::doTask() {
  try {
    return pass();
  } catch (OB_Exception& exception) {
    OB_Log::log("building TCP sessions failed: error %d, %s (%s line %d)\n", exception.err(),
                exception.getText() != nullptr ? exception.getText() : "",
                exception.getFile() != nullptr ? exception.getFile() : "", exception.getLine());
    stopEngine();
    return exception.err();
  }
}

void OB_StreamBuilder::stopEngine() {
  OB_Log::log("the capture engine stops: it can't go on building TCP sessions\n");
  // The manager's thread list stops every capture thread, this one included; the stop does not
  // wait, so it may be called from this thread's own pass.
  if (engineMgr_ != nullptr) engineMgr_->stop();
  stop();
}

int OB_StreamBuilder::stop() {
  const int result = OB_Thread::stop();
  // The thread may be waiting for a batch: let it see that it was stopped.
  {
    std::lock_guard<std::mutex> hold(handOverLock_);
    ++stops_;
  }
  handOverReady_.notify_all();
  handOverTaken_.notify_all();
  return result;
}

void OB_StreamBuilder::takeBatch(bool wait) {
  std::unique_lock<std::mutex> hold(handOverLock_);
  if (wait && !isBatchReady()) {
    const uint64_t stops = stops_;
    handOverWaiting_ = true;
    handOverReady_.wait_for(hold, std::chrono::milliseconds(kHandOverWaitMs),
                            [&] { return isBatchReady() || roadWaiting_ || stops_ != stops; });
    handOverWaiting_ = false;
  }
  queuedBytes_.store(0, std::memory_order_relaxed);
  ++batchesTaken_;
  if (roadWaiting_) handOverTaken_.notify_one();
  if (batchNext_ == batch_.size()) {
    batch_.clear();
    batchNext_ = 0;
    batch_.swap(finished_);
    return;
  }
  try {
    batch_.insert(batch_.end(), finished_.begin(), finished_.end());
  } catch (const std::bad_alloc&) {
    OB_Log::quit("no memory to hand finished TCP sessions to their consumers\n");
  }
  finished_.clear();
}

int OB_StreamBuilder::processBatch() {
  int handed = 0;
  while (batchNext_ < batch_.size()) {
    OB_TCPSession* session = batch_[batchNext_++];
    queued_.fetch_sub(1, std::memory_order_release);
    ReleaseOnExit releaseSession(session);
    ++handed;
    processSession(session);
  }
  return handed;
}

void OB_StreamBuilder::handOnAll(int* open, int* queued) {
  *open = 0;
  *queued = getQueuedCount();
  {
    OB_MutexHold hold(&sessions_);
    for (uint32_t handle = 1; handle <= sessions_.getHandleLimit(); ++handle) {
      if (OB_TCPSession* session = sessions_.sessionOf(handle); session != nullptr && handOn(session))
        ++*open;
    }
  }
  // What finished before, then what was just handed on (in synchronous mode queueFinished has
  // handed each on already).
  while (getQueuedCount() > 0) {
    takeBatch(false);
    if (processBatch() == 0) break;
  }
}

int OB_StreamBuilder::pass() {
  // A synchronous pass runs on the packet road under the hash lock: it takes only what is
  // queued and never waits.
  takeBatch(synchronous_.load(std::memory_order_relaxed) == 0);
  processBatch();

  const uint64_t now = UTimeStamp::ConvertRawTimeStamp(UTimeStamp::GetTimeStamp()) / 1000000u;
  // Unsigned: a clock that went back also makes the sweep due.
  if (now - lastSweep_.load(std::memory_order_relaxed) <= kSweepSeconds) return 0;
  lastSweep_.store(now, std::memory_order_relaxed);
  const int packed = pack();
  if (packed < 0) throw OB_Exception(packed, "OB_StreamBuilder::pack()", __FILE__, __LINE__);
  const int poolPacked = m_pTCPSessionPool->pack();
  if (poolPacked < 0)
    throw OB_Exception(poolPacked, "m_pTCPSessionPool->pack()", __FILE__, __LINE__);
  return poolPacked;
}

int OB_StreamBuilder::processSession(OB_TCPSession* session) {
  session->finish();
  // Walked by links under the list's lock rather than with the list's shared cursor, which
  // other users of the list may move.
  OB_MutexHold hold(static_cast<OB_List<OB_Object>*>(this));
  for (OB_Link<OB_Object>* link = head_; link != nullptr; link = link->getNext()) {
    if (OB_Consumer* consumer = obQuery<OB_Consumer>(link->getItemObject()); consumer != nullptr)
      consumer->processObject(session);
  }
  return 0;
}

bool OB_StreamBuilder::isIdle(OB_TCPSession* session) {
  const uint16_t clientPort = session->client.xPort;
  const uint16_t serverPort = session->server.xPort;
  const bool ftp = clientPort == kFTPPort || serverPort == kFTPPort;
  const bool http = clientPort == kHTTPPort || serverPort == kHTTPPort;
  // A session between ports 21 and 80 is dropped by whichever limit it passes first.
  if (ftp && session->needToPack(kFTPIdleSeconds) != 0) return true;
  if (http && session->needToPack(kHTTPIdleSeconds) != 0) return true;
  return !ftp && !http && session->needToPack(kOtherIdleSeconds) != 0;
}

void OB_StreamBuilder::drop(OB_TCPSession* session, uint64_t now) {
  sessions_.remove(session);
  if (session->resetDue(now)) {
    // Its connection ended at the reset held aside, which nothing followed.
    session->takeHeldReset();
    const OB_SessionTable::Key key = keyOfSession(*session);
    ended_.remember(key, sessions_.hashOf(key), session->footprint(),
                    static_cast<uint32_t>(now / 1000000u));
    Stats::count(getTCPSessionStats()->sessionsReturned);
    if (session->isEstablished() != 0) {
      swept_.push_back(session);
    } else {
      Stats::count(getTCPSessionStats()->endedUnestablished);
      dropped_.push_back(session);
    }
    return;
  }
  if (suspendIdle(session)) {
    swept_.push_back(session);
    return;
  }
  Stats::count(getTCPSessionStats()->sessionsReturned);
  if (session->timeout() != 0) {
    OB_Log::debug("Warning: Dropping timedout session!\n");
    dropped_.push_back(session);
    return;
  }
  swept_.push_back(session);
}

bool OB_StreamBuilder::suspendIdle(OB_TCPSession* session) {
  // A connection that carried nothing since its last hand-on (or ever) has nothing to go on
  // from: it is given up, and a segment it sends later starts a session mid-stream.
  if (session->client.xBytXfer == 0 && session->server.xBytXfer == 0) return false;
  if (session->mayGoOn() == 0) return false;
  bool full = false;
  const OB_SessionTable::Key key = keyOfSession(*session);
  OB_TCPSession* rest = newSession(key, &full, session);
  if (rest == nullptr) return false;
  session->suspend();
  if (session->carry == nullptr && !carries_.empty()) {
    session->carry = std::move(carries_.back());
    carries_.pop_back();
  }
  rest->continueFrom(*session);
  // Kept for one idle limit from now: the session holds nothing, only what is known of the
  // connection, and the sweep hands it on (recording what the parse carried into it) when it
  // stays idle that long.
  rest->lastTime = static_cast<uint32_t>(UTimeStamp::GetTimeStamp() / 1000000u);
  // One connection in the session counts, as for a cut: the rest takes the piece's place.
  Stats::uncount(getTCPSessionStats()->sessionsRetrieved);
  return true;
}

int OB_StreamBuilder::pack() {
  // By handle, kSweepStep at a time. A handle stays a session's while it is in the hash, so
  // sessions that enter or leave meanwhile move no other: each session held throughout is
  // looked at once. Under the hash lock the idle sessions only leave the hash; they are
  // released and handed on (parsed, written) after it, as the finished sessions of a batch
  // are, so that the packet road waits for a walk of kSweepStep entries at most, never for a
  // consumer.
  for (uint32_t from = 1;; from += kSweepStep) {
    // The carries of the connections this step may suspend, made before the hold: an
    // allocation under the lock may pay for the heap's housekeeping of all that the last
    // hand-on freed (milliseconds, measured). Without memory, continueFrom makes its own.
    try {
      while (carries_.size() < kSweepStep) carries_.push_back(std::make_shared<OB_ParseCarry>());
    } catch (const std::bad_alloc&) {
    }
    {
      OB_MutexHold hold(&sessions_);
      const uint32_t limit = sessions_.getHandleLimit();
      if (from > limit) break;
      const uint64_t now = UTimeStamp::GetTimeStamp();
      for (uint32_t handle = from; handle < from + kSweepStep && handle <= limit; ++handle) {
        OB_TCPSession* session = sessions_.sessionOf(handle);
        if (session != nullptr && (isIdle(session) || session->resetDue(now))) drop(session, now);
      }
    }
    for (OB_TCPSession* session : dropped_) session->release();
    dropped_.clear();
    if (swept_.empty()) continue;
    // Behind what an interrupted pass left in the batch (a consumer that raises leaves the rest
    // there for the next pass) and behind what the packet road queued since this pass took its
    // batch: an earlier piece of a connection cut at the byte limit may wait there, and the
    // pieces of a connection are parsed in order.
    takeBatch(false);
    try {
      batch_.insert(batch_.end(), swept_.begin(), swept_.end());
    } catch (const std::bad_alloc&) {
      OB_Log::quit("no memory to hand idle TCP sessions to their consumers\n");
    }
    queued_.fetch_add(static_cast<int>(swept_.size()), std::memory_order_release);
    swept_.clear();
    processBatch();
  }
  return 0;
}

int OB_StreamBuilder::print(FILE* stream) {
  OB_MutexHold hold(&sessions_);
  for (uint32_t handle = 1; handle <= sessions_.getHandleLimit(); ++handle) {
    if (OB_TCPSession* session = sessions_.sessionOf(handle); session != nullptr)
      session->print(stream);
  }
  return 0;
}
