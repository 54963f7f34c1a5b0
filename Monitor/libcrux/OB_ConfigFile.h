// The writers of the configuration files in the install directory's admin folder ("<install>/
// admin"): the engines' private files, the capture engine's installation file; and what every
// reader of a configuration file does alike (a byte-order mark, a file that can't be read,
// one found damaged). They write one
// at a time, between threads and processes, under that folder's "cfg.lock", and each through a
// temporary file of its own that then replaces the file: a reader never sees a cut file, and a
// write that fails (a read-only or full disk) leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "OB_FileLock.h"

// Holds "<install>/admin/cfg.lock" while it lives. Re-entrant on one thread: a writer called by
// a reader that already holds it (the analysis configuration rewritten while it is read) takes
// nothing more.
class OB_ConfigFileLock {
 public:
  // Waits for the lock as OB_FileLock::lock does (about ten seconds).
  OB_ConfigFileLock();
  ~OB_ConfigFileLock();
  OB_ConfigFileLock(const OB_ConfigFileLock&) = delete;
  OB_ConfigFileLock& operator=(const OB_ConfigFileLock&) = delete;

  // Whether this thread holds the lock (taken here or by an enclosing holder).
  bool held() const { return held_; }
  const std::string& path() const { return path_; }

 private:
  OB_FileLock lock_;
  std::string path_;
  bool held_ = false;
  bool outermost_ = false;
};

class OB_ConfigFile {
 public:
  OB_ConfigFile() = delete;

  // Who may read a replaced file: kPrivate, its owner only (0600: the files that hold console
  // passwords); kKeepMode, whoever could read the file it replaces (0644 for a new one).
  enum class Access { kPrivate, kKeepMode };

  // Replaces the file at path with what write puts into a stream (false: the content is not
  // whole), under cfg.lock. 0 when the new file stands in place of the old; -1 otherwise, logged
  // with the path and the reason, the old file untouched and no temporary left behind.
  // A file found damaged (markDamaged) is first copied beside itself (keepAside); when that
  // fails nothing is written.
  static int replace(const std::string& path, Access access,
                     const std::function<bool(FILE*)>& write);

  // Notes that the file at path could not be read whole and that the engine went on without it
  // (from the defaults): the operator's servers, windows and passwords may still be in it, so
  // the next replace of it keeps it aside first. markSound, for a file read whole again (mended
  // by hand), takes the note back. For the process's life; any thread.
  static void markDamaged(const std::string& path);
  static void markSound(const std::string& path);
  // Copies the file at path to "<path>.damaged-<UTC time, YYYYMMDDThhmmssZ>" beside it (a "-N"
  // after the time when that name is taken), readable by its owner only, and logs where. The
  // copy is written under a temporary name (makeTemporary) and takes its own name only when
  // whole, so a copy of that name is never one cut short. The copy's path, or "" (logged with the
  // reason) when it could not be made whole.
  static std::string keepAside(const std::string& path);

  // Writes what write puts into a stream (false: the content is not whole) to a temporary
  // beside path (makeTemporary) with the given mode, and renames it over path once every byte
  // is on the disk: path is either as it was or whole, and the temporary never stays. Takes no
  // lock and logs nothing. 0, or the errno value of what failed (EIO where write said false).
  static int writeThenRename(const std::string& path, mode_t mode,
                             const std::function<bool(FILE*)>& write);
  // A temporary file beside path for a write that then takes path's place by a rename:
  // "<path>.partial-XXXXXX", made by mkstemp (its owner's alone, a name no other writer uses)
  // and held under an exclusive flock until it is closed, so that removeLeftTemporaries never
  // takes one a live writer still holds. The descriptor, its name in *temporary; or -1, errno set.
  static int makeTemporary(const std::string& path, std::string* temporary);
  // Removes the temporaries of makeTemporary in folder that nobody holds: those of a process
  // killed before its rename. Each is named in the log. Called as the monitor starts. The
  // number removed.
  static int removeLeftTemporaries(const std::string& folder);

  // Why the file at path can't be read (strerror's text; a folder gives "Is a directory"), ""
  // when it opens for reading as a file. absent (may be null) is set when there is no such file,
  // which the callers' files may be: the reason is then "No such file or directory".
  static std::string unreadable(const std::string& path, bool* absent = nullptr);
  // Drops a UTF-8 byte-order mark (EF BB BF: some editors put one at a file's start) from a
  // stream just opened, which is otherwise left where it was. The stream must be a file (one
  // that seeks back); another is left as it is.
  static void skipByteOrderMark(FILE* stream);
  // Where a comment begins in one line of a "key: value" file (corramon.cfg, adapters.cfg, the
  // install files and the install requests): at a '#' that begins the line's text or follows a
  // blank or a tab. A '#' inside a word is part of the value ("password: ab#cd", "CommonLogFile:
  // clf#2.log"), never the start of a comment that would cut it short. The offset, or npos when
  // the line holds no comment.
  static size_t commentStart(std::string_view line);
  // text without the blanks and tabs at its ends.
  static std::string_view trimmed(std::string_view text);

  // Whether one line of a configuration file, length bytes as read, holds a NUL byte: every
  // reader refuses such a line, whose text would end there and be read as another.
  static bool holdsNul(const char* line, size_t length) {
    return length > 0 && memchr(line, '\0', length) != nullptr;
  }
};
