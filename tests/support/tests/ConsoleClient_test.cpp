// The port reservations that keep tests running at once (in other processes, other builds) from
// drawing the same port, and that leave nothing behind.
#include "ConsoleClient.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using corrana_test::freePort;
using corrana_test::reservePort;

// A port drawn in one process is not another's while the first lives, and is free to reserve
// again once it has ended, however it ended.
TEST(PortReservation, HoldsAPortAgainstOtherProcessesUntilItsHolderEnds) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder exits");
    int drawn[2];
    int done[2];
    ASSERT_EQ(pipe(drawn), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      close(done[1]);
      const int port = freePort();
      char byte = 0;
      if (write(drawn[1], &port, sizeof port) != sizeof port) _exit(1);
      _exit(read(done[0], &byte, 1) >= 0 ? 0 : 1);  // until told, or until its end
    }
    close(drawn[1]);
    close(done[0]);
    int port = 0;
    ASSERT_EQ(read(drawn[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    EXPECT_FALSE(reservePort(port)) << port;
    if (killed) kill(holder, SIGKILL);
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(reservePort(port)) << port;
    EXPECT_FALSE(reservePort(port)) << port;  // now this process's own
    close(drawn[0]);
  }
}

}  // namespace
