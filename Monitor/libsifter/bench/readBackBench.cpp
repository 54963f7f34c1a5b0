// readBackBench: how a console request is answered while new windows read their period back
// from a large archive. It writes N connection records of synthetic HTTP traffic through the
// archive writer into a scratch install tree, runs the analysis engine whole there, waits for its
// first window to have read the archive, then sends a SET_CONFIG of W static windows over the
// whole archive and, right after its reply, requests for window 0's HTTP servers at a glance
// (code 1000), one after another as a console asks, timing each from its send to the end of its
// reply and printing what it was: the figures, the refusal's text, or nothing at all.
//
//   readBackBench [--records N] [--windows W] [--requests R]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "AEngineTestSupport.h"
#include "BenchEngine.h"
#include "ConsoleClient.h"
#include "SyntheticTraffic.h"
#include "archive/OB_ArchiveWriter.h"
#include "console/OB_AEngineMgr.h"
#include "console/OB_AEngineTCPServer.h"
#include "windows/OB_HTTPReader.h"

namespace {

using Clock = std::chrono::steady_clock;

void usage(FILE* out) {
  fprintf(out,
          "usage: readBackBench [--records N] [--windows W] [--requests R]\n"
          "  Writes N archive records (default 500000), sets W static windows over them\n"
          "  (default 16) and times R requests for window 0 made right after (default 2).\n");
}

int noName(uint32_t, char*, size_t) { return -1; }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t number(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width && at + i < bytes.size(); ++i)
    value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// What a reply of code 1000 said, in a few words.
std::string describe(const std::string& reply) {
  if (reply.empty()) return "no byte at all (the connection was closed)";
  const size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos || reply.size() < body + 6) return "a cut reply";
  size_t at = body + 4;
  const int status = static_cast<uint8_t>(reply[at + 1]);
  at += 2;
  const size_t end = reply.find('\n', at);
  const std::string text = reply.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (status != 1) return "failure: " + text;
  at = end + 1;
  const uint64_t servers = number(reply, at, 8);
  at += 8;
  std::string said = "figures:";
  for (uint64_t i = 0; i < servers && at + 20 <= reply.size(); ++i, at += 20)
    said += " server " + std::to_string(number(reply, at, 4)) + " " +
            std::to_string(number(reply, at + 12, 8)) + " hits";
  return said;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t records = 500000;
  int windows = 16;
  int requests = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 < argc && (arg == "--records" || arg == "--windows" || arg == "--requests")) {
      const long value = atol(argv[++i]);
      if (value <= 0 || (arg == "--windows" && value > 64)) {
        usage(stderr);
        return 2;
      }
      if (arg == "--records") records = static_cast<uint64_t>(value);
      if (arg == "--windows") windows = static_cast<int>(value);
      if (arg == "--requests") requests = static_cast<int>(value);
      continue;
    }
    usage(stderr);
    return 2;
  }

  bench::BenchEngine bench;
  const int port = bench.port;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  {
    // A day of traffic up to now, so the file the writer opens lies in every window.
    bench::TrafficShape shape;
    shape.transactions = records * 8;
    shape.start = now - 86400;
    shape.span = 86400;
    bench::SyntheticTraffic traffic(shape);
    auto* writer = new OB_ArchiveWriter(nullptr, bench.tree.db().c_str(), "http", "bench", "", 0);
    auto* protocol = new OB_HTTPProtocol();
    const auto start = Clock::now();
    uint64_t written = 0;
    while (written < records && traffic.next(protocol)) {
      writer->processObject(protocol);
      protocol->reset();
      ++written;
    }
    protocol->release();
    writer->release();
    printf("archive: %llu connection records, %llu transactions (%.1f s)\n",
           static_cast<unsigned long long>(written),
           static_cast<unsigned long long>(traffic.made()), secondsSince(start));
  }

  aengine_test::Spec spec;
  spec.http = {{bench::kServerA, 80, "a", {}}, {bench::kServerB, 80, "b", {}}};
  if (!bench.start(spec, noName, "readBackBench")) return 1;
  OB_AEngineMgr* engine = bench.engine;
  // The first window's own read-back, before the measure.
  const auto first = Clock::now();
  while (engine->getServer(0)->getHTTPAnalysisStats()->isRunning() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  printf("the first window read the archive back in %.1f s\n", secondsSince(first));

  auto request = [&](int32_t code) {
    aengine_test::Request r;
    r.command = code;
    r.user = "root";
    r.password = "secret";
    r.key = engine->getMainServer()->getConfigKey();
    return r;
  };
  aengine_test::Request set = request(30);
  std::vector<std::string> records16;
  for (int i = 0; i < windows; ++i)
    records16.push_back(aengine_test::windowRecord("static " + std::to_string(i), 1, 0,
                                                   now + 3600, now - 2 * 86400, 48));
  const std::string none = corrana_test::wireU16(0);
  set.payload = aengine_test::configPayload(
      records16, none + none + corrana_test::wireU16(2) +
                     aengine_test::httpRecord(bench::kServerA, "a", 80) +
                     aengine_test::httpRecord(bench::kServerB, "b", 80) + none +
                     corrana_test::wireU16(1) + aengine_test::userRecord("root", "secret"));
  const auto setStart = Clock::now();
  const std::string setReply = corrana_test::requestReply(port, set.frame());
  printf("SET_CONFIG of %d static windows: %s after %.2f s\n", windows,
         setReply == aengine_test::success(corrana_test::wireU8(1)) ? "accepted" : "NOT accepted",
         secondsSince(setStart));
  const std::string ask = request(1000).frame();
  for (int i = 0; i < requests; ++i) {
    const auto sent = Clock::now();
    const std::string reply = corrana_test::requestReply(port, ask);
    printf("request %d for window 0: %.2f s after it was sent (%.2f s after SET_CONFIG): %s\n",
           i + 1, secondsSince(sent), secondsSince(setStart), describe(reply).c_str());
  }
  // Then once a second until the figures stop changing: the read-back's end.
  std::string last;
  double longest = 0;
  int asked = 0;
  int figures = 0;
  for (int i = 0; i < 600; ++i) {
    const auto sent = Clock::now();
    const std::string said = describe(corrana_test::requestReply(port, ask));
    longest = std::max(longest, secondsSince(sent));
    ++asked;
    if (said.rfind("figures", 0) == 0) ++figures;
    if (said.rfind("figures", 0) == 0 && said == last) {
      printf("window 0's figures stopped changing by %.1f s after SET_CONFIG: %s\n"
             "%d requests a second apart meanwhile, %d answered with figures, the longest "
             "answered after %.2f s\n",
             secondsSince(setStart), said.c_str(), asked, figures, longest);
      break;
    }
    last = said;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
