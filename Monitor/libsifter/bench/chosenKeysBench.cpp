// chosenKeysBench: what the analysis engine's counting pays for transactions whose client
// addresses and URIs a sender chose, beside as many random ones. A passive monitor cannot tell a
// forged handshake from a real one, so a sender can make it count any client address and any
// URI. The chosen ones are searched for here, before the runs, against the plain hashes the
// tables once used: addresses whose home slot in the growing index is one as long as an address
// was its own hash, and printable URIs whose home slot is one as long as a name's hash was the
// standard library's std::hash. Each run hands N connections of one page each (client i asks
// for URI i) to an HTTP reader of one window, as the capture's HTTP consumer hands them on, in a
// process of its own; the domain cache's resolver answers "no name" at once.
//
//   chosenKeysBench [--transactions N] [--address-bits B] [--name-bits B]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ChosenKeys.h"
#include "stats/AnalysisHash.h"

namespace {

using bench::Clock;
using bench::seconds;

constexpr uint32_t kServer = 0x0A000050;  // 10.0.0.80:80

constexpr const char* kUsage =
    "usage: chosenKeysBench [--transactions N] [--address-bits B] [--name-bits B]\n"
    "  Counts N transactions (default 100000) from client addresses and for URIs chosen to\n"
    "  share one home slot of the growing index under the plain hashes the tables once used,\n"
    "  beside N from random addresses for random URIs, each in a process of its own, and\n"
    "  prints the wall and CPU seconds of each and their ratio.\n"
    "  --address-bits B  the addresses share their home in every block of up to 2^B slots\n"
    "                    (default 15, 8 to 16; 2^(32-B) must reach N)\n"
    "  --name-bits B     the URIs share theirs in every block of up to 2^B slots (default 14,\n"
    "                    8 to 20; the search takes N * 2^B hashes)\n";

// The threads of the machine, each searching its share of [0, count) with found(i), which
// appends what it accepts to its own list; the lists joined in the order of i.
template <class T, class Found>
std::vector<T> searchInParallel(uint64_t count, Found found) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<T>> shares(threads);
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      const uint64_t from = count * t / threads;
      const uint64_t to = count * (t + 1) / threads;
      for (uint64_t i = from; i < to; ++i) found(i, shares[t]);
    });
  }
  for (std::thread& thread : running) thread.join();
  std::vector<T> joined;
  for (std::vector<T>& share : shares) joined.insert(joined.end(), share.begin(), share.end());
  return joined;
}

// n addresses whose home slot is 0 in blocks of up to 2^bits slots while an address is its
// own hash; the server's and 0 left out.
std::vector<uint32_t> chosenAddresses(size_t n, int bits) {
  std::vector<uint32_t> found = searchInParallel<uint32_t>(
      uint64_t{1} << 32, [bits](uint64_t address, std::vector<uint32_t>& out) {
        if (address != 0 && address != kServer && corrana_test::indexHome(address, bits) == 0)
          out.push_back(static_cast<uint32_t>(address));
      });
  found.resize(std::min(found.size(), n));
  return found;
}

// A URI of letters and digits from a number: "/p" and the number in base 36, then ".html".
std::string uriOf(char lead, uint64_t n) {
  std::string uri = {'/', lead};
  do {
    uri.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n != 0);
  uri.append(".html");
  return uri;
}

// n printable URIs whose home slot is 0 in blocks of up to 2^bits slots while a name's hash was
// std::hash, searched for in batches until n are found.
std::vector<std::string> chosenURIs(size_t n, int bits) {
  std::vector<std::string> uris;
  const uint64_t batch = (uint64_t{n} << bits) + (uint64_t{n} << bits) / 8;
  for (uint64_t first = 0; uris.size() < n; first += batch) {
    std::vector<std::string> found = searchInParallel<std::string>(
        batch, [first, bits](uint64_t i, std::vector<std::string>& out) {
          std::string uri = uriOf('p', first + i);
          if (corrana_test::indexHome(std::hash<std::string_view>()(uri), bits) == 0)
            out.push_back(std::move(uri));
        });
    uris.insert(uris.end(), found.begin(), found.end());
  }
  uris.resize(n);
  return uris;
}

std::vector<std::string> randomURIs(size_t n) {
  std::vector<std::string> uris;
  for (const std::string& letters : corrana_test::randomTexts(n, 'r'))
    uris.push_back(std::string(1, '/').append(letters, 0, 11).append(".html"));  // "/r", ten letters
  return uris;
}

struct Run {
  double wall = 0;
  double cpu = 0;
  long peakKB = 0;
};

// Counts the transactions in a scratch install tree, in this process; its figures.
Run countAll(const std::string& dir, const std::vector<uint32_t>& clients,
             const std::vector<std::string>& uris) {
  Run run;
  if (bench::prepareInstall(dir, "chosenKeysBench") != 0) exit(1);
  AnalysisHash_init(OB_NameLookups::kBackground);
  {
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    bench::LiveReader live(dir + "/db", kServer, "chosen", now);
    const double cpuBefore = bench::cpuSeconds();
    const auto start = Clock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
      OB_HTTPProtocol* protocol = bench::onePage(clients[i], kServer, now - 60, uris[i].c_str());
      if (live.reader->isMatch(kServer, 80) != 0)
        obQuery<OB_Processor>(live.reader)->processObject(protocol);
      protocol->release();
    }
    run.wall = seconds(start);
    run.cpu = bench::cpuSeconds() - cpuBefore;
    run.peakKB = bench::statusKB("VmHWM");
  }
  AnalysisHash_free();
  OB_Log::reset();
  return run;
}

// countAll in a child process (so that each run's tables, memory and secret are its own); false
// when the child failed.
bool countApart(const std::vector<uint32_t>& clients, const std::vector<std::string>& uris,
                Run* run) {
  char pattern[] = "/tmp/chosenKeysBench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    perror("chosenKeysBench: mkdtemp");
    return false;
  }
  int ends[2];
  if (pipe(ends) != 0) {
    perror("chosenKeysBench: pipe");
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("chosenKeysBench: fork");
    return false;
  }
  if (child == 0) {
    close(ends[0]);
    const Run figures = countAll(pattern, clients, uris);
    const bool sent = write(ends[1], &figures, sizeof figures) == sizeof figures;
    _exit(sent ? 0 : 1);
  }
  close(ends[1]);
  const bool got = read(ends[0], run, sizeof *run) == sizeof *run;
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::error_code error;
  std::filesystem::remove_all(pattern, error);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A whole number from min to max, or false.
bool parseNumber(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  *value = strtol(text, &end, 10);
  return text[0] >= '0' && text[0] <= '9' && *end == '\0' && *value >= min && *value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  long transactions = 100000, addressBits = 15, nameBits = 14;
  const struct {
    const char* name;
    long* value;
    long min, max;
  } options[] = {{"--transactions", &transactions, 1, 1000000},
                 {"--address-bits", &addressBits, 8, 16},
                 {"--name-bits", &nameBits, 8, 20}};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    bool taken = false;
    for (const auto& option : options) {
      if (strcmp(argv[i], option.name) == 0 && i + 1 < argc &&
          parseNumber(argv[i + 1], option.min, option.max, option.value)) {
        taken = true;
        ++i;
      }
    }
    if (!taken) {
      fprintf(stderr, "chosenKeysBench: bad option %s\n", argv[i]);
      fputs(kUsage, stderr);
      return 2;
    }
  }
  if ((uint64_t{1} << (32 - addressBits)) < static_cast<uint64_t>(transactions) + 2) {
    fprintf(stderr, "chosenKeysBench: 2^(32 - %ld) addresses do not reach %ld transactions\n",
            addressBits, transactions);
    return 2;
  }
  const size_t n = static_cast<size_t>(transactions);

  const auto searchStart = Clock::now();
  const std::vector<uint32_t> chosenClients = chosenAddresses(n, static_cast<int>(addressBits));
  const std::vector<std::string> chosenNames = chosenURIs(n, static_cast<int>(nameBits));
  fprintf(stderr, "chosenKeysBench: %zu addresses and %zu URIs chosen in %.1f s\n",
          chosenClients.size(), chosenNames.size(), seconds(searchStart));
  const std::vector<uint32_t> randomClients = corrana_test::randomAddresses(n);
  const std::vector<std::string> randomNames = randomURIs(n);

  Run random, chosen;
  if (!countApart(randomClients, randomNames, &random) ||
      !countApart(chosenClients, chosenNames, &chosen)) {
    fprintf(stderr, "chosenKeysBench: a run failed\n");
    return 1;
  }
  printf("%-8s %12s %9s %9s %12s %8s\n", "keys", "transactions", "wall s", "CPU s", "tx/s",
         "peak MB");
  for (const auto& [name, run] : {std::pair<const char*, const Run&>{"random", random},
                                  std::pair<const char*, const Run&>{"chosen", chosen}}) {
    printf("%-8s %12zu %9.3f %9.3f %12.0f %8.1f\n", name, n, run.wall, run.cpu,
           static_cast<double>(n) / run.wall, static_cast<double>(run.peakKB) / 1024.0);
  }
  printf("chosen / random: %.2f wall, %.2f CPU\n", chosen.wall / random.wall,
         chosen.cpu / random.cpu);
  return 0;
}
