// The archive files of one kind in a directory, read once at construction and ordered by start
// time, oldest first. The writer cleans with it (old files deleted, unclosed ones repaired), the
// reader picks its files from it, and the console's database list is sent from it. Each entry is
// named with the file's path; the list owns its headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OB_Mutex.h"
#include "OB_NamedList.h"
#include "OB_Object.h"
#include "archive/OB_ArchiveHeader.h"

class OB_ArchiveFileList : public OB_NamedList<OB_ArchiveHeader>,
                           public virtual OB_Mutex,
                           public virtual OB_Object {
 public:
  // An empty list.
  OB_ArchiveFileList();
  // Every regular file "<directory>/<prefix>-*" whose header reads; one that cannot be opened
  // (or is no regular file) is logged and passed over with the system's reason, and so is one
  // whose header does not read, with what was wrong (once per file, and not while a writer holds
  // it). A directory that cannot be read is logged once and gives an empty list. Files with
  // equal start times stay in name order.
  OB_ArchiveFileList(const char* directory, const char* prefix);
  OB_ArchiveFileList(const OB_ArchiveFileList&) = delete;
  OB_ArchiveFileList& operator=(const OB_ArchiveFileList&) = delete;

  // The number of entries (16 bits), then each header's entry in list order. 0, or -1 (logged)
  // at the first failed write.
  int writeJ(int socket) override;

  // From the first entry on: with days above 0, deletes every file that started more than days
  // x 86400 seconds before the wall clock's now (and its entry), logging each with its age, but
  // never the file named justClosed (the one a rotation has just closed; null: none) and none at
  // all when the newest other file started that long ago too: then the clock is more likely
  // wrong than the traffic absent, and that is logged instead. So the newest file always stays.
  // Repairs each file left without a stop time, giving it the next entry's start time less one
  // second, or now for the last, and logs it (or why it could not). The headers in the list keep
  // their old stop times. 0, or -1 when a file to repair cannot be opened.
  virtual int clean(uint32_t days, const char* justClosed = nullptr);

  // Takes the header out of the list without deleting it; the caller owns it then. Null when it
  // is not in the list.
  OB_ArchiveHeader* take(OB_ArchiveHeader* header);
  // The header of the entry after the given one, or null (also when it is not in the list).
  OB_ArchiveHeader* entryAfter(OB_ArchiveHeader* header);

  // A file of the kind passed over at construction because it cannot be opened or its header
  // is damaged (never one a writer holds), with what was wrong ("it cannot be opened: <the
  // system's reason>", "its header is damaged: ...").
  struct PassedOver {
    std::string path;
    std::string problem;
  };
  // In name order; fixed after construction.
  const std::vector<PassedOver>& getPassedOver() const { return passedOver_; }
  // errno of the directory's listing when it could not be read, else 0.
  int getDirectoryError() const { return directoryError_; }

 protected:
  // Inserts before the first entry that starts strictly later, else at the end.
  void insertByStart(OB_ArchiveHeader* header);
  // Whether clean may delete files older than days: the newest entry other than justClosed
  // started less than days ago (or there is none). Logs why not. Under the list's lock.
  bool mayDelete(int64_t now, uint32_t days, const char* justClosed);

 private:
  std::vector<PassedOver> passedOver_;
  int directoryError_ = 0;
};
