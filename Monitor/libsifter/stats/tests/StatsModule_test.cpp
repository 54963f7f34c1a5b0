// Named-counter lists, top-N selection, ring order and the summaries every module builds.
#include "stats/StatsModule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChosenKeys.h"
#include "StatsTestSupport.h"
#include "stats/AnalysisHash.h"

using namespace stats_test;

namespace {

// Collects entry names in list order.
std::vector<std::string> names(const statsCounterList_t& list) {
  std::vector<std::string> out;
  for (const statsCounter_t* e = list.head; e != nullptr; e = e->next) out.push_back(e->name);
  return out;
}

// Collects the name and total of each selected entry, in selection order.
std::vector<std::pair<std::string, uint64_t>> picks(const statsTopN_t* list) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (size_t i = 0; i < list->count; ++i)
    out.emplace_back(list->entries[i].name, list->entries[i].total);
  return out;
}

class CounterList : public ::testing::Test {
 protected:
  // The fixture's list owns copies of its names.
  void SetUp() override { statsList_init(&list_, 3, 1, StatsNames::kOwnCopy); }
  void TearDown() override { statsList_free(&list_); }
  // findOrAppend returns the existing entry for a known name, so repeated adds accumulate. The
  // counts are added to indexes 0, 1, … in the order given.
  statsCounter_t* add(const std::string& name, std::initializer_list<uint32_t> counts) {
    statsCounter_t* e = statsList_findOrAppend(&list_, name, "test: no memory");
    uint32_t b = 0;
    for (uint32_t c : counts) e->counts[b++] += c;
    return e;
  }
  statsCounterList_t list_;
};

// The 40 adds touch m0 to m19 twice each. With "GET" and "get" that makes 22 entries, and m19's
// first count is 2.
TEST_F(CounterList, KeepsFirstAppearanceOrderAndFindsExactNamesInLongLists) {
  add("GET", {});
  for (int i = 0; i < 40; ++i) add("m" + std::to_string(i % 20), {1});
  add("get", {});  // another name: case counts
  ASSERT_EQ(list_.count, 22u);
  EXPECT_EQ(names(list_).front(), "GET");
  EXPECT_EQ(names(list_)[1], "m0");
  EXPECT_EQ(names(list_).back(), "get");
  EXPECT_EQ(statsList_find(&list_, "m19")->counts[0], 2u);
  // A lookup compares only the view's three characters, so "m190" cut to 3 finds m19.
  EXPECT_EQ(statsList_find(&list_, std::string_view("m190", 3)), statsList_find(&list_, "m19"));
  EXPECT_EQ(statsList_find(&list_, "m2x"), nullptr);
}

// Names chosen offline to share one slot of a long list's index under the library's plain hash
// of a text (resources, referers, agents, users) cost no more to count than random ones.
TEST(StatsModule, ChosenNamesCostALongListNoMoreThanRandomOnes) {
  static constexpr size_t kNames = 8192;
  // The second pass finds every name, so the count must stay at kNames.
  const auto countTwice = [](const std::vector<std::string>& names) {
    statsCounterList_t list;
    statsList_init(&list, 3, 1, StatsNames::kOwnCopy);
    for (int pass = 0; pass < 2; ++pass)
      for (const std::string& name : names) statsList_findOrAppend(&list, name, "test: no memory");
    EXPECT_EQ(list.count, kNames);
    statsList_free(&list);
  };
  EXPECT_LT(corrana_test::leastSeconds(corrana_test::namesOnOneSlot(kNames), countTwice),
            corrana_test::kCostFactor *
                corrana_test::leastSeconds(corrana_test::randomTexts(kNames), countTwice));
}

// The count stops at UINT32_MAX. The indexed form counts only indexes in [0, n): 2 and −1 are
// ignored and 1 is counted.
TEST_F(CounterList, CountsSaturateInsteadOfWrapping) {
  uint32_t count = UINT32_MAX - 1;
  stats_bump(&count);
  stats_bump(&count);
  EXPECT_EQ(count, UINT32_MAX);
  uint32_t bins[2] = {0, 0};
  stats_bump(bins, 2, 2);   // outside the window: ignored
  stats_bump(bins, 2, -1);
  stats_bump(bins, 2, 1);
  EXPECT_EQ(bins[0] + bins[1], 1u);
}

// Totals are /a 2, /b 3, /c 2, /d 2 (third count) and /x/e 5. /a wins the three-way tie at 2
// because it comes first in the list.
TEST_F(CounterList, TopNKeepsListOrderForTiesAndHonoursTheFilter) {
  add("/a", {1, 1});
  add("/b", {3});
  add("/c", {2});
  add("/d", {0, 0, 2});
  add("/x/e", {5});
  StatsTopN three(3, "", 3);
  three.offerList(&list_);
  StatsTopNHold top(three.finish("test"));
  EXPECT_EQ(picks(top.get()), (std::vector<std::pair<std::string, uint64_t>>{
                                  {"/x/e", 5}, {"/b", 3}, {"/a", 2}}));

  StatsTopN ties(4, "", 3);
  ties.offerList(&list_);
  StatsTopNHold four(ties.finish("test"));
  // With four kept, the next tied entry in list order is /c, ahead of /d.
  EXPECT_EQ(picks(four.get())[3], (std::pair<std::string, uint64_t>{"/c", 2}));

  // "x/" is not a prefix of "/x/e", so the filter matches inside the name. "/zz" matches nothing,
  // which gives zero entries.
  StatsTopN filtered(10, "x/", 3);
  filtered.offerList(&list_);
  StatsTopNHold one(filtered.finish("test"));
  EXPECT_EQ(picks(one.get()), (std::vector<std::pair<std::string, uint64_t>>{{"/x/e", 5}}));

  StatsTopN nothing(10, "/zz", 3);
  nothing.offerList(&list_);
  StatsTopNHold none(nothing.finish("test"));
  EXPECT_EQ(none->count, 0u);
}

TEST_F(CounterList, TopNOfZeroOrNegativeKeepsOneEntry) {
  add("/a", {1});
  add("/b", {4});
  add("/c", {4});
  // A count of zero or below is treated as one. /b and /c tie at 4, and /b comes first in the
  // list.
  for (int n : {0, 1, -5, -32768}) {
    StatsTopN select(n, nullptr, 3);
    select.offerList(&list_);
    StatsTopNHold top(select.finish("test"));
    EXPECT_EQ(picks(top.get()), (std::vector<std::pair<std::string, uint64_t>>{{"/b", 4}}))
        << "n = " << n;
  }
}

// big's total, 2 × UINT32_MAX + 2, needs more than 32 bits.
TEST_F(CounterList, BreakdownTotalsAreWideAndSortKeepsOrderOfEqualTotals) {
  add("big", {UINT32_MAX, UINT32_MAX, 2});
  add("one", {1});
  add("also one", {0, 1});
  StatsBreakdownHold summary(stats_newBreakdown(0, "test"));
  stats_addEntry(summary.get(), "first", 1, "test");
  stats_addList(summary.get(), &list_, "test");
  // The sort is descending, and "first", "one" and "also one" (each 1) keep the order they were
  // added in.
  stats_sortBreakdown(summary.get());
  ASSERT_EQ(summary->count, 4u);
  EXPECT_EQ(summary->entries[0].total, 2ull * UINT32_MAX + 2);
  EXPECT_STREQ(summary->entries[1].name, "first");
  EXPECT_STREQ(summary->entries[2].name, "one");
  EXPECT_STREQ(summary->entries[3].name, "also one");
}

// The output starts at the bin after the current one and ends at the current one. With current 1
// the order is bins 2, 3, 0, 1, and the two invalid bins 0 and 1 come out as 0.
TEST(StatsModule, RingCopyPutsTheCurrentBinLast) {
  const uint32_t in[4] = {10, 11, 12, 13};
  const uint16_t in16[4] = {10, 11, 12, 65535};
  uint32_t out[4];
  stats_copyRing32(out, in, 4, 3, 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{10, 11, 12, 13}));
  stats_copyRing32(out, in, 4, 0, 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{11, 12, 13, 10}));
  stats_copyRing32(out, in, 4, 1, 2);  // bins 0 and 1 not valid
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{12, 13, 0, 0}));
  // The 16-bit form widens its values: with current 2 the order is bins 3, 0, 1, 2.
  stats_copyRing16(out, in16, 4, 2, 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{65535, 10, 11, 12}));
  stats_copyRing32(out, in, 1, 0, 0);  // one bin
  EXPECT_EQ(out[0], 10u);
}

// Leading delimiters are skipped and the token ends at the next delimiter. Input that is all
// delimiters, or empty, gives an empty string.
TEST(StatsModule, FirstTokenSkipsLeadingDelimitersAndNeverFails) {
  EXPECT_EQ(stats_firstToken("/a/b?x=1", "?;# "), "/a/b");
  EXPECT_EQ(stats_firstToken("/p;jsessionid=2#f", "?;# "), "/p");
  EXPECT_EQ(stats_firstToken("?;/q?r", "?;# "), "/q");
  EXPECT_EQ(stats_firstToken("?;# ", "?;# "), "");
  EXPECT_EQ(stats_firstToken("", "?;# "), "");
}

// nowTime is agoTime plus three bins. Null counts give zeros.
TEST(StatsModule, SeriesCarryTheWindowAndZeroForMissingCounts) {
  TestWindow window(3);
  const uint32_t counts[3] = {1, 2, 3};
  StatsSeriesHold s(stats_seriesOf(window.get(), "name", counts, 3, "test"));
  EXPECT_STREQ(s->name, "name");
  EXPECT_EQ(s->nowTime, static_cast<int32_t>(kAgo + 3 * kBinSize));
  EXPECT_EQ(s->agoTime, static_cast<int32_t>(kAgo));
  EXPECT_EQ(std::vector<uint32_t>(s->values, s->values + 3), (std::vector<uint32_t>{1, 2, 3}));
  StatsSeriesHold zero(stats_seriesOf(window.get(), "other", nullptr, 3, "test"));
  EXPECT_EQ(std::vector<uint32_t>(zero->values, zero->values + 3), (std::vector<uint32_t>{0, 0, 0}));
}

class SharedNames : public sifter_test::QuitTest {
 protected:
  // The db directory is created before AnalysisHash_init. In teardown the hash is freed before
  // QuitTest's own teardown.
  void SetUp() override {
    QuitTest::SetUp();
    std::filesystem::create_directories(dir_.path() + "/db");
    AnalysisHash_init();
  }
  void TearDown() override {
    AnalysisHash_free();
    QuitTest::TearDown();
  }
};

// Both lists intern mime-type names, so equal text from two modules gives the same pointer, even
// from an unterminated 9-character view.
TEST_F(SharedNames, ListsOfTwoModulesShareOneInternedName) {
  statsCounterList_t a, b;
  statsList_init(&a, 2, 1, StatsNames::kMimeTypeHash);
  // The second list has two arrays of two counts each.
  statsList_init(&b, 2, 2, StatsNames::kMimeTypeHash);
  const std::string field = "text/htmlXX";
  statsCounter_t* first = statsList_append(&a, std::string_view(field).substr(0, 9), "test");
  statsCounter_t* second = statsList_append(&b, "text/html", "test");
  EXPECT_EQ(first->name, second->name);
  EXPECT_STREQ(first->name, "text/html");
  second->counts[3] = 7;  // the second array of a two-array entry
  EXPECT_EQ(stats_sum(second->counts + 2, 2), 7u);
  const char* shared = second->name;
  statsList_free(&a);
  statsList_free(&b);
  // Interning the text again after both lists are freed returns the same pointer, so the interned
  // name outlives the lists.
  EXPECT_EQ(AnalysisHash_internName(getMimeTypeHash(), "text/html"), shared);
}

}  // namespace
