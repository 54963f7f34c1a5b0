// The IP tracker: records per address, top-level-domain keys and counters, and the top-N
// queries with their filters.
#include "stats/OB_IPTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "ChosenKeys.h"
#include "NameTablesSupport.h"
#include "OB_Tools.h"
#include "SifterTestSupport.h"
#include "config/OB_AEngineConfigRecords.h"

namespace {

using sifter_test::ip;

// Fixture that builds one tracker over a shared window and a name table. In the first test, kAgo +
// 150 is counted at bin 1 and kAgo + 250 at bin 2, so the window starts at kAgo with 100-second
// bins.
class OB_IPTrackerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kAgo = 1000000;
  OB_IPTrackerTest() : window(&config, kAgo, 4, 100) {
    // These names must be in place before the tracker is made. They give a .com name, a .org name,
    // a name with no dot and a name ending in a dot. Every other address has no known name.
    stats_test::knownNames() = {{ip(10, 0, 0, 1), "www.example.com"},
                                {ip(10, 0, 0, 2), "mail.example.org"},
                                {ip(10, 0, 0, 3), "localhost"},
                                {ip(10, 0, 0, 4), "odd.name."}};
    // The tracker is reference counted, so the destructor calls release() rather than delete.
    tracker = new OB_IPTracker(window.get());
  }
  ~OB_IPTrackerTest() override { tracker->release(); }

  // Returns 1 when the address makes a new record and 0 when its record already exists. Passing
  // nullptr skips the record out-parameter.
  uint32_t seen(uint32_t address, uint32_t at = kAgo, uint16_t amount = 1) {
    return static_cast<uint32_t>(tracker->procAddress(at, amount, &address, nullptr));
  }
  // Returns 0 both for a key that was never counted and for one whose total is zero.
  uint64_t domainTotal(const char* key) {
    OB_CountArray* counter = tracker->getDomainCounters()->find(key);
    return counter != nullptr ? counter->getTotal() : 0;
  }
  // Renders each entry as "name name2 a b" and then frees the list, so each query's list is used
  // once, here.
  static std::vector<std::string> rows(str2CntList_t* list) {
    std::vector<std::string> out;
    for (str2CntEntry_t* e = list->head; e != nullptr; e = e->next)
      out.push_back(std::string(e->name) + " " + e->name2 + " " + std::to_string(e->a) + " " +
                    std::to_string(e->b));
    dataStructs_freeList(list);
    return out;
  }

  stats_test::NameTables tables;
  OB_AEngineConfig config;
  stats_test::Window window;
  OB_IPTracker* tracker = nullptr;
};

// The first sighting returns 1 and the second returns 0, and both hand back the same record. Its
// count adds up to 2 + 3 = 5.
TEST_F(OB_IPTrackerTest, AKnownAddressAddsItsAmountAndCountsItsDomainAgain) {
  OB_IPTrackerHash* first = nullptr;
  OB_IPTrackerHash* again = nullptr;
  const uint32_t address = ip(10, 0, 0, 1);
  EXPECT_EQ(tracker->procAddress(kAgo + 150, 2, &address, &first), 1);
  EXPECT_EQ(tracker->procAddress(kAgo + 250, 3, &address, &again), 0);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->count, 5u);
  EXPECT_STREQ(first->name, "www.example.com");
  EXPECT_EQ(tracker->getAddressCount(), 1u);
  OB_CountArray* com = tracker->getDomainCounters()->find(".com");
  ASSERT_NE(com, nullptr);
  // The domain is counted once per sighting, in the bin of that sighting's time, not once per unit
  // of amount.
  EXPECT_EQ(com->getAt(1), 1u);
  EXPECT_EQ(com->getAt(2), 1u);
  // The name came from the cache's one look-up.
  EXPECT_EQ(stats_test::lookupCount(), 1);
}

// Removing one record leaves the other findable. The removed address then reads as new (1), and
// clear() drops everything.
TEST_F(OB_IPTrackerTest, ARemovedAddressIsNewAgain) {
  OB_IPTrackerHash* record = nullptr;
  const uint32_t address = ip(10, 0, 0, 1);
  tracker->procAddress(kAgo, 1, &address, &record);
  seen(ip(10, 0, 0, 2));
  EXPECT_EQ(tracker->remove(record), 0);
  EXPECT_EQ(tracker->findRecord(address), nullptr);
  EXPECT_NE(tracker->findRecord(ip(10, 0, 0, 2)), nullptr);
  EXPECT_EQ(seen(address), 1u);
  tracker->clear();
  EXPECT_EQ(tracker->findRecord(ip(10, 0, 0, 2)), nullptr);
  EXPECT_EQ(tracker->getCount(), 0);
}

TEST_F(OB_IPTrackerTest, NamesWithoutATopLevelDomainCountAsUnresolved) {
  seen(ip(10, 0, 0, 3));  // no dot
  seen(ip(10, 0, 0, 4));  // ends in a dot
  seen(ip(10, 1, 2, 3));  // no name: its dotted quad
  seen(ip(10, 1, 2, 0));  // a dotted quad ending in 0 reads as a key
  seen(ip(10, 0, 0, 2));
  EXPECT_EQ(domainTotal("Unresolved"), 3u);
  EXPECT_EQ(domainTotal(".0"), 1u);
  EXPECT_EQ(domainTotal(".org"), 1u);
  char key[32];
  // A null name also gives the Unresolved key.
  OB_IPTracker::domainKey(nullptr, key, sizeof key);
  EXPECT_STREQ(key, "Unresolved");
}

// Page counts run 4, 3, 2, 1 against counts of 10, 20, 30, 40. A ranking by pages and a ranking by
// count therefore give opposite orders.
TEST_F(OB_IPTrackerTest, TopNRanksByPagesAndTheFiltersByCount) {
  OB_IPTrackerHash* record = nullptr;
  for (uint32_t last = 1; last <= 4; ++last) {
    const uint32_t address = ip(192, 168, 1, last);
    tracker->procAddress(kAgo, static_cast<uint16_t>(last * 10), &address, &record);
    record->pageCount = 5 - last;
  }
  // getTopN ranks by page count, so n = 2 keeps .1 (4 pages) and .2 (3 pages). Rows with no known
  // name show the dotted quad as their name.
  EXPECT_EQ(rows(tracker->getTopN(nullptr, 2)),
            (std::vector<std::string>{"192.168.1.1 192.168.1.1 4 10",
                                      "192.168.1.2 192.168.1.2 3 20"}));
  // Range queries rank by count and keep only addresses between the bounds: .3 (30) comes before
  // .2 (20).
  const std::vector<std::string> ordered = rows(
      tracker->getTopNByRange(nullptr, 10, ip(192, 168, 1, 2), ip(192, 168, 1, 3)));
  EXPECT_EQ(ordered, (std::vector<std::string>{"192.168.1.3 192.168.1.3 2 30",
                                               "192.168.1.2 192.168.1.2 3 20"}));
  // Bounds given high-then-low select the same addresses in the same order.
  EXPECT_EQ(rows(tracker->getTopNByRange(nullptr, 10, ip(192, 168, 1, 3), ip(192, 168, 1, 2))),
            ordered);
  // Four addresses under one masked text are one entry.
  EXPECT_EQ(rows(tracker->getTopNByMask(nullptr, 10, ip(255, 255, 255, 0))),
            (std::vector<std::string>{"192.168.1.0 192.168.1.1 10 100"}));
  // Ranked by count and cut at one, so .4 with 40 wins. Pages 1 and count 40 are that record's own
  // values.
  EXPECT_EQ(rows(tracker->getTopNByNetwork(nullptr, 1, ip(192, 168, 1, 0), ip(255, 255, 255, 0))),
            (std::vector<std::string>{"192.168.1.4 192.168.1.4 1 40"}));
  EXPECT_TRUE(
      rows(tracker->getTopNByNetwork(nullptr, 5, ip(192, 168, 2, 0), ip(255, 255, 255, 0)))
          .empty());
}

// The loop builds addresses 10.1.x.y, since i / 65536 is always 0 here. Page counts take 17 values
// and counts take 50, so ties are common.
TEST_F(OB_IPTrackerTest, RankingsAtScaleKeepWalkOrderAmongEquals) {
  // 12,000 clients of few distinct page counts and counts, so most of them tie.
  for (uint32_t i = 0; i < 12000; ++i) {
    OB_IPTrackerHash* record = nullptr;
    const uint32_t address = ip(10, 1 + i / 65536, (i / 256) % 256, i % 256);
    tracker->procAddress(kAgo, static_cast<uint16_t>(1 + (i * 31u) % 50), &address, &record);
    record->pageCount = (i * 13u) % 17;
  }
  // The reference: every record in walk order (bucket by bucket, along each chain), then a
  // stable sort by the ranking key, cut at n.
  std::vector<const OB_IPTrackerHash*> walked;
  // The walk order is bucket by bucket, and along each chain within a bucket.
  for (int bucket = 0; bucket < OB_IPTracker::kBuckets; ++bucket)
    for (auto* at = tracker->getChain(bucket); at != nullptr; at = at->getNext())
      walked.push_back(at->getItem());
  auto row = [](uint32_t shown, const char* name, uint32_t a, uint32_t b) {
    char text[16];
    return std::string(OB_Tools::IPAddressString(shown, text)) + " " + name + " " +
           std::to_string(a) + " " + std::to_string(b);
  };
  // The reference groups by masked address in first-seen walk order. It sums pages into a and
  // counts into b, takes the name of the group's first record, stable-sorts descending, and keeps
  // n.
  auto reference = [&](bool byPages, size_t n, uint32_t mask) {
    struct Group {
      uint32_t shown;
      const char* name;
      uint32_t a, b;
    };
    std::vector<Group> groups;
    std::unordered_map<uint32_t, size_t> at;
    for (const OB_IPTrackerHash* r : walked) {
      // emplace leaves the map unchanged and returns the existing index when the masked address is
      // already a group.
      auto [known, added] = at.emplace(r->address & mask, groups.size());
      if (added) {
        groups.push_back({r->address & mask, r->name, r->pageCount, r->count});
      } else {
        groups[known->second].a += r->pageCount;
        groups[known->second].b += r->count;
      }
    }
    // A stable sort keeps walk order among equal keys. This is the tie order the tracker's
    // rankings must reproduce.
    std::stable_sort(groups.begin(), groups.end(), [byPages](const Group& x, const Group& y) {
      return byPages ? x.a > y.a : x.b > y.b;
    });
    std::vector<std::string> out;
    for (size_t k = 0; k < groups.size() && k < n; ++k)
      out.push_back(row(groups[k].shown, groups[k].name, groups[k].a, groups[k].b));
    return out;
  };
  // 50000 exceeds the 12000 records, so every record is returned.
  for (int n : {1, 500, 11999, 50000}) {  // a few, all but one, more than there are
    const size_t kept = static_cast<size_t>(n);
    EXPECT_EQ(rows(tracker->getTopN(nullptr, n)), reference(true, kept, 0xFFFFFFFFu)) << n;
    EXPECT_EQ(rows(tracker->getTopNByRange(nullptr, n, 0, 0xFFFFFFFFu)),
              reference(false, kept, 0xFFFFFFFFu))
        << n;
    EXPECT_EQ(rows(tracker->getTopNByNetwork(nullptr, n, ip(10, 0, 0, 0), ip(255, 0, 0, 0))),
              reference(false, kept, 0xFFFFFFFFu))
        << n;
    EXPECT_EQ(rows(tracker->getTopNByMask(nullptr, n, ip(255, 255, 255, 0))),
              reference(false, kept, ip(255, 255, 255, 0)))
        << n;
  }
}

TEST_F(OB_IPTrackerTest, ASubsetLimitsEveryQuery) {
  seen(ip(10, 0, 0, 1));
  seen(ip(172, 16, 0, 1));
  XSubset_t inside = {};
  inside.acceptMatching = 1;
  inside.numOfNets = 1;
  inside.exampleAddress[0] = ip(172, 16, 0, 0);
  inside.maskAddress[0] = ip(255, 255, 0, 0);
  inside.network[0] = ip(172, 16, 0, 0);
  // Pages are 0 because nothing set them. The unnamed address shows as its dotted quad.
  EXPECT_EQ(rows(tracker->getTopN(&inside, 5)),
            (std::vector<std::string>{"172.16.0.1 172.16.0.1 0 1"}));
  inside.acceptMatching = 0;
  EXPECT_EQ(rows(tracker->getTopNByRange(&inside, 5, 0, 0xFFFFFFFFu)),
            (std::vector<std::string>{"10.0.0.1 www.example.com 0 1"}));
}

// A path is created only by the first addResource. Adding kMaxPathNodes + 1 pages drops the oldest
// one (kAgo), so the front becomes kAgo + 1.
TEST_F(OB_IPTrackerTest, APathKeepsItsNewestPagesUpToTheCap) {
  OB_IPTrackerHash* record = nullptr;
  const uint32_t address = ip(10, 0, 0, 1);
  tracker->procAddress(kAgo, 0, &address, &record);
  EXPECT_EQ(record->getPath(), nullptr);
  for (uint32_t page = 0; page <= OB_IPTrackerHash::kMaxPathNodes; ++page)
    record->addResource(nullptr, kAgo + page);
  ASSERT_NE(record->getPath(), nullptr);
  EXPECT_EQ(record->getPath()->size(), OB_IPTrackerHash::kMaxPathNodes);
  EXPECT_EQ(record->getPath()->front().getTime(), kAgo + 1);
  EXPECT_EQ(record->getPath()->back().getTime(), kAgo + OB_IPTrackerHash::kMaxPathNodes);
}

// Past the cap the path is a ring: every page still reads oldest first, across the point where
// the ring turns and after it has turned more than once.
TEST_F(OB_IPTrackerTest, APathPastItsCapReadsOldestFirst) {
  OB_IPTrackerHash* record = nullptr;
  const uint32_t address = ip(10, 0, 0, 2);
  tracker->procAddress(kAgo, 0, &address, &record);
  constexpr uint32_t kCap = OB_IPTrackerHash::kMaxPathNodes;
  // With extra 5 the ring has turned once. With kCap + 2 it has overwritten every slot and turned
  // again.
  for (uint32_t extra : {5u, kCap + 2}) {
    record->reset();
    // Each round adds pages with times 0 to kCap + extra − 1. The last kCap of them, extra through
    // kCap + extra − 1, must remain.
    for (uint32_t page = 0; page < kCap + extra; ++page) record->addResource(nullptr, page);
    const OB_ClientPath* path = record->getPath();
    ASSERT_NE(path, nullptr);
    ASSERT_EQ(path->size(), kCap);
    uint32_t expected = extra;
    bool inOrder = true;
    for (const OB_PathNode& node : *path) inOrder = inOrder && node.getTime() == expected++;
    EXPECT_TRUE(inOrder) << extra;
    // This also checks that the loop visited exactly kCap nodes.
    EXPECT_EQ(expected, kCap + extra);
  }
}

// Clients chosen offline against the plain hashes the tracker's tables once used cost no more
// than random ones: addresses that all share one slot of the address index (and of the domain
// cache's), names whose top-level domains all share a bucket of the domain counters, and, for a
// ranking that groups clients by masked address, addresses that all share a bucket of the
// grouping.
TEST_F(OB_IPTrackerTest, ChosenClientAddressesCostNoMoreThanRandomOnes) {
  static constexpr size_t kClients = 8192;
  const std::vector<uint32_t> chosen = corrana_test::addressesOnOneSlot(kClients, 14);
  // Each timed run uses a fresh tracker. The count check confirms that every address made its own
  // record.
  const auto countEach = [this](const std::vector<uint32_t>& addresses) {
    auto* fresh = new OB_IPTracker(window.get());
    for (uint32_t address : addresses) fresh->procAddress(kAgo, 1, &address, nullptr);
    EXPECT_EQ(fresh->getAddressCount(), kClients);
    fresh->release();
  };
  // The best of repeated timings of chosen addresses must stay under kCostFactor times the best of
  // random ones.
  EXPECT_LT(corrana_test::leastSeconds(chosen, countEach),
            corrana_test::kCostFactor *
                corrana_test::leastSeconds(corrana_test::randomAddresses(kClients), countEach));
}

TEST_F(OB_IPTrackerTest, ChosenTopLevelDomainsCostNoMoreThanRandomOnes) {
  static constexpr size_t kClients = 16384;
  // Gives each text the next address up from first and registers "host" followed by that text as
  // the address's name.
  const auto namesFor = [](const std::vector<std::string>& domains, uint32_t first) {
    std::vector<uint32_t> addresses;
    for (const std::string& domain : domains) {
      addresses.push_back(first + static_cast<uint32_t>(addresses.size()));
      stats_test::knownNames()[addresses.back()] = "host" + domain;
    }
    return addresses;
  };
  const std::vector<uint32_t> chosen =
      namesFor(corrana_test::namesOnOneSlot(kClients, '.'), ip(11, 0, 0, 0));
  const std::vector<uint32_t> random =
      namesFor(corrana_test::randomTexts(kClients, '.'), ip(12, 0, 0, 0));
  const auto countEach = [this](const std::vector<uint32_t>& addresses) {
    auto* fresh = new OB_IPTracker(window.get());
    for (uint32_t address : addresses) fresh->procAddress(kAgo, 1, &address, nullptr);
    // Every text must make its own domain-counter entry.
    EXPECT_EQ(fresh->getDomainCounters()->getCount(), static_cast<int>(kClients));
    fresh->release();
  };
  EXPECT_LT(corrana_test::leastSeconds(chosen, countEach),
            corrana_test::kCostFactor * corrana_test::leastSeconds(random, countEach));
}

TEST_F(OB_IPTrackerTest, ARankingOfChosenMaskedAddressesCostsNoMoreThanOfRandomOnes) {
  static constexpr size_t kClients = 10000;
  // Only the ranking is timed, not the inserts, and thread seconds are used. An all-ones mask
  // makes each address its own group.
  const auto rankAll = [this](const std::vector<uint32_t>& addresses) {
    auto* fresh = new OB_IPTracker(window.get());
    for (uint32_t address : addresses) fresh->procAddress(kAgo, 1, &address, nullptr);
    const double start = corrana_test::threadSeconds();
    const std::vector<std::string> ranked = rows(fresh->getTopNByMask(nullptr, 10, 0xFFFFFFFF));
    const double took = corrana_test::threadSeconds() - start;
    EXPECT_EQ(ranked.size(), 10u);
    fresh->release();
    return took;
  };
  double chosen = 0, random = 0;
  // Chosen and random runs alternate, and the least time of three is kept for each.
  for (int run = 0; run < 3; ++run) {
    const double chosenRun = rankAll(corrana_test::addressesInOneBucket(kClients));
    const double randomRun = rankAll(corrana_test::randomAddresses(kClients));
    if (run == 0 || chosenRun < chosen) chosen = chosenRun;
    if (run == 0 || randomRun < random) random = randomRun;
  }
  EXPECT_LT(chosen, corrana_test::kCostFactor * random);
}

}  // namespace
