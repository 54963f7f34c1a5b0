#include "OB_CLFWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "OB_Log.h"
#include "OB_NamedStringList.h"
#include "OB_Options.h"
#include "OB_String.h"
#include "OB_Tools.h"
#include "http/OB_HTTPProtocol.h"

namespace {
// For appending: every line goes at the file's end as it is at that write, so a copytruncate
// between two lines, or during one, leaves no hole of NUL bytes before the next.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
}  // namespace

OB_CLFWriter::OB_CLFWriter() {
  OB_NamedStringList* options = getOptions();
  if (options == nullptr) return;
  OB_String* name = options->find("CommonLogFile");
  if (name == nullptr) return;
  path_ = std::string(OB_Tools::getInstallDir()) + "/logs/" + static_cast<const char*>(*name);
  fd_ = open(path_.c_str(), kOpenFlags, 0666);
  if (fd_ < 0) {
    OB_Log::log("the common log file %s can't be opened: %s; no common log lines are written "
                "until the capture engine is started again\n",
                path_.c_str(), strerror(errno));
  }
}

OB_CLFWriter::~OB_CLFWriter() {
  if (fd_ >= 0) ::close(fd_);
}

int OB_CLFWriter::isOpen() {
  std::lock_guard<std::mutex> hold(lock_);
  return fd_ >= 0 ? 1 : 0;
}

uint64_t OB_CLFWriter::getDroppedCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return dropped_;
}

int OB_CLFWriter::openPath() {
  int fd = open(path_.c_str(), kOpenFlags, 0666);
  if (fd >= 0 || errno != ENOENT) return fd;
  // The install's "logs" folder removed under the monitor: made again. A folder of the option's
  // own name is not: that is the operator's to make.
  const std::string logs = std::string(OB_Tools::getInstallDir()) + "/logs";
  if (path_.compare(0, logs.size() + 1, logs + "/") != 0 ||
      path_.find('/', logs.size() + 1) != std::string::npos || mkdir(logs.c_str(), 0750) != 0) {
    errno = ENOENT;
    return -1;
  }
  OB_Log::log("the folder %s was removed; it is made again for the common log file\n",
              logs.c_str());
  return open(path_.c_str(), kOpenFlags, 0666);
}

void OB_CLFWriter::followRotation() {
  struct stat held;
  struct stat named;
  if (fstat(fd_, &held) != 0) return;
  if (stat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    return;
  const int fd = openPath();
  if (fd >= 0) {
    ::close(fd_);
    fd_ = fd;
    // Lines lost meanwhile are told with their count by the first line written.
    if (reopenFailing_ && !lost_)
      OB_Log::log("the common log file %s is written again\n", path_.c_str());
    reopenFailing_ = false;
    lost_ = false;
    return;
  }
  const int error = errno;
  // Moved: the lines go on where it went, and nothing is lost. Removed: they would go nowhere.
  lost_ = held.st_nlink == 0;
  if (!reopenFailing_)
    OB_Log::log("the common log file %s was moved or removed and a new one can't be made (%s); "
                "%s\n",
                path_.c_str(), strerror(error),
                lost_ ? "lines are dropped and counted until it can"
                      : "lines go on into the moved file until it can");
  reopenFailing_ = true;
}

bool OB_CLFWriter::appendLine() {
  const int result = OB_Tools::appendWhole(fd_, line_.data(), line_.size());
  if (result == 0) return true;
  const int error = errno;
  if (result == -2)
    OB_Log::log("a line written only in part to the common log file %s can't be taken back out: "
                "%s\n",
                path_.c_str(), strerror(error));
  errno = error;
  return false;
}

int OB_CLFWriter::processObject(OB_Object* object) {
  if (object == nullptr) return 0;
  OB_HTTPProtocol* http = obQuery<OB_HTTPProtocol>(object);
  if (http == nullptr) return 0;

  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) return 0;
  followRotation();

  // Every line of a connection carries the connection's addresses and time.
  char client[16];
  char server[16];
  char time[OB_AccessLogLine::kTimeSize];
  OB_Tools::IPAddressString(http->clientIP, client);
  OB_Tools::IPAddressString(http->serverIP, server);
  OB_AccessLogLine::formatTime(http->connTime, time);

  int result = 0;
  for (int n = 1;; ++n) {
    OB_HTTPXact* xact = http->xactAt(n);
    if (xact == nullptr) break;
    line_.compose(client, server, time, *xact);
    if (lost_) {
      // Said once already: the run of lost lines is counted, and told when writing resumes.
      ++dropped_;
      ++droppedRun_;
      failing_ = true;
      result = -1;
      continue;
    }
    if (appendLine()) {
      if (failing_)
        OB_Log::log("the common log file %s is written again; %llu lines were lost\n",
                    path_.c_str(), static_cast<unsigned long long>(droppedRun_));
      failing_ = false;
      droppedRun_ = 0;
      continue;
    }
    // The next line may fit (the disk may have room by then): each is tried.
    const int error = errno;
    ++dropped_;
    ++droppedRun_;
    if (!failing_)
      OB_Log::log(
          "a write to the common log file %s failed (%s, errno = %d); lines are dropped and "
          "counted until a write succeeds\n",
          path_.c_str(), strerror(error), error);
    failing_ = true;
    result = -1;
  }
  return result;
}
