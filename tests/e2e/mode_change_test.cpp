// A stop signal ends the panel while curses changes the terminal's modes and
// waits for the output to drain first, as it does on FreeBSD or a serial
// line whose output is stopped: in curses' start-up, in the endwin of a
// suspension and in the mode change after fg.  A Linux pseudo-terminal never
// waits so; a preloaded stand-in makes each such change wait until a signal
// comes, with an output queue that never drains, until the panel gives the
// output up.  And the output watch's signal, raised at the last instant
// before its timer stops, never ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "temp_dir.h"
#include "terminal_modes.h"

#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace {

using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

#ifdef __linux__

// The field of /proc/PID/stat that tells the process's state ('T' when
// stopped), or '?' when it can't be read.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '?';
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// True once pid sleeps in the stand-in's wait for the output to drain.
bool waits_for_drain(pid_t pid, support::deadline until) {
  while (support::clock::now() < until) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    if (in >> call && call == SYS_rt_sigsuspend) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Where the mode change that waits finds the panel.
enum class waiting_in { start_up, suspension, resumption };

// How the stop comes: a signal sent to the panel, or the interrupt key.
struct drain_case {
  const char *name;
  waiting_in where;
  int sig;  // 0: the interrupt key, typed
};

void PrintTo(const drain_case &c, std::ostream *out) {
  *out << c.name;
}

class drain_wait : public ::testing::TestWithParam<drain_case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start(), 0);
    daemon.set_status("<playing> a = 3, b = 0:01.");
    stall_flag = dir.path() + "/stalled";
  }

  void start_panel() {
    support::pty_options options;
    options.env = {{"LC_ALL", std::string("C")},
                   {"LD_PRELOAD", std::string(DRAIN_STALL_PATH)},
                   {"TONDRIK_DRAIN_STALL", stall_flag},
                   // A sanitizer build's runtime need not come first.
                   {"ASAN_OPTIONS", std::string("verify_asan_link_order=0:detect_leaks=0")}};
    ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}, options), 0);
  }

  void wait_for_frame() {
    ASSERT_TRUE(terminal.wait_for_text(time_row, time_col, "03 00:01", within(patient)))
        << terminal.screen_text();
  }

  // From now on every mode change that waits for the output waits for ever.
  void stall_drains() { std::ofstream(stall_flag).put('\n'); }

  void stop_panel(int sig) {
    if (sig == 0) {
      ASSERT_EQ(terminal.send("\x03"), 0);
    } else {
      ASSERT_EQ(terminal.signal(sig), 0);
    }
  }

  support::temp_dir dir;
  std::string stall_flag;
  fake_daemon daemon;
  pty_terminal terminal;
};

TEST_P(drain_wait, ends_the_panel_with_the_modes_put_back) {
  const drain_case &c = GetParam();
  const auto before = support::new_terminal_modes();
  ASSERT_TRUE(before);
  if (c.where == waiting_in::start_up) {
    stall_drains();
    ASSERT_NO_FATAL_FAILURE(start_panel());
  } else {
    ASSERT_NO_FATAL_FAILURE(start_panel());
    ASSERT_NO_FATAL_FAILURE(wait_for_frame());
    stall_drains();
    if (c.where == waiting_in::suspension) {
      ASSERT_EQ(terminal.send("\x1a"), 0);
    } else {
      // Stopped without being told, then continued in the foreground, as
      // after SIGSTOP and fg.
      ASSERT_EQ(terminal.signal(SIGSTOP), 0);
      const auto until = within(patient);
      while (process_state(terminal.pid()) != 'T') {
        ASSERT_LT(support::clock::now(), until) << "the panel never stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_EQ(terminal.signal(SIGCONT), 0);
    }
  }
  ASSERT_TRUE(waits_for_drain(terminal.pid(), within(patient))) << "no mode change waited";

  ASSERT_NO_FATAL_FAILURE(stop_panel(c.sig));
  const support::exit_status status = terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
  const auto after = terminal.terminal_modes();
  ASSERT_TRUE(after);
  EXPECT_EQ(support::modes_difference(*before, *after), "");
}

const drain_case drain_cases[] = {
    {"start_up_termination", waiting_in::start_up, SIGTERM},
    {"start_up_interrupt_key", waiting_in::start_up, 0},
    {"start_up_hang_up", waiting_in::start_up, SIGHUP},
    {"suspension_termination", waiting_in::suspension, SIGTERM},
    {"suspension_interrupt_key", waiting_in::suspension, 0},
    {"suspension_hang_up", waiting_in::suspension, SIGHUP},
    {"resumption_termination", waiting_in::resumption, SIGTERM},
    {"resumption_interrupt_key", waiting_in::resumption, 0},
    {"resumption_hang_up", waiting_in::resumption, SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(cases, drain_wait, ::testing::ValuesIn(drain_cases),
                         [](const ::testing::TestParamInfo<drain_case> &each) {
                           return std::string(each.param.name);
                         });

#endif  // __linux__

// How the panel ends while its watch's signal comes at the last instant.
enum class ending { quit_key, stop_signal_on_a_stopped_output };

void PrintTo(ending how, std::ostream *out) {
  *out << (how == ending::quit_key ? "quit_key" : "stop_signal_on_a_stopped_output");
}

class watch_race : public ::testing::TestWithParam<ending> {};

TEST_P(watch_race, never_ends_the_process_by_that_signal) {
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  daemon.set_status("<playing> a = 3, b = 0:01.");
  pty_terminal terminal;
  support::pty_options options;
  options.env = {{"LC_ALL", std::string("C")}};
  ASSERT_EQ(terminal.start({WATCH_RACE_PATH, "-s", daemon.socket_path()}, options), 0);
  ASSERT_TRUE(terminal.wait_for_text(time_row, time_col, "03 00:01", within(patient)))
      << terminal.screen_text();
  if (GetParam() == ending::quit_key) {
    ASSERT_EQ(terminal.send("q"), 0);
  } else {
    // The watch starts with the stop signal and looks until the end.
    const int polls = daemon.count("STATUS");
    ASSERT_EQ(terminal.send("\x13x"), 0);
    ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 1));
    ASSERT_EQ(terminal.signal(SIGTERM), 0);
  }
  const support::exit_status status = terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
}

INSTANTIATE_TEST_SUITE_P(cases, watch_race,
                         ::testing::Values(ending::quit_key,
                                           ending::stop_signal_on_a_stopped_output),
                         [](const ::testing::TestParamInfo<ending> &each) {
                           return ::testing::PrintToString(each.param);
                         });

}  // namespace
