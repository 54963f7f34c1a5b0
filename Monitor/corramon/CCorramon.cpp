#include "CCorramon.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "OB_CEngineMgr.h"
#include "OB_ConfigFile.h"
#include "OB_Log.h"
#include "OB_NamedStringList.h"
#include "OB_Options.h"
#include "OB_Tools.h"
#include "config/OB_AEngineConfig.h"
#include "console/OB_AEngineMgr.h"
#include "eventlog.h"
#include "tcp/OB_Server.h"

namespace {

char kServiceName[] = "corramon";
char kDisplayName[] = "Corrana";

// What an installation file gives for one key: its value ("default" when no line gives it), the
// line that gave it (0: none) and whether the file holds a line its engine refuses (a NUL byte
// in it), which leaves the value unknown here.
struct InstallValue {
  std::string file;
  std::string value = "default";
  int line = 0;
  bool refused = false;
};

InstallValue installValue(const char* name, const char* key) {
  InstallValue given;
  given.file = std::string(OB_Tools::getInstallDir()) + "/admin/" + name;
  OB_Tools::Configuration table[] = {{key, "default", nullptr}, {nullptr, "", nullptr}};
  if (FILE* stream = fopen(given.file.c_str(), "r"); stream != nullptr) {
    given.refused = OB_Tools::readConfig(stream, table, nullptr) != 0;
    fclose(stream);
  }
  given.value = table[0].value;
  given.line = table[0].line;
  return given;
}

std::string whereGiven(const InstallValue& given, const char* key) {
  return given.line > 0 ? given.file + " line " + std::to_string(given.line)
                        : given.file + ", no " + key + " line: the default";
}

// Why the engines would not share one archive, "" when they do: the capture would archive to
// one folder while the analysis and corradump read another, whose counts then look right only
// until the next rebuild. capturePath is the folder the capture engine took. Folders that
// cannot be looked at, and files their engines refuse, are left to the engines, which refuse
// them by name.
std::string archiveFoldersDiffer(const std::string& capturePath) {
  const InstallValue capture = installValue("cengineInstall.cfg", "dbpath");
  const InstallValue analysis = installValue("aengineInstall.cfg", "dbpath");
  if (analysis.refused) return "";
  const std::string analysisPath = analysis.value == "default"
                                       ? std::string(OB_Tools::getInstallDir()) + "/db"
                                       : analysis.value;
  struct stat captureInfo;
  struct stat analysisInfo;
  if (stat(capturePath.c_str(), &captureInfo) != 0 ||
      stat(analysisPath.c_str(), &analysisInfo) != 0)
    return "";
  if (captureInfo.st_dev == analysisInfo.st_dev && captureInfo.st_ino == analysisInfo.st_ino)
    return "";
  return "corramon: the archive folders differ: the capture archives to " + capturePath + " (" +
         whereGiven(capture, "dbpath") + ") while the analysis and corradump read " +
         analysisPath + " (" + whereGiven(analysis, "dbpath") + "); give both files the same dbpath";
}

// Why the consoles can't both listen, "" when they can: the engines took these ports (each
// checked that no other program holds its own), and the second to open one would find it taken.
std::string consolesSharePort(uint32_t capturePort, uint32_t analysisPort) {
  if (capturePort != analysisPort) return "";
  return "corramon: both consoles are given port " + std::to_string(capturePort) +
         ": the capture console (" +
         whereGiven(installValue("cengineInstall.cfg", "port"), "port") +
         ") and the analysis console (" +
         whereGiven(installValue("aengineInstall.cfg", "port"), "port") +
         "); give each its own port";
}

// Every file the monitor writes through OB_ConfigFile::writeThenRename (the private files and
// the copies of damaged ones, the capture engine's installation file, the consoles' key files,
// the domain cache): the only ones whose temporaries a start removes.
std::vector<std::string> wholeWrittenFiles() {
  const std::string install = OB_Tools::getInstallDir();
  std::vector<std::string> files;
  for (const char* name : {"aengine_prvt.cfg", "cengine_prvt.cfg", "cengineInstall.cfg",
                           "aengineKey", "cengineKey"})
    files.push_back(install + "/admin/" + name);
  files.push_back(install + "/db/domains.db");
  return files;
}

}  // namespace

CCorramon::CCorramon() : CNTService(kServiceName, kDisplayName) {
  acceptedControls = SVC_ACCEPT_STOP | SVC_ACCEPT_PAUSE_CONTINUE | SVC_ACCEPT_SHUTDOWN;
}

CCorramon::~CCorramon() { retire(); }

void CCorramon::endFromConsole(void* self) { static_cast<CCorramon*>(self)->stopEvent_.set(); }

void CCorramon::report(const char* text, int type) {
  // The log is the program's own: its lines (and their echo, which names the program) go
  // without the event's "corramon: ".
  const size_t name = strlen(serviceName);
  const char* line = strncmp(text, serviceName, name) == 0 && strncmp(text + name, ": ", 2) == 0
                         ? text + name + 2
                         : text;
  if (OB_Log::getName() != nullptr) {
    OB_Log::ret("%s", line);
  } else if (FILE* echo = OB_Log::getEcho(); echo != nullptr) {
    fprintf(echo, "%s: %s\n", serviceName, line);
    fflush(echo);
  }
  logEvent(text, type, -1);
}

void CCorramon::fail(const char* text) {
  report(text, EVL_ERROR_TYPE);
  serviceExitCode = 1;
  failed_.store(true);
}

int CCorramon::installService() {
  // Without systemd an account is refused by the framework; a name that would break the unit
  // too (it is refused before anything is looked up or printed).
  const auto plain = [](const char* text) {
    for (; *text != '\0'; ++text)
      if (static_cast<unsigned char>(*text) <= ' ' || *text == 0x7f) return false;
    return true;
  };
  if (account != nullptr && SVC_UsesSystemd() != 0 && plain(account)) {
    std::error_code ignored;
    std::string install =
        std::filesystem::weakly_canonical(OB_Tools::getInstallDir(), ignored).string();
    if (install.empty()) install = OB_Tools::getInstallDir();
    for (const char* folder : {"logs", "db", "admin"}) {
      const std::string path = install + "/" + folder;
      const int writes = SVC_AccountCanWrite(account, path.c_str());
      if (writes == 1) continue;
      if (writes < 0 && errno == ENOENT)
        fprintf(stderr, "Unable to install %s - there is no account named %s\n", displayName,
                account);
      else
        fprintf(stderr,
                "Unable to install %s - the account %s can't write %s (make it the owner: chown "
                "-R %s %s)\n",
                displayName, account, path.c_str(), account, install.c_str());
      fflush(stderr);
      return 0;
    }
  }
  return CNTService::installService();
}

void CCorramon::run(int argc, char** argv) {
  failed_.store(false);
  serviceExitCode = 0;
  // Whoever runs the monitor sees its errors: the terminal in the foreground, the journal under
  // systemd (which hands the service a journal stream as standard error).
  const bool seen = inForeground() != 0 || getenv("JOURNAL_STREAM") != nullptr;
  OB_Log::setEcho(seen ? stderr : nullptr, serviceName);
  setStatus(SVC_START_PENDING, 3000, 0);

  auto* options = new OB_NamedStringList();
  options->setOwner(1);
  const std::string optionFile = std::string(OB_Tools::getInstallDir()) + "/admin/corramon.cfg";
  // A missing option file is no error: the engines run with their defaults.
  options->readFile(optionFile.c_str(), ':', "\n\t ");
  setOptions(options);

  OB_CEngineMgr* capture = new OB_CEngineMgr(argc, argv, options, this, 1);
  OB_AEngineMgr* analysis = nullptr;
  // With the log open, before anything reads them: what a stop left half-written of the files
  // the monitor writes whole (a kill during a console's configuration command).
  OB_ConfigFile::removeLeftTemporaries(wholeWrittenFiles());
  notStarted_.store(capture);
  const int captureReady = capture->init();
  // Once the log is open: a typo in the option file is named, in the log and on the terminal.
  checkOptionFile(optionFile);
  // A refused start leaves no archive that holds nothing.
  auto refuse = [&](const std::string& why) {
    fail(why.c_str());
    notStarted_.store(nullptr);
    capture->closeArchives(true);
    shutDown(analysis, capture, options);
  };
  if (captureReady != 0)
    return refuse("corramon: the capture engine could not be initialised: nothing to capture");
  if (const std::string differ =
          archiveFoldersDiffer(capture->getConfigAdmin()->getDatabaseDir());
      !differ.empty())
    return refuse(differ);
  capture->setExitAction(endFromConsole, this);
  analysis = new OB_AEngineMgr(argc, argv, options, capture->getConsumerNamedList(), this);
  analysis->addHandler(capture);
  analysis->setQuitAction(endFromConsole, this);
  if (analysis->init() != 0) return refuse("corramon: the analysis engine could not be initialised");
  if (const std::string shared =
          consolesSharePort(capture->getConfigAdmin()->getConnectionPort(),
                            analysis->getCurrentConfigShared()->portRangeStart);
      !shared.empty())
    return refuse(shared);
  notStarted_.store(nullptr);
  if (capture->start() != 0 || analysis->start() != 0) {
    fail("corramon: the engines could not be started (is a console port taken?)");
    shutDown(analysis, capture, options);
    return;
  }
  reportStart(capture->adapterName());
  std::thread console;
  if (analysis->isInteractive() != 0)
    console = std::thread([analysis] { analysis->input(); });
  setStatus(SVC_RUNNING, 3000, 0);

  for (;;) {
    if (stopEvent_.wait(1000)) break;
    if (!pauseEvent_.wait(5)) continue;
    analysis->stop();
    capture->stop();
    setStatus(SVC_PAUSED, 3000, 0);
    bool stopped = false;
    while (!stopped) {
      if (continueEvent_.wait(50)) break;
      stopped = stopEvent_.wait(50);
    }
    if (stopped) break;
    // The reverse of the first start.
    if (analysis->start() != 0)
      report("corramon: the analysis engine could not be started again", EVL_ERROR_TYPE);
    if (capture->start() != 0)
      report("corramon: the capture engine could not be started again", EVL_ERROR_TYPE);
    pauseEvent_.reset();
    continueEvent_.reset();
    setStatus(SVC_RUNNING, 3000, 0);
  }

  if (console.joinable()) {
    analysis->stopConsole();
    console.join();
  }
  shutDown(analysis, capture, options);
}

std::vector<std::string> CCorramon::checkOptionFile(const std::string& path) {
  // The options the monitor reads, and whether each takes a whole number.
  struct Known {
    const char* name;
    bool number;
  };
  static constexpr Known kKnown[] = {
      {"NetworkStatistics", true}, {"NetUpdateInterval", true}, {"Database", true},
      {"CommonLogFile", false},    {"PathTracking", true},      {"PacketBufferSize", true},
      {"PacketPools", true},       {"PacketsPerPool", true},    {"SessionPools", true},
      {"SessionsPerPool", true},   {"Debug", true},
  };
  std::vector<std::string> said;
  // Its absence is no error; one that is there but can't be read would leave the operator's
  // options unapplied without a word.
  bool absent = false;
  if (const std::string why = OB_ConfigFile::unreadable(path, &absent); !why.empty()) {
    if (!absent) {
      said.push_back(path + " can't be read: " + why +
                     "; its options are not applied, the start goes on with the defaults "
                     "(make it readable by the account the monitor runs as, then restart)");
      OB_Log::ret("%s", said.back().c_str());
    }
    return said;
  }
  FILE* stream = fopen(path.c_str(), "r");
  if (stream == nullptr) return said;
  OB_ConfigFile::skipByteOrderMark(stream);
  auto trimmed = [](const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
  };
  char* raw = nullptr;
  size_t size = 0;
  int number = 0;
  for (ssize_t read; (read = ::getline(&raw, &size, stream)) >= 0;) {
    ++number;
    if (OB_ConfigFile::holdsNul(raw, static_cast<size_t>(read))) {
      said.push_back(path + " line " + std::to_string(number) +
                     ": holds a NUL byte, which no line may hold (was the file saved as text?); "
                     "ignored");
      OB_Log::ret("%s", said.back().c_str());
      continue;
    }
    // The reader's rules: a comment as OB_ConfigFile::commentStart finds it, the name ends at
    // the first ':'.
    std::string text(raw);
    text = text.substr(0, text.find('\n'));
    text = trimmed(text.substr(0, OB_ConfigFile::commentStart(text)));
    if (text.empty()) continue;
    const std::string where = path + " line " + std::to_string(number) + ": ";
    const size_t colon = text.find(':');
    std::vector<std::string> problems;
    if (colon == std::string::npos) {
      problems.push_back("\"" + text.substr(0, 64) + "\" is no \"Name: value\" line, ignored");
    } else {
      std::string name = trimmed(text.substr(0, colon));
      const std::string value = trimmed(text.substr(colon + 1));
      const Known* known = nullptr;
      for (const Known& option : kKnown)
        if (name == option.name) known = &option;
      long long number = 0;
      if (known == nullptr) {
        problems.push_back("unknown option \"" + name.substr(0, 64) + "\", ignored");
      } else {
        // Such a '#' once began a comment: what follows it may have been meant as one.
        if (value.find('#') != std::string::npos)
          problems.push_back("the value of " + name + ", \"" + value.substr(0, 64) +
                             "\", holds a \"#\" that follows no blank: it is part of the value, "
                             "not the start of a comment (a comment begins at a \"#\" after a "
                             "blank or a tab)");
        // Read as the engines read it, so that what is said here is what they do.
        if (known->number && !optionNumber(value.c_str(), &number))
          problems.push_back("the value of " + name + " is no number: \"" + value.substr(0, 64) +
                             "\"; the default is used");
      }
    }
    for (const std::string& problem : problems) {
      said.push_back(where + problem);
      OB_Log::ret("%s", said.back().c_str());
    }
  }
  free(raw);
  fclose(stream);
  return said;
}

void CCorramon::reportStart(const std::string& adapter) {
  std::string watched;
  if (OB_List<OB_Server>* servers = getServerList(); servers != nullptr) {
    OB_MutexHold hold(servers);
    for (OB_Server* server = servers->first(); server != nullptr; server = servers->next()) {
      std::string host = server->getName();
      if (host.empty()) {
        char quad[INET_ADDRSTRLEN] = "";
        const uint32_t address = htonl(server->getIPAddress());
        inet_ntop(AF_INET, &address, quad, sizeof quad);
        host = quad;
      }
      watched += (watched.empty() ? "" : ", ") + host + ":" + std::to_string(server->getPort());
    }
  }
  const std::string on = "corramon: capturing on " + (adapter.empty() ? "no adapter" : adapter);
  // Only the watched servers' traffic is kept: without one the monitor runs and stores nothing.
  if (watched.empty())
    report((on + "; no server is watched: nothing will be archived until an HTTP or FTP server is "
                 "added to the analysis configuration")
               .c_str(),
           EVL_WARNING_TYPE);
  else
    report((on + "; watching " + watched).c_str(), EVL_INFORMATION_TYPE);
}

void CCorramon::shutDown(OB_AEngineMgr*& analysis, OB_CEngineMgr*& capture,
                         OB_NamedStringList*& options) {
  if (analysis != nullptr) analysis->stop();
  if (capture != nullptr) capture->stop();
  // What the capture saw before the stop goes on to the consumers once its threads have ended:
  // while the analysis engine's readers still listen, and before the writers close.
  const bool captureEnded = capture == nullptr || capture->joinWithin(OB_EngineMgr::kJoinLimitMs);
  if (capture != nullptr && captureEnded) capture->handOnSessions();
  bool released = true;
  // Nothing is released while one of its threads may still run in it.
  if (analysis != nullptr) {
    if (analysis->joinWithin(OB_EngineMgr::kJoinLimitMs)) {
      analysis->release();
    } else {
      report("corramon: the analysis engine did not stop in time", EVL_ERROR_TYPE);
      released = false;
    }
    analysis = nullptr;
  }
  if (capture != nullptr) {
    if (released && captureEnded) {
      capture->release();  // archives closed, stop times set
    } else {
      report("corramon: the capture engine did not stop in time", EVL_ERROR_TYPE);
      released = false;
    }
    capture = nullptr;
  }
  if (released) {
    setOptions(nullptr);
    options->release();
  }
  options = nullptr;
}

void CCorramon::onStop() {
  setStatus(SVC_STOP_PENDING, 5000, 0);
  stopEvent_.set();
}

void CCorramon::onPause() {
  // Paused is reported once the engines have stopped, by run.
  setStatus(SVC_PAUSE_PENDING, 3000, 0);
  pauseEvent_.set();
}

void CCorramon::onContinue() {
  setStatus(SVC_CONTINUE_PENDING, 3000, 0);
  continueEvent_.set();
}

void CCorramon::onShutdown() { stopEvent_.set(); }

void CCorramon::handleExit(char* text) {
  // A start refused before the capture began (a bad installation file ends the process) leaves
  // every archive closed and none that holds nothing.
  if (OB_CEngineMgr* capture = notStarted_.exchange(nullptr); capture != nullptr)
    capture->closeArchives(true);
  logEvent(text, EVL_ERROR_TYPE, -1);
  serviceExitCode = 1;
  setStatus(SVC_STOPPED, 0, serviceExitCode);
}
