/*
 * Counts FTP client-side activity per time bin for a network group and answers console requests
 * about it. The X module hands its counting to the shared csXData routines. The servers-seen
 * module keeps a list whose head row is the total, followed by one row per server name, and an
 * address index that caches each server's row so a server is named only once. Init must run before
 * procX and the getters, and freeAll releases both the list and the index. The hcommand handlers
 * pick the group from the request's item index, read any extra field from the socket, write the
 * breakdown or series back, and report failure through stats_fail.
 */
#include "ftp/FTPcsXData.h"

#include <strings.h>

#include <cstring>
#include <unordered_map>

#include "OB_KeyedHash.h"
#include "OB_Log.h"
#include "OB_SocketIO.h"
#include "OB_Tools.h"
#include "console/OB_AEngineTCPRequest.h"
#include "ftp/OB_FTPAnalysisStats.h"
#include "ftp/OB_FTPProtocol.h"
#include "stats/AnalysisHash.h"
#include "stats/StatsReply.h"

// The servers' addresses come from the wire: hashed with the process's secret.
struct FTPServersSeenIndex {
  // Maps a server address to its row; a null value means the address has not been named yet, and
  // the row may be the head (total) row itself.
  std::unordered_map<uint32_t, statsCounter_t*, OB_KeyedHasher> byAddress;
};

namespace {

constexpr const char* kAddNoMemory = "addServersSeenCounter: Not enough memory";

// The sign is tested before the cast, so with 3 bins, 0..2 pass while 3 and -1 fail.
bool inRange(int32_t bin, uint32_t numOfBins) {
  return bin >= 0 && static_cast<uint32_t>(bin) < numOfBins;
}

// The group the request names, or null.
FTPNetworkGroup_t* selectGroup(OB_FTPAnalysisStats* stats, const OB_AEngineTCPRequest* request) {
  // With two groups, an item index of 2 or -1 yields null, which every handler turns into a
  // failure reply.
  if (stats == nullptr || request == nullptr || request->itemIndex < 0 ||
      request->itemIndex >= stats->numNetGroups || stats->netGroups == nullptr)
    return nullptr;
  return &stats->netGroups[request->itemIndex];
}

}  // namespace

void FTPcsXData_initAll(OB_IndexChanger* window, FTPcsXData* module, uint32_t numOfBins) {
  OB_Log::debug("FTPcsXData_initAll()\n");
  csXData_initCounts(window, module, numOfBins, "FTPcsXData_initAll: not enough memory");
}

void FTPcsXData_freeAll(FTPcsXData* module) {
  OB_Log::debug("FTPcsXData_freeAll()\n");
  csXData_freeCounts(module);
}

void FTPcsXData_procX(FTPcsXData* module, int32_t bin, int clientIn, int serverIn) {
  // Out-of-range bins are dropped without counting.
  if (inRange(bin, module->numOfBins)) csXData_count(module, bin, clientIn, serverIn);
}

void FTPcsXData_print(FILE* stream, FTPcsXData* module) {
  // The three sums are all, out2in and in2in, in that order, as the labels below print them.
  uint64_t sums[3];
  FTPcsXData_getBreakdown(sums, module);
  fprintf(stream, "FTP X Breakdown Summary\n-----------------------\n");
  fprintf(stream, "all      = %llu\nout2in   = %llu\nin2in    = %llu\n",
          static_cast<unsigned long long>(sums[0]), static_cast<unsigned long long>(sums[1]),
          static_cast<unsigned long long>(sums[2]));
}

void FTPcsServersSeenData_initAll(OB_IndexChanger* window, FTPcsServersSeenData* module,
                                  uint32_t numOfBins) {
  OB_Log::debug("FTPcsServersSeenData_initAll()\n");
  module->window = window;
  statsList_init(&module->servers, numOfBins, 1, StatsNames::kOwnCopy);
  module->index = new FTPServersSeenIndex();
  if (module->index == nullptr) OB_Log::quit("%s", kAddNoMemory);
  // Appended first, so servers.head is always the total row that procX bumps on every hit.
  statsList_append(&module->servers, "All Server Hits", kAddNoMemory);
}

void FTPcsServersSeenData_freeAll(FTPcsServersSeenData* module) {
  OB_Log::debug("FTPcsServersSeenData_freeAll()\n");
  statsList_free(&module->servers);
  delete module->index;
  module->index = nullptr;
}

void FTPcsServersSeenData_procX(FTPcsServersSeenData* module, int32_t bin,
                                const OB_FTPProtocol* protocol,
                                const OB_FTPftranLink* /*transfer*/) {
  // Without a head row there is no total to count into, so the hit is ignored.
  if (!inRange(bin, module->servers.numOfBins) || module->servers.head == nullptr) return;
  stats_bump(&module->servers.head->counts[bin]);
  const uint32_t address = protocol->serverIP;
  // operator[] inserts a null slot for a new address, so a null entry marks the first sighting,
  // and the reference lets the assignment below fill that slot.
  statsCounter_t*& entry = module->index->byAddress[address];
  if (entry == nullptr) {
    // Named once, by the first look-up; the cache spares a reverse look-up that would stall
    // the capture engine's consumer for every new group and window.
    char dotted[16];
    const char* name = AnalysisHash_getDomainName(address);
    // With no domain name, the dotted-quad text, at most 15 characters plus the terminator, names
    // the row.
    const char* text = name != nullptr ? name : OB_Tools::IPAddressString(address, dotted);
    // A server named like the total, in any case, is counted once, under the total, as the
    // HTTP list does.
    entry = strcasecmp(text, module->servers.head->name) == 0
                ? module->servers.head
                : statsList_append(&module->servers, text, kAddNoMemory);
  }
  // The head was already bumped above; bumping it again for a server named like the total would
  // count each of its hits twice.
  if (entry != module->servers.head) stats_bump(&entry->counts[bin]);
}

statsBreakdown_t* FTPcsServersSeenData_getServersSeenBreakdownSummary(
    FTPcsServersSeenData* module) {
  constexpr const char* kWho = "FTPcsServersSeenData_getServersSeenBreakdownSummary: no memory";
  // The window is held for this whole scope, while the list's counts are copied into the summary.
  StatsWindowHold hold(module->window);
  statsBreakdown_t* summary = stats_newBreakdown(module->servers.count, kWho);
  stats_addList(summary, &module->servers, kWho);
  return summary;
}

statsSeries_t* FTPcsServersSeenData_getSeries(FTPcsServersSeenData* module, const char* name) {
  // A null name is looked up as empty; a name with no row gives null counts, which the tests read
  // back as all zeros.
  const char* wanted = name != nullptr ? name : "";
  StatsWindowHold hold(module->window);
  const statsCounter_t* entry = statsList_find(&module->servers, wanted);
  return stats_seriesOf(module->window, wanted, entry != nullptr ? entry->counts : nullptr,
                        module->servers.numOfBins, "FTPcsServersSeenData_getSeries: no memory");
}

void FTPcsServersSeenData_print(FILE* stream, FTPcsServersSeenData* module) {
  // The hold releases the summary once printing is done.
  StatsBreakdownHold summary(FTPcsServersSeenData_getServersSeenBreakdownSummary(module));
  stats_printBreakdown(stream, "Servers Seen Breakdown Summary", nullptr, summary.get());
}

int hcommand_FTPClientXBreakdown(OB_FTPAnalysisStats* stats, int socket,
                                 OB_AEngineTCPRequest* request) {
  constexpr const char* kName = "hcommand_FTPClientXBreakdown";
  FTPNetworkGroup_t* group = selectGroup(stats, request);
  if (group == nullptr || csXData_writeBreakdown(socket, &group->xData) != 0)
    return stats_fail(kName);
  return 0;
}

int hcommand_FTPClientXSeries(OB_FTPAnalysisStats* stats, int socket,
                              OB_AEngineTCPRequest* request) {
  constexpr const char* kName = "hcommand_FTPClientXSeries";
  FTPNetworkGroup_t* group = selectGroup(stats, request);
  // The series type is read only after a valid group is found; an unknown type makes
  // csXData_writeXSeries fail, and the request fails with it.
  int32_t type = 0;
  if (group == nullptr || readJ_SInt32(socket, &type) != 0 ||
      csXData_writeXSeries(socket, &group->xData, type) != 0)
    return stats_fail(kName);
  return 0;
}

int hcommand_FTPClientServersSeenBreakdown(OB_FTPAnalysisStats* stats, int socket,
                                           OB_AEngineTCPRequest* request) {
  constexpr const char* kName = "hcommand_FTPClientServersSeenBreakdown";
  FTPNetworkGroup_t* group = selectGroup(stats, request);
  if (group == nullptr) return stats_fail(kName);
  StatsBreakdownHold summary(
      FTPcsServersSeenData_getServersSeenBreakdownSummary(&group->serversSeenData));
  if (stats_writeBreakdown(socket, summary.get()) != 0) return stats_fail(kName);
  return 0;
}

int hcommand_FTPClientServersSeenSeries(OB_FTPAnalysisStats* stats, int socket,
                                        OB_AEngineTCPRequest* request) {
  constexpr const char* kName = "hcommand_FTPClientServersSeenSeries";
  FTPNetworkGroup_t* group = selectGroup(stats, request);
  char name[kStatsLineSize];
  // Short-circuit: the name line is read from the socket only when the group is valid.
  if (group == nullptr || stats_readLine(socket, name, sizeof name) != 0) return stats_fail(kName);
  // Any name is accepted: a name that matches no server still returns a series.
  StatsSeriesHold series(FTPcsServersSeenData_getSeries(&group->serversSeenData, name));
  if (stats_writeSeries(socket, series.get()) != 0) return stats_fail(kName);
  return 0;
}
