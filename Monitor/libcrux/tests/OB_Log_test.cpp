/*
 * Tests the static process-wide log that OB_Log::init opens at <OB_INSTALLDIR>/logs/<name>.log.
 * Lines carry a "YYYYMonDD-HH:MM - " time prefix and are chosen by debug level. quit writes, calls
 * the exit handler and ends the process with status 1. A file or folder removed while open is made
 * again at the next line. Each test gets a fresh scratch install directory, and TearDown resets
 * the log, since its name, level, handler and descriptor are shared by the whole process. The last
 * two tests cover the per-thread errno text and OB_Exception's copies and printing.
 */
#include "OB_Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileText.h"
#include "OB_Exception.h"
#include "OB_Tools.h"
#include "TempDir.h"

namespace {

using corrana_test::readFile;
using corrana_test::untimed;

// Splits text at its newlines; a final newline adds no empty element, so "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// An install directory of its own with a "logs" folder, named by OB_INSTALLDIR.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = scratch_.path();
    // Without the folder, init ends the process, so a failed mkdir stops the test here.
    ASSERT_EQ(mkdir((install_ + "/logs").c_str(), 0755), 0);
    setenv("OB_INSTALLDIR", install_.c_str(), 1);
  }
  void TearDown() override {
    OB_Log::reset();
    unsetenv("OB_INSTALLDIR");
  }
  std::string logPath(const char* name) const { return install_ + "/logs/" + name + ".log"; }

  corrana_test::TempDir scratch_;
  std::string install_;
};

// With no log open, writes that name no stream go nowhere, getFD answers stdout and the level is
// 0.
TEST_F(LogTest, ClosedLogWritesNothingAndNamesStandardOutput) {
  OB_Log::flog(nullptr, "nowhere %d\n", 1);
  OB_Log::log("nowhere\n");
  OB_Log::ret("nowhere");
  OB_Log::debug("nowhere\n");
  OB_Log::debugLevel(nullptr, 0, "nowhere\n");
  EXPECT_EQ(OB_Log::getFD(), stdout);
  EXPECT_EQ(OB_Log::getDebugLevel(), 0);

  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  // Given an explicit stream, flog and debugLevel at level 0 write into it with no time prefix, as
  // the exact text shows.
  OB_Log::flog(stream, "to %s\n", "stream");
  OB_Log::debugLevel(stream, 0, "level %d\n", 0);
  rewind(stream);
  char text[64] = {};
  ASSERT_GT(fread(text, 1, sizeof text - 1, stream), 0u);
  EXPECT_STREQ(text, "to stream\nlevel 0\n");
  fclose(stream);
}

TEST_F(LogTest, RetLineCarriesEnglishMonthTimePrefix) {
  // Switches to the user's locale so the month check below shows the prefix stays in English
  // whatever the locale is.
  setlocale(LC_ALL, "");
  OB_Log::init("ret", 0, nullptr);
  time_t before = time(nullptr);
  OB_Log::ret("the configuration sent on the console is refused: %s", "not enough memory.");
  time_t after = time(nullptr);
  OB_Log::reset();
  // Restores the C locale so later tests are not affected.
  setlocale(LC_ALL, "C");

  std::string text = readFile(logPath("ret"));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex("([0-9]{4})([A-Z][a-z]{2})([0-9]{2})-([0-9]{2}):([0-9]{2}) - "
                 "the configuration sent on the console is refused: not enough memory\\.\n")))
      << text;
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm first, last;
  OB_Tools::localTime(before, &first);
  OB_Tools::localTime(after, &last);
  std::string month = match[2];
  // The month may change between the two clock readings, so either reading's month is accepted.
  EXPECT_TRUE(month == months[first.tm_mon] || month == months[last.tm_mon]) << month;
  // The prefix is 4+3+2+1+2+1+2 = 15 characters before " - ", for example "2024Jan05-13:07".
  EXPECT_EQ(text.find(" - "), 15u);
}

TEST_F(LogTest, RetLinesStayWholeUnderConcurrentWriters) {
  // Level 1 is needed so each debug call is written as well.
  OB_Log::init("threads", 1, nullptr);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        OB_Log::ret("writer %d line %d", t, i);
        OB_Log::debug("debug %d %d\n", t, i);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  OB_Log::reset();

  // 4 writers times 200 iterations times 2 lines gives 1600 lines; a torn or merged line would
  // fail both patterns or change the count.
  std::vector<std::string> all = lines(readFile(logPath("threads")));
  ASSERT_EQ(all.size(), 1600u);
  std::regex retLine("[0-9]{4}[A-Z][a-z]{2}[0-9]{2}-[0-9]{2}:[0-9]{2} - writer [0-3] line [0-9]+");
  std::regex debugLine("[0-9]{4}[A-Z][a-z]{2}[0-9]{2}-[0-9]{2}:[0-9]{2} - debug [0-3] [0-9]+");
  int retCount = 0;
  for (const std::string& line : all) {
    if (std::regex_match(line, retLine)) {
      ++retCount;
    } else {
      EXPECT_TRUE(std::regex_match(line, debugLine)) << line;
    }
  }
  EXPECT_EQ(retCount, 800);
}

TEST_F(LogTest, DebugLevelsSelectWhatIsWritten) {
  // At level 2, a level-2 line is written and a level-3 line is not; at level 1 a level-2 line is
  // dropped; at level 0 debug() writes nothing, while level-0, log and flog lines are all kept.
  OB_Log::init("levels", 2, nullptr);
  OB_Log::debugLevel(nullptr, 2, "at two\n");
  OB_Log::debugLevel(nullptr, 3, "at three\n");
  OB_Log::debug("debug at two\n");
  OB_Log::init("levels", 1, nullptr);
  OB_Log::debugLevel(nullptr, 2, "two at one\n");
  OB_Log::init("levels", 0, nullptr);
  OB_Log::debug("debug at zero\n");
  OB_Log::debugLevel(nullptr, 0, "zero at zero\n");
  OB_Log::log("plain\n");
  OB_Log::flog(nullptr, "flog %d\n", 5);
  OB_Log::reset();
  EXPECT_EQ(untimed(readFile(logPath("levels"))),
            "at two\ndebug at two\nzero at zero\nplain\nflog 5\n");
}

// Every line of the log has its time, whichever call wrote it: a line built in pieces gets one,
// a text of several lines one per line, and a report after an unended line starts its own.
TEST_F(LogTest, EveryLineOfTheLogHasItsTime) {
  // Two log calls without a newline in between make one timed line, and the ret after the unended
  // "left open" line still comes out on a line of its own.
  OB_Log::init("times", 1, nullptr);
  OB_Log::log("built ");
  OB_Log::log("in pieces\n");
  OB_Log::flog(nullptr, "two\nlines\n");
  OB_Log::debug("a trace\n");
  OB_Log::log("left open");
  OB_Log::ret("a report");
  OB_Log::reset();
  EXPECT_EQ(untimed(readFile(logPath("times"))),
            "built in pieces\ntwo\nlines\na trace\nleft open\na report\n");
}

TEST_F(LogTest, InitTwiceAppendsAndSwitchesFiles) {
  OB_Log::init("first", 0, nullptr);
  OB_Log::log("one\n");
  // Opening the same name again appends to the file instead of truncating it.
  OB_Log::init("first", 0, nullptr);
  OB_Log::log("two\n");
  EXPECT_STREQ(OB_Log::getName(), "first");
  // A new name switches to its own file; the first file keeps only "one" and "two".
  OB_Log::init("second", 0, nullptr);
  OB_Log::log("three\n");
  OB_Log::reset();
  EXPECT_EQ(OB_Log::getName(), nullptr);
  EXPECT_EQ(untimed(readFile(logPath("first"))), "one\ntwo\n");
  EXPECT_EQ(untimed(readFile(logPath("second"))), "three\n");
}

TEST_F(LogTest, ResetForgetsLevelAndHandler) {
  OB_ExitHandler handler;
  OB_Log::init("handler", 3, &handler);
  EXPECT_EQ(OB_Log::getExitHandler(), &handler);
  EXPECT_EQ(OB_Log::getDebugLevel(), 3);
  EXPECT_NE(OB_Log::getFD(), stdout);
  EXPECT_GE(OB_Log::getDescriptor(), 0);
  // reset returns 0 and drops the handler, the level and the descriptor, leaving -1.
  EXPECT_EQ(OB_Log::reset(), 0);
  EXPECT_EQ(OB_Log::getExitHandler(), nullptr);
  EXPECT_EQ(OB_Log::getDebugLevel(), 0);
  EXPECT_EQ(OB_Log::getDescriptor(), -1);
}

TEST_F(LogTest, QuitWritesMessageFlushesStdioAndExitsWithOne) {
  std::string pending = install_ + "/pending.txt";
  // Runs in a death-test child: quit writes its line, flushes other open stdio streams, so the
  // buffered text reaches pending.txt, and exits with 1.
  EXPECT_EXIT(
      {
        OB_Log::init("quit", 0, nullptr);
        FILE* other = fopen(pending.c_str(), "w");
        fputs("buffered", other);
        OB_Log::quit("readGeneralConfigFile: no memory %d\n", 7);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(untimed(readFile(logPath("quit"))), "readGeneralConfigFile: no memory 7\n");
  EXPECT_EQ(readFile(pending), "buffered");
}

// The program's exit handler hears of a fatal stop (the service turns it into an error event),
// once and without the line end, also when the log itself could not be opened.
TEST_F(LogTest, QuitOffersItsMessageToTheExitHandler) {
  struct Reporter : OB_ExitHandler {
    // Prints the message in brackets, then fails again; the expected stderr holds one bracketed
    // message, so the nested quit does not call the handler a second time.
    void handleExit(char* message) override {
      fprintf(stderr, "[%s]", message);
      OB_Log::quit("again\n");  // a handler that fails in turn is not offered a second one
    }
  };
  // The handler gets the message without its trailing newline.
  EXPECT_EXIT(
      {
        static Reporter reporter;
        OB_Log::init("quit", 0, &reporter);
        OB_Log::quit("the console port %d is already in use\n", 8190);
      },
      ::testing::ExitedWithCode(1), "\\[the console port 8190 is already in use\\]$");
  std::string logs = install_ + "/logs";
  // With the folder renamed away, init itself fails and reports the folder with the system's
  // reason through the handler.
  EXPECT_EXIT(
      {
        static Reporter reporter;
        rename(logs.c_str(), (logs + ".gone").c_str());
        OB_Log::init("quit", 0, &reporter);
      },
      ::testing::ExitedWithCode(1),
      "\\[the log folder .*/logs can't be opened: No such file or directory\\]$");
  // Puts the folder back for the fixture's own cleanup.
  rename((logs + ".gone").c_str(), logs.c_str());
}

// A log file that cannot be written names the file and the system's reason.
TEST_F(LogTest, ALogFileThatCannotBeOpenedIsNamedWithTheReason) {
  const std::string file = install_ + "/logs/locked.log";
  // A directory at the file's path makes the open fail with EISDIR.
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);  // a folder in its place: no stream opens it
  struct Reporter : OB_ExitHandler {
    void handleExit(char* message) override { fprintf(stderr, "[%s]", message); }
  };
  EXPECT_EXIT(
      {
        static Reporter reporter;
        OB_Log::init("locked", 0, &reporter);
      },
      ::testing::ExitedWithCode(1), "\\[can't open the log file " + file + ": Is a directory\\]$");
  rmdir(file.c_str());
}

// A log file removed while open (alone, or with its folder) is made again at the next line,
// which follows the line saying so; while it can't be, that is said once, on the echo too.
TEST_F(LogTest, ARemovedLogIsMadeAgainAndSaysSo) {
  const std::string logs = install_ + "/logs";
  const std::string file = logPath("made");
  struct Case {
    const char* what;
    bool withFolder;
    const char* said;
  };
  // The file alone, then the whole folder, is removed between two lines; the line before the
  // removal is lost with the old file.
  for (const Case& c : {Case{"the file", false, "was removed; it is made again"},
                        Case{"the folder", true, "was removed with its folder; it is made again"}}) {
    SCOPED_TRACE(c.what);
    OB_Log::init("made", 0, nullptr);
    OB_Log::ret("before");
    ASSERT_EQ(std::filesystem::remove_all(c.withFolder ? logs : file) > 0, true);
    OB_Log::ret("after %d", 1);
    OB_Log::log("and more\n");
    // The new file starts with the notice saying how it was removed, followed by the lines written
    // after.
    EXPECT_EQ(untimed(readFile(file)),
              "the log file " + file + " " + c.said + "\nafter 1\nand more\n");
    OB_Log::reset();
  }

  // A file where the folder was: nothing can be made there until it goes.
  OB_Log::init("made", 0, nullptr);
  char echoed[4096] = "";
  // Writing one byte short of the buffer keeps its final zero as the string's terminator.
  FILE* echo = fmemopen(echoed, sizeof echoed - 1, "w");
  ASSERT_NE(echo, nullptr);
  // Every log line is also echoed to this stream with the "test" prefix.
  OB_Log::setEcho(echo, "test");
  ASSERT_TRUE(std::filesystem::remove_all(logs) > 0);
  // A plain file named "logs" makes remaking the folder fail with ENOTDIR.
  std::ofstream(logs) << "in the way\n";
  // Both lines reach only the echo, after a single notice about the failure, while the log keeps
  // writing to the removed file.
  OB_Log::ret("lost %d", 1);
  OB_Log::ret("lost %d", 2);
  std::filesystem::remove(logs);
  // Once the blocker is gone, the next line makes the folder and file again with the folder
  // notice.
  OB_Log::ret("found");
  OB_Log::setEcho(nullptr, nullptr);
  fclose(echo);
  EXPECT_EQ(std::string(echoed),
            "test: the log file " + file + " was removed and can't be made again (" +
                strerror(ENOTDIR) + "); its lines go on into the removed file until it can\n" +
                "test: lost 1\ntest: lost 2\ntest: the log file " + file +
                " was removed with its folder; it is made again\ntest: found\n");
  // The new file holds only the notice and the line after it; the lost lines are not in it.
  EXPECT_EQ(untimed(readFile(file)),
            "the log file " + file + " was removed with its folder; it is made again\nfound\n");
}

TEST_F(LogTest, QuitWithoutLogStillExitsWithOne) {
  // Even with no log open, quit ends the process with status 1.
  EXPECT_EXIT(OB_Log::quit("unseen\n"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LogTest, MissingLogsFolderEndsProcess) {
  ASSERT_EQ(rmdir((install_ + "/logs").c_str()), 0);
  // A missing logs folder makes init end the process with status 1.
  EXPECT_EXIT(OB_Log::init("none", 0, nullptr), ::testing::ExitedWithCode(1), "");
  // Remakes the folder for the fixture.
  ASSERT_EQ(mkdir((install_ + "/logs").c_str(), 0755), 0);
}

// errno 0 gives an empty text, and any other value gives "(errno = N)".
TEST(LogErrorText, SysErrStrNamesErrnoPerThread) {
  errno = 0;
  EXPECT_STREQ(OB_Log::sys_err_str(), "");
  errno = ENOENT;
  const char* mine = OB_Log::sys_err_str();
  EXPECT_STREQ(mine, "(errno = 2)");
  const char* theirs = nullptr;
  std::thread([&theirs] {
    errno = EACCES;
    theirs = OB_Log::sys_err_str();
    EXPECT_STREQ(theirs, "(errno = 13)");
  }).join();
  // Each thread gets its own buffer, so the other thread's call neither shares this pointer nor
  // changes this text.
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "(errno = 2)");
}

TEST(Exception, KeepsDeepCopiesAndPrintsThroughFlog) {
  char text[] = "broken";
  char file[] = "OB_Thing.cpp";
  OB_Exception error(3, text, file, 9);
  // Changing the source arrays after construction leaves the exception's text and file untouched,
  // showing it holds its own copies.
  text[0] = 'X';
  file[0] = 'X';
  OB_Exception copy = error;
  OB_Exception assigned(0, nullptr, nullptr, 0);
  assigned = copy;
  EXPECT_EQ(assigned.err(), 3);
  EXPECT_STREQ(assigned.getText(), "broken");

  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(copy.print(stream), 0);
  rewind(stream);
  char printed[128] = {};
  ASSERT_GT(fread(printed, 1, sizeof printed - 1, stream), 0u);
  // print writes one line of the form "Error=%d Text=%s File=%s Line=%d" and returns 0.
  EXPECT_STREQ(printed, "Error=3 Text=broken File=OB_Thing.cpp Line=9\n");
  fclose(stream);

  // A null text and a null file stay null rather than becoming empty strings.
  OB_Exception empty(1, nullptr, nullptr, 2);
  EXPECT_EQ(empty.getText(), nullptr);
  EXPECT_EQ(empty.getFile(), nullptr);
}

}  // namespace
