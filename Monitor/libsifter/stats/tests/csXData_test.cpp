// The HTTP client-side servers-seen module: its index of the servers' addresses.
#include "stats/csXData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ChosenKeys.h"
#include "http/OB_HTTPAnalysisStats.h"
#include "http/OB_HTTPProtocol.h"

namespace {

// Server addresses chosen offline to share a bucket of the servers' index under the library's
// plain hash of an address (the address itself) cost no more to count than random ones.
TEST(csServersSeenData, ChosenServerAddressesCostNoMoreThanRandomOnes) {
  static constexpr size_t kServers = 10000;
  const auto countTwice = [](const std::vector<uint32_t>& servers) {
    csServersSeenData module;
    csServersSeenData_initAll(nullptr, &module, 4);
    auto* protocol = new OB_HTTPProtocol();
    const httpNetInfo_t info = {0, 0, 0};
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t address : servers) {
        protocol->serverIP = address;
        csServersSeenData_procX(&module, &info, protocol);
      }
    }
    EXPECT_EQ(module.count, kServers + 1);
    protocol->release();
    csServersSeenData_freeAll(&module);
  };
  EXPECT_LT(corrana_test::leastSeconds(corrana_test::addressesInOneBucket(kServers), countTwice),
            corrana_test::kCostFactor *
                corrana_test::leastSeconds(corrana_test::randomAddresses(kServers), countTwice));
}

}  // namespace
