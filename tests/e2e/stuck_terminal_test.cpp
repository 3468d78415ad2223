// A terminal that takes no output: its output stopped with Ctrl-S, or a
// reader that stalled with the buffer full.  A stop signal still ends the
// panel, at once and with status 0; since nothing can be written, the panel
// puts the terminal's modes back and leaves the screen as it is.  The watch
// on the output looks on as long as the panel runs, for a terminal that
// stalls only later.  Output that flows again before any signal lets the
// panel go on.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "stalled_panel.h"
#include "terminal_modes.h"
#include "trace_stop.h"

namespace {

using support::fake_daemon;
using support::modes_difference;
using support::new_terminal_modes;
using support::patient;
using support::pty_terminal;
using support::within;

// xterm's sequence for leaving the alternate screen, which the tear-down
// sends when it can write.
const std::string leave_alternate = "\x1b[?1049l";

// How the terminal comes to take no output.
enum class stall { output_stopped, reader_stalled };

const char *name_of(stall how) {
  return how == stall::output_stopped ? "output_stopped" : "reader_stalled";
}

void PrintTo(stall how, std::ostream *out) {
  *out << name_of(how);
}

// Where the signal finds the panel.
enum class panel_state {
  idle,                  // waiting for a key, with nothing to write
  in_a_write,            // blocked in a write of the position
  in_the_quit_tear_down  // blocked in the tear-down that the quit key began
};

struct stuck_case {
  const char *name;
  stall how;
  panel_state state;
  int sig;
};

void PrintTo(const stuck_case &c, std::ostream *out) {
  *out << c.name;
}

class stuck_terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start(), 0);
    daemon.set_status(status_at(0));
    support::pty_options options;
    options.env = {{"LC_ALL", std::string("C")}};
    ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}, options), 0);
    ASSERT_TRUE(terminal.wait_for_text(time_row, time_col, "03 00:00", within(patient)))
        << terminal.screen_text();
  }

  // A status whose position is the given number of seconds.
  static std::string status_at(int seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "<playing> a = 3, b = %d:%02d.", seconds / 60, seconds % 60);
    return text;
  }

  // Makes the terminal take no output.  Ctrl-S and a key typed after it
  // come to the panel in that order: once the panel has polled for that key,
  // the output is stopped.
  void stall_terminal(stall how) {
    if (how == stall::reader_stalled) {
      ASSERT_EQ(terminal.stall_output(), 0);
    }
    const int polls = daemon.count("STATUS");
    ASSERT_EQ(terminal.send(how == stall::output_stopped ? "\x13x" : "x"), 0);
    ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 1));
  }

  // Presses the quit key and waits until the tear-down's write blocks.
  void block_in_quit_tear_down() {
    ASSERT_EQ(terminal.send("q"), 0);
    const auto until = within(patient);
    while (!blocked_for_a_while()) {
      ASSERT_LT(support::clock::now(), until) << "the tear-down's write never blocked";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Moves the position on and presses a key, over and over, until the
  // panel's write of the new position blocks.
  void block_in_write() {
    ASSERT_TRUE(support::block_in_status_update(daemon, terminal, terminal.pid(), status_at,
                                                within(patient)))
        << "the panel's writes never blocked";
  }

  // True when the panel is blocked in a write, not spinning.
  bool blocked_for_a_while() const { return support::stays_blocked_in_write(terminal.pid()); }

  fake_daemon daemon;
  pty_terminal terminal;
};

class stuck_terminal_signal : public stuck_terminal,
                              public ::testing::WithParamInterface<stuck_case> {};

TEST_P(stuck_terminal_signal, ends_the_panel_and_puts_back_the_modes) {
  const stuck_case &c = GetParam();
  const auto before = support::new_terminal_modes();
  ASSERT_TRUE(before);
  ASSERT_NO_FATAL_FAILURE(stall_terminal(c.how));
  if (c.state == panel_state::in_a_write) {
    ASSERT_NO_FATAL_FAILURE(block_in_write());
  } else if (c.state == panel_state::in_the_quit_tear_down) {
    ASSERT_NO_FATAL_FAILURE(block_in_quit_tear_down());
  }

  ASSERT_EQ(terminal.signal(c.sig), 0);
  // The output still takes nothing until the program has ended.
  const support::exit_status status = terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
  const auto after = terminal.terminal_modes();
  ASSERT_TRUE(after);
  EXPECT_EQ(support::modes_difference(*before, *after), "");
  EXPECT_EQ(terminal.raw_output().find(leave_alternate), std::string::npos)
      << "the tear-down wrote to a terminal that took no output";
}

const stuck_case stuck_cases[] = {
    {"output_stopped_interrupt", stall::output_stopped, panel_state::in_a_write, SIGINT},
    {"output_stopped_termination", stall::output_stopped, panel_state::in_a_write, SIGTERM},
    {"output_stopped_hang_up", stall::output_stopped, panel_state::in_a_write, SIGHUP},
    {"output_stopped_while_idle", stall::output_stopped, panel_state::idle, SIGTERM},
    {"output_stopped_after_the_quit_key", stall::output_stopped, panel_state::in_the_quit_tear_down,
     SIGINT},
    {"reader_stalled_interrupt", stall::reader_stalled, panel_state::in_a_write, SIGINT},
    {"reader_stalled_termination", stall::reader_stalled, panel_state::in_a_write, SIGTERM},
    {"reader_stalled_hang_up", stall::reader_stalled, panel_state::in_a_write, SIGHUP},
    {"reader_stalled_while_idle", stall::reader_stalled, panel_state::idle, SIGTERM},
    {"reader_stalled_after_the_quit_key", stall::reader_stalled, panel_state::in_the_quit_tear_down,
     SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(cases, stuck_terminal_signal, ::testing::ValuesIn(stuck_cases),
                         [](const ::testing::TestParamInfo<stuck_case> &each) {
                           return std::string(each.param.name);
                         });

// The panel in a write that the terminal holds up, for either kind of stall.
class stuck_terminal_watch : public stuck_terminal, public ::testing::WithParamInterface<stall> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(stuck_terminal::SetUp());
    ASSERT_NO_FATAL_FAILURE(stall_terminal(GetParam()));
    ASSERT_NO_FATAL_FAILURE(block_in_write());
  }

  // Lets the output flow again, and waits until the terminal has room.
  void let_output_flow() {
    if (GetParam() == stall::output_stopped) {
      ASSERT_EQ(terminal.send("\x11"), 0);
    } else {
      terminal.resume_output();
    }
    ASSERT_TRUE(wait_until_output_is(true)) << "the terminal took no output again";
  }

  // Stalls the terminal again, as before.
  void stall_again() {
    if (GetParam() == stall::output_stopped) {
      ASSERT_EQ(terminal.send("\x13"), 0);
    } else {
      ASSERT_EQ(terminal.stall_output(), 0);
    }
    ASSERT_TRUE(wait_until_output_is(false)) << "the terminal still took output";
  }

  bool wait_until_output_is(bool taken) {
    const auto until = within(patient);
    while (terminal.takes_output() != taken) {
      if (support::clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Waits until the terminal's modes are want again.
  bool wait_for_modes(const termios &want) {
    const auto until = within(patient);
    for (;;) {
      const auto now = terminal.terminal_modes();
      if (now && modes_difference(want, *now).empty()) return true;
      if (support::clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// The watch looks every twentieth of a second from the stop signal on and
// gives the terminal up within two looks, and the panel puts the modes back
// at once: a tenth of a second.  A bound of four times that still tells
// apart a watch that looks every half second.
TEST_P(stuck_terminal_watch, gives_the_terminal_up_within_a_tenth_of_a_second) {
  const auto before = new_terminal_modes();
  ASSERT_TRUE(before);
  const auto signalled = support::clock::now();
  ASSERT_EQ(terminal.signal(SIGTERM), 0);
  ASSERT_TRUE(wait_for_modes(*before)) << "the modes never came back";
  EXPECT_LT(support::clock::now() - signalled, std::chrono::milliseconds(400))
      << "the watch looked too seldom";
  const support::exit_status status = terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
}

// The output flows again as the watch's first look after the stop signal
// comes, and stalls once more right after it: the watch goes on looking,
// and the panel still ends.
TEST_P(stuck_terminal_watch, ends_when_the_terminal_stalls_again_after_the_first_look) {
  const int traced = support::hold_around_next_handler(
      terminal.pid(), [&] { ASSERT_EQ(terminal.signal(SIGTERM), 0); },
      [](int sig) { return sig != SIGTERM; }, [&] { let_output_flow(); }, [&] { stall_again(); });
  if (traced < 0 && errno != ESRCH) {
    GTEST_SKIP() << "tracing tondrik failed: " << std::strerror(errno);
  }
  ASSERT_EQ(traced, 0) << "tondrik ended before its watch looked";
  ASSERT_FALSE(HasFatalFailure());
  const support::exit_status status = terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
}

INSTANTIATE_TEST_SUITE_P(stalls, stuck_terminal_watch,
                         ::testing::Values(stall::output_stopped, stall::reader_stalled),
                         [](const ::testing::TestParamInfo<stall> &each) {
                           return std::string(name_of(each.param));
                         });

// Ctrl-Q before any signal: the blocked write goes through, the panel shows
// the new position, takes keys and ends as ever.
TEST_F(stuck_terminal, goes_on_once_the_output_flows_again) {
  ASSERT_NO_FATAL_FAILURE(stall_terminal(stall::output_stopped));
  ASSERT_NO_FATAL_FAILURE(block_in_write());
  ASSERT_EQ(terminal.send("\x11"), 0);
  ASSERT_TRUE(terminal.wait_for_screen(
      [&] {
        return terminal.text_at(time_row, time_col, time_width) != "03 00:00" &&
               terminal.row_text(7) == frame_rows[7];
      },
      within(patient)))
      << terminal.screen_text();
  ASSERT_EQ(terminal.send("p"), 0);
  ASSERT_TRUE(daemon.wait_for_line("PLAY", within(patient)));
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  EXPECT_EQ(terminal.screen_text(), std::string(24, '\n'));
}

}  // namespace
