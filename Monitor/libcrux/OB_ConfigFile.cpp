#include "OB_ConfigFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "OB_Log.h"
#include "OB_Tools.h"

namespace {
// What makes a name one of makeTemporary's: "<file>.partial-" and six letters or digits.
constexpr std::string_view kPartialMark = ".partial-";
constexpr size_t kPartialRandom = 6;
constexpr std::string_view kPartialChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The mode of a temporary until it is whole: one nobody else gives a file, and one that still
// lets its owner open it (for the flock) where it runs without root's rights.
constexpr mode_t kPartialMode = 0200;
// As the kernel's own limit on a path's links.
constexpr int kMostLinks = 40;

// How many holders this thread has stacked on the lock; only the outermost one takes it.
thread_local int locksHeld = 0;

// The files markDamaged noted and no replace has kept aside yet.
std::mutex damagedLock;
std::set<std::string>& damagedFiles() {
  static std::set<std::string> files;
  return files;
}

bool isDamaged(const std::string& path) {
  std::lock_guard<std::mutex> hold(damagedLock);
  return damagedFiles().count(path) != 0;
}

// Copies the open file in to out whole and to the disk; 0, or the errno of what failed.
int copyWhole(int in, int out) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = write(out, buffer + done, static_cast<size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return wrote < 0 ? errno : ENOSPC;
      done += wrote;
    }
  }
  return fsync(out) == 0 ? 0 : errno;
}

}  // namespace

OB_ConfigFileLock::OB_ConfigFileLock()
    : path_(std::string(OB_Tools::getInstallDir()) + "/admin/cfg.lock") {
  if (locksHeld > 0) {
    held_ = true;
  } else {
    held_ = lock_.open(path_.c_str()) == 0 && lock_.lock() == 0;
    outermost_ = held_;
  }
  if (held_) ++locksHeld;
}

OB_ConfigFileLock::~OB_ConfigFileLock() {
  if (!held_) return;
  --locksHeld;
  if (outermost_) lock_.unlock();
}

int OB_ConfigFile::replace(const std::string& path, Access access,
                           const std::function<bool(FILE*)>& write) {
  OB_ConfigFileLock lock;
  if (!lock.held()) {
    OB_Log::ret("can't write %s: %s is not to be had", path.c_str(), lock.path().c_str());
    return -1;
  }
  // What could not be read whole may hold what the operator has nowhere else.
  if (isDamaged(path)) {
    if (keepAside(path).empty()) {
      OB_Log::ret("%s is not written over: it could not be read whole, and no copy of it could "
                  "be kept; it stays as it is",
                  path.c_str());
      return -1;
    }
    markSound(path);
  }
  mode_t mode = 0600;
  if (access == Access::kKeepMode) {
    struct stat old;
    mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  }
  const int error = writeThenRename(path, mode, write);
  if (error == 0) return 0;
  OB_Log::ret("can't write %s: %s", path.c_str(), strerror(error));
  return -1;
}

int OB_ConfigFile::writeThenRename(const std::string& path, mode_t mode,
                                   const std::function<bool(FILE*)>& write) {
  // A link kept in place of the file keeps naming it: the file it names is the one replaced.
  std::string file;
  if (const int error = writtenFile(path, &file); error != 0) return error;
  std::string temporary;
  const int fd = makeTemporary(file, &temporary);
  if (fd < 0) return errno != 0 ? errno : EIO;
  int error = 0;
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    error = errno;
    unlink(temporary.c_str());
    close(fd);
    return error;
  }
  const bool whole = write(out);
  if (fflush(out) != 0 || ferror(out) != 0 || fsync(fd) != 0) error = errno != 0 ? errno : EIO;
  if (!whole && error == 0) error = EIO;
  // Its own mode only now: a temporary a kill leaves before this is known by its mark.
  if (error == 0 && fchmod(fd, mode & 07777) != 0) error = errno;
  // Renamed while still held: a start that clears left temporaries leaves it alone. What is
  // renamed is on the disk already, so the close can lose nothing of it.
  if (error == 0 && rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  fclose(out);
  return error;
}

int OB_ConfigFile::writtenFile(const std::string& path, std::string* file) {
  std::string at = path;
  for (int links = 0; links <= kMostLinks; ++links) {
    std::string named(PATH_MAX, '\0');
    const ssize_t length = readlink(at.c_str(), named.data(), named.size());
    // No link (EINVAL), or nothing there yet (ENOENT): this is the file.
    if (length < 0 && (errno == EINVAL || errno == ENOENT)) {
      *file = at;
      return 0;
    }
    if (length < 0) return errno;
    if (static_cast<size_t>(length) >= named.size()) return ENAMETOOLONG;
    if (length == 0) return ENOENT;  // the system makes no empty link
    named.resize(static_cast<size_t>(length));
    const size_t slash = at.rfind('/');
    if (named.front() != '/' && slash != std::string::npos)
      named = at.substr(0, slash + 1) + named;
    at = named;
  }
  return ELOOP;
}

void OB_ConfigFile::markDamaged(const std::string& path) {
  std::lock_guard<std::mutex> hold(damagedLock);
  damagedFiles().insert(path);
}

void OB_ConfigFile::markSound(const std::string& path) {
  std::lock_guard<std::mutex> hold(damagedLock);
  damagedFiles().erase(path);
}

std::string OB_ConfigFile::keepAside(const std::string& path) {
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    OB_Log::ret("can't keep a copy of %s: %s", path.c_str(), strerror(errno));
    return "";
  }
  char stamp[32] = "";
  const time_t now = time(nullptr);
  struct tm fields = {};
  if (gmtime_r(&now, &fields) != nullptr) strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &fields);
  const std::string stem = path + ".damaged-" + stamp;
  std::string aside = stem;
  std::string temporary;
  const int out = makeTemporary(path, &temporary);
  int error = out < 0 ? errno : copyWhole(in, out);
  close(in);
  if (error == 0 && fchmod(out, 0600) != 0) error = errno;
  // The whole copy takes its name: link never replaces a file of that name, so two starts
  // within a second each keep their own copy.
  for (int n = 2; error == 0; ++n) {
    if (link(temporary.c_str(), aside.c_str()) == 0) break;
    if (errno != EEXIST || n >= 100)
      error = errno;
    else
      aside = stem + "-" + std::to_string(n);
  }
  if (out >= 0) {
    unlink(temporary.c_str());
    if (close(out) != 0 && error == 0) {
      error = errno;
      unlink(aside.c_str());
    }
  }
  if (error != 0) {
    OB_Log::ret("can't keep a copy of %s as %s: %s", path.c_str(), aside.c_str(), strerror(error));
    return "";
  }
  OB_Log::ret("%s could not be read whole; it is kept as %s before it is written over",
              path.c_str(), aside.c_str());
  return aside;
}

int OB_ConfigFile::makeTemporary(const std::string& path, std::string* temporary) {
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char drawn[kPartialRandom];
    OB_Tools::randomBytes(drawn, sizeof drawn);
    std::string name = path + std::string(kPartialMark);
    for (const unsigned char byte : drawn) name += kPartialChars[byte % kPartialChars.size()];
    // Its mark from the first instant (the programs' mask, 027, leaves it whole).
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPartialMode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    // Nobody else has it open yet. Where the file system takes no locks the write goes on
    // unlocked: only a start at that very moment could then take it for a left one.
    flock(fd, LOCK_EX | LOCK_NB);
    *temporary = name;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

namespace {

// Whether name is one makeTemporary gives a write of the file named stem.
bool isTemporaryOf(const std::string& name, const std::string& stem) {
  const size_t random = stem.size() + kPartialMark.size();
  return name.size() == random + kPartialRandom && name.compare(0, stem.size(), stem) == 0 &&
         name.compare(stem.size(), kPartialMark.size(), kPartialMark) == 0 &&
         name.find_first_not_of(kPartialChars, random) == std::string::npos;
}

// Removes the temporaries of a write of file that a stop left; the number removed.
int removeLeftTemporariesOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? file : file.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isTemporaryOf(name, stem)) continue;
    const std::string path = (slash == std::string::npos ? "" : folder) + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info;
    // Its mark, and no writer holds it (one that does is on its way to its rename).
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == kPartialMode &&
        info.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (unlink(path.c_str()) == 0) {
        ++removed;
        OB_Log::ret("removed %s, left by a write of %s that a stop cut short; %s is as it was "
                    "before that write",
                    path.c_str(), file.c_str(), file.c_str());
      } else {
        OB_Log::ret("%s, left by a write of %s that a stop cut short, can't be removed: %s",
                    path.c_str(), file.c_str(), strerror(errno));
      }
    }
    close(fd);
  }
  closedir(dir);
  return removed;
}

}  // namespace

int OB_ConfigFile::removeLeftTemporaries(const std::vector<std::string>& files) {
  int removed = 0;
  for (const std::string& path : files) {
    std::string file;
    if (writtenFile(path, &file) == 0) removed += removeLeftTemporariesOf(file);
  }
  return removed;
}

size_t OB_ConfigFile::commentStart(std::string_view line) {
  for (size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1))
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') return at;
  return std::string_view::npos;
}

std::string_view OB_ConfigFile::trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string OB_ConfigFile::unreadable(const std::string& path, bool* absent) {
  if (absent != nullptr) *absent = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // A folder opens for reading; it is no configuration file.
    struct stat info;
    if (fstat(fd, &info) != 0)
      error = errno;
    else if (S_ISDIR(info.st_mode))
      error = EISDIR;
    close(fd);
  }
  if (error == 0) return "";
  if (absent != nullptr) *absent = error == ENOENT;
  return strerror(error);
}

void OB_ConfigFile::skipByteOrderMark(FILE* stream) {
  if (stream == nullptr) return;
  const long start = ftell(stream);
  if (start < 0) return;
  unsigned char head[3] = {};
  const size_t got = fread(head, 1, sizeof head, stream);
  if (got == sizeof head && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) return;
  fseek(stream, start, SEEK_SET);
}
