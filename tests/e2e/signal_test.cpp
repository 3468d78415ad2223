// The panel under the signals and job-control moves that a user or a shell
// makes: the quit key and the other signals that end a process, bg and
// kill %1 after the suspend key, SIGSTOP and fg, a terminal that goes away
// under nohup while the daemon is silent, and waits that handle signals only
// as they return, as FreeBSD's ppoll may.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "temp_dir.h"

namespace {

using support::daemon_reply;
using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

constexpr int screen_rows = 24;
const char *const playing_status = "<playing> track = 3, position = 1:02.";
const std::string enter_alternate = "\x1b[?1049h";
const std::string leave_alternate = "\x1b[?1049l";

template <class test_case>
std::string case_name(const ::testing::TestParamInfo<test_case> &each) {
  return each.param.name;
}

class signal_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start(), 0);
    daemon.set_status(playing_status);
  }

  // Starts argv on an 80x24 xterm in the C locale.
  void start(const std::vector<std::string> &argv) {
    support::pty_options options;
    options.env = {{"LC_ALL", std::string("C")}, {"TERM", std::string("xterm-256color")}};
    ASSERT_EQ(terminal.start(argv, options), 0);
  }

  // Starts a shell with job control that runs script; "$0" is tondrik (or
  // program), "$1" the daemon's socket and "$2" a file for a process id.
  void start_shell(const std::string &script, const std::string &program = TONDRIK_PATH) {
    start({"/bin/sh", "-m", "-c", script, program, daemon.socket_path(), pid_file()});
  }

  std::string pid_file() const { return dir.path("pid"); }

  // The number that the shell wrote into the pid file (a process id or an
  // exit status), or -1.
  pid_t read_pid() const {
    const auto until = within(patient);
    for (;;) {
      std::ifstream in(pid_file());
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      if (support::clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool wait_for_panel() const {
    const auto rows = panel_rows(padded("playing", state_width), "03 01:02");
    return terminal.wait_for_screen(
        [&] {
          for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            if (terminal.row_text(row) != rows[static_cast<size_t>(row)]) return false;
          }
          return true;
        },
        within(patient));
  }

  bool wait_for_output(const std::string &text) const {
    return terminal.wait_for_screen(
        [&] { return terminal.raw_output().find(text) != std::string::npos; }, within(patient));
  }

  // Presses p and waits for its PLAY to reach the daemon.
  bool play_arrives() {
    const int before = daemon.count("PLAY");
    if (terminal.send("p") < 0) return false;
    return daemon.wait_until([&] { return daemon.count("PLAY") > before; }, within(patient));
  }

  // Expects the terminal's modes to be a shell's cooked ones.
  void expect_cooked_modes() const {
    const auto modes = terminal.terminal_modes();
    ASSERT_TRUE(modes);
    EXPECT_TRUE(modes->c_lflag & ICANON);
    EXPECT_TRUE(modes->c_lflag & ECHO);
    EXPECT_TRUE(modes->c_iflag & ICRNL);
  }

  support::temp_dir dir;
  fake_daemon daemon;  // outlives the program, which is ended first
  pty_terminal terminal;
};

// A signal whose default action ends the process, and how it is sent.
struct fatal_case {
  const char *name;
  int sig;
  const char *key;  // typed instead of sending the signal, when not null
};

void PrintTo(const fatal_case &c, std::ostream *out) {
  *out << c.name;
}

class fatal_signal : public signal_test, public ::testing::WithParamInterface<fatal_case> {};

// Each ends the process by itself still, but only once the screen is
// cleared and the modes are back.  No core file is left behind.
TEST_P(fatal_signal, ends_the_process_after_restoring_the_terminal) {
  const fatal_case &c = GetParam();
  start(
      {"/bin/sh", "-c", "ulimit -c 0; exec \"$0\" -s \"$1\"", TONDRIK_PATH, daemon.socket_path()});
  ASSERT_TRUE(wait_for_panel()) << terminal.screen_text();
  if (c.key) {
    ASSERT_EQ(terminal.send(c.key), 0);
  } else {
    ASSERT_EQ(terminal.signal(c.sig), 0);
  }
  const auto status = terminal.wait_exit(within(patient));
  EXPECT_EQ(status.signal, c.sig) << status;
  EXPECT_EQ(terminal.screen_text(), std::string(screen_rows, '\n'));
  expect_cooked_modes();
}

const fatal_case fatal_cases[] = {
    {"quit_key", SIGQUIT, "\x1c"},         {"user_1", SIGUSR1, nullptr},
    {"user_2", SIGUSR2, nullptr},          {"alarm", SIGALRM, nullptr},
    {"virtual_alarm", SIGVTALRM, nullptr}, {"profiling", SIGPROF, nullptr},
    {"cpu_limit", SIGXCPU, nullptr},       {"file_size_limit", SIGXFSZ, nullptr},
};

INSTANTIATE_TEST_SUITE_P(cases, fatal_signal, ::testing::ValuesIn(fatal_cases),
                         case_name<fatal_case>);

// A signal that the caller ignores stays ignored.
TEST_F(signal_test, an_ignored_fatal_signal_stays_ignored) {
  start(
      {"/bin/sh", "-c", "trap '' USR1; exec \"$0\" -s \"$1\"", TONDRIK_PATH, daemon.socket_path()});
  ASSERT_TRUE(wait_for_panel()) << terminal.screen_text();
  ASSERT_EQ(terminal.signal(SIGUSR1), 0);
  EXPECT_TRUE(play_arrives());
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
}

// After the suspend key, bg continues the panel in the background while the
// shell's line editor holds the terminal in its own raw modes.  The panel
// touches nothing and waits, not stopped by its own output; after fg it
// takes the shell's modes of that moment, and leaves them at the end.
TEST_F(signal_test, continued_in_the_background_the_panel_waits_for_fg) {
  start_shell(
      "\"$0\" -s \"$1\"; jobs -p > \"$2\"; stty -icanon -echo -icrnl; bg; read line; "
      "stty icanon echo icrnl; fg");
  ASSERT_TRUE(wait_for_panel()) << terminal.screen_text();
  ASSERT_EQ(terminal.send("\x1a"), 0);
  ASSERT_TRUE(wait_for_output(leave_alternate)) << terminal.screen_text();
  const pid_t panel = read_pid();
  ASSERT_GT(panel, 0);
  EXPECT_TRUE(support::wait_until_asleep(panel, within(patient)))
      << "the panel in the background is not waiting";
  const auto modes = terminal.terminal_modes();
  ASSERT_TRUE(modes);
  EXPECT_FALSE(modes->c_lflag & ICANON) << "the panel changed the shell's modes";
  const size_t left = terminal.raw_output().rfind(leave_alternate);
  EXPECT_EQ(terminal.raw_output().find(enter_alternate, left), std::string::npos)
      << "the panel drew in the background";

  ASSERT_EQ(terminal.send("\n"), 0);  // the shell's read, then fg
  EXPECT_TRUE(terminal.wait_for_screen(
      [&] { return terminal.raw_output().find(enter_alternate, left) != std::string::npos; },
      within(patient)));
  EXPECT_TRUE(wait_for_panel()) << terminal.screen_text();
  EXPECT_TRUE(play_arrives());
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  expect_cooked_modes();
}

// kill %1 as bash sends it to a stopped job: SIGTERM, then SIGCONT (here
// from bg, so that the shell knows the job runs again and waits for its
// end).  The panel, continued in the background, ends at once with status 0
// and writes nothing more.
TEST_F(signal_test, kill_of_a_suspended_panel_ends_it_in_the_background) {
  start_shell(
      "\"$0\" -s \"$1\"; kill -TERM %1; bg %1 >/dev/null; wait %1; echo $? > \"$2\"; "
      "read line");
  ASSERT_TRUE(wait_for_panel()) << terminal.screen_text();
  ASSERT_EQ(terminal.send("\x1a"), 0);
  EXPECT_EQ(read_pid(), 0) << "the panel did not end with status 0";
  ASSERT_EQ(terminal.send("\n"), 0);  // the shell's read
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  // Read once the terminal is closed: the shell's word can come before the
  // reader has taken in the panel's last output.
  const std::string raw = terminal.raw_output();
  const size_t left = raw.rfind(leave_alternate);
  ASSERT_NE(left, std::string::npos);
  EXPECT_EQ(raw.find("Quit", left), std::string::npos) << "the panel drew in the background";
  expect_cooked_modes();
}

// SIGSTOP stops the panel without the suspend key; the shell writes over the
// frame and sets its own modes.  After fg the panel has its own modes back
// and its frame whole.
TEST_F(signal_test, after_sigstop_and_fg_the_panel_takes_its_terminal_back) {
  start_shell(
      "sh -c 'echo $$ > \"$2\"; exec \"$0\" -s \"$1\"' \"$0\" \"$1\" \"$2\"; "
      "echo '[job stopped]'; stty icanon echo icrnl; fg");
  ASSERT_TRUE(wait_for_panel()) << terminal.screen_text();
  const pid_t panel = read_pid();
  ASSERT_GT(panel, 0);
  ASSERT_EQ(kill(panel, SIGSTOP), 0);
  ASSERT_TRUE(wait_for_output("[job stopped]")) << terminal.screen_text();
  EXPECT_TRUE(wait_for_panel()) << terminal.screen_text();
  EXPECT_TRUE(play_arrives()) << "the key waits for a line end";
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  expect_cooked_modes();
}

// Under nohup the terminal goes away in the middle of an exchange that the
// daemon never answers: the panel ends all the same.
struct gone_case {
  const char *name;
  const char *command;  // the exchange that the daemon never answers
  const char *key;      // the key that starts it
};

void PrintTo(const gone_case &c, std::ostream *out) {
  *out << c.name;
}

class terminal_gone : public signal_test, public ::testing::WithParamInterface<gone_case> {};

TEST_P(terminal_gone, during_a_silent_exchange_ends_the_panel) {
  const gone_case &c = GetParam();
  start(
      {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" -s \"$1\"", TONDRIK_PATH, daemon.socket_path()});
  ASSERT_TRUE(wait_for_panel()) << terminal.screen_text();
  daemon.on(c.command, daemon_reply::never());
  ASSERT_EQ(terminal.send(c.key), 0);
  ASSERT_TRUE(daemon.wait_until(
      [&] { return daemon.event_index(support::daemon_event::held, c.command) >= 0; },
      within(patient)));
  terminal.hang_up();
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  EXPECT_TRUE(daemon.settle(within(patient)));
  EXPECT_EQ(daemon.lines().back(), c.command) << "a command followed before the reply's end";
}

const gone_case gone_cases[] = {
    {"status", "STATUS", "x"},
    {"key_command", "PLAY", "p"},
};

INSTANTIATE_TEST_SUITE_P(cases, terminal_gone, ::testing::ValuesIn(gone_cases),
                         case_name<gone_case>);

// With waits that handle signals only as they return, the suspend key
// pressed while no key comes stops the panel at the time-out, not at the
// next key; fg brings it back.
TEST_F(signal_test, with_signals_handled_at_the_time_out_the_suspend_key_stops_the_panel) {
  start_shell("\"$0\" -s \"$1\"; fg", LATE_SIGNALS_PATH);
  ASSERT_TRUE(wait_for_panel()) << terminal.screen_text();
  ASSERT_EQ(terminal.send("\x1a"), 0);
  EXPECT_TRUE(wait_for_output(leave_alternate)) << terminal.screen_text();
  EXPECT_TRUE(wait_for_panel()) << terminal.screen_text();
  EXPECT_TRUE(play_arrives());
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
}

// ... and a resize whose signal comes with the time-out is drawn then.
TEST_F(signal_test, with_signals_handled_at_the_time_out_a_resize_is_drawn) {
  start({LATE_SIGNALS_PATH, "-s", daemon.socket_path()});
  ASSERT_TRUE(wait_for_panel()) << terminal.screen_text();
  const size_t before = terminal.raw_size();
  ASSERT_EQ(terminal.resize(20, 24), 0);
  ASSERT_TRUE(
      terminal.wait_for_screen([&] { return terminal.raw_size() > before; }, within(patient)))
      << "the narrowed window was not drawn";
  ASSERT_EQ(terminal.resize(80, 24), 0);
  EXPECT_TRUE(wait_for_panel()) << terminal.screen_text();
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
}

}  // namespace
