/*
 * Tests the engine manager against a scratch install directory whose "logs" folder OB_INSTALLDIR
 * names. Each test builds engines from an argument vector and an optional option list, then checks
 * the interactive flag, the debug level, the log's name and contents, the signal handlers and the
 * exit path. The log is process-wide static state that outlives any single engine. The fixture
 * therefore resets it and clears the variable after every test, so that no level, name or open
 * file carries over to the next one.
 */
#include "OB_EngineMgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OB_Log.h"
#include "OB_NamedStringList.h"
#include "OB_String.h"
#include "FileText.h"
#include "TempDir.h"

namespace {

using corrana_test::TempDir;
using corrana_test::readFile;

// An engine manager with its protected state opened for the tests.
class TestEngine : public OB_EngineMgr {
 public:
  // Hands the vector's size and data to the base as argc and argv; the const_cast only fits string
  // literals to the base's char** parameter.
  TestEngine(std::vector<const char*> args, OB_NamedStringList* options)
      : OB_EngineMgr(static_cast<int>(args.size()), const_cast<char**>(args.data()), options,
                     nullptr) {}
  // Opens the protected interactive flag so the tests can read what the switches set.
  int isInteractive() const { return interactive; }
};

class EngineMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before any engine is built, because opening the log ends the process
    // when it is missing.
    mkdir((dir_.path() + "/logs").c_str(), 0755);
    setenv("OB_INSTALLDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    OB_Log::reset();
    unsetenv("OB_INSTALLDIR");
  }
  std::string log(const std::string& name) const {
    return readFile(dir_.path() + "/logs/" + name + ".log");
  }

  TempDir dir_;
};

// Only exact two-character switches count: "-iv" is not "-i", a bare "i" and "--" are ignored, and
// "-x" is unknown, so only "-v" takes effect and raises the level to 1.
TEST_F(EngineMgrTest, SwitchesAreExactlyTwoCharacters) {
  {
    TestEngine engine({"prog", "-v", "-x", "-iv", "i", "--"}, nullptr);
    EXPECT_EQ(engine.isInteractive(), 0);
    EXPECT_EQ(OB_Log::getDebugLevel(), 1);
  }
  {
    // "-r" leaves the level at 0 because no "-v" is given, while "-i" sets the interactive flag.
    TestEngine engine({"prog", "-r", "-i"}, nullptr);
    EXPECT_EQ(engine.isInteractive(), 1);
    EXPECT_EQ(OB_Log::getDebugLevel(), 0);
  }
}

// Both "-h" and "-?" print the usage, so it appears twice, and construction does not stop at them:
// the later "-i" still sets the flag.
TEST_F(EngineMgrTest, UsageIsPrintedAndConstructionGoesOn) {
  testing::internal::CaptureStdout();
  TestEngine engine({"prog", "-h", "-i", "-?"}, nullptr);
  std::string usage =
      "Usage: program [ -i ] [ -r ] [ -v ]\n"
      "       i = start in interactive debugging mode\n"
      "       r = give this process a real-time priority\n"
      "       v = verbose debuging output\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), usage + usage);
  EXPECT_EQ(engine.isInteractive(), 1);
}

// "Debug" read as every numeric option is: the number its value begins with, and a value that
// begins with none is no 0 (the start's check names it and says the default is used).
TEST_F(EngineMgrTest, DebugOptionZeroTurnsTracingOnOtherValuesLeaveItToVerbose) {
  // Each case gives the Debug value (or none), whether "-v" is passed, and the level expected; for
  // example "0#off" begins with 0 and gives 1, "7#0" begins with 7 and gives 0 without "-v".
  struct Case {
    const char* debug;  // null: no Debug option
    bool verbose;
    int level;
  } cases[] = {
      {"0", false, 1},     {"0", true, 1},   {"3", false, 0},    {"3", true, 1},
      {nullptr, false, 0}, {nullptr, true, 1}, {"0#off", false, 1}, {"off", false, 0},
      {"off", true, 1},    {"-", false, 0},  {"", false, 0},     {"7#0", false, 0},
  };
  for (const Case& c : cases) {
    // Without a Debug value the list still holds an option, a NetworkStatistics of "0", showing
    // that another option's zero does not turn tracing on.
    OB_String value(c.debug != nullptr ? c.debug : "0");
    OB_NamedStringList options;
    options.append(&value, c.debug != nullptr ? "Debug" : "NetworkStatistics");
    std::vector<const char*> args = {"prog"};
    if (c.verbose) args.push_back("-v");
    TestEngine engine(args, &options);
    EXPECT_EQ(OB_Log::getDebugLevel(), c.level)
        << (c.debug != nullptr ? c.debug : "none") << (c.verbose ? " -v" : "");
  }
  // An engine built after the loop with no options and no "-v" is back at level 0, so no case's
  // level lingers.
  TestEngine engine({"prog"}, nullptr);
  EXPECT_EQ(OB_Log::getDebugLevel(), 0);
}

// The log name is the program's base name cut at its first dot; both '/' and '\' separate
// directories.
TEST_F(EngineMgrTest, LogIsNamedAfterTheProgramsBaseName) {
  {
    TestEngine engine({"/opt/a-1.2/bin/corramon"}, nullptr);
    EXPECT_STREQ(OB_Log::getName(), "corramon");
    OB_Log::log("written\n");
  }
  // untimed strips the time prefix each log line carries.
  EXPECT_EQ(corrana_test::untimed(log("corramon")), "written\n");
  EXPECT_EQ(OB_Log::getName(), nullptr);  // the destructor closed the log

  // 256 bytes hold at most 255 characters and the terminator, which is why the 400-character name
  // below comes back as 255 'p's.
  char name[256];
  EXPECT_STREQ(OB_EngineMgr::logNameOf("prog", name, sizeof name), "prog");
  EXPECT_STREQ(OB_EngineMgr::logNameOf("C:\\x\\bin\\prog.exe", name, sizeof name), "prog");
  EXPECT_STREQ(OB_EngineMgr::logNameOf("./corramon", name, sizeof name), "corramon");
  EXPECT_STREQ(OB_EngineMgr::logNameOf("/usr/bin/corramon.bin.old", name, sizeof name),
               "corramon");
  // A null path, or a base name starting with a dot, leaves nothing before the dot and falls back
  // to "program".
  EXPECT_STREQ(OB_EngineMgr::logNameOf(nullptr, name, sizeof name), "program");
  EXPECT_STREQ(OB_EngineMgr::logNameOf("/bin/.hidden", name, sizeof name), "program");
  std::string longPath(1, '/');
  longPath.append(100, 'd').append(1, '/').append(400, 'p').append(".exe");
  EXPECT_EQ(std::string(OB_EngineMgr::logNameOf(longPath.c_str(), name, sizeof name)),
            std::string(255, 'p'));
  char small[5];
  // A 5-byte buffer keeps 4 characters: "corramon" becomes "corr".
  EXPECT_STREQ(OB_EngineMgr::logNameOf("corramon", small, sizeof small), "corr");

  // With no arguments at all there is no argv[0], and the log is named "program".
  TestEngine withoutArgs({}, nullptr);
  EXPECT_STREQ(OB_Log::getName(), "program");
}

// The service releases the analysis engine before the capture engine, whose release still logs
// (archives that fail to close): those lines go to the log, not to standard output.
TEST_F(EngineMgrTest, TheLogStaysOpenUntilTheLastEngineIsReleased) {
  // Two engines share the one log; releasing the first must not close it while the second still
  // exists.
  auto* capture = new TestEngine({"corramon"}, nullptr);
  auto* analysis = new TestEngine({"corramon"}, nullptr);
  analysis->release();
  OB_Log::log("the capture's last line\n");
  EXPECT_STREQ(OB_Log::getName(), "corramon");
  capture->release();
  EXPECT_EQ(OB_Log::getName(), nullptr);
  EXPECT_EQ(corrana_test::untimed(log("corramon")), "the capture's last line\n");
}

TEST_F(EngineMgrTest, AnswersItsFacesAndHandsOutItsConfigurations) {
  // Released through another face, the last engine closes the log.
  OB_EngineMgr* made = new TestEngine({"made"}, nullptr);
  // Releasing through the message-handler face counts the same as releasing the engine, and this
  // only engine's release closes the log.
  obRelease(obQuery<OB_MessageHandler>(static_cast<OB_Event*>(made)));
  EXPECT_EQ(OB_Log::getName(), nullptr);

  time_t before = time(nullptr);
  TestEngine engine({"prog"}, nullptr);
  time_t after = time(nullptr);
  // The start time is compared as a 32-bit value lying between the clock readings taken around
  // construction.
  EXPECT_GE(engine.getStartTime(), static_cast<int32_t>(before));
  EXPECT_LE(engine.getStartTime(), static_cast<int32_t>(after));
  // init and input return 0 on this bare engine, and the configuration and its admin side are two
  // distinct objects.
  EXPECT_EQ(engine.init(), 0);
  EXPECT_EQ(engine.input(), 0);
  ASSERT_NE(engine.getConfig(), nullptr);
  ASSERT_NE(engine.getConfigAdmin(), nullptr);
  EXPECT_NE(engine.getConfig(), engine.getConfigAdmin());

  // Reaches OB_Object by way of OB_Event to pick one base path before querying the engine's faces.
  OB_Object* object = static_cast<OB_Object*>(static_cast<OB_Event*>(&engine));
  EXPECT_STREQ(object->getClassName(), "OB_EngineMgr");
  EXPECT_EQ(obQuery<OB_EngineMgr>(object), &engine);
  EXPECT_EQ(obQuery<OB_MessageHandler>(object), static_cast<OB_MessageHandler*>(&engine));
  EXPECT_EQ(obQuery<OB_Event>(object), static_cast<OB_Event*>(&engine));
  EXPECT_NE(obQuery<OB_Object>(object), nullptr);
  // A face the engine does not have answers null.
  EXPECT_EQ(obQuery<OB_ThreadList>(object), nullptr);
}

// SIGTERM and SIGINT each only write one line naming their handler and signal number, and the
// process keeps running after both.
TEST_F(EngineMgrTest, SignalHandlersOnlyWriteOneLineToTheLog) {
  TestEngine engine({"sig"}, nullptr);
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(log("sig"), "called the doNothing function.  signo=" + std::to_string(SIGTERM) +
                            "\ncalled the doQuit function.  signo=" + std::to_string(SIGINT) +
                            "\n");
  // Restores the default actions so later tests do not run under this engine's handlers.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);

  // Left to the service: a constructor then does not touch the handlers.
  OB_EngineMgr::setSignalHandlers(0);
  {
    // With handler setting turned off, building an engine leaves SIGTERM at its default action.
    TestEngine quiet({"quiet"}, nullptr);
    struct sigaction current;
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
  }
  // The switch is static, so it is turned back on for later tests.
  OB_EngineMgr::setSignalHandlers(1);
}

// cleanup runs in a death-test child with stdout sent to a file; the child exits with status 0
// even though it is given 42.
TEST_F(EngineMgrTest, CleanupWritesItsLineAndEndsWithStatusZero) {
  std::string out = dir_.path() + "/stdout.txt";
  EXPECT_EXIT(
      {
        if (freopen(out.c_str(), "w", stdout) == nullptr) abort();
        OB_EngineMgr::cleanup(42);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(out), "Quitting capture engine.\n");
}

}  // namespace
