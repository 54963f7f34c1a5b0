// The log dumper over archives written by the archive writer: the bytes of its lines and side
// lists, names from the cache and the resolver, the same line as the capture engine's common log
// file for the same transaction, and standard output left open behind it.
#include "QV_HTTPDumper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "../../libsifter/tests/NameTablesSupport.h"
#include "../../libsifter/tests/StatsTestSupport.h"
#include "ChosenKeys.h"
#include "DumpTestSupport.h"
#include "LocalZone.h"
#include "OB_CLFWriter.h"
#include "OB_NamedStringList.h"
#include "OB_Options.h"

namespace {

using dump_test::archive;
using dump_test::connection;
using dump_test::readFile;
using dump_test::Request;
using sifter_test::ip;

constexpr uint32_t kServer = ip(10, 0, 0, 80);
constexpr uint32_t kClientA = ip(192, 168, 1, 7);
constexpr uint32_t kClientB = ip(172, 16, 0, 9);
constexpr uint32_t kAgo = 1700000000;  // 14/Nov/2023:22:13:20 UTC
constexpr uint32_t kBins = 4;

// One HTTP server (10.0.0.80:80) and a static window from kAgo to an hour past the present: the
// archive writer's files open now, and a static window reads only files that open inside it.
class QV_HTTPDumperTest : public ::testing::Test {
 protected:
  QV_HTTPDumperTest()
      : config(stats_test::makeConfig(1, 0)),
        window(config.get(), kAgo, kBins,
               (static_cast<uint32_t>(time(nullptr)) + 3600 - kAgo) / kBins) {
    std::snprintf(config->databaseDir, sizeof config->databaseDir, "%s", db().c_str());
  }
  ~QV_HTTPDumperTest() override { obRelease(dumper); }

  std::string db() const { return tables.dir().file("db"); }
  std::string out() const { return tables.dir().file("out.log"); }
  void dump(int resolve) {
    dumper = new QV_HTTPDumper(out().c_str(), config.get(), window.get(), resolve);
    ASSERT_EQ(dumper->isOpen(), 1);
    dumper->init();
    EXPECT_EQ(dumper->start(), 0);
    EXPECT_EQ(dumper->join(nullptr, 0), 0);
    EXPECT_EQ(dumper->getWriteResult(), 0);
  }

  stats_test::NameTables tables;
  std::unique_ptr<OB_AEngineConfig> config;
  stats_test::Window window;
  QV_HTTPDumper* dumper = nullptr;
};

TEST_F(QV_HTTPDumperTest, WritesTheLineOfEveryTransactionOfTheWindowsConnections) {
  LocalZone zone("XST-2");  // UTC whatever the local zone
  archive(db(),
          {connection(kAgo - 1, kClientA, kServer, {Request("/before")}),
           connection(kAgo, kClientA, kServer,
                      {Request("/index.html").bytes(5).referer("http://site/").agent("Agent/1.0"),
                       Request("/missing.gif").status("404").agent("Agent/1.0"),
                       Request("/late").status("")}),
           connection(kAgo + 60, kClientB, kServer, {}),
           connection(kAgo + 120, kClientB, kServer,
                      {Request("/b").bytes(-1).method("HEAD").version("1.0")}),
           connection(window.get()->getNowTime(), kClientA, kServer, {Request("/after")})});
  dump(0);
  EXPECT_EQ(
      readFile(out()),
      "192.168.1.7  - 10.0.0.80 [14/Nov/2023:22:13:20 +0000] \"GET /index.html HTTP/1.1\" "
      "200 5 http://site/ Agent/1.0 \n"
      "192.168.1.7  - 10.0.0.80 [14/Nov/2023:22:13:20 +0000] \"GET /missing.gif HTTP/1.1\" "
      "404 0  Agent/1.0 \n"
      "192.168.1.7  - 10.0.0.80 [14/Nov/2023:22:13:20 +0000] \"GET /late HTTP/1.1\" 500 0   \n"
      "172.16.0.9  - 10.0.0.80 [14/Nov/2023:22:15:20 +0000] \"HEAD /b HTTP/1.0\" 200 -   \n");
  // The connection without transactions wrote nothing but was counted.
  EXPECT_EQ(dumper->serverStreamsReceived, 3u);
}

TEST_F(QV_HTTPDumperTest, NamesComeFromTheCacheWithEachAddressResolvedOnceAndWhole) {
  // Longer than any fixed buffer short of the resolver's own limit.
  const std::string longName = std::string(600, 'h') + ".example";
  stats_test::knownNames()[kClientA] = longName;
  OB_HTTPProtocol* named = connection(kAgo + 2, kClientB, kServer, {Request("/3")});
  named->reservedA = "pc9";  // a name stored beside the address is taken as it is
  archive(db(), {connection(kAgo, kClientA, kServer, {Request("/1")}),
                 connection(kAgo + 1, kClientA, kServer, {Request("/2")}), named});
  dump(1);
  const std::string tail = " - 10.0.0.80 [14/Nov/2023:22:13:2";
  EXPECT_EQ(readFile(out()), longName + " " + tail + "0 +0000] \"GET /1 HTTP/1.1\" 200 0   \n" +
                                 longName + " " + tail + "1 +0000] \"GET /2 HTTP/1.1\" 200 0   \n" +
                                 "pc9 " + tail + "2 +0000] \"GET /3 HTTP/1.1\" 200 0   \n");
  // The client, the server (no name: its dotted quad, cached) and, for the statistics' client
  // tracker, the client the stored name stood for.
  EXPECT_EQ(stats_test::lookupCount(), 3);
}

TEST_F(QV_HTTPDumperTest, SideListsNameTheBusiestClientsAndEveryURLAndTypeSeen) {
  archive(db(), {connection(kAgo, kClientB, kServer, {Request("/b")}),
                 connection(kAgo + 1, kClientA, kServer,
                            {Request("/a"), Request("/b"), Request("/c\x1b").type("image/png")}),
                 connection(kAgo + 2, kClientA, kServer, {Request("/a")})});
  dump(0);
  dump_test::WorkingDirectory here(tables.dir().path());
  // An older, longer list must not leave its tail behind.
  { std::ofstream(QV_HTTPDumper::kURLListFile) << std::string(500, 'x') << "\n"; }
  ASSERT_EQ(dumper->writeUserList(), 0);
  ASSERT_EQ(dumper->writeURLList(), 0);
  ASSERT_EQ(dumper->writeMIMETypeList(), 0);
  // Ranked by transactions.
  EXPECT_EQ(readFile(QV_HTTPDumper::kUserListFile), "192.168.1.7   4\n172.16.0.9   1\n");
  // The URIs of the lines, once each in the order first written: no status or total of the
  // statistics' name tables among them.
  EXPECT_EQ(readFile(QV_HTTPDumper::kURLListFile), "/b\n/a\n/c\\x1B\n");
  auto sortedLines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sortedLines(readFile(QV_HTTPDumper::kMIMETypeListFile)),
            (std::vector<std::string>{"All FROM Server", "All TO Server", "GET", "image/png",
                                      "text/html"}));
}

// URIs chosen offline to share one bucket of the URL list's tally, and one slot of the name
// tables' index, under the library's plain hash of a text cost the dump no more than random ones.
TEST_F(QV_HTTPDumperTest, ChosenURIsCostTheDumpNoMoreThanRandomOnes) {
  static constexpr size_t kURIs = 8192;
  const auto archiveIn = [this](const std::string& name, const std::vector<std::string>& uris) {
    const std::string directory = tables.dir().file(name);
    std::filesystem::create_directories(directory);
    std::vector<OB_HTTPProtocol*> connections;
    for (size_t n = 0; n < uris.size(); n += 16) {
      std::vector<Request> requests;
      for (size_t i = n; i < n + 16 && i < uris.size(); ++i) requests.emplace_back(uris[i]);
      connections.push_back(connection(kAgo + 1, kClientA, kServer, requests));
    }
    archive(directory, connections);
    return directory;
  };
  const auto dumpFrom = [this](const std::string& directory) {
    std::snprintf(config->databaseDir, sizeof config->databaseDir, "%s", directory.c_str());
    obRelease(dumper);
    dump(0);
  };
  const std::string chosen = archiveIn("chosen", corrana_test::namesOnOneSlot(kURIs));
  const std::string random = archiveIn("random", corrana_test::randomTexts(kURIs));
  EXPECT_LT(corrana_test::leastSeconds(chosen, dumpFrom),
            corrana_test::kCostFactor * corrana_test::leastSeconds(random, dumpFrom));
  dump_test::WorkingDirectory here(tables.dir().path());
  ASSERT_EQ(dumper->writeURLList(), 0);
  const std::string list = readFile(QV_HTTPDumper::kURLListFile);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), static_cast<std::ptrdiff_t>(kURIs));
}

// Every client of the log is listed, whichever server it asked: here one of a server the
// configuration has and one of a server it no longer has, each with one transaction.
TEST_F(QV_HTTPDumperTest, TheUserListHoldsEveryClientOfTheLog) {
  archive(db(), {connection(kAgo, kClientB, ip(10, 0, 0, 81), {Request("/b")}),
                 connection(kAgo + 1, kClientA, kServer, {Request("/a"), Request("/a")})});
  dump(0);
  dump_test::WorkingDirectory here(tables.dir().path());
  ASSERT_EQ(dumper->writeUserList(), 0);
  EXPECT_EQ(readFile(QV_HTTPDumper::kUserListFile), "192.168.1.7   2\n172.16.0.9   1\n");
  ASSERT_EQ(dumper->writeURLList(), 0);
  EXPECT_EQ(readFile(QV_HTTPDumper::kURLListFile), "/b\n/a\n");
}

TEST_F(QV_HTTPDumperTest, OneTransactionThroughBothWritersGivesTheSameBytes) {
  LocalZone zone("XST-2");
  std::filesystem::create_directory(tables.dir().file("logs"));
  OB_NamedStringList options;
  options.setOwner(1);
  options.append(new OB_String("clf.log"), "CommonLogFile");
  setOptions(&options);
  OB_HTTPProtocol* http = connection(
      kAgo + 7, kClientA, kServer,
      {Request("/q?x=" + std::string(1000, 'u') + "\t")
           .status("")
           .bytes(12)
           .agent("UA\x1b[31m red"),
       Request("/").status("304").referer("http://www.site/a b").method("POST").version("1.0")});
  OB_CLFWriter* writer = OB_CLFWriter::create();
  ASSERT_EQ(writer->isOpen(), 1);
  EXPECT_EQ(writer->processObject(http), 0);
  writer->release();
  setOptions(nullptr);
  archive(db(), {http});
  dump(0);
  const std::string common = readFile(tables.dir().file("logs/clf.log"));
  EXPECT_EQ(std::count(common.begin(), common.end(), '\n'), 2);
  EXPECT_EQ(readFile(out()), common);
}

// A quote in the request would end the quoted field for a reader of the format and let the
// request forge the status and size after it; a backslash would make the escape ambiguous.
TEST_F(QV_HTTPDumperTest, AQuoteOrBackslashInTheRequestIsEscapedAlikeInBothLogs) {
  LocalZone zone("XST-2");
  std::filesystem::create_directory(tables.dir().file("logs"));
  OB_NamedStringList options;
  options.setOwner(1);
  options.append(new OB_String("clf.log"), "CommonLogFile");
  setOptions(&options);
  OB_HTTPProtocol* http =
      connection(kAgo, kClientA, kServer,
                 {Request("/e\"%20200%201%20\"").bytes(2), Request("/x\" 404 1 \"").bytes(2),
                  Request("/a\\b\\\"").method("G\"T").version("1.1\\").referer("r\"\\")});
  OB_CLFWriter* writer = OB_CLFWriter::create();
  ASSERT_EQ(writer->isOpen(), 1);
  EXPECT_EQ(writer->processObject(http), 0);
  writer->release();
  setOptions(nullptr);
  archive(db(), {http});
  dump(0);
  const std::string golden =
      "192.168.1.7  - 10.0.0.80 [14/Nov/2023:22:13:20 +0000] "
      "\"GET /e\\\"%20200%201%20\\\" HTTP/1.1\" 200 2   \n"
      "192.168.1.7  - 10.0.0.80 [14/Nov/2023:22:13:20 +0000] "
      "\"GET /x\\\" 404 1 \\\" HTTP/1.1\" 200 2   \n"
      // Only the quoted field: the referer is written as it came.
      "192.168.1.7  - 10.0.0.80 [14/Nov/2023:22:13:20 +0000] "
      "\"G\\\"T /a\\\\b\\\\\\\" HTTP/1.1\\\\\" 200 0 r\"\\  \n";
  EXPECT_EQ(readFile(tables.dir().file("logs/clf.log")), golden);
  EXPECT_EQ(readFile(out()), golden);
}

TEST_F(QV_HTTPDumperTest, StandardOutputIsFlushedAndLeftOpen) {
  archive(db(), {connection(kAgo, kClientA, kServer, {Request("/")})});
  const std::string captured = tables.dir().file("stdout");
  EXPECT_EXIT(
      {
        fflush(stdout);
        if (freopen(captured.c_str(), "w", stdout) == nullptr) _exit(3);
        auto* toStandardOutput = new QV_HTTPDumper(nullptr, config.get(), window.get(), 0);
        toStandardOutput->init();
        toStandardOutput->start();
        toStandardOutput->release();
        const bool written = printf("after\n") == 6 && fflush(stdout) == 0;
        const std::string text = readFile(captured);
        _exit(written && text.size() > 6 && text.compare(0, 11, "192.168.1.7") == 0 &&
                      text.compare(text.size() - 6, 6, "after\n") == 0
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An archive file cut while the export reads it (a cleaning, a careless copy): the export ends
// the file early, and the file is listed as not read whole, with where and by how much, so the
// program ends with status 1 instead of passing a partial log as whole.
TEST_F(QV_HTTPDumperTest, AFileCutWhileItIsReadIsListedAsNotReadWhole) {
  // More than the reader's read-ahead, so the cut shows after the first records.
  constexpr int kConnections = 3000;
  std::vector<OB_HTTPProtocol*> records;
  for (int i = 0; i < kConnections; ++i)
    records.push_back(connection(kAgo + i, kClientA, kServer,
                                 {Request("/" + std::to_string(i) + std::string(200, 'u'))}));
  archive(db(), records);
  std::string file;
  for (const auto& entry : std::filesystem::directory_iterator(db()))
    if (entry.path().filename().string().rfind("http-", 0) == 0) file = entry.path();
  const auto held = static_cast<int64_t>(std::filesystem::file_size(file));

  // Cuts the file to a tenth as the first connection is written.
  class CuttingDumper : public QV_HTTPDumper {
   public:
    CuttingDumper(const char* output, OB_AEngineConfig* config, OB_IndexChanger* changer,
                  std::string file, int64_t size)
        : OB_Stats(config, changer),
          QV_HTTPDumper(output, config, changer, 0),
          file_(std::move(file)),
          size_(size) {}
    int processObject(OB_Object* object) override {
      if (size_ >= 0) {
        EXPECT_EQ(truncate(file_.c_str(), size_), 0);
      }
      size_ = -1;
      return QV_HTTPDumper::processObject(object);
    }

   private:
    std::string file_;
    int64_t size_;
  };
  dumper = new CuttingDumper(out().c_str(), config.get(), window.get(), file, held / 10);
  dumper->init();
  dumper->start();
  const std::string lines = readFile(out());
  const auto written = std::count(lines.begin(), lines.end(), '\n');
  EXPECT_GT(written, 0);
  EXPECT_LT(written, kConnections);
  const std::vector<OB_ArchiveReader::Unread>& unread = dumper->getUnreadFiles();
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].name, file);
  EXPECT_EQ(unread[0].reason, "the file was cut to " + std::to_string(held / 10) +
                                  " bytes while it was read (it held " + std::to_string(held) +
                                  ")");
  EXPECT_GT(unread[0].offset, held / 10);
  EXPECT_EQ(unread[0].bytes, static_cast<uint64_t>(held - unread[0].offset));
}

}  // namespace
