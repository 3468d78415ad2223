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
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#endif

namespace {

using support::daemon_reply;
using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

#ifdef __linux__

// The system calls to stop at: the first whose entry matches.
using call_filter = std::function<bool(const decltype(__ptrace_syscall_info::entry) &)>;

bool is_send(const decltype(__ptrace_syscall_info::entry) &call) {
  return call.nr == SYS_sendto;
}

// Traces pid until it returns from its next call that matches, sends sig to
// it there, and lets it go.  Returns 0, or -1 with errno set.
int signal_after_next_call(pid_t pid, int sig, const std::function<void()> &provoke,
                           const call_filter &matches = is_send) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) < 0) return -1;
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) < 0 || waitpid(pid, &status, __WALL) < 0) {
    return -1;
  }
  provoke();
  bool entered = false;  // the tracee is inside a call that matches
  int pass_on = 0;       // a signal the tracee received meanwhile, passed on to it
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on) < 0) return -1;
    pass_on = 0;
    if (waitpid(pid, &status, __WALL) < 0 || !WIFSTOPPED(status)) return -1;
    const int stop = WSTOPSIG(status);
    if (stop != (SIGTRAP | 0x80)) {
      if (status >> 16 == 0) pass_on = stop;  // a signal, not a ptrace event
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) < 0) return -1;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      entered = matches(info.entry);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && entered) {
      // The signal is pending as the tracee returns from the write.
      if (kill(pid, sig) < 0) return -1;
      return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) < 0 ? -1 : 0;
    }
  }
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

// True for a change of the terminal's modes, as curses makes the first while
// it starts.
bool is_mode_change(const decltype(__ptrace_syscall_info::entry) &call) {
  const auto request = static_cast<unsigned long>(call.args[1]);
  return call.nr == SYS_ioctl && (request == TCSETS || request == TCSETSW || request == TCSETSF);
}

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
          terminal.pid(), GetParam().sig, [] {}, is_mode_change) < 0) {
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
