// The configuration writers' common road: owner-only private files, one writer at a time under
// cfg.lock, and a failed write (full or read-only disk) that leaves the old file as it was.
#include "OB_ConfigFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FileText.h"
#include "OB_Config.h"
#include "OB_FileLock.h"
#include "OB_Log.h"
#include "SmallDisk.h"
#include "TempDir.h"

namespace {

using corrana_test::readFile;
using corrana_test::writeFile;

int modeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// The admin folder's files, but the temporaries a writer may have left.
int leftovers(const std::string& admin) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(admin)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".cfg.") != std::string::npos) ++count;
  }
  return count;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void use(const std::string& install) {
    install_ = install;
    std::filesystem::create_directories(install + "/admin");
    std::filesystem::create_directories(install + "/logs");
    setenv("OB_INSTALLDIR", install.c_str(), 1);
  }
  void SetUp() override {
    use(dir_.path());
    previousMask_ = umask(022);
  }
  void TearDown() override {
    umask(previousMask_);
    OB_Log::reset();
    unsetenv("OB_INSTALLDIR");
  }
  std::string admin(const std::string& name = "") const { return install_ + "/admin/" + name; }

  corrana_test::TempDir dir_;
  std::string install_;
  mode_t previousMask_ = 0;
};

TEST_F(ConfigFileTest, PrivateFilesAreTheOwnersAloneAndOthersKeepTheirMode) {
  OB_Config config;
  config.setName("cengine");
  snprintf(config.password, sizeof config.password, "secret");
  ASSERT_EQ(config.save(), 0);
  EXPECT_EQ(modeOf(admin("cengine_prvt.cfg")), 0600);
  // A file that was readable by all becomes the owner's alone when it is rewritten.
  chmod(admin("cengine_prvt.cfg").c_str(), 0644);
  ASSERT_EQ(config.save(), 0);
  EXPECT_EQ(modeOf(admin("cengine_prvt.cfg")), 0600);

  writeFile(admin("cengineInstall.cfg"), "port 8189\n");
  chmod(admin("cengineInstall.cfg").c_str(), 0640);
  ASSERT_EQ(OB_ConfigFile::replace(admin("cengineInstall.cfg"), OB_ConfigFile::Access::kKeepMode,
                                   [](FILE* out) { return fputs("port 8190\n", out) >= 0; }),
            0);
  EXPECT_EQ(readFile(admin("cengineInstall.cfg")), "port 8190\n");
  EXPECT_EQ(modeOf(admin("cengineInstall.cfg")), 0640);
  EXPECT_EQ(leftovers(admin()), 0);
}

TEST_F(ConfigFileTest, AWriterWaitsWhileAnotherHoldsTheLock) {
  writeFile(admin("aengine_prvt.cfg"), "old\n");
  OB_FileLock other;
  ASSERT_EQ(other.open(admin("cfg.lock").c_str()), 0);
  ASSERT_EQ(other.lock(), 0);
  std::atomic<int> result{1};
  std::thread writer([&] {
    result = OB_ConfigFile::replace(admin("aengine_prvt.cfg"), OB_ConfigFile::Access::kPrivate,
                                    [](FILE* out) { return fputs("new\n", out) >= 0; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(readFile(admin("aengine_prvt.cfg")), "old\n");
  other.unlock();
  writer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(readFile(admin("aengine_prvt.cfg")), "new\n");

  // A holder on this thread already has it: a writer inside it does not wait for itself.
  OB_ConfigFileLock outer;
  ASSERT_TRUE(outer.held());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(OB_ConfigFile::replace(admin("aengine_prvt.cfg"), OB_ConfigFile::Access::kPrivate,
                                   [](FILE* out) { return fputs("again\n", out) >= 0; }),
            0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
}

TEST_F(ConfigFileTest, TwoWritersAtOnceLeaveOneWholeFile) {
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  auto write = [&](const std::string& text) {
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(OB_ConfigFile::replace(admin("aengine_prvt.cfg"), OB_ConfigFile::Access::kPrivate,
                                       [&](FILE* out) { return fputs(text.c_str(), out) >= 0; }),
                0);
  };
  std::thread first(write, a);
  std::thread second(write, b);
  first.join();
  second.join();
  const std::string left = readFile(admin("aengine_prvt.cfg"));
  EXPECT_TRUE(left == a || left == b);
  EXPECT_EQ(leftovers(admin()), 0);
}

TEST_F(ConfigFileTest, AFullOrReadOnlyDiskLeavesTheOldFile) {
  corrana_test::SmallDisk disk(256);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  use(disk.path());
  OB_Config config;
  config.setName("cengine");
  snprintf(config.password, sizeof config.password, "old");
  ASSERT_EQ(config.save(), 0);
  const std::string before = readFile(admin("cengine_prvt.cfg"));
  snprintf(config.password, sizeof config.password, "new");

  disk.fill();
  EXPECT_EQ(config.save(), -1);
  EXPECT_EQ(readFile(admin("cengine_prvt.cfg")), before);
  disk.release();
  EXPECT_EQ(leftovers(admin()), 0);

  ASSERT_TRUE(disk.readOnly());
  EXPECT_EQ(config.save(), -1);
  EXPECT_EQ(readFile(admin("cengine_prvt.cfg")), before);
  ASSERT_TRUE(disk.readOnly(false));
  EXPECT_EQ(config.save(), 0);
  EXPECT_NE(readFile(admin("cengine_prvt.cfg")), before);
}

// The names in a folder that begin with prefix.
std::vector<std::string> namesFrom(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The copy of a damaged file is written under a temporary name and takes its own only when
// whole: a stop half-way leaves no cut copy under a name that looks whole. Here the file is a
// pipe, so the copy can be looked at half-way.
TEST_F(ConfigFileTest, ACopyAsideHasItsNameOnlyWhenWhole) {
  const std::string path = admin("aengine_prvt.cfg");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string kept;
  std::thread copying([&] { kept = OB_ConfigFile::keepAside(path); });
  const int pipe = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  const std::string half(5000, 'a');
  ASSERT_EQ(write(pipe, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // Half-way, once the copy so far is written: it is there under its temporary name only.
  std::vector<std::string> partial;
  for (bool written = false; !written; std::this_thread::yield()) {
    partial = namesFrom(admin(), "aengine_prvt.cfg.");
    for (const std::string& name : partial)
      written = written || std::filesystem::file_size(admin(name)) == half.size();
  }
  EXPECT_EQ(partial.size(), 1u);
  // Marked as a temporary until whole; then the owner's alone.
  for (const std::string& name : partial) {
    EXPECT_EQ(name.rfind("aengine_prvt.cfg.partial-", 0), 0u) << name;
    EXPECT_EQ(modeOf(admin(name)), 0200);
  }
  ASSERT_EQ(write(pipe, "b\n", 2), 2);
  close(pipe);
  copying.join();
  const std::vector<std::string> copies = namesFrom(admin(), "aengine_prvt.cfg.damaged-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(admin(copies[0]), kept);
  EXPECT_EQ(readFile(kept), half + "b\n");
  EXPECT_EQ(modeOf(kept), 0600);
  EXPECT_TRUE(namesFrom(admin(), "aengine_prvt.cfg.partial-").empty());
}

// What a stop left half-written of a file the monitor writes is removed at the next start, and
// said; a temporary whose writer still holds it is on its way to its rename and stays, as does
// every file only named like one: an operator's copy, another file's temporary, another tail.
TEST_F(ConfigFileTest, OnlyTheTemporariesAKilledWriteLeftAreRemoved) {
  OB_Log::init("config", 0, nullptr);
  std::filesystem::create_directories(install_ + "/elsewhere");
  writeFile(admin("aengine_prvt.cfg"), "whole\n");
  // A write killed before its rename: its temporary, half-written, no longer held.
  auto leftBy = [](const std::string& file) {
    std::string temporary;
    const int fd = OB_ConfigFile::makeTemporary(file, &temporary);
    EXPECT_GE(fd, 0) << file;
    EXPECT_EQ(write(fd, "password{half", 13), 13);
    close(fd);
    return temporary;
  };
  const std::string killed = leftBy(admin("aengine_prvt.cfg"));
  // The key file kept elsewhere, a relative link in its place: its temporaries are there.
  ASSERT_EQ(symlink("../elsewhere/key", admin("cengineKey").c_str()), 0);
  const std::string killedThere = leftBy(install_ + "/elsewhere/key");
  std::string held;
  const int holder = OB_ConfigFile::makeTemporary(admin("cengine_prvt.cfg"), &held);
  ASSERT_GE(holder, 0);
  struct Kept {
    std::string name;
    mode_t mode;
  };
  const std::vector<Kept> kept = {
      {"aengine_prvt.cfg.partial-keep01", 0644},  // the operator's copy
      {"notes.partial-abcdef", 0200},             // no file the monitor writes
      {"cengine_prvt.cfg.partial-x", 0200},       // too short a tail
      {"cengine_prvt.cfg.partial-ab.def", 0200},  // no tail a write draws
      {"cengine_prvt.cfg.partial-abcdefg", 0200},
  };
  for (const Kept& file : kept) {
    writeFile(admin(file.name), "the operator's\n");
    chmod(admin(file.name).c_str(), file.mode);
  }
  const std::vector<std::string> written = {admin("aengine_prvt.cfg"), admin("cengine_prvt.cfg"),
                                            admin("cengineKey")};

  EXPECT_EQ(OB_ConfigFile::removeLeftTemporaries(written), 2);
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_FALSE(std::filesystem::exists(killedThere));
  EXPECT_TRUE(std::filesystem::exists(held));
  for (const Kept& file : kept) EXPECT_TRUE(std::filesystem::exists(admin(file.name))) << file.name;
  EXPECT_EQ(readFile(admin("aengine_prvt.cfg")), "whole\n");
  const std::string log = readFile(install_ + "/logs/config.log");
  EXPECT_NE(log.find("removed " + killed + ", left by a write of " + admin("aengine_prvt.cfg") +
                     " that a stop cut short; " + admin("aengine_prvt.cfg") +
                     " is as it was before that write"),
            std::string::npos)
      << log;
  // Named as the link leads there.
  const std::string there = admin("../elsewhere/");
  EXPECT_NE(log.find("removed " + there + std::filesystem::path(killedThere).filename().string() +
                     ", left by a write of " + there + "key that a stop cut short"),
            std::string::npos)
      << log;
  for (const Kept& file : kept) EXPECT_EQ(log.find(file.name), std::string::npos) << log;
  close(holder);
  EXPECT_EQ(OB_ConfigFile::removeLeftTemporaries(written), 1);
  EXPECT_FALSE(std::filesystem::exists(held));
}

// A file kept as a symbolic link stays one: the file it names is written, in its own folder,
// whether the link is absolute, relative or one of a chain, or names no file yet.
TEST_F(ConfigFileTest, AWriteThroughALinkWritesTheFileItNamesAndKeepsTheLink) {
  const std::string elsewhere = install_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere + "/deeper");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it names
    std::string file;                                         // the file at the chain's end
  };
  const std::vector<Case> cases = {
      {"absolute", {{admin("cengineInstall.cfg"), elsewhere + "/a.cfg"}}, elsewhere + "/a.cfg"},
      {"relative", {{admin("cengineInstall.cfg"), "../elsewhere/b.cfg"}}, elsewhere + "/b.cfg"},
      {"chain",
       {{admin("cengineInstall.cfg"), "../elsewhere/link.cfg"},
        {elsewhere + "/link.cfg", "deeper/c.cfg"}},
       elsewhere + "/deeper/c.cfg"},
      {"dangling", {{admin("cengineInstall.cfg"), elsewhere + "/none.cfg"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [link, names] : c.links) {
      std::filesystem::remove(link);
      ASSERT_EQ(symlink(names.c_str(), link.c_str()), 0);
    }
    const std::string file = c.file.empty() ? elsewhere + "/none.cfg" : c.file;
    if (!c.file.empty()) {
      writeFile(c.file, "port 8189\n");
      chmod(c.file.c_str(), 0640);
    }
    ASSERT_EQ(OB_ConfigFile::replace(admin("cengineInstall.cfg"),
                                     OB_ConfigFile::Access::kKeepMode,
                                     [](FILE* out) { return fputs("port 8190\n", out) >= 0; }),
              0);
    for (const auto& [link, names] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
      EXPECT_EQ(std::filesystem::read_symlink(link).string(), names);
    }
    EXPECT_EQ(readFile(file), "port 8190\n");
    EXPECT_EQ(modeOf(file), c.file.empty() ? 0644 : 0640);
    EXPECT_EQ(leftovers(admin()), 0);
    EXPECT_EQ(leftovers(elsewhere), 0);
    EXPECT_EQ(leftovers(elsewhere + "/deeper"), 0);
    std::filesystem::remove(file);
  }
}

// A chain of links that never ends in a file is refused, and nothing is written.
TEST_F(ConfigFileTest, ALinkThatNamesItselfIsRefused) {
  OB_Log::init("config", 0, nullptr);
  ASSERT_EQ(symlink("cengineInstall.cfg", admin("cengineInstall.cfg").c_str()), 0);
  EXPECT_EQ(OB_ConfigFile::replace(admin("cengineInstall.cfg"), OB_ConfigFile::Access::kKeepMode,
                                   [](FILE* out) { return fputs("port 8190\n", out) >= 0; }),
            -1);
  EXPECT_TRUE(std::filesystem::is_symlink(admin("cengineInstall.cfg")));
  EXPECT_EQ(leftovers(admin()), 0);
  const std::string log = readFile(install_ + "/logs/config.log");
  EXPECT_NE(log.find("can't write " + admin("cengineInstall.cfg") + ": " + strerror(ELOOP)),
            std::string::npos)
      << log;
}

}  // namespace
