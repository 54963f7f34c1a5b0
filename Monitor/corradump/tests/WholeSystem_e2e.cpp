// The whole system end to end, one packet trace at a time: the monitor is installed with
// "cmake --install" into a temporary folder; the installed corramon replays the trace there (the
// capture engine writes the archive and the common log file) and is started again over an empty
// trace, so that the analysis engine counts the archive; its console is asked for hits (1003),
// methods (1005), MIME types (1010), errors (1020), FTP transfers (4010) and clients (4030) and
// network utilisation (7000); then the installed corradump writes the HTTP archive of the same
// tree as an access log. tshark is the outside reference: corradump's lines must be the common
// log file's bytes, their (client, server, method, URI, status, bytes) multiset tshark's on the
// connections whose SYN was captured, the console's totals tshark's counts, the FTP transfers
// tshark's. Skipped, saying why, where tshark or the trace is missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../../libsifter/tests/AEngineTestSupport.h"
#include "ConsoleClient.h"
#include "ConsoleReply.h"
#include "DumpTestSupport.h"
#include "TempDir.h"
#include "Tshark.h"

extern char** environ;

namespace {

using corrana_test::ConsoleReply;
using dump_test::readFile;

// One HTTP transaction as both sides see it.
using Transaction = std::tuple<std::string, std::string, std::string, std::string, std::string,
                               std::string>;  // client, server, method, URI, status, bytes

// What tshark reads of a trace.
struct Reference {
  std::set<std::pair<uint32_t, uint16_t>> httpServers;
  std::set<uint32_t> ftpServers;
  std::multiset<Transaction> transactions;
  std::map<std::string, uint32_t> methods;
  uint32_t errors = 0;
  uint32_t retrieved = 0;  // RETR answered 226: files the FTP servers sent
  uint32_t stored = 0;     // STOR answered 226: files they received
  int64_t frames = 0;
};

uint32_t address(const std::string& text) {
  struct in_addr a = {};
  inet_aton(text.c_str(), &a);
  return ntohl(a.s_addr);
}

bool isError(const std::string& status) {
  return !(status == "200" || status == "201" || status == "202" || status == "203" ||
           status == "304");
}

// The streams whose first SYN was captured: the packet road follows no other.
std::set<std::string> openedStreams(const std::string& trace) {
  std::set<std::string> opened;
  for (const auto& row :
       corrana_test::tsharkFields(trace, "tcp.flags.syn==1 and tcp.flags.ack==0", "-e tcp.stream"))
    if (!row.empty()) opened.insert(row[0]);
  return opened;
}

Reference readWithTshark(const std::string& trace) {
  Reference view;
  view.frames =
      static_cast<int64_t>(corrana_test::tsharkFields(trace, "frame", "-e frame.number").size());
  const std::set<std::string> opened = openedStreams(trace);
  // Requests by frame number; each response names its request's frame.
  std::map<std::string, Transaction> requests;
  for (const auto& row : corrana_test::tsharkFields(
           trace, "http",
           "-e frame.number -e tcp.stream -e ip.src -e ip.dst -e tcp.dstport "
           "-e http.request.method -e http.request.uri -e http.response.code -e http.request_in "
           "-e http.content_length -e http.chunk_size")) {
    if (row.size() < 11 || opened.count(row[1]) == 0) continue;
    if (!row[5].empty()) {
      view.httpServers.insert({address(row[3]), static_cast<uint16_t>(atoi(row[4].c_str()))});
      ++view.methods[row[5]];
      // Unanswered, a transaction is logged with status 500 and no bytes.
      requests[row[0]] = {row[2], row[3], row[5], row[6], "500", "0"};
    } else if (!row[7].empty() && row[7][0] != '1') {
      auto request = requests.find(row[8]);
      if (request == requests.end()) continue;
      std::get<4>(request->second) = row[7];
      // The body's length: its Content-Length, or the sum of its chunks.
      uint32_t chunks = 0;
      std::istringstream sizes(row[10]);
      for (std::string size; std::getline(sizes, size, ',');)
        chunks += static_cast<uint32_t>(strtoul(size.c_str(), nullptr, 10));
      std::get<5>(request->second) = !row[9].empty() ? row[9] : std::to_string(chunks);
      // A response to HEAD, a 204 or a 304 sends no body, whatever its Content-Length says.
      if (std::get<2>(request->second) == "HEAD" || row[7] == "204" || row[7] == "304")
        std::get<5>(request->second) = "0";
    }
  }
  for (const auto& [frame, transaction] : requests) {
    view.transactions.insert(transaction);
    if (isError(std::get<4>(transaction))) ++view.errors;
  }

  // FTP: the control connections' servers, and the transfers their 226 completed. The
  // monitor's own rule: the same file transferred again right after is a retry, not a transfer.
  std::map<std::string, std::pair<std::string, std::string>> pending;  // stream: command, file
  std::map<std::string, std::string> lastFile;                         // stream: file
  for (const auto& row : corrana_test::tsharkFields(
           trace, "ftp",
           "-e tcp.stream -e ip.dst -e ftp.request.command -e ftp.request.arg "
           "-e ftp.response.code")) {
    if (row.size() < 5 || opened.count(row[0]) == 0) continue;
    const std::string& stream = row[0];
    if (!row[2].empty()) {
      view.ftpServers.insert(address(row[1]));
      if (row[2] == "RETR" || row[2] == "STOR") pending[stream] = {row[2], row[3]};
    } else if (!row[4].empty() && row[4][0] != '1' && pending.count(stream) != 0) {
      const auto [command, file] = pending[stream];
      pending.erase(stream);
      if (row[4][0] == '5') continue;  // refused: no transfer at all
      const bool retry = lastFile.count(stream) != 0 && lastFile[stream] == file;
      lastFile[stream] = file;
      if (row[4] == "226" && !retry) ++(command == "RETR" ? view.retrieved : view.stored);
    }
  }
  return view;
}

// corradump's (and the common log file's) lines as transactions.
std::multiset<Transaction> parseLog(const std::string& text, size_t* lines) {
  static const std::regex kLine(
      R"(^(\S+)  - (\S+) \[[^\]]*\] "(\S*) (.*) HTTP/[^" ]*" (\S+) (-?\d+) .*$)");
  std::multiset<Transaction> out;
  std::istringstream in(text);
  *lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++*lines;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "not an access-log line: " << line;
      continue;
    }
    out.insert({m[1], m[2], m[3], m[4], m[5], m[6]});
  }
  return out;
}

// An installed program run with the environment of the test minus OB_INSTALLDIR: it finds its
// install directory beside its bin folder. Its standard error goes to the file errors names, when
// one is named. Killed when the object goes while it still runs.
class Installed {
 public:
  Installed(const std::string& program, std::vector<std::string> args,
            const std::string& errors = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("OB_INSTALLDIR=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errors.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Installed() {
    if (pid_ > 0 && !ended()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  bool running() { return pid_ > 0 && !ended(); }
  // Its exit status once it ends within a minute (after the signal, if not 0); else -1.
  int end(int signal = 0) {
    if (pid_ <= 0) return -1;
    if (signal != 0 && !ended()) kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended()) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  // Whether it has ended; its status is then kept.
  bool ended() {
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// What the analysis console answered.
struct Console {
  uint32_t hits = 0;                        // 1003, over every HTTP server and bin
  std::map<std::string, uint32_t> methods;  // 1005, "All Hits" left out
  uint32_t mimeHits = 0;                    // 1010, "All FROM Server"
  uint32_t errors = 0;                      // 1020, "All Errors"
  uint32_t retrieved = 0;                   // 4010, "All FROM Server"
  uint32_t stored = 0;                      // 4010, "All TO Server"
  uint32_t ftpClients = 0;                  // 4030, the clients listed
  int64_t packetsSeen = 0;                  // 7000, all traffic
  bool ok = true;
  std::string failed;  // the first request whose reply was not read whole

  bool operator==(const Console& o) const {
    return std::tie(hits, methods, mimeHits, errors, retrieved, stored, ftpClients, packetsSeen) ==
           std::tie(o.hits, o.methods, o.mimeHits, o.errors, o.retrieved, o.stored, o.ftpClients,
                    o.packetsSeen);
  }
};

class WholeSystem : public ::testing::TestWithParam<const char*> {
 protected:
  std::string trace() const {
    const std::string own = std::string(CORRANA_SOURCE_DIR) + "/Monitor/libwire/tests/data/" +
                            GetParam();
    return std::filesystem::exists(own) ? own : std::string(CORRANA_TRACES_DIR) + "/" + GetParam();
  }
  std::string conf(const std::string& name) const { return prefix_.file("conf/" + name); }

  // cmake --install of the build this test belongs to, into the temporary folder.
  bool install() const {
    const std::string command = std::string("'") + CORRANA_CMAKE + "' --install '" +
                                CORRANA_BUILD_DIR + "' --prefix '" + prefix_.path() +
                                "' >/dev/null";
    return system(command.c_str()) == 0;
  }
  // The consoles on free ports, and the trace as the adapter.
  void useTraceWithFreePorts() {
    analysisPort_ = corrana_test::freePort();
    std::ofstream(conf("admin/cengineInstall.cfg"))
        << "port " << corrana_test::freePort() << "\ndevice 0\ndbpath default\n";
    std::ofstream(conf("admin/aengineInstall.cfg"))
        << "port " << analysisPort_ << "\ndbpath default\n";
    std::ofstream(conf("admin/adapters.cfg")) << "adapter: file:" << trace() << "\n";
  }
  // The consoles' ports, the trace as the adapter, the common log file on, and the analysis
  // configuration: one window over all time, the servers tshark saw.
  void configure(const Reference& reference) {
    useTraceWithFreePorts();
    // The network counts are written each interval: a second, so the console sees them soon.
    std::ofstream(conf("admin/corramon.cfg"), std::ios::app)
        << "CommonLogFile: clf.log\nNetUpdateInterval: 1\n";
    aengine_test::Spec spec;
    for (const auto& [server, port] : reference.httpServers)
      spec.http.push_back({server, port, "http", {}});
    for (uint32_t server : reference.ftpServers) spec.ftp.push_back({server, 21, "ftp", {}});
    setenv("OB_INSTALLDIR", conf("").c_str(), 1);
    aengine_test::writeConfig(spec);
    unsetenv("OB_INSTALLDIR");
  }

  std::string ask(int32_t code, int32_t item, const std::string& payload = "") const {
    aengine_test::Request r;
    r.command = code;
    r.item = item;
    r.payload = payload;
    r.key = static_cast<uint32_t>(strtoul(readFile(conf("admin/aengineKey")).c_str(), nullptr, 10));
    return corrana_test::requestReply(analysisPort_, r.frame());
  }
  ConsoleReply reply(int32_t code, int32_t item, Console* c, const std::string& payload = "") {
    ConsoleReply r(ask(code, item, payload));
    if (!r.success(aengine_test::success("")) && c->failed.empty())
      c->failed = std::to_string(code) + " of item " + std::to_string(item);
    return r;
  }

  static void check(Console* c, bool read, const char* what) {
    if (!read && c->failed.empty()) c->failed = what;
  }
  Console query(const Reference& reference) {
    Console c;
    for (size_t i = 0; i < reference.httpServers.size() && c.failed.empty(); ++i) {
      const auto item = static_cast<int32_t>(i);
      ConsoleReply overview = reply(1003, item, &c);
      overview.s32();
      overview.s32();
      const uint32_t bins = overview.u32();
      for (uint32_t b = 0; b < bins; ++b) c.hits += overview.u32();
      ConsoleReply methods = reply(1005, item, &c);
      for (const auto& [name, total] : methods.entries())
        if (name != "All Hits" && total != 0) c.methods[name] += total;
      ConsoleReply mime = reply(1010, item, &c);
      c.mimeHits += mime.entries()["All FROM Server"];
      mime.entries();
      ConsoleReply errors = reply(1020, item, &c);
      c.errors += errors.entries()["All Errors"];
      check(&c, overview.ok() && methods.ok() && mime.ok() && errors.ok(), "1003-1020");
    }
    for (size_t i = 0; i < reference.ftpServers.size() && c.failed.empty(); ++i) {
      const auto item = static_cast<int32_t>(i);
      ConsoleReply transfers = reply(4010, item, &c);
      c.retrieved += transfers.entries()["All FROM Server"];
      c.stored += transfers.entries()["All TO Server"];
      // The 500 busiest clients: type 0 and the count in two bytes each, then the range.
      ConsoleReply clients =
          reply(4030, item, &c, std::string("\0\0\x01\xF4", 4) + "0.0.0.0\n255.255.255.255\n");
      for (uint32_t n = clients.u32(); n > 0 && clients.ok(); --n) {
        clients.line();
        clients.line();
        c.ftpClients += clients.u32() != 0 ? 1 : 0;
      }
      check(&c, transfers.ok() && clients.ok() && clients.atEnd(), "4010/4030");
    }
    ConsoleReply net = reply(7000, 0, &c);
    check(&c, net.flag(), "7000's flag");
    net.s32();
    net.s32();
    for (uint32_t bins = net.u32(); bins > 0 && net.ok(); --bins) {
      c.packetsSeen += net.s64();
      for (int field = 0; field < 4; ++field) net.s64();
    }
    check(&c, net.ok() && net.atEnd(), "7000");
    c.ok = c.failed.empty();
    return c;
  }

  // Runs the installed corramon on the configured adapter and asks the console until the
  // answers settle: the same twice, a second apart, with every request and frame of the trace
  // counted, or a minute has passed. The answers asked last.
  Console runMonitor(const Reference& reference) {
    Installed monitor(prefix_.file("bin/corramon"), {"-f"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Console last;
    last.ok = false;
    while (std::chrono::steady_clock::now() < until && monitor.running()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Console now = query(reference);
      if (now.ok && last.ok && now == last && now.hits >= reference.transactions.size() &&
          now.packetsSeen >= reference.frames)
        break;
      last = now;
    }
    const int status = monitor.end(SIGTERM);
    EXPECT_EQ(status, 0) << readFile(conf("logs/corramon.log"));
    if (status != 0) last.ok = false;
    return last;
  }
  // A savefile of no frames (Ethernet) as the adapter.
  void writeEmptyTrace() const {
    const std::string empty = prefix_.file("empty.pcap");
    const unsigned char header[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2,    0,    4, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
    std::ofstream(empty, std::ios::binary).write(reinterpret_cast<const char*>(header), 24);
    std::ofstream(conf("admin/adapters.cfg")) << "adapter: file:" << empty << "\n";
  }

  corrana_test::TempDir prefix_;
  int analysisPort_ = 0;
};

TEST_P(WholeSystem, ReplayedCountedAndExportedAsTsharkSeesIt) {
  if (!corrana_test::haveTshark()) GTEST_SKIP() << "tshark is not installed";
  if (!std::filesystem::exists(trace())) GTEST_SKIP() << trace() << " is missing";
  const Reference reference = readWithTshark(trace());
  ASSERT_TRUE(install()) << "cmake --install into " << prefix_.path();
  configure(reference);

  // The first run replays the trace; the console is asked until its answers settle, so the
  // archive and the common log file are whole when it stops. What is checked is asked of a
  // second run over an empty trace: the analysis engine then counts the archive alone.
  ASSERT_TRUE(runMonitor(reference).ok) << "the analysis console did not answer";
  writeEmptyTrace();
  const Console counted = runMonitor(reference);
  ASSERT_TRUE(counted.ok) << "the analysis console did not answer " << counted.failed;

  Installed dump(prefix_.file("bin/corradump"),
                 {"-db", conf(""), "-out", prefix_.file("dump.log")});
  ASSERT_EQ(dump.end(), 0) << readFile(conf("logs/corradump.log"));
  const std::string exported = readFile(prefix_.file("dump.log"));
  const std::string common = readFile(conf("logs/clf.log"));
  size_t lines = 0;
  const std::multiset<Transaction> transactions = parseLog(exported, &lines);

  // The figures of the run, for the record.
  std::cout << "[ figures  ] " << GetParam() << ": " << reference.transactions.size()
            << " HTTP transactions (tshark), " << lines << " exported, "
            << std::count(common.begin(), common.end(), '\n') << " in the common log file; hits "
            << counted.hits << ", errors " << counted.errors << ", FTP transfers "
            << counted.retrieved + counted.stored << " (tshark "
            << reference.retrieved + reference.stored << "), packets seen " << counted.packetsSeen
            << "\n";

  EXPECT_EQ(exported, common);
  EXPECT_EQ(transactions, reference.transactions);
  EXPECT_EQ(counted.hits, reference.transactions.size());
  EXPECT_EQ(counted.methods, reference.methods);
  EXPECT_EQ(counted.errors, reference.errors);
  EXPECT_EQ(counted.mimeHits, counted.hits);
  EXPECT_EQ(counted.retrieved, reference.retrieved);
  EXPECT_EQ(counted.stored, reference.stored);
  EXPECT_EQ(counted.packetsSeen, reference.frames);
}

// The README's sample, installed as a user would set it up: the shipped trace as the adapter, its
// web server watched through installa.cfg (with root's password), one window over all time, and
// the common log file on. The documents' promises are checked against it.
class Sample : public WholeSystem {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install()) << "cmake --install into " << prefix_.path();
    useTraceWithFreePorts();
    std::ofstream(conf("admin/installa.cfg")) << "http: 198.18.0.1:80\npassword: secret\n";
    std::ofstream(conf("admin/corramon.cfg"), std::ios::app) << "CommonLogFile: access.log\n";
    // The sample's window: from 1970 to 2097 in one bin, in the file in use and in its
    // fallback, as run-sample.sh sets it (the default day would hold the shipped trace only on
    // the day it was recorded).
    for (const char* file : {"admin/aengine_prvt.cfg", "admin/aengine_prvtDef.cfg"}) {
      std::string text = readFile(conf(file));
      for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"name{Today}", "name{Everything}"},
               {"windowType{0}", "windowType{1}"},
               {"staticNowTime{0}", "staticNowTime{4026531840}"},
               {"staticAgoTime{0}", "staticAgoTime{1}"},
               {"staticNumOfBins{24}", "staticNumOfBins{1}"}}) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << file << ": " << from;
        text.replace(at, from.size(), to);
      }
      std::ofstream(conf(file)) << text;
    }
  }

  // Sends request to the analysis console once a second until the reply is expected, the
  // monitor has ended or a minute has passed; the reply last read.
  std::string askUntil(const std::string& request, const std::string& expected,
                       Installed* monitor) const {
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && monitor->running() && reply != expected) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      reply = corrana_test::requestReply(analysisPort_, request);
    }
    return reply;
  }
  // The installed corradump on this install tree, run to its end with the period option period:
  // its exit status, with what it wrote to standard error in *errors.
  int exportPeriod(const std::string& period, const std::string& output, std::string* errors) {
    const std::string said = prefix_.file("corradump.err");
    Installed dump(prefix_.file("bin/corradump"), {"-db", conf(""), period, "-out", output}, said);
    const int status = dump.end();
    *errors = readFile(said);
    return status;
  }

  // The bytes of the hex block that follows marker in the document: pairs of hex digits, each
  // line's comment after '#' left out.
  static std::string documentedBytes(const std::string& document, const std::string& marker) {
    size_t at = document.find(marker);
    if (at == std::string::npos) return "";
    at = document.find("```\n", at);
    const size_t end = document.find("```", at + 4);
    std::istringstream block(document.substr(at + 4, end - at - 4));
    std::string bytes;
    for (std::string line; std::getline(block, line);) {
      std::istringstream pairs(line.substr(0, line.find('#')));
      for (std::string pair; pairs >> pair;)
        bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    return bytes;
  }
};

TEST_P(Sample, TheConsoleAnswersTheDocumentedRequestWithTheDocumentedBytes) {
  const std::string document =
      readFile(std::string(CORRANA_SOURCE_DIR) + "/docs/console-protocol.md");
  const std::string request = documentedBytes(document, "<!-- request -->");
  const std::string expected = documentedBytes(document, "<!-- reply -->");
  ASSERT_FALSE(request.empty());
  ASSERT_FALSE(expected.empty());

  Installed monitor(prefix_.file("bin/corramon"), {"-f"});
  // Asked until the replay has been counted whole.
  EXPECT_EQ(askUntil(request, expected, &monitor), expected);

  // The documented refusal of a wrong password.
  std::string wrong = request;
  wrong.replace(wrong.find("secret\n"), 7, "wrong\n");
  EXPECT_EQ(corrana_test::requestReply(analysisPort_, wrong),
            aengine_test::failure("Invalid password.\n"));
  EXPECT_EQ(monitor.end(SIGTERM), 0) << readFile(conf("logs/corramon.log"));
}

// Code 30 in the protocol page's own bytes: the configuration it carries keeps the sample's window
// and adds one that begins at the second the trace was recorded in, which the analysis counts and
// corradump -week then exports, and one that begins a second later, which -month exports empty;
// the page's refusal (root without a password) changes nothing.
TEST_P(Sample, TheDocumentedConfigurationAddsTheWindowCorradumpWeekExports) {
  const std::string document =
      readFile(std::string(CORRANA_SOURCE_DIR) + "/docs/console-protocol.md");
  const std::string setConfig = documentedBytes(document, "<!-- set-config request -->");
  const std::string saved = documentedBytes(document, "<!-- set-config reply -->");
  const std::string hits = documentedBytes(document, "<!-- request -->");
  const std::string counted = documentedBytes(document, "<!-- reply -->");
  ASSERT_FALSE(setConfig.empty());
  ASSERT_FALSE(saved.empty());
  ASSERT_FALSE(hits.empty());
  ASSERT_FALSE(counted.empty());
  const std::string week = prefix_.file("week.log");
  std::string errors;
  // The sample's configuration has one window: -week has none to export.
  EXPECT_EQ(exportPeriod("-week", week, &errors), 1);
  EXPECT_NE(errors.find("-week needs time window 2; the configuration has 1"), std::string::npos)
      << errors;

  Installed monitor(prefix_.file("bin/corramon"), {"-f"});
  ASSERT_EQ(askUntil(hits, counted, &monitor), counted);
  const std::string before = readFile(conf("admin/aengine_prvt.cfg"));
  std::string refused = setConfig;
  refused.erase(refused.rfind("secret\n"), 6);  // the user's password line, empty
  EXPECT_EQ(corrana_test::requestReply(analysisPort_, refused),
            aengine_test::failure("The configuration was refused: root has an empty password\n"));
  EXPECT_EQ(readFile(conf("admin/aengine_prvt.cfg")), before);
  EXPECT_EQ(corrana_test::requestReply(analysisPort_, setConfig), saved);
  // Window 1 holds the trace: its code 1000 answers as window 0's did (the request's window is
  // the third field from its end).
  std::string hitsOfWindow1 = hits;
  hitsOfWindow1.replace(hitsOfWindow1.size() - 12, 4, corrana_test::wireS32(1));
  EXPECT_EQ(askUntil(hitsOfWindow1, counted, &monitor), counted);
  ASSERT_EQ(monitor.end(SIGTERM), 0) << readFile(conf("logs/corramon.log"));

  ASSERT_EQ(exportPeriod("-week", week, &errors), 0) << errors;
  const std::string exported = readFile(week);
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 15);
  EXPECT_EQ(exported, readFile(conf("logs/access.log")));
  const std::string month = prefix_.file("month.log");
  ASSERT_EQ(exportPeriod("-month", month, &errors), 0) << errors;
  EXPECT_EQ(readFile(month), "");
}

// GoAccess reads the export with the README's command: every line, its bytes, its referer and its
// user agent. GoAccess is installed from Debian when it is missing.
TEST_P(Sample, GoAccessReadsTheExportWholeWithTheDocumentedFormat) {
  if (system("command -v goaccess >/dev/null 2>&1 || apt-get install -y goaccess >/dev/null 2>&1 "
             "|| (apt-get update >/dev/null 2>&1 && apt-get install -y goaccess >/dev/null 2>&1)") !=
      0)
    GTEST_SKIP() << "goaccess is not installed and apt-get could not install it";
  {
    Installed monitor(prefix_.file("bin/corramon"), {"-f"});
    // The trace's 15 transactions reach the common log file once their connections close.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && monitor.running()) {
      const std::string lines = readFile(conf("logs/access.log"));
      if (std::count(lines.begin(), lines.end(), '\n') >= 15) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(monitor.end(SIGTERM), 0) << readFile(conf("logs/corramon.log"));
  }
  Installed dump(prefix_.file("bin/corradump"),
                 {"-db", conf(""), "-out", prefix_.file("export.log")});
  ASSERT_EQ(dump.end(), 0) << readFile(conf("logs/corradump.log"));
  const std::string exported = readFile(prefix_.file("export.log"));
  EXPECT_EQ(exported, readFile(conf("logs/access.log")));

  // What the export holds: lines, bytes, lines with a referer; "host  - host [time] "request"
  // status bytes referer agent ".
  static const std::regex kLine(R"(^\S+  - \S+ \[[^\]]*\] "[^"]*" \d+ (-?\d+) (\S*) (.*) $)");
  int64_t lines = 0, bytes = 0, referred = 0;
  std::istringstream in(exported);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    ++lines;
    bytes += std::stoll(m[1]);
    if (m[2].length() != 0) ++referred;
  }
  ASSERT_EQ(lines, 15);

  const std::string report = prefix_.file("report.csv");
  const std::string command =
      "cd '" + prefix_.path() + "' && goaccess export.log --log-format='%h %^[%d:%t %^] \"%r\" %s "
      "%b %R %u' --date-format=%d/%b/%Y --time-format=%T -o '" + report + "' >/dev/null 2>&1";
  ASSERT_EQ(system(command.c_str()), 0) << command;
  // The CSV report: "row","sub-row","panel",hits,...,"name" per line (ended by "\r\n"); the
  // general panel's lines end in "value","key".
  std::map<std::string, std::string> general;
  int64_t referrerHits = 0, browserHits = 0;
  std::set<std::string> agents;
  static const std::regex kGeneral(R"re(^"\d+",,"general",.*,"([^"]*)","([a-z_]+)"$)re");
  static const std::regex kPanel(R"re(^"\d+",("\d*"|),"(\w+)","(\d+)",.*,"([^"]*)"$)re");
  std::istringstream csv(readFile(report));
  for (std::string line; std::getline(csv, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, kGeneral)) {
      general[m[2]] = m[1];
    } else if (std::regex_match(line, m, kPanel)) {
      const bool top = m[1].length() == 0;
      if (m[2] == "referring_sites" && top) referrerHits += std::stoll(m[3]);
      if (m[2] == "browsers" && top) browserHits += std::stoll(m[3]);
      if (m[2] == "browsers" && !top) agents.insert(m[4]);
    }
  }
  EXPECT_EQ(general["total_requests"], std::to_string(lines));
  EXPECT_EQ(general["valid_requests"], std::to_string(lines));
  EXPECT_EQ(general["failed_requests"], "0");
  EXPECT_EQ(general["bandwidth"], std::to_string(bytes));
  EXPECT_EQ(referrerHits, referred);
  EXPECT_GT(referred, 0);
  EXPECT_EQ(browserHits, lines);
  for (const char* agent : {"curl/7.88.1", "Firefox/115.0", "Chrome/120.0.0.0"})
    EXPECT_EQ(agents.count(agent), 1u) << agent;
}

INSTANTIATE_TEST_SUITE_P(Shipped, Sample, ::testing::Values("http_nginx_curl.pcap"),
                         [](const ::testing::TestParamInfo<const char*>&) {
                           return std::string("http_nginx_curl");
                         });

// The recordings whose connections all end inside the trace (or never began in it): a
// connection left open is handed on only by the idle sweep, a minute or two later, which is longer
// than this test may take. First the project's own, then those of the shared traces that are
// there. Of the project's own, those where tshark's view is no reference are left to the
// conformance and road tests: tshark names no request for the second and third of requests
// pipelined in one segment, gives no response across a gap, sees a response that comes before
// the multipart body's end as unpaired, and prints 8-bit bytes as U+FFFD.
const char* const kOwnRecordings[] = {"http_nginx_curl.pcap", "http_nginx_100-continue.pcap",
                                      "http_nginx_methods.pcap", "http_nginx_no-syn.pcap",
                                      "ftp_vsftpd_lftp.pcap"};

std::vector<const char*> sharedTraces() {
  std::vector<const char*> present;
  for (const char* name :
       {"http_get.pcap", "http_post.pcap", "http_100-continue.pcap", "http_pipelined-requests.pcap",
        "http_http-non-printable-characters.pcap", "http_get_nosyn.pcap", "http_http-large-gap.pcap",
        "ftp_retr.pcap", "ftp_ipv4.pcap", "ftp_bruteforce.pcap"})
    if (std::filesystem::exists(std::string(CORRANA_TRACES_DIR) + "/" + name))
      present.push_back(name);
  return present;
}

std::string testName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  name = name.substr(0, name.find('.'));
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Recordings, WholeSystem, ::testing::ValuesIn(kOwnRecordings), testName);
INSTANTIATE_TEST_SUITE_P(SharedTraces, WholeSystem, ::testing::ValuesIn(sharedTraces()), testName);

}  // namespace
