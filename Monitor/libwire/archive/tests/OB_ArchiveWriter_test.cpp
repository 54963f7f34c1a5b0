// The archive writer and the file list: files named and headed as they are opened, records
// appended, the midnight rotation, the cleaning of old and unclosed files, the database list and
// the kind's lock file.
#include "archive/OB_ArchiveWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "FileText.h"
#include "LocalZone.h"
#include "OB_Log.h"
#include "OB_ResetThread.h"
#include "SmallDisk.h"
#include "SocketPair.h"
#include "TempDir.h"
#include "SetClock.h"
#include "archive/OB_ArchiveFileList.h"
#include "archive/OB_ArchiveReader.h"
#include "net/OB_AllNetData.h"
#include "records/OB_Consumer.h"

using namespace archivetest;

namespace {

constexpr uint32_t kDay = 86400;

// Header open and stop times are compared as unsigned 32-bit seconds, so the wall clock is cut to
// the same width.
uint32_t now() { return static_cast<uint32_t>(time(nullptr)); }

// Whether a descriptor of its own could take the lock file's byte 0 now (it is given back).
bool lockIsFree(const std::string& path) {
  // An open file description of its own is needed because OFD locks conflict between descriptions
  // even within one process, so the writer's hold on the lock shows here. A file that cannot be
  // opened counts as not free.
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock region = {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  // The zeroed start and a length of 1 cover byte 0 only; closing the descriptor gives back
  // whatever lock was taken.
  region.l_len = 1;
  bool free = fcntl(fd, F_OFD_SETLK, &region) == 0;
  close(fd);
  return free;
}

// Only widens access, so a test can take and drop the writer's per-kind lock directly.
class LockingWriter : public OB_ArchiveWriter {
 public:
  using OB_ArchiveWriter::OB_ArchiveWriter;
  OB_FileLock& kindLock() { return lockFile; }
};

// A reset thread whose midnight comes at once: its own clock jumps to the moment it waits for.
class NoPauseReset : public OB_ResetThread {
 protected:
  time_t now() override { return time(nullptr) + ahead_; }
  // Instead of sleeping, pauseUntil stores how far the target lies ahead, so the next now()
  // already reports that moment and the task goes on at once.
  int pauseUntil(time_t moment) override {
    ahead_ = moment - time(nullptr);
    return 0;
  }

 private:
  time_t ahead_ = 0;
};

// The process's log in a scratch install while it lives.
class ScratchLog {
 public:
  // The logs directory and OB_INSTALLDIR must exist before OB_Log::init, since text() reads the
  // log from logs/<name>.log under the scratch install.
  explicit ScratchLog(const char* name) : name_(name) {
    std::filesystem::create_directory(install_.file("logs"));
    setenv("OB_INSTALLDIR", install_.path().c_str(), 1);
    OB_Log::init(name, 0, nullptr);
  }
  // The log is reset before the variable is unset, so nothing more is written into the install as
  // it is removed.
  ~ScratchLog() {
    OB_Log::reset();
    unsetenv("OB_INSTALLDIR");
  }
  ScratchLog(const ScratchLog&) = delete;
  ScratchLog& operator=(const ScratchLog&) = delete;
  std::string text() const {
    return corrana_test::readFile(install_.file("logs/" + name_ + ".log"));
  }

 private:
  corrana_test::TempDir install_;
  std::string name_;
};

TEST(OB_ArchiveWriter, OpensANamedFileAndAppendsEveryRecordItIsHanded) {
  corrana_test::TempDir dir;
  // Taken before construction, so the file's open time can only be equal or later.
  const uint32_t before = now();
  OB_ArchiveWriter* writer =
      new OB_ArchiveWriter(nullptr, dir.path().c_str(), "http", "eth0", "port 80", 0);
  ASSERT_NE(writer->getHeader(), nullptr);
  const std::string path = writer->getHeader()->getName();
  const uint32_t start = writer->getHeader()->openTime();
  EXPECT_GE(start, before);
  // The path is the directory, a slash, and OB_Archive::fileName for the kind and the header's own
  // open time. The next check finds no colon, space or newline after the directory part.
  EXPECT_EQ(path, dir.path() + "/" + static_cast<const char*>(OB_Archive::fileName("http", start)));
  EXPECT_EQ(path.find_first_of(": \n", dir.path().size()), std::string::npos);
  // The per-kind lock file, kind plus ".lock", exists as soon as the writer is built.
  EXPECT_TRUE(std::filesystem::exists(dir.file("http.lock")));

  // The header is on disk at once, with no stop time.
  OB_ArchiveHeader open = headerOf(path);
  EXPECT_EQ(open.closeTime(), 0u);
  EXPECT_STREQ(open.getDevice(), "eth0");
  EXPECT_STREQ(open.getFilter(), "port 80");

  OB_HTTPProtocol* a = httpRecord(1000, {"/a", "/b"});
  OB_HTTPProtocol* b = httpRecord(1001, {"/c"});
  // processObject returns 0 for records and for a plain object alike. The size check below shows
  // that the plain object added no bytes.
  EXPECT_EQ(writer->processObject(a), 0);
  EXPECT_EQ(writer->processObject(b), 0);
  OB_Object notARecord;
  EXPECT_EQ(writer->processObject(&notARecord), 0);
  EXPECT_EQ(writer->isMatch(0x0A000002, 80), 0);
  // The ProtocolWriter interface found by obQuery sits at the same address as a direct cast of the
  // writer.
  EXPECT_EQ(obQuery<OB_ProtocolWriter>(static_cast<OB_Archive*>(writer)),
            static_cast<OB_ProtocolWriter*>(writer));
  // Dropping the only reference closes the file. The stop time is patched then, so the bytes are
  // read only afterwards.
  writer->release();

  // Closed: the stop time is patched, the records follow the header.
  Bytes expected = fileBytes(path);
  OB_ArchiveHeader closed = headerOf(path);
  EXPECT_GE(closed.closeTime(), start);
  Bytes records = recordBytes(a);
  Bytes second = recordBytes(b);
  records.insert(records.end(), second.begin(), second.end());
  // An exact size match means nothing but the two records follows the data offset.
  ASSERT_EQ(expected.size(), closed.getDataOffset() + records.size());
  EXPECT_TRUE(std::equal(records.begin(), records.end(), expected.begin() + closed.getDataOffset()));
  a->release();
  b->release();
}

TEST(OB_ArchiveWriter, SharedWithAConsumerItLivesUntilBothLetGo) {
  corrana_test::TempDir dir;
  OB_ArchiveWriter* writer = new OB_ArchiveWriter(nullptr, dir.path().c_str(), "http", "", "", 0);
  OB_Consumer* consumer = new OB_Consumer();
  ASSERT_EQ(consumer->append(writer), 0);
  // After the writer's own reference is released, the consumer's reference keeps it alive. write
  // still returns 0, and releasing the consumer frees both.
  writer->release();  // the consumer's reference keeps it
  EXPECT_EQ(writer->write(const_cast<char*>("still here")), 0);
  consumer->release();
}

TEST(OB_ArchiveWriter, MidnightRotationNeverOverwritesAndLeavesTheSettingsToTheFirstFile) {
  corrana_test::TempDir dir;
  OB_ArchiveWriter* writer =
      new OB_ArchiveWriter(nullptr, dir.path().c_str(), "http", "eth0", "port 80", 0);
  OB_HTTPProtocol* record = httpRecord(5, {"/first"});
  writer->processObject(record);
  const std::string first = writer->getHeader()->getName();

  // The reset thread's midnight pass, at once and (most likely) in the second the file began.
  NoPauseReset* resets = new NoPauseReset();
  resets->append(writer);
  // Each doTask is one rotation, so two calls leave three files. Records go to the first and the
  // last, and the middle file holds a header only.
  resets->doTask();
  resets->doTask();
  resets->release();
  writer->processObject(record);
  writer->release();
  const Bytes one = recordBytes(record);
  record->release();

  const std::vector<std::string> files = filesOf(dir.path(), "http-");
  ASSERT_EQ(files.size(), 3u);
  // The three files must have distinct open times even when all rotations fall in one second, so
  // their names differ too.
  std::set<uint32_t> starts;  // one second each: names never collide
  size_t withRecord = 0;
  for (const std::string& path : files) {
    OB_ArchiveHeader header = headerOf(path);
    starts.insert(header.openTime());
    EXPECT_GE(header.closeTime(), header.openTime());
    // The capture settings are in the file the writer began with; the day's later files carry
    // none.
    EXPECT_STREQ(header.getDevice(), path == first ? "eth0" : "");
    EXPECT_STREQ(header.getFilter(), path == first ? "port 80" : "");
    const size_t size = fileBytes(path).size();
    const size_t offset = static_cast<size_t>(header.getDataOffset());
    // Each file is either header only or header plus exactly one copy of the record.
    if (size == offset + one.size()) {
      ++withRecord;
    } else {
      EXPECT_EQ(size, offset);
    }
    if (path == first) {
      EXPECT_EQ(size, offset + one.size());
    }
  }
  EXPECT_EQ(withRecord, 2u);
  EXPECT_EQ(starts.size(), 3u);
}

TEST(OB_ArchiveWriter, WithoutAFileRecordsAreRefusedAndNothingIsPatched) {
  corrana_test::TempDir dir;
  const std::string db = dir.file("db");
  std::filesystem::create_directory(db);
  OB_ArchiveWriter* writer = new OB_ArchiveWriter(nullptr, db.c_str(), "http", "", "", 0);
  ASSERT_NE(writer->getHeader(), nullptr);
  // Removing the directory under the writer makes the next file impossible to create.
  std::filesystem::remove_all(db);
  // reset still returns 0 after closing the old file, and the header becomes null. Records are
  // then dropped while processObject keeps returning 0, but write reports -1.
  EXPECT_EQ(writer->reset(), 0);  // the old file is closed, no new one can be made
  EXPECT_EQ(writer->getHeader(), nullptr);
  OB_HTTPProtocol* record = httpRecord(5, {"/lost"});
  EXPECT_EQ(writer->processObject(record), 0);
  EXPECT_EQ(writer->write(const_cast<char*>("x")), -1);
  record->release();
  writer->release();
}

// How often text occurs in all.
size_t occurrences(const std::string& all, const std::string& text) {
  size_t count = 0;
  // The search resumes one past each hit, so overlapping occurrences are counted too.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

TEST(OB_ArchiveWriter, AFullDiskDropsWholeRecordsAndWritingResumesWhenThereIsRoom) {
  corrana_test::SmallDisk disk(256);
  // Without the small mounted disk the test is skipped, with the reason from why().
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  corrana_test::TempDir install;
  std::filesystem::create_directory(install.file("logs"));
  setenv("OB_INSTALLDIR", install.path().c_str(), 1);
  OB_Log::init("archive", 0, nullptr);
  auto log = [&] { return corrana_test::readFile(install.file("logs/archive.log")); };

  OB_ArchiveWriter* writer = new OB_ArchiveWriter(nullptr, disk.path().c_str(), "http", "", "", 0);
  const std::string first = writer->getHeader()->getName();
  std::vector<const char*> many(8, "/a-rather-long-resource-name/that/fills/the/page/faster.html");
  OB_HTTPProtocol* a = httpRecord(10, {"/a"});
  OB_HTTPProtocol* big = httpRecord(11, many);
  OB_HTTPProtocol* b = httpRecord(12, {"/b"});
  OB_HTTPProtocol* c = httpRecord(13, {"/c"});
  writer->processObject(a);

  // The file's last page still has room: records fill it until one fits only in part.
  disk.fill();
  size_t fitted = 0;
  // fitted is bumped after every call, the dropping one included. If the third big record is the
  // first dropped, the loop ends at 3, and the decrement leaves 2 stored records.
  for (; fitted < 20 && writer->getDroppedCount() == 0; ++fitted) writer->processObject(big);
  ASSERT_EQ(writer->getDroppedCount(), 1u);
  --fitted;
  const size_t whole = fileBytes(first).size();
  // Four more drops on a still-full disk raise the count to 5 and leave the file size unchanged.
  for (int i = 0; i < 4; ++i) writer->processObject(big);
  EXPECT_EQ(writer->getDroppedCount(), 5u);
  EXPECT_EQ(fileBytes(first).size(), whole);
  // The file holds whole records only: a record that fitted only in part was cut back out.
  EXPECT_EQ(whole, headerOf(first).getDataOffset() + recordBytes(a).size() +
                       fitted * recordBytes(big).size());  // no part of a record stayed
  // The write error is logged once for the run of failures, not once per dropped record.
  EXPECT_EQ(occurrences(log(), "the archive file " + first +
                                   " can't be written (No space left on device, errno = 28)"),
            1u)
      << log();

  disk.release();
  // Once there is room again, the next record is written, and the log reports the five drops in
  // one line.
  writer->processObject(b);
  EXPECT_NE(log().find("the archive file " + first + " is written again; 5 records were dropped"),
            std::string::npos);

  // Midnight on a full disk: the old file is closed all the same, the new one cannot be made.
  disk.fill();
  // On a full disk, rotation still patches the old file's stop time, but no new file can be made.
  // The log names the failed new path.
  writer->reset();
  EXPECT_EQ(writer->getHeader(), nullptr);
  EXPECT_NE(headerOf(first).closeTime(), 0u);
  EXPECT_NE(log().find("the archive file " + disk.path() + "/http-"),
            std::string::npos);
  writer->processObject(c);  // no file: counted
  EXPECT_EQ(writer->getDroppedCount(), 6u);
  disk.release();
  // With a retry interval of 0, the next record tries to create a file at once. It succeeds now,
  // so c is stored rather than counted.
  writer->setRetryInterval(0);
  writer->processObject(c);
  ASSERT_NE(writer->getHeader(), nullptr);
  writer->release();

  HTTPFactory http;
  OB_ArchiveReader reader(&http, disk.path().c_str(), "http", 1, 0xFFFFFFF0u, 0);
  reader.init();
  std::vector<Bytes> read;
  // The loop is bounded at 40 reads so a reader that never finishes cannot hang the test. A null
  // read is skipped.
  for (int i = 0; i < 40 && reader.isDone() == 0; ++i) {
    if (OB_Data* record = reader.read()) {
      read.push_back(recordBytes(record));
      record->release();
    }
  }
  // Across both files, the reader yields a, each big record that fitted, b and c. None of the six
  // dropped records appears.
  std::vector<Bytes> expected = {recordBytes(a)};
  expected.insert(expected.end(), fitted, recordBytes(big));
  expected.push_back(recordBytes(b));
  expected.push_back(recordBytes(c));
  EXPECT_EQ(read, expected);
  for (OB_HTTPProtocol* record : {a, big, b, c}) record->release();

  // The network record class ends the process when a write of its own fails; handed to the
  // writer on a full disk, it only costs the record.
  OB_ArchiveWriter* nets = new OB_ArchiveWriter(nullptr, disk.path().c_str(), "net", "", "", 0);
  const std::string netFile = nets->getHeader()->getName();
  disk.fill();
  OB_AllNetData* net = OB_AllNetData::create();
  size_t netsWritten = 0;
  // The loop stops at the first drop, so netsWritten includes that call, and the file holds one
  // record fewer. The process surviving the drop is the point of this section.
  for (; netsWritten < 500 && nets->getDroppedCount() == 0; ++netsWritten) nets->processObject(net);
  EXPECT_EQ(nets->getDroppedCount(), 1u);
  EXPECT_EQ(fileBytes(netFile).size(),
            headerOf(netFile).getDataOffset() + (netsWritten - 1) * recordBytes(net).size());
  net->release();
  nets->release();
  OB_Log::reset();
  unsetenv("OB_INSTALLDIR");
}

TEST(OB_ArchiveWriter, TheKindsLockFileIsFreeBetweenChangesAndExcludesOthersWhileHeld) {
  corrana_test::TempDir dir;
  LockingWriter* writer = new LockingWriter(nullptr, dir.path().c_str(), "ftp", "", "", 0);
  const std::string lock = dir.file("ftp.lock");
  // Right after construction the writer holds no lock, so the lock is only held around changes.
  EXPECT_TRUE(lockIsFree(lock));
  ASSERT_EQ(writer->kindLock().lock(), 0);
  EXPECT_FALSE(lockIsFree(lock));
  // Another kind's lock is unaffected: it is free or was never created.
  EXPECT_TRUE(lockIsFree(dir.file("http.lock")) || !std::filesystem::exists(dir.file("http.lock")));
  ASSERT_EQ(writer->kindLock().unlock(), 0);
  EXPECT_TRUE(lockIsFree(lock));
  writer->release();
}

TEST(OB_ArchiveFileList, CleanDeletesByStartTimeAndRepairsUnclosedFiles) {
  corrana_test::TempDir dir;
  const uint32_t t = now();
  makeArchive(dir.file("http-old"), t - 8 * kDay, t - 6 * kDay);
  makeArchive(dir.file("http-a"), t - 3 * kDay, 0);
  makeArchive(dir.file("http-b"), t - 2 * kDay, 0);
  makeArchive(dir.file("http-c"), t - 1 * kDay, 0);

  OB_ArchiveFileList keepAll(dir.path().c_str(), "http");
  EXPECT_EQ(keepAll.getCount(), 4);
  // Days so many that the limit lies before 1970: nothing is old.
  EXPECT_EQ(keepAll.clean(30000), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("http-old")));
  EXPECT_EQ(headerOf(dir.file("http-a")).closeTime(), t - 2 * kDay - 1);
  EXPECT_EQ(headerOf(dir.file("http-b")).closeTime(), t - 1 * kDay - 1);
  EXPECT_GE(headerOf(dir.file("http-c")).closeTime(), t);
  // keepAll still reports the stop time it read at construction, so clean does not reread headers
  // into the list.
  EXPECT_EQ(keepAll.first()->closeTime(), t - 6 * kDay);  // the list keeps what it read

  OB_ArchiveFileList week(dir.path().c_str(), "http");
  // A limit of 0 days deletes nothing.
  EXPECT_EQ(week.clean(0), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("http-old")));
  // Seven days deletes http-old, which began 8 days ago. Its stop time, 6 days ago, does not
  // matter; the start time decides.
  EXPECT_EQ(week.clean(7), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("http-old")));  // began 8 days ago
  EXPECT_EQ(week.getCount(), 3);
  EXPECT_STREQ(week.first()->getName(), dir.file("http-a").c_str());
}

// Files older than the days kept are deleted one by one, each logged with its name and age; when
// even the newest is older (a clock 40 days ahead: a dead clock battery, a wrong time source),
// nothing is deleted and the log says why.
TEST(OB_ArchiveFileList, CleaningLogsEachDeletionAndNeverDeletesEveryFile) {
  // UTC makes the stop time formatted in the log independent of the host's zone. SetClock pins the
  // clock at t, so ages and the repaired stop time are exact.
  LocalZone zone("UTC0");
  ScratchLog log("clean");
  corrana_test::TempDir dir;
  const uint32_t t = 1718020800;  // 2024-06-10 12:00:00
  SetClock clock(t);
  makeArchive(dir.file("http-a"), t - 40 * kDay, t - 39 * kDay);
  makeArchive(dir.file("http-b"), t - 35 * kDay - 5 * 3600, t - 34 * kDay);
  makeArchive(dir.file("http-c"), t - 10 * kDay, t - 9 * kDay);
  makeArchive(dir.file("http-d"), t - 1 * kDay, 0);

  OB_ArchiveFileList list(dir.path().c_str(), "http");
  // With 30 days kept, a (40 days) and b (35 days 5 hours) go. c (10 days) and the unclosed d
  // stay, and d, being newest, gets the clock's time t as its stop time.
  EXPECT_EQ(list.clean(30), 0);
  EXPECT_EQ(filesOf(dir.path(), "http-"),
            (std::vector<std::string>{dir.file("http-c"), dir.file("http-d")}));
  EXPECT_EQ(list.getCount(), 2);
  std::string said = log.text();
  EXPECT_EQ(occurrences(said, "Deleted the archive file " + dir.file("http-a") +
                                  ": it began 40 days and 0 hours ago, and archives are kept "
                                  "30 days.\n"),
            1u)
      << said;
  EXPECT_EQ(occurrences(said, "Deleted the archive file " + dir.file("http-b") +
                                  ": it began 35 days and 5 hours ago, and archives are kept "
                                  "30 days.\n"),
            1u)
      << said;
  EXPECT_EQ(occurrences(said, "The archive file " + dir.file("http-d") +
                                  " was left unclosed when the monitor writing it stopped: its "
                                  "stop time is now set to 2024-06-10 12:00:00.\n"),
            1u)
      << said;
  EXPECT_EQ(headerOf(dir.file("http-d")).closeTime(), t);

  // Forty days later, even the newest file began 41 days ago. The list refuses to delete all of
  // them and logs one reason instead.
  clock.step(t + 40 * kDay);
  OB_ArchiveFileList ahead(dir.path().c_str(), "http");
  EXPECT_EQ(ahead.clean(30), 0);
  EXPECT_EQ(filesOf(dir.path(), "http-"),
            (std::vector<std::string>{dir.file("http-c"), dir.file("http-d")}));
  said = log.text();
  EXPECT_EQ(occurrences(said, "No archive file is deleted: the newest, " + dir.file("http-d") +
                                  ", began 41 days and 0 hours ago, more than the 30 days "
                                  "archives are kept. The system clock is more likely wrong "
                                  "than the traffic absent"),
            1u)
      << said;
  // The count of deletion lines stays at the two from the first pass.
  EXPECT_EQ(occurrences(said, "Deleted the archive file"), 2u);
}

// Keep one day, and the clock set forward a day and an hour while capturing: the archive rotates
// at once to a file of the day the clock shows, and the file just closed, older than the day kept
// by that clock, stays with its record.
TEST(OB_ArchiveWriter, AClockSetForwardRotatesAtOnceAndKeepsTheFileJustClosed) {
  LocalZone zone("UTC0");
  corrana_test::TempDir dir;
  const uint32_t t = 1718049600;  // 2024-06-10 20:00:00
  SetClock clock(t);
  // The last argument is 1 here, where the test keeps one day, against 0 elsewhere.
  OB_ArchiveWriter* writer = new OB_ArchiveWriter(nullptr, dir.path().c_str(), "http", "", "", 1);
  const std::string first = writer->getHeader()->getName();
  OB_HTTPProtocol* record = httpRecord(5, {"/before"});
  writer->processObject(record);
  WaitingReset* resets = new WaitingReset();
  resets->append(writer);
  ASSERT_EQ(resets->start(), 0);
  bool waiting = false;
  // The reset thread is started for real. The spin waits, bounded, until its pausing counter shows
  // it is inside its wait, so the clock step below lands during that wait.
  for (long spin = 0; spin < 20000000 && !waiting; ++spin) {
    waiting = resets->pausing.load() > 0;
    if (!waiting) std::this_thread::yield();
  }
  EXPECT_TRUE(waiting);

  // A day and an hour ahead carries the clock past the next midnight, so the woken thread must
  // rotate.
  const uint32_t ahead = t + kDay + 3600;
  clock.step(ahead);
  uint32_t opened = 0;
  int64_t length = 0;
  // Yields while getEnd fails or still reports an older open time. The loop ends once the current
  // file opened at the stepped clock.
  for (long spin = 0; spin < 20000000 && opened != ahead; ++spin) {
    if (!writer->getEnd(&opened, &length) || opened != ahead) std::this_thread::yield();
  }
  // The thread is stopped and joined before clear and release, so it no longer touches the writer
  // when the writer is used below.
  resets->stop();
  EXPECT_EQ(resets->join(nullptr, 0), 0);
  resets->clear();
  resets->release();
  EXPECT_EQ(opened, ahead);
  writer->processObject(record);
  writer->release();

  EXPECT_EQ(filesOf(dir.path(), "http-"),
            (std::vector<std::string>{
                first, dir.path() + "/" + static_cast<const char*>(OB_Archive::fileName("http", ahead))}));
  OB_ArchiveHeader closed = headerOf(first);
  EXPECT_EQ(closed.openTime(), t);
  // The file just closed keeps its stop time at the stepped clock and its one record, although it
  // is older than one day by that clock.
  EXPECT_EQ(closed.closeTime(), ahead);
  EXPECT_EQ(fileBytes(first).size(), closed.getDataOffset() + recordBytes(record).size());
  record->release();
}

TEST(OB_ArchiveFileList, OrdersByStartTimeAndPassesOverWhatIsNoArchive) {
  corrana_test::TempDir dir;
  makeArchive(dir.file("http-z"), 100, 200);
  makeArchive(dir.file("http-m"), 300, 400);
  makeArchive(dir.file("http-a"), 200, 300);
  // http-a and http-b share a start time, so their names decide the order.
  makeArchive(dir.file("http-b"), 200, 250);  // same start: name order
  makeArchive(dir.file("ftp-x"), 50, 60);
  // The other kind, the prefix without a dash, the unreadable bytes, the empty file, the directory
  // and the 30-byte cut file are all passed over. httpx would otherwise sort first by its start
  // time of 50.
  makeArchive(dir.file("httpx"), 50, 60);
  appendBytes(dir.file("http-garbage"), Bytes(100, 0xFF));
  appendBytes(dir.file("http-empty"), {});
  std::filesystem::create_directory(dir.file("http-dir"));
  Bytes cut = fileBytes(dir.file("http-z"));
  cut.resize(30);
  appendBytes(dir.file("http-cut"), cut);

  OB_ArchiveFileList list(dir.path().c_str(), "http");
  std::vector<std::string> names;
  for (OB_ArchiveHeader* h = list.first(); h != nullptr; h = list.next())
    names.push_back(std::filesystem::path(h->getName()).filename());
  EXPECT_EQ(names, (std::vector<std::string>{"http-z", "http-a", "http-b", "http-m"}));
}

TEST(OB_ArchiveFileList, ADamagedHeaderIsLoggedOnceWithTheFileAndWhatWasWrong) {
  corrana_test::TempDir dir;
  corrana_test::TempDir install;
  std::filesystem::create_directory(install.file("logs"));
  setenv("OB_INSTALLDIR", install.path().c_str(), 1);
  OB_Log::init("list", 0, nullptr);
  makeArchive(dir.file("http-good"), 100, 200);
  const Bytes good = fileBytes(dir.file("http-good"));
  // Copies the first size bytes of the good file and overwrites byte at only when it lies inside
  // that copy. For http-made, size 0 gives an empty file, and at is never applied.
  auto damaged = [&](const char* name, size_t at, unsigned char value, size_t size) {
    Bytes bytes(good.begin(), good.begin() + static_cast<long>(size));
    if (at < size) bytes[at] = value;
    appendBytes(dir.file(name), bytes);
  };
  damaged("http-flipped", 7, 'V', good.size());    // "ambervolte" becomes "ambeVvolte"
  damaged("http-cut", 99, 0, 30);                  // ends inside the header
  damaged("http-counted", 35, 0x02, good.size());  // 512 values
  damaged("http-made", 99, 0, 0);                  // a writer has just created it
  // The empty file held as a writer would hold it must not be logged as damaged.
  HeldAsByAWriter making(dir.file("http-made"));

  OB_ArchiveFileList list(dir.path().c_str(), "http");
  EXPECT_EQ(list.getCount(), 1);
  // Building a second list over the same files must not log the damage again: each line is counted
  // once below.
  OB_ArchiveFileList again(dir.path().c_str(), "http");
  const std::string log = corrana_test::readFile(install.file("logs/list.log"));
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"http-flipped", "the magic word is not \"ambervolte\""},
           {"http-cut", "the file ends inside the header"},
           {"http-counted", "the value count is outside 0 to 256"}}) {
    const std::string line = "the archive file " + dir.file(name) +
                             " is passed over: its header is damaged: " + why + "\n";
    EXPECT_EQ(occurrences(log, line), 1u) << line << " in:\n" << log;
  }
  // The file being created produces no log line at all.
  EXPECT_EQ(log.find("http-made"), std::string::npos);
  OB_Log::reset();
  unsetenv("OB_INSTALLDIR");
}

TEST(OB_ArchiveFileList, DatabaseListIsTheCountThenEachEntry) {
  corrana_test::TempDir dir;
  corrana_test::SocketPair pair;
  OB_ArchiveFileList empty(dir.path().c_str(), "http");
  // An empty list writes only a four-byte count of 0. The pair collects both writes in order for
  // drain.
  ASSERT_EQ(empty.writeJ(pair.near()), 0);
  makeArchive(dir.file("http-a"), 1, 2);
  OB_ArchiveFileList one(dir.path().c_str(), "http");
  ASSERT_EQ(one.writeJ(pair.near()), 0);
  const std::string got = pair.drain();
  // One entry is the name and a newline, a four-byte 3, and the start 1 and stop 2 given to
  // makeArchive as eight-byte big-endian values. The kind and three newlines follow.
  const std::string entry = dir.file("http-a") + "\n" + std::string("\0\0\0\x03", 4) +
                            std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x02", 16) +
                            "http\n\n\n";
  // The expected stream is the empty list's zero count, then the second list's count of 1 and its
  // single entry.
  EXPECT_EQ(got, std::string("\0\0\0\0", 4) + std::string("\0\0\0\x01", 4) + entry);
}

}  // namespace
