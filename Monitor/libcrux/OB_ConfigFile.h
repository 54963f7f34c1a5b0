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
#include <vector>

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
  // beside the file (makeTemporary), gives it the mode once every byte is on the disk and
  // renames it over the file: the file is either as it was or whole, and the temporary never
  // stays. Where path is a symbolic link the file written is the one it names (writtenFile), in
  // that file's folder, and the link stays as it is. Takes no lock and logs nothing. 0, or the
  // errno value of what failed (EIO where write said false).
  static int writeThenRename(const std::string& path, mode_t mode,
                             const std::function<bool(FILE*)>& write);
  // The file a write of path replaces: path itself, or where path is a symbolic link the file
  // its chain of links ends at, each relative link read from its own link's folder. A link that
  // names no file gives the path it names: the write makes that file, as a write through the
  // link would. 0 and that path in *file, or the errno value (ELOOP past 40 links).
  static int writtenFile(const std::string& path, std::string* file);
  // A temporary file beside path for a write that then takes path's place by a rename:
  // "<path>.partial-XXXXXX", six letters or digits drawn at random (a name no other writer
  // uses), made with the mode 0200 and held under an exclusive flock until it is closed. No one
  // else ever gives a file that mode: a temporary left with it is one a write of path left
  // before it gave the file its own mode (which the writer does just before the rename), and a
  // held one is a live writer's. The descriptor, its name in *temporary; or -1, errno set.
  static int makeTemporary(const std::string& path, std::string* temporary);
  // Removes, for each of files (the paths the monitor writes through writeThenRename), the
  // temporaries of makeTemporary beside the file written (writtenFile) that no writer holds:
  // those of a process killed before its rename. A file only named like one (a copy an operator
  // keeps, a temporary another program made) has another mode, or another owner, and stays.
  // Each removed is named in the log. Called as the monitor starts. The number removed.
  static int removeLeftTemporaries(const std::vector<std::string>& files);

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
