// Session look-up benchmark: the cost of finding a packet's session in the stream builder's
// session table with 1,000 sessions held and with 1,000,000 held (a flood's half-open sessions),
// and their ratio. `sessionBench --help` says how to call it.
//
// Two look-ups are timed. "Live" finds the sessions of 1,000 connections that carry traffic
// while the rest are only held, as a flood leaves them: what the packet road pays per packet.
// "Spread" finds sessions drawn from all that are held; with a million held each look-up then
// waits for memory, whatever the table, so it is shown for what it is, not as the road's cost.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "OB_SessionTable.h"
#include "Usage.h"

namespace {

constexpr const char* kUsage =
    "usage: sessionBench\n"
    "Times session look-ups in the stream builder's session table with 1,000 and 1,000,000\n"
    "sessions held, and prints the cost per look-up and the ratio of the two.\n"
    "  --help   print this and exit\n";

constexpr uint32_t kLive = 1000;
constexpr uint32_t kLookups = 20000000;

using Key = OB_SessionTable::Key;

// Held session n: a flood's client (sequential addresses) of one server.
Key held(uint32_t n) { return OB_SessionTable::keyOf(0x0B000000u + n, 40000, 0x0A010001u, 80); }

// A session stand-in: the table never reads it.
OB_TCPSession* standIn(uint32_t n) {
  return reinterpret_cast<OB_TCPSession*>(uintptr_t{n} * 64 + 64);
}

struct Figures {
  double liveNs = 0;
  double spreadNs = 0;
};

// ns per look-up of keys, each found, over kLookups look-ups.
double time(const OB_SessionTable& table, const std::vector<Key>& keys) {
  uint64_t sum = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < kLookups; ++n) sum += table.find(keys[n % keys.size()]);
  const auto end = std::chrono::steady_clock::now();
  if (sum == 0) fputs("sessionBench: nothing found\n", stderr);
  return std::chrono::duration<double, std::nano>(end - begin).count() / kLookups;
}

Figures measure(uint32_t count) {
  OB_SessionTable table;
  std::mt19937 random(count);
  // The live connections came first; the flood's sessions arrived after them, as they would.
  for (uint32_t n = 0; n < count; ++n) table.insert(held(n), standIn(n));
  std::vector<Key> live;
  for (uint32_t n = 0; n < kLive; ++n) live.push_back(held(n));
  std::shuffle(live.begin(), live.end(), random);
  std::vector<Key> spread;
  std::uniform_int_distribution<uint32_t> any(0, count - 1);
  for (uint32_t n = 0; n < 1 << 20; ++n) spread.push_back(held(any(random)));
  Figures figures;
  figures.liveNs = time(table, live);
  figures.spreadNs = time(table, spread);
  printf("%9u sessions held (%u slots): live %.1f ns a look-up, spread %.1f ns\n", count,
         table.getSlotCount(), figures.liveNs, figures.spreadNs);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = bench::usageOnly(argc, argv, kUsage); status >= 0) return status;
  const Figures few = measure(1000);
  const Figures many = measure(1000000);
  printf("1,000,000 held / 1,000 held: live %.2f, spread %.2f\n", many.liveNs / few.liveNs,
         many.spreadNs / few.spreadNs);
  return 0;
}
