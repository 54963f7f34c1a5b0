// Beside the live captures, in their program: the machine as the program found it. A witness
// process, forked before the first test, stays in the machine's mount namespace and root while
// the tests move into their own; it notes what a live test could leave behind (a mount of or
// under /var/run/netns, a "corrana-live" mount or folder in /dev/shm, /run, /tmp or /dev, the
// folder /var/run/netns itself, the folder /etc/netns and a namespace's resolver settings in
// it) and, after the last test, names what differs: the run fails.
// A namespace or scratch folder named with another process's id (another run's, on a machine
// that runs two) is not this program's and is not looked at.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Whether a name carries a process id other than this program's (the witness's parent): the
// namespaces "lsrv<id>", "lcli<id>", "lprobe<id>", the folders "corrana-live-<id>-XXXXXX".
bool anotherRuns(const std::string& name) {
  const std::string own = std::to_string(getppid());
  std::string base = name.substr(name.rfind('/') + 1);
  if (base.rfind("corrana-live-", 0) == 0) {
    base = base.substr(strlen("corrana-live-"));
    const size_t dash = base.find('-');
    if (dash == std::string::npos) return false;  // "corrana-live-root"
    base.resize(dash);
  } else {
    base.erase(0, base.find_first_of("0123456789"));
  }
  return !base.empty() && base.find_first_not_of("0123456789") == std::string::npos &&
         base != own;
}

std::set<std::string> leavings() {
  std::set<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if ((point.find("/netns") != std::string::npos ||
         point.find("corrana-live") != std::string::npos) &&
        !anotherRuns(point))
      found.insert("a mount on " + point);
  }
  for (const std::string folder : {"/dev/shm", "/run", "/tmp", "/dev"}) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const struct dirent* entry = readdir(dir))
      if (std::string(entry->d_name).rfind("corrana-live", 0) == 0 && !anotherRuns(entry->d_name))
        found.insert(folder + "/" + entry->d_name);
    closedir(dir);
  }
  if (access("/var/run/netns", F_OK) == 0) found.insert("/var/run/netns");
  if (DIR* dir = opendir("/etc/netns")) {
    found.insert("/etc/netns");
    while (const struct dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.' && !anotherRuns(entry->d_name))
        found.insert(std::string("/etc/netns/") + entry->d_name);
    closedir(dir);
  }
  return found;
}

class MachineAsFound : public ::testing::Environment {
 public:
  void SetUp() override {
    int go[2];
    int said[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(said, O_CLOEXEC) != 0) return;
    witness_ = fork();
    if (witness_ == 0) {
      close(go[1]);
      close(said[0]);
      const std::set<std::string> before = leavings();
      if (write(said[1], "+", 1) != 1) _exit(1);
      // The program's end of the pipe closes after its last test (or when it dies).
      char byte;
      while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      std::string differs;
      for (const std::string& thing : leavings())
        if (before.count(thing) == 0) differs += "left behind: " + thing + "\n";
      const ssize_t wrote = write(said[1], differs.data(), differs.size());
      _exit(wrote == static_cast<ssize_t>(differs.size()) ? 0 : 1);
    }
    close(go[0]);
    close(said[1]);
    go_ = go[1];
    said_ = said[0];
    // The first test begins once the machine is noted.
    char ready = 0;
    while (read(said_, &ready, 1) < 0 && errno == EINTR) {
    }
  }

  void TearDown() override {
    if (witness_ <= 0) return;
    close(go_);
    std::string differs;
    char chunk[1024];
    for (ssize_t got; (got = read(said_, chunk, sizeof chunk)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      differs.append(chunk, static_cast<size_t>(got));
    }
    close(said_);
    waitpid(witness_, nullptr, 0);
    EXPECT_EQ(differs, "") << "the machine is not as the live tests found it";
  }

 private:
  pid_t witness_ = -1;
  int go_ = -1;
  int said_ = -1;
};

::testing::Environment* const kMachineAsFound =
    ::testing::AddGlobalTestEnvironment(new MachineAsFound);

}  // namespace
