// A stop signal at the most awkward instant: right after the STATUS line has
// been written and before the wait for its reply has begun, while the daemon
// never answers.  The test stops tondrik at the end of that write with
// ptrace and sends the signal there, so that the instant is hit every time.
// Linux only: the tracing calls are Linux's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"

#ifdef __linux__
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "trace_stop.h"
#endif

namespace {

using support::daemon_reply;
using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

#ifdef __linux__

// Traces pid until it returns from its next call that matches, sends sig to
// it there, and lets it go.  Returns 0, or -1 with errno set.
int signal_after_next_call(pid_t pid, int sig, const std::function<void()> &provoke,
                           const support::call_filter &matches = support::is_send) {
  // The signal is pending as the tracee returns from the call.
  const auto send_signal = [&] { kill(pid, sig); };
  return support::hold_after_next_call(pid, provoke, send_signal, matches);
}

struct stop_case {
  const char *name;
  int sig;
};

void PrintTo(const stop_case &c, std::ostream *out) {
  *out << c.name;
}

class stop_instant : public ::testing::TestWithParam<stop_case> {};

TEST_P(stop_instant, ends_the_panel_while_the_daemon_never_answers) {
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  daemon.set_status("<playing> a = 3, b = 1:02.");
  pty_terminal terminal;
  support::pty_options options;
  options.env = {{"LC_ALL", std::string("C")}};
  ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}, options), 0);
  ASSERT_TRUE(terminal.wait_for_text(time_row, time_col, "03 01:02", within(patient)))
      << terminal.screen_text();

  daemon.on("STATUS", daemon_reply::never());
  // A key with no action: the STATUS that follows it is the next write.
  const auto press_key = [&] { ASSERT_EQ(terminal.send("x"), 0); };
  if (signal_after_next_call(terminal.pid(), GetParam().sig, press_key) < 0) {
    GTEST_SKIP() << "tracing tondrik failed: " << std::strerror(errno);
  }
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0) << terminal.screen_text();
  EXPECT_EQ(terminal.screen_text().find("tondrik -"), std::string::npos)
      << "the panel is still on the screen:\n"
      << terminal.screen_text();
}

const stop_case stop_cases[] = {
    {"interrupt", SIGINT},
    {"termination", SIGTERM},
    {"hang_up", SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(cases, stop_instant, ::testing::ValuesIn(stop_cases),
                         [](const ::testing::TestParamInfo<stop_case> &each) {
                           return std::string(each.param.name);
                         });

class start_instant : public ::testing::TestWithParam<stop_case> {};

// The stop signal comes while curses starts, after its first change of the
// terminal's modes: the same clean end with status 0, the modes restored.
// The daemon holds back its confirmation of the device, so that tondrik is
// traced before curses starts.
TEST_P(start_instant, ends_the_panel_with_the_terminal_restored) {
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  daemon.set_status("<playing> a = 3, b = 1:02.");
  daemon.on("device cd0", daemon_reply::after(std::chrono::seconds(1), "OK\n"));
  pty_terminal terminal;
  support::pty_options options;
  options.env = {{"LC_ALL", std::string("C")}};
  ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path(), "-d", "cd0"}, options), 0);
  ASSERT_TRUE(daemon.wait_until(
      [&] { return daemon.event_index(support::daemon_event::held, "device cd0") >= 0; },
      within(patient)));
  ASSERT_TRUE(support::wait_until_asleep(terminal.pid(), within(patient)));
  if (signal_after_next_call(
          terminal.pid(), GetParam().sig, [] {}, support::is_mode_change) < 0) {
    GTEST_SKIP() << "tracing tondrik failed: " << std::strerror(errno);
  }
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0) << terminal.screen_text();
  EXPECT_EQ(terminal.screen_text().find("tondrik -"), std::string::npos)
      << "the panel is still on the screen:\n"
      << terminal.screen_text();
  const auto modes = terminal.terminal_modes();
  ASSERT_TRUE(modes);
  EXPECT_TRUE(modes->c_lflag & ICANON);
  EXPECT_TRUE(modes->c_lflag & ECHO);
}

INSTANTIATE_TEST_SUITE_P(cases, start_instant, ::testing::ValuesIn(stop_cases),
                         [](const ::testing::TestParamInfo<stop_case> &each) {
                           return std::string(each.param.name);
                         });

#endif

}  // namespace
