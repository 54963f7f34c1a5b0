/*
 * Keeps windowed hit counts for HTTP clients per network group: a csXData splits each hit into
 * all, outside-to-inside and inside-to-inside bin arrays, and a csServersSeenData keeps a list of
 * per-server bin arrays reached through an address index. Packet handling calls the procX
 * functions with the bin chosen by httpNetInfo_t, and the console commands pick a group by the
 * request's item index, sum or copy the bins and write them to the socket. The init functions must
 * run before any procX or query, and the free functions release the arrays and the list. After
 * csServersSeenData_initAll, the list head is the address-0 entry that carries the total of every
 * server.
 */
#include "stats/csXData.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "OB_KeyedHash.h"
#include "OB_Log.h"
#include "OB_SocketIO.h"
#include "OB_Tools.h"
#include "console/OB_AEngineTCPRequest.h"
#include "http/OB_HTTPAnalysisStats.h"
#include "http/OB_HTTPNetworkGroup.h"
#include "http/OB_HTTPProtocol.h"
#include "stats/AnalysisHash.h"
#include "stats/StatsReply.h"

// The servers' addresses come from the wire: hashed with the process's secret.
struct ServersSeenIndex {
  // The map does not own its entries, which are freed by walking the list; several addresses can
  // point at the same entry, as when a server is merged into the total.
  std::unordered_map<uint32_t, csServerEntry*, OB_KeyedHasher> byAddress;
};

namespace {

constexpr const char* kAllServers = "All Server Hits";

// A hit counts only if info is present and its windowIndex lies in [0, numOfBins); with 60 bins,
// indexes -1 and 60 are both dropped.
bool inWindow(const httpNetInfo_t* info, uint32_t numOfBins) {
  return info != nullptr && info->windowIndex >= 0 &&
         static_cast<uint32_t>(info->windowIndex) < numOfBins;
}

// New entries go on the tail, so the summary lists servers in the order they were first seen, with
// the total first; the name pointer is stored as given, so it must outlive the entry.
csServerEntry* addServer(csServersSeenData* module, uint32_t address, const char* name) {
  auto* entry = static_cast<csServerEntry*>(
      stats_alloc(sizeof(csServerEntry), "addServersSeenCounter: Not enough memory"));
  entry->name = name != nullptr ? name : "";
  entry->address = address;
  entry->counts = stats_newCounts(module->numOfBins, 0, "addServersSeenCounter: Not enough memory");
  entry->next = nullptr;
  if (module->tail != nullptr) {
    module->tail->next = entry;
  } else {
    module->head = entry;
  }
  module->tail = entry;
  ++module->count;
  return entry;
}

// The group the request names, or null.
OB_HTTPNetworkGroup* selectGroup(OB_HTTPAnalysisStats* stats, const OB_AEngineTCPRequest* request) {
  // The item index is checked against numNetGroups before the array is read, so a console request
  // with a bad index fails instead of reading past the array.
  if (stats == nullptr || request == nullptr || request->itemIndex < 0 ||
      request->itemIndex >= stats->numNetGroups || stats->netGroups == nullptr)
    return nullptr;
  OB_HTTPNetworkGroup* group = stats->netGroups[request->itemIndex];
  // A group missing either module counts as not found, so the command handlers need only one null
  // check.
  return group != nullptr && group->xData != nullptr && group->serversSeenData != nullptr ? group
                                                                                          : nullptr;
}

}  // namespace

void csXData_initCounts(OB_IndexChanger* window, csXData* module, uint32_t numOfBins,
                        const char* who) {
  module->window = window;
  module->numOfBins = numOfBins;
  module->all = stats_newCounts(numOfBins, 0, who);
  module->out2in = stats_newCounts(numOfBins, 0, who);
  module->in2in = stats_newCounts(numOfBins, 0, who);
}

void csXData_freeCounts(csXData* module) {
  free(module->all);
  free(module->out2in);
  free(module->in2in);
  // The pointers are nulled because free of null does nothing, so a second call frees nothing
  // twice.
  module->all = module->out2in = module->in2in = nullptr;
}

// bin is not checked here; csXData_procX checks it first. With serverIn set, clientIn 1 bumps all
// and in2in, and clientIn 0 bumps all and out2in; with serverIn 0, only all is bumped.
void csXData_count(csXData* module, int32_t bin, int clientIn, int serverIn) {
  stats_bump(&module->all[bin]);
  if (serverIn != 0) stats_bump(clientIn != 0 ? &module->in2in[bin] : &module->out2in[bin]);
}

int csXData_writeBreakdown(int socket, csXData* module) {
  uint64_t sums[3];
  csXData_getBreakdown(sums, module);
  // The sums go out in the order all, out2in, in2in, and writing stops at the first failed write.
  for (uint64_t sum : sums)
    if (stats_writeCount(socket, sum) != 0) return -1;
  return 0;
}

int csXData_writeXSeries(int socket, csXData* module, int32_t type) {
  StatsSeriesHold series(csXData_getXHitSeries(module, type));
  // An unknown kind is the console's mistake: the request fails, the engine goes on.
  if (series == nullptr) return -1;
  // The wire order is type, nowTime, agoTime, bin count, then the values.
  if (writeJ_SInt32(socket, type) != 0 || writeJ_SInt32(socket, series->nowTime) != 0 ||
      writeJ_SInt32(socket, series->agoTime) != 0 ||
      writeJ_UInt32(socket, series->numOfBins) != 0 ||
      stats_writeValues(socket, series->values, series->numOfBins) != 0)
    return -1;
  return 0;
}

void csXData_initAll(OB_IndexChanger* window, csXData* module, uint32_t numOfBins) {
  OB_Log::debug("csXData_initAll()\n");
  csXData_initCounts(window, module, numOfBins, "csXData_initAll: not enough memory");
}

void csXData_freeAll(csXData* module) {
  OB_Log::debug("csXData_freeAll()\n");
  csXData_freeCounts(module);
}

void csXData_procX(csXData* module, const httpNetInfo_t* info, int clientIn, int serverIn) {
  if (inWindow(info, module->numOfBins))
    csXData_count(module, info->windowIndex, clientIn, serverIn);
}

void csXData_getBreakdown(uint64_t result[3], csXData* module) {
  // All three sums are taken while the window is held.
  StatsWindowHold hold(module->window);
  result[0] = stats_sum(module->all, module->numOfBins);
  result[1] = stats_sum(module->out2in, module->numOfBins);
  result[2] = stats_sum(module->in2in, module->numOfBins);
}

statsSeries_t* csXData_getXHitSeries(csXData* module, int32_t type) {
  // Only the three known kinds give an array; any other type yields null, which
  // csXData_writeXSeries turns into a failed request.
  const uint32_t* counts = type == kXAll      ? module->all
                           : type == kXOut2In ? module->out2in
                           : type == kXIn2In  ? module->in2in
                                              : nullptr;
  if (counts == nullptr) return nullptr;
  // The series is named by the decimal text of its type, so kind 2 becomes "2".
  return stats_seriesOf(module->window, std::to_string(type), counts, module->numOfBins,
                        "csXData_getXHitSeries: no memory");
}

void csServersSeenData_initAll(OB_IndexChanger* window, csServersSeenData* module,
                               uint32_t numOfBins) {
  OB_Log::debug("csServersSeenData_initAll()\n");
  module->window = window;
  module->numOfBins = numOfBins;
  module->count = 0;
  module->head = module->tail = nullptr;
  module->index = new ServersSeenIndex();
  if (module->index == nullptr) OB_Log::quit("addServersSeenCounter: Not enough memory");
  // Address 0 stands for every server: the cache keeps that name for it (or its own, when it
  // already had an entry for 0).
  const char* name = AnalysisHash_getDomainName(0, kAllServers);
  addServer(module, 0, name != nullptr ? name : kAllServers);
}

void csServersSeenData_freeAll(csServersSeenData* module) {
  OB_Log::debug("csServersSeenData_freeAll()\n");
  for (csServerEntry* entry = module->head; entry != nullptr;) {
    csServerEntry* next = entry->next;
    free(entry->counts);
    free(entry);
    entry = next;
  }
  delete module->index;
  module->index = nullptr;
  module->head = module->tail = nullptr;
  module->count = 0;
}

void csServersSeenData_procX(csServersSeenData* module, const httpNetInfo_t* info,
                             const OB_HTTPProtocol* protocol) {
  // A null head means the module was never set up or has been freed. Every hit that passes the
  // checks counts toward the total before its own server row.
  if (!inWindow(info, module->numOfBins) || protocol == nullptr || module->head == nullptr) return;
  const int bin = info->windowIndex;
  stats_bump(&module->head->counts[bin]);
  const uint32_t address = protocol->serverIP;
  // operator[] inserts a null slot for an unseen address, and the reference lets the assignments
  // below fill that slot; references into an unordered_map stay valid across a rehash.
  csServerEntry*& entry = module->index->byAddress[address];
  if (entry == nullptr) {
    // Only an address the cache does not know is resolved: a reverse look-up stalls the reader
    // and the capture engine's consumer waiting on it.
    char dotted[16];
    const char* name = AnalysisHash_getDomainName(address);
    // With the total named "All Server Hits", a server whose look-up answers "all server hits" is
    // mapped to the head. Later hits then take the check below and are counted only once.
    if (name != nullptr && strcasecmp(name, module->head->name) == 0) {
      // A server whose name is the total's (a reverse zone may answer any text; a host name's
      // case carries no meaning) is counted once, under the total, not in a second row.
      entry = module->head;
    } else {
      // When there is no name, IPAddressString writes the dotted text into the stack buffer, which
      // dies with this call, so the name is replaced by an interned copy below.
      entry = addServer(module, address,
                        name != nullptr ? name : OB_Tools::IPAddressString(address, dotted));
      if (name == nullptr) {
        // No cache: the entry needs a text that outlives this call.
        entry->name = AnalysisHash_internName(getResourceHash(), dotted);
        if (entry->name == nullptr) entry->name = "";
      }
    }
  }
  // The head was already bumped above, so skipping it here keeps a merged server from being
  // counted twice.
  if (entry != module->head) stats_bump(&entry->counts[bin]);
}

statsBreakdown_t* csServersSeenData_getServersSeenBreakdownSummary(csServersSeenData* module) {
  constexpr const char* kWho = "csServersSeenData_getServersSeenBreakdownSummary: no memory";
  StatsWindowHold hold(module->window);
  // count sizes the breakdown at one row per list entry, the total included.
  statsBreakdown_t* summary = stats_newBreakdown(module->count, kWho);
  for (csServerEntry* entry = module->head; entry != nullptr; entry = entry->next)
    stats_addEntry(summary, entry->name, stats_sum(entry->counts, module->numOfBins), kWho);
  return summary;
}

statsSeries_t* csServersSeenData_getSeries(csServersSeenData* module, const char* name) {
  // A null name is looked up as the empty string. The first entry whose name matches exactly gives
  // the counts; this match is case-sensitive, unlike the merge in csServersSeenData_procX.
  const char* wanted = name != nullptr ? name : "";
  const uint32_t* counts = nullptr;
  for (csServerEntry* entry = module->head; entry != nullptr && counts == nullptr; entry = entry->next)
    if (strcmp(entry->name, wanted) == 0) counts = entry->counts;
  return stats_seriesOf(module->window, wanted, counts, module->numOfBins,
                        "csServersSeenData_getSeries: no memory");
}

void csServersSeenData_print(FILE* stream, csServersSeenData* module) {
  StatsBreakdownHold summary(csServersSeenData_getServersSeenBreakdownSummary(module));
  stats_printBreakdown(stream, "Servers Seen Breakdown Summary", nullptr, summary.get());
}

int hcommand_HTTPClientXBreakdown(OB_HTTPAnalysisStats* stats, int socket,
                                  OB_AEngineTCPRequest* request) {
  constexpr const char* kName = "hcommand_HTTPClientXBreakdown";
  OB_HTTPNetworkGroup* group = selectGroup(stats, request);
  if (group == nullptr || csXData_writeBreakdown(socket, group->xData) != 0)
    return stats_fail(kName);
  return 0;
}

int hcommand_HTTPClientXSeries(OB_HTTPAnalysisStats* stats, int socket,
                               OB_AEngineTCPRequest* request) {
  constexpr const char* kName = "hcommand_HTTPClientXSeries";
  OB_HTTPNetworkGroup* group = selectGroup(stats, request);
  int32_t type = 0;
  // Through short-circuiting, an unknown group fails before the type is read from the socket.
  if (group == nullptr || readJ_SInt32(socket, &type) != 0 ||
      csXData_writeXSeries(socket, group->xData, type) != 0)
    return stats_fail(kName);
  return 0;
}

int hcommand_HTTPClientServersSeenBreakdown(OB_HTTPAnalysisStats* stats, int socket,
                                            OB_AEngineTCPRequest* request) {
  constexpr const char* kName = "hcommand_HTTPClientServersSeenBreakdown";
  OB_HTTPNetworkGroup* group = selectGroup(stats, request);
  if (group == nullptr) return stats_fail(kName);
  StatsBreakdownHold summary(csServersSeenData_getServersSeenBreakdownSummary(group->serversSeenData));
  if (stats_writeBreakdown(socket, summary.get()) != 0) return stats_fail(kName);
  return 0;
}

int hcommand_HTTPClientServersSeenSeries(OB_HTTPAnalysisStats* stats, int socket,
                                         OB_AEngineTCPRequest* request) {
  constexpr const char* kName = "hcommand_HTTPClientServersSeenSeries";
  OB_HTTPNetworkGroup* group = selectGroup(stats, request);
  char name[kStatsLineSize];
  // As with the series type, the server name is read only after the group is found; the buffer
  // bounds the line read at kStatsLineSize.
  if (group == nullptr || stats_readLine(socket, name, sizeof name) != 0) return stats_fail(kName);
  StatsSeriesHold series(csServersSeenData_getSeries(group->serversSeenData, name));
  if (stats_writeSeries(socket, series.get()) != 0) return stats_fail(kName);
  return 0;
}
