// Reads the records of one kind back in time order across the kind's archive files, for a
// static window (a fixed span, type 1) or a real-time window (type 0) that follows the files as
// the writer creates and fills them. The analysis engine's protocol readers and the export tool
// build on it; one thread uses a reader at a time.
//
// Records are read without the lock file; a record that is cut short at the end of the file
// being written is read again once the file has grown, and a record that fails inside a
// finished file is skipped by resynchronising on the next record tag. A file without a stop
// time that no writer holds any more (its writer was killed, say) is read to its last complete
// record and then finished; the part of a record after it is skipped and logged.
//
// One rule for every owner (the analysis' replay, the export tool): a record stamped outside
// the range [ago time, now time) is passed over and counted, and ends nothing but itself; the
// count of those at or after its end goes to the log on one line when the pass ends. Where a
// record cannot be framed in a file nobody writes, the file, the offset and the reason go to the
// log, and the reader goes on at the next record tag, or with the next file when none follows;
// such files are listed for the owner (getUnreadFiles), as are files of the kind that cannot be
// opened or whose header is damaged, and a finished file cut short while it was read.
//
// Records of kinds that can be parsed from memory (OB_Data::readBytes) are taken from a block of
// the file read ahead, without a stream call per field; any record that does not parse whole
// from the block (cut short at the end, damaged, too long for the block's limit) goes the stream
// road from its start, so every rule above is the stream road's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "OB_Event.h"
#include "archive/OB_Archive.h"
#include "archive/OB_ArchiveFileList.h"
#include "archive/OB_ArchiveHeader.h"

class OB_Data;

class OB_ArchiveReader : public OB_Archive {
  OB_CLASS_IDENTITY(OB_ArchiveReader, 0x841B3875, "OB_ArchiveReader", OB_Mutex, OB_Object)

 public:
  static constexpr uint16_t kRealTimeWindow = 0;
  static constexpr uint16_t kStaticWindow = 1;
  // How long waitOnNoFiles waits for the writer's next file, in seconds.
  static constexpr int kNoFilesWait = 20;

  // No file is opened until init. Times in seconds since 1970; the factory (not owned) makes
  // the empty records read fills.
  OB_ArchiveReader(OB_ProtocolFactory* factory, const char* directory, const char* prefix,
                   uint16_t windowType, uint32_t nowTime, uint32_t agoTime);
  OB_ArchiveReader(const OB_ArchiveReader&) = delete;
  OB_ArchiveReader& operator=(const OB_ArchiveReader&) = delete;
  ~OB_ArchiveReader() override;

  // Lists the kind's files, keeps those of the window (real time: every file that reaches past
  // the ago time, and the open one; static: every file whose span meets the window) and opens
  // the first. Ends the process for an unknown window type. 0.
  int init() override;

  // One attempt at the next record: a new object (owned by the caller), or null when none can
  // be had now (no file, end of the files, a record not yet complete, a bad record skipped, or
  // a record outside the range passed over). Call again later after a null; at once when
  // lastOutOfRange() says a record outside the range was passed over.
  using OB_Object::read;  // the record form on a C stream stays available beside this
  virtual OB_Data* read();
  // 1 while the current file is finished, 0 while it is the file being written.
  virtual int isOldData() { return oldData; }
  virtual int setNowTime(uint32_t time);
  virtual int setAgoTime(uint32_t time);
  virtual int setRealTime(int on);
  // Appends a copy of the header to the files still to read. Ends the process without memory.
  // 0.
  using OB_Object::copy;
  virtual int copy(OB_ArchiveHeader* header);

  // 1 once the window is exhausted.
  int isDone() const { return done; }
  // 1 when the last read passed over a record stamped outside [ago time, now time): nothing
  // ended, more may follow at once.
  int lastOutOfRange() const { return outOfRange; }
  // Records passed over since init: stamped before the range's start, and at or after its end.
  uint64_t getSkippedBefore() const { return skippedBefore; }
  uint64_t getSkippedAfter() const { return skippedAfter; }
  // Logs on one line the records stamped at or after the range's end passed over since the last
  // such line; nothing when none were (those before its start are only counted).
  // read calls it when the window is exhausted; an owner that ends its pass earlier (caught up
  // with the file being written) calls it then.
  void logSkipped();

  // A file of the range the reader could not read whole: where it first failed and why, the
  // damaged places met in it and the bytes passed over. Offset 0 and no bytes for a file that
  // could not be opened or whose header is damaged.
  struct Unread {
    std::string name;
    int64_t offset = 0;
    std::string reason;
    uint64_t places = 0;
    uint64_t bytes = 0;
  };
  // Every such file since init, in the order met.
  const std::vector<Unread>& getUnreadFiles() const { return unread; }
  // Damaged places of one file named in the log one by one; past them only counted, and the
  // count logged as the reader leaves the file.
  static constexpr uint64_t kNamedPlaces = 10;
  int getRealTime() const { return realTime; }
  int getLastResult() const { return lastResult; }
  // After a record was read: where it ends in the current file (a byte offset).
  int64_t getRecordEnd() const { return lastPosition; }
  // The header of the file being read (owned by the file list), or null.
  OB_ArchiveHeader* getCurrentHeader() { return currentHeader; }
  // The owner's wake-up: a signal cuts a waitOnNoFiles wait short.
  OB_Event* getEvent() { return &event; }

  // For an owner whose reader has neither file nor current header (anything else ends the
  // process as a bug). Real time: waits up to kNoFilesWait seconds (or until the event is
  // signalled), then looks once for a new file; 0 when one was found and opened, else -1, so
  // the owner's thread stays stoppable and calls again. Static window: nothing can come; done
  // is set and the result is -1.
  virtual int waitOnNoFiles();

 protected:
  // Closes the current file and opens the next of the list; in a real-time window past the
  // last one it looks for a file the writer has begun since. 0.
  virtual int moveToNextFile();
  // The first file of a fresh listing that starts after the last listed one and not before the
  // ago time, owned by the caller; or null.
  virtual OB_ArchiveHeader* findNextFile();
  // After a failed record: scans from the byte after the start of the failed record for the
  // next record tag and leaves the file there (1), or 0 when the file ends first.
  virtual int tryToRealign();
  // True while the current file's stop time (read from the file itself) is 0.
  virtual int isRealTimeFile();
  // 1 when no writer holds the current file (the writer's lock on it is free), else 0; also 0
  // when that cannot be told.
  virtual int writerIsGone();

 private:
  // Old data from a header: 1 when its file has a stop time.
  static int isFinished(OB_ArchiveHeader* header) { return header->closeTime() != 0 ? 1 : 0; }
  void releaseList();
  // At the end of a file left unclosed: logs what is skipped and moves to the next file.
  void finishUnclosed();
  // The entry of the current file in the unread list, made when it has none.
  Unread& unreadEntry(int64_t offset, const std::string& reason);
  // A record at attemptStart of a file nobody writes failed: logs and counts the damaged place,
  // then leaves the stream at the next record tag (true) or at the file's end (false).
  bool passOverDamage();
  // Keeps the current file's size when it is opened finished (-1 for the file being written).
  void noteFinishedSize();
  // A finished file that shrank under the reader before it got to its old end, read up to at:
  // logs it and lists the loss for the owner (true); else false.
  bool cutWhileRead(int64_t at);
  // What made the record at attemptStart fail, read from the file.
  std::string damageReason();
  // Leaving the current file: the count of damaged places it held past the named ones.
  void logUnnamedPlaces();
  // The buffered road: 0 with the record at start parsed into object and *next the offset
  // after it; -1 when the record is left to the stream road (object part-filled).
  int readBuffered(OB_Data* object, int64_t start, int64_t* next);
  // Reads up to size bytes of the file from start into the block: 0, or -1 when the read fails.
  int fillBlock(int64_t start, size_t size);
  // Where the next record begins: the stream's position, or the buffered road's.
  int64_t nextRecord();
  // The stream is at the next record again (a file opened or positioned by the stream road).
  void streamHolds();
  // Puts the stream where the buffered road stopped.
  void positionStream();
  // A seek in the open file failed (errno set): the reader cannot go on and the process ends,
  // naming the file, what was sought (target) and the system's reason.
  [[noreturn]] void quitOnSeek(const char* target) const;

  int oldData = 1;
  uint16_t windowType;
  uint32_t nowTime;  // end of the window
  uint32_t agoTime;  // start of the window
  int64_t lastPosition = 0;   // after the last complete record; 0 after a file change
  int64_t attemptStart = -1;  // where the last record attempt began; -1 before any
  int64_t finishedSize = -1;  // the current file's size when opened finished, else -1
  OB_ArchiveFileList* fileList = nullptr;  // owned, with its headers
  OB_ArchiveHeader* currentHeader = nullptr;  // owned by fileList
  int lastResult = 0;
  int done = 0;
  int outOfRange = 0;
  uint64_t skippedBefore = 0;
  uint64_t skippedAfter = 0;
  uint64_t loggedAfter = 0;  // the count the last logSkipped line covered
  std::vector<Unread> unread;
  int realTime = 0;
  OB_Event event;

  // The read-ahead block: bytes [blockStart, blockStart + blockLength) of the file blockFile.
  std::vector<unsigned char> block;
  int64_t blockStart = 0;
  size_t blockLength = 0;
  FILE* blockFile = nullptr;  // not owned; which file the block and `position` belong to
  // While the buffered road reads, the stream stays behind: `position` is where the next record
  // begins and streamAtNext is false.
  int64_t position = 0;
  bool streamAtNext = true;
  bool bytesRoad = true;  // false once a record kind said it has no buffered road
};
