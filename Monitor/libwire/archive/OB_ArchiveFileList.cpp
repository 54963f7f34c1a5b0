#include "archive/OB_ArchiveFileList.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "OB_FileLock.h"
#include "OB_Log.h"
#include "OB_SocketIO.h"
#include "OB_Tools.h"
#include "WallClock.h"
#include "coding/OB_ArchiveIO.h"

namespace {
constexpr int64_t kSecondsPerDay = 86400;

// True the first time key is given: lists are made again and again (every reader, every
// console list), and a problem is logged once for as long as it stays the same.
bool firstReport(const std::string& key) {
  static std::mutex lock;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> hold(lock);
  return reported.insert(key).second;
}

// What tells one state of a file or folder from another: its inode, size and change time.
std::string identity(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return path;
  return path + "|" + std::to_string(status.st_ino) + "|" + std::to_string(status.st_size) + "|" +
         std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

// Names in the directory that begin with "<prefix>-", in name order; *error the reason when the
// directory cannot be read, else 0.
std::vector<std::string> kindFiles(const char* directory, const char* prefix, int* error) {
  std::vector<std::string> names;
  *error = 0;
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    *error = errno;
    return names;
  }
  const std::string start = std::string(prefix) + "-";
  while (struct dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, start.c_str(), start.size()) == 0)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}
// A file whose header does not read is passed over. It is logged with what was wrong, once
// for as long as it stays the same file (lists are made again and again: every reader, every
// console list), and not at all while a writer holds it: that one is being made. True when the
// file is damaged (no writer holds it), whether or not this call logged it.
bool reportDamage(FILE* stream, const std::string& path, const char* problem) {
  OB_FileLock writer;
  writer.setFD(stream);
  if (writer.isLockedElsewhere() == 1) return false;
  struct stat status;
  if (fstat(fileno(stream), &status) != 0) return true;
  const std::string key =
      path + "|" + std::to_string(status.st_ino) + "|" + std::to_string(status.st_size) + "|" +
      std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
  if (!firstReport(key)) return true;
  OB_Log::ret("the archive file %s is passed over: its header is damaged: %s", path.c_str(),
              problem);
  return true;
}

bool isNamed(OB_ArchiveHeader* header, const char* path) {
  return path != nullptr && std::strcmp(header->getName(), path) == 0;
}

// "40 days and 3 hours", for a log line an operator reads.
std::string ageText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const long long days = seconds / kSecondsPerDay;
  const long long hours = seconds % kSecondsPerDay / 3600;
  char text[64];
  snprintf(text, sizeof text, "%lld day%s and %lld hour%s", days, days == 1 ? "" : "s", hours,
           hours == 1 ? "" : "s");
  return text;
}

// "2024-06-10 23:59:59", local time.
std::string localText(uint32_t seconds) {
  struct tm local;
  char text[32];
  if (!OB_Tools::localTime(static_cast<time_t>(seconds), &local) ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    snprintf(text, sizeof text, "%u", seconds);
  return text;
}

}  // namespace

OB_ArchiveFileList::OB_ArchiveFileList() { setOwner(1); }

OB_ArchiveFileList::OB_ArchiveFileList(const char* directory, const char* prefix) {
  setOwner(1);
  if (directory == nullptr || prefix == nullptr) return;
  const std::vector<std::string> names = kindFiles(directory, prefix, &directoryError_);
  if (directoryError_ != 0 &&
      firstReport(identity(directory) + "|" + std::to_string(directoryError_)))
    OB_Log::ret("the archive folder %s cannot be read (%s)", directory, strerror(directoryError_));
  // A file of the kind that cannot be read is named with the system's reason and listed as
  // passed over: whoever reads the archive must know it was not read whole.
  auto unreadable = [this](const std::string& path, int error) {
    const std::string reason = std::string("it cannot be opened: ") +
                               (error != 0 ? strerror(error) : "it is not a regular file");
    if (firstReport(identity(path) + "|" + std::to_string(error)))
      OB_Log::ret("the archive file %s is passed over: %s", path.c_str(), reason.c_str());
    passedOver_.push_back({path, reason});
  };
  for (const std::string& name : names) {
    const std::string path = std::string(directory) + "/" + name;
    // Only regular files are opened: opening a pipe of that name would block; a folder is named
    // as what the system says reading it gives.
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      unreadable(path, errno);
      continue;
    }
    if (!S_ISREG(status.st_mode)) {
      unreadable(path, S_ISDIR(status.st_mode) ? EISDIR : 0);
      continue;
    }
    OB_ArchiveHeader* header = new OB_ArchiveHeader(path.c_str());
    if (header == nullptr) continue;
    FILE* stream = header->open();
    if (stream == nullptr) {
      unreadable(path, errno);
      header->release();
      continue;
    }
    if (header->read(stream) == 0) {
      insertByStart(header);
    } else {
      if (reportDamage(stream, path, header->getReadProblem()))
        passedOver_.push_back({path, std::string("its header is damaged: ") +
                                         header->getReadProblem()});
      header->release();
    }
    fclose(stream);
  }
}

void OB_ArchiveFileList::insertByStart(OB_ArchiveHeader* header) {
  OB_MutexHold hold(this);
  for (Link* link = head_; link != nullptr; link = link->getNext()) {
    OB_ArchiveHeader* entry = link->getItem();
    if (entry != nullptr && entry->openTime() > header->openTime()) {
      setCurrentLink(link);
      if (insert(header, header->getName()) != 0) header->release();
      return;
    }
  }
  if (append(header, header->getName()) != 0) header->release();
}

OB_ArchiveHeader* OB_ArchiveFileList::take(OB_ArchiveHeader* header) {
  OB_MutexHold hold(this);
  if (header == nullptr || find(header) == nullptr) return nullptr;
  setOwner(0);
  removeCurrent();
  setOwner(1);
  return header;
}

OB_ArchiveHeader* OB_ArchiveFileList::entryAfter(OB_ArchiveHeader* header) {
  OB_MutexHold hold(this);
  for (Link* link = head_; link != nullptr; link = link->getNext()) {
    if (link->getItemObject() == header)
      return link->getNext() != nullptr ? link->getNext()->getItem() : nullptr;
  }
  return nullptr;
}

int OB_ArchiveFileList::writeJ(int socket) {
  OB_MutexHold hold(this);
  bool good = writeJ_UInt16(socket, static_cast<uint16_t>(count_)) == 0;
  for (Link* link = head_; good && link != nullptr; link = link->getNext()) {
    OB_ArchiveHeader* header = link->getItem();
    if (header != nullptr) good = header->writeJ(socket) == 0;
  }
  if (good) return 0;
  OB_Log::ret("the list of archive files could not be sent to the console client");
  return -1;
}

bool OB_ArchiveFileList::mayDelete(int64_t now, uint32_t days, const char* justClosed) {
  const int64_t limit = now - static_cast<int64_t>(days) * kSecondsPerDay;
  OB_ArchiveHeader* newest = nullptr;
  for (Link* link = head_; link != nullptr; link = link->getNext()) {
    OB_ArchiveHeader* header = link->getItem();
    if (header == nullptr || isNamed(header, justClosed)) continue;
    if (newest == nullptr || header->openTime() >= newest->openTime()) newest = header;
  }
  if (newest == nullptr || static_cast<int64_t>(newest->openTime()) >= limit) return true;
  OB_Log::ret(
      "No archive file is deleted: the newest, %s, began %s ago, more than the %u days "
      "archives are kept. The system clock is more likely wrong than the traffic absent: check "
      "it. Old files are deleted again once a newer file is within the days kept.",
      newest->getName(), ageText(now - newest->openTime()).c_str(), days);
  return false;
}

int OB_ArchiveFileList::clean(uint32_t days, const char* justClosed) {
  OB_MutexHold hold(this);
  const int64_t now = static_cast<int64_t>(wall_clock::now());
  // 64 bits: a limit of many years reaches before 1970 and must not wrap into the future.
  const int64_t limit = now - static_cast<int64_t>(days) * kSecondsPerDay;
  const bool deleting = days > 0 && mayDelete(now, days, justClosed);
  Link* link = head_;
  while (link != nullptr) {
    OB_ArchiveHeader* header = link->getItem();
    const int64_t opened = header->openTime();
    if (deleting && opened < limit && !isNamed(header, justClosed)) {
      const bool unlinked = unlink(header->getName()) == 0;
      const int error = unlinked ? 0 : errno;
      if (unlinked)
        OB_Log::ret("Deleted the archive file %s: it began %s ago, and archives are kept %u days.",
                    header->getName(), ageText(now - opened).c_str(), days);
      else if (error != ENOENT)
        OB_Log::ret("The archive file %s began %s ago, but it could not be deleted: %s.",
                    header->getName(), ageText(now - opened).c_str(), strerror(error));
      // One already gone (deleted by hand) is only taken out of the list.
      if (unlinked || error == ENOENT) {
        setCurrentLink(link);
        removeCurrent();
        link = getCurrentLink();
        continue;
      }
    }
    if (header->closeTime() < header->openTime()) {
      Link* next = link->getNext();
      const uint32_t stop = next != nullptr && next->getItem() != nullptr
                                ? next->getItem()->openTime() - 1
                                : static_cast<uint32_t>(now);
      const std::string stopText = localText(stop);
      FILE* stream = fopen(header->getName(), "rb+");
      if (stream == nullptr) {
        OB_Log::ret(
            "The archive file %s was left unclosed when the monitor writing it stopped, and it "
            "cannot be opened to set its stop time: %s. The cleaning stops here until the next "
            "start or midnight.",
            header->getName(), strerror(errno));
        return -1;
      }
      // A patch that cannot be made (a full disk) is tried again at the next cleaning; it is
      // no reason to end the engine.
      bool patched = fseek(stream, OB_ArchiveHeader::kStopTimeOffset, SEEK_SET) == 0 &&
                     OB_ArchiveIO::writeU32(stream, stop) == 0;
      int error = patched ? 0 : errno;
      if (fclose(stream) != 0 && patched) {
        patched = false;
        error = errno;
      }
      if (patched)
        OB_Log::ret(
            "The archive file %s was left unclosed when the monitor writing it stopped: its stop "
            "time is now set to %s.",
            header->getName(), stopText.c_str());
      else
        OB_Log::ret(
            "The archive file %s was left unclosed when the monitor writing it stopped, and its "
            "stop time could not be set to %s: %s. It is tried again at the next start or "
            "midnight.",
            header->getName(), stopText.c_str(), strerror(error));
    }
    link = link->getNext();
  }
  return 0;
}
