// Checks of the harness where a fault in it would let a faulty tondrik pass.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "pty_open.h"
#include "pty_terminal.h"
#include "run_program.h"

namespace support {
namespace {

TEST(pty_terminal, reads_back_text_at_the_position_the_program_put_it) {
  pty_terminal terminal;
  ASSERT_EQ(terminal.start({"/bin/sh", "-c", "printf '\\033[3;5Hhello\\303\\251'; read line"}), 0);
  EXPECT_TRUE(terminal.wait_for_text(2, 4, "hello\u00e9", within(patient)))
      << terminal.screen_text();
  EXPECT_EQ(terminal.row_text(2), "    hello\u00e9");
  EXPECT_EQ(terminal.row_text(2, false).size(), 80u + 1);  // the é takes two bytes
  EXPECT_EQ(terminal.cursor().row, 2);
  EXPECT_EQ(terminal.cursor().col, 10);
  ASSERT_EQ(terminal.send("\r"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
}

TEST(pty_terminal, resize_reaches_the_program_and_the_screen) {
  pty_terminal terminal;
  ASSERT_EQ(terminal.start({"/bin/sh", "-c", "read line; stty size"}), 0);
  ASSERT_EQ(terminal.resize(100, 30), 0);
  ASSERT_EQ(terminal.send("\r"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  EXPECT_NE(terminal.screen_text().find("30 100"), std::string::npos) << terminal.screen_text();
  EXPECT_EQ(terminal.row_text(0, false).size(), 100u);
}

TEST(pty_terminal, reports_the_modes_the_program_left_behind) {
  pty_terminal changed;
  ASSERT_EQ(changed.start({"/bin/sh", "-c", "stty -icanon -echo"}), 0);
  ASSERT_EQ(changed.wait_exit(within(patient)), 0);
  const auto left = changed.terminal_modes();
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->c_lflag & ICANON);
  EXPECT_FALSE(left->c_lflag & ECHO);

  pty_terminal untouched;
  ASSERT_EQ(untouched.start({"/bin/sh", "-c", "true"}), 0);
  ASSERT_EQ(untouched.wait_exit(within(patient)), 0);
  const auto kept = untouched.terminal_modes();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->c_lflag & ICANON);
  EXPECT_TRUE(kept->c_lflag & ECHO);
}

// A client end of the fake daemon's socket.
int connect_to(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The soak drives several terminals from threads at once, and opens each
// one's slave side again to stall its output or hang it up: a name that
// another thread's call overwrote would stall or hang up the wrong one.
TEST(pty_open, names_each_terminal_s_own_slave_while_other_threads_ask_too) {
  constexpr int threads = 8;
  constexpr int asks = 5000;
  std::vector<std::thread> askers;
  std::vector<int> wrong(threads, 0);
  for (int t = 0; t < threads; ++t) {
    askers.emplace_back([t, &wrong] {
      int master = -1, slave = -1;
      winsize size{};
      size.ws_row = 24;
      size.ws_col = 80;
      if (support::open_pty(master, slave, size) < 0) {
        wrong[t] = asks;
        return;
      }
      char own[128] = "";
      ttyname_r(slave, own, sizeof own);
      for (int i = 0; i < asks; ++i) wrong[t] += support::slave_name(master) != own;
      close(master);
      close(slave);
    });
  }
  for (auto &asker : askers) asker.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(fake_daemon, writes_a_split_reply_in_separate_pieces) {
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  daemon.on("PLAY", daemon_reply::pieces({"O", "K\n"}, milliseconds(300)));
  const int fd = connect_to(daemon.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "PLAY\n", 5), 5);
  std::vector<std::string> reads;
  std::string all;
  const deadline until = within(patient);
  while (all.size() < 3) {
    pollfd ready = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, milliseconds_until(until)), 1) << "no reply by the deadline";
    char buffer[16];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    reads.emplace_back(buffer, static_cast<size_t>(got));
    all += reads.back();
  }
  EXPECT_EQ(reads.front(), "O");
  EXPECT_EQ(all, "OK\n");
  EXPECT_EQ(daemon.lines(), std::vector<std::string>{"PLAY"});
  close(fd);
  EXPECT_TRUE(daemon.wait_for_client_close(within(patient)));
}

// Reads from fd until it has want bytes or the deadline passes.
std::string read_bytes(int fd, size_t want, deadline until) {
  std::string got;
  while (got.size() < want) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, milliseconds_until(until)) != 1) break;
    char buffer[16];
    const ssize_t part = read(fd, buffer, std::min(sizeof buffer, want - got.size()));
    if (part <= 0) break;
    got.append(buffer, static_cast<size_t>(part));
  }
  return got;
}

// A held reply goes only at a release() after its line came, and one
// release lets only the replies held before it go: a reply that slipped
// out early would let a test see a later readout where it means to see
// the panel's own drawing.
TEST(fake_daemon, holds_a_reply_until_a_release_after_its_line) {
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  daemon.on("PLAY", daemon_reply::text("OK\n").held_until_released());
  const int held = connect_to(daemon.socket_path());
  ASSERT_GE(held, 0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(write(held, "PLAY\n", 5), 5);
    ASSERT_TRUE(daemon.wait_until(
        [&] { return daemon.event_count(daemon_event::held, "PLAY") == round; }, within(patient)));
    // Another client's exchange, answered after the held line was taken:
    // the daemon wrote whatever it was going to write to the first before.
    const int other = connect_to(daemon.socket_path());
    ASSERT_GE(other, 0);
    ASSERT_EQ(write(other, "STOP\n", 5), 5);
    EXPECT_EQ(read_bytes(other, 3, within(patient)), "OK\n");
    close(other);
    pollfd early = {held, POLLIN, 0};
    EXPECT_EQ(poll(&early, 1, 0), 0) << "the held reply went before the release";
    daemon.release();
    EXPECT_EQ(read_bytes(held, 3, within(patient)), "OK\n");
  }
  close(held);
}

TEST(run_program, stalled_standard_error_holds_the_program_at_its_first_message) {
  child_program program;
  run_options options;
  options.stall_stderr = true;
  // The first marker appears before the write to standard error, the second
  // only once that write is done.
  fake_daemon unused;  // only for its temporary directory
  ASSERT_EQ(unused.start(), 0);
  const std::string before = unused.socket_path() + ".writing";
  const std::string marker = unused.socket_path() + ".written";
  ASSERT_EQ(
      program.start({"/bin/sh", "-c", ": > " + before + "; printf 'message' >&2; : > " + marker},
                    options),
      0);
  for (const deadline until = within(patient); access(before.c_str(), F_OK) != 0;) {
    ASSERT_LT(clock::now(), until) << "the program never came to its write";
    usleep(1000);
  }
  // No event marks a write that stays blocked: the test can only watch a
  // while for the marker that a write gone through leaves (a busy machine
  // makes the watch weaker, never a false failure).
  usleep(200 * 1000);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the write to standard error did not block";
  const program_result result = program.finish(within(patient));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "message");
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace support
