// The panel's waits and signals end to end: a resize in a slow exchange, the
// suspend key again and again under a job-control shell, the wait in the
// background for the foreground, an ignored SIGHUP or SIGTSTP, and the
// signals the panel holds back outside its waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "temp_dir.h"
#include "trace_stop.h"

namespace {

using std::chrono::milliseconds;
using support::daemon_event;
using support::daemon_reply;
using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

const char *const playing_status = "<playing> a = 3, b = 1:02.45";

// What the job-control shell writes when the job stops (see the soak's
// job_shell.cpp).
const std::string stopped_notice = "[job stopped]";

// What the shell writes when it continues the job in the background, and
// when the job stops there.
const std::string background_notice = "[job continued in the background]";
const std::string stopped_in_background_notice = "[job stopped in the background]";

// xterm's sequence for leaving the alternate screen, as curses ends.
const std::string leave_alternate = "\x1b[?1049l";

int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

class signal_wait_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start(), 0);
    daemon.set_status(playing_status);
  }

  // Starts tondrik in an 80x24 xterm in the C locale, behind the given
  // words (a shell and its arguments), and waits for the first readout.
  void start_panel(std::vector<std::string> before = {}) {
    support::pty_options options;
    options.env = {{"LC_ALL", std::string("C")}};
    before.insert(before.end(), {TONDRIK_PATH, "-s", daemon.socket_path()});
    ASSERT_EQ(terminal.start(before, options), 0);
    ASSERT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
  }

  // Starts tondrik as the job of the soak's job-control shell, with the
  // shell's options; job becomes the job's process id.
  void start_job(std::vector<std::string> shell_options = {}) {
    std::vector<std::string> words = {TONDRIK_SOAK_SHELL, dir.path("job.pid")};
    words.insert(words.end(), shell_options.begin(), shell_options.end());
    ASSERT_NO_FATAL_FAILURE(start_panel(words));
    std::ifstream file(dir.path("job.pid"));
    file >> job;
    ASSERT_GT(job, 0);
  }

  // True when the screen's first rows are exactly rows.
  bool shows_rows(const std::vector<std::string> &rows) const {
    for (size_t row = 0; row < rows.size(); ++row) {
      if (terminal.row_text(static_cast<int>(row)) != rows[row]) return false;
    }
    return true;
  }

  // Waits until the screen's first rows are exactly rows.
  bool wait_for_rows(const std::vector<std::string> &rows) {
    return terminal.wait_for_rows(rows, within(patient));
  }

  // Waits until the shell has said that the job stopped once more than
  // before; false when tondrik ended or the deadline passed first.
  bool wait_for_stop(int before) {
    return terminal.wait_for_screen(
        [&] { return count_of(terminal.raw_output(), stopped_notice) > before; }, within(patient));
  }

  int stops() const { return count_of(terminal.raw_output(), stopped_notice); }

  // Types key and waits until its command has reached the daemon with a
  // STATUS after it.
  bool type_and_wait(const std::string &key, const std::string &command) {
    const size_t before = daemon.lines().size();
    if (terminal.send(key) < 0) return false;
    return daemon.wait_until(
        [&] {
          const auto lines = daemon.lines();
          for (size_t i = before; i + 1 < lines.size(); ++i) {
            if (lines[i] == command && lines[i + 1] == "STATUS") return true;
          }
          return false;
        },
        within(patient));
  }

  // Ctrl-Z, and the shell's word that the job stopped.
  void suspend() {
    const int before = stops();
    const size_t from = terminal.raw_size();
    ASSERT_EQ(terminal.send("\x1a"), 0);
    ASSERT_TRUE(wait_for_stop(before)) << terminal.screen_text();
    expect_left_curses(from);
  }

  // The panel left curses, and with it the alternate screen, before the
  // shell said that it stopped: it stopped for the suspend key, not by the
  // signal's default action.
  void expect_left_curses(size_t from) {
    const std::string raw = terminal.raw_output().substr(from);
    const size_t left = raw.find(leave_alternate);
    EXPECT_TRUE(left != std::string::npos && left < raw.find(stopped_notice))
        << "stopped without leaving curses";
  }

  // fg at the shell, and the panel back whole.
  void resume(const std::string &state = "playing", const std::string &time = "03 01:02") {
    ASSERT_EQ(terminal.send("fg\n"), 0);
    ASSERT_TRUE(wait_for_rows(panel_rows(state, time))) << terminal.screen_text();
  }

  // bg at the shell, and its word that the job goes on in the background.
  void continue_in_background() {
    const int before = count_of(terminal.raw_output(), background_notice);
    ASSERT_EQ(terminal.send("bg\n"), 0);
    ASSERT_TRUE(terminal.wait_for_screen(
        [&] { return count_of(terminal.raw_output(), background_notice) > before; },
        within(patient)))
        << terminal.screen_text();
  }

  void quit() {
    ASSERT_EQ(terminal.send("q"), 0);
    EXPECT_EQ(terminal.wait_exit(within(patient)), 0) << terminal.screen_text();
  }

  support::temp_dir dir;
  fake_daemon daemon;
  pty_terminal terminal;
  pid_t job = -1;
};

// A resize while the daemon is slow to answer is drawn when the exchange is
// over, without a key: the window narrowed and widened again during the
// exchange shows the whole frame once more.
TEST_F(signal_wait_test, a_resize_during_a_slow_exchange_shows_the_whole_frame_without_a_key) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  daemon.on("STATUS",
            daemon_reply::after(milliseconds(300), std::string(playing_status) + "\nOK\n"));
  const int held = daemon.event_count(daemon_event::held, "STATUS");
  ASSERT_EQ(terminal.send("x"), 0);  // no action: only the STATUS after it
  ASSERT_TRUE(daemon.wait_until(
      [&] { return daemon.event_count(daemon_event::held, "STATUS") > held; }, within(patient)));
  ASSERT_EQ(terminal.resize(30, 10), 0);
  ASSERT_EQ(terminal.resize(80, 24), 0);
  EXPECT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
  quit();
}

// A key and the suspend key at once: the suspend key discards the key that
// the panel may have seen waiting but not yet read; the panel must take the
// empty read for the discard it is, stop, and come back.  The discard has
// to fall between the two, so the case is tried many times over.
TEST_F(signal_wait_test, the_suspend_key_right_after_a_key_suspends_and_does_not_end) {
  ASSERT_NO_FATAL_FAILURE(start_job());
  for (int attempt = 0; attempt < 300; ++attempt) {
    const int before = stops();
    ASSERT_EQ(terminal.send("n"), 0);
    const auto until = support::clock::now() + std::chrono::microseconds(attempt % 60 * 5);
    while (support::clock::now() < until) {
    }
    ASSERT_EQ(terminal.send("\x1a"), 0);
    ASSERT_TRUE(wait_for_stop(before)) << "attempt " << attempt << ":\n" << terminal.screen_text();
    ASSERT_NO_FATAL_FAILURE(resume());
  }
  quit();
}

// After a first suspension, the signals are held outside the waits as
// before: a second Ctrl-Z that comes while tondrik is between its waits (held
// right after it wrote a STATUS) stops it in the wait that follows, with no
// key to wake it.
TEST_F(signal_wait_test, a_second_suspend_key_between_waits_stops_the_panel_at_once) {
  ASSERT_NO_FATAL_FAILURE(start_job());
  ASSERT_NO_FATAL_FAILURE(suspend());
  ASSERT_NO_FATAL_FAILURE(resume());
  const int before = stops();
  const size_t from = terminal.raw_size();
  const auto press_key = [&] { ASSERT_EQ(terminal.send("x"), 0); };
  const auto suspend_key = [&] { ASSERT_EQ(terminal.send("\x1a"), 0); };
  if (support::hold_after_next_call(job, press_key, suspend_key) < 0) {
    GTEST_SKIP() << "tracing tondrik failed: " << std::strerror(errno);
  }
  ASSERT_TRUE(wait_for_stop(before)) << terminal.screen_text();
  expect_left_curses(from);
  ASSERT_NO_FATAL_FAILURE(resume());
  quit();
}

// Modes that the user set at the shell while the panel was stopped are the
// shell's modes from then on: the panel's end puts them back, not the older
// ones.
TEST_F(signal_wait_test, modes_changed_at_the_shell_while_suspended_are_kept_at_the_end) {
  ASSERT_NO_FATAL_FAILURE(start_job());
  const auto before = terminal.terminal_modes();
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->c_iflag & IXANY);
  ASSERT_NO_FATAL_FAILURE(suspend());
  ASSERT_EQ(terminal.send("stty ixany\n"), 0);
  ASSERT_NO_FATAL_FAILURE(resume());
  quit();
  const auto after = terminal.terminal_modes();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->c_iflag & IXANY) << "the modes from before the suspension came back";
  EXPECT_TRUE(after->c_lflag & ICANON);
}

// A status that changed while the panel was stopped shows as soon as it is
// back, not a key wait later.  The stop comes right after a readout, in the
// key wait it begins; when fg follows within half of that wait's second, the
// readout after fg must come before the wait would have run out.
TEST_F(signal_wait_test, a_status_changed_while_suspended_shows_at_once_after_fg) {
  ASSERT_NO_FATAL_FAILURE(start_job());
  bool tried = false;
  for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
    daemon.set_status(playing_status);
    ASSERT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
    const int replies = daemon.event_count(daemon_event::replied, "STATUS");
    ASSERT_EQ(terminal.send("x"), 0);
    ASSERT_TRUE(daemon.wait_until(
        [&] { return daemon.event_count(daemon_event::replied, "STATUS") > replies; },
        within(patient)));
    const auto replied = daemon.events().back().at;
    std::this_thread::sleep_for(milliseconds(50));  // into the key wait
    ASSERT_NO_FATAL_FAILURE(suspend());
    daemon.set_status("<paused> a = 4, b = 2:03.0");
    const size_t lines = daemon.lines().size();
    const auto fg_at = support::clock::now();
    ASSERT_NO_FATAL_FAILURE(resume("paused", "04 02:03"));
    if (fg_at - replied > milliseconds(500)) continue;  // too late to tell
    tried = true;
    const auto events = daemon.events();
    support::clock::time_point polled{};
    for (const auto &event : events) {
      if (event.kind == daemon_event::line && event.at >= fg_at) {
        polled = event.at;
        break;
      }
    }
    EXPECT_LT(polled - replied, milliseconds(1000))
        << "the status after fg waited for the key wait's time-out";
    EXPECT_GT(daemon.lines().size(), lines);
  }
  if (!tried) GTEST_SKIP() << "the machine was too slow to stop and continue within 500 ms";
  quit();
}

// Under nohup, a panel stopped by the suspend key whose terminal then goes
// away: the shell passes the hang-up on, which the panel ignores, and
// continues it.  With no terminal left, no process group will ever hold it:
// the panel ends instead of waiting for the foreground.
TEST_F(signal_wait_test, a_suspended_panel_under_nohup_ends_when_its_terminal_goes_away) {
  ASSERT_NO_FATAL_FAILURE(start_job({"--ignore-hangup"}));
  ASSERT_NO_FATAL_FAILURE(suspend());
  terminal.hang_up();
  const support::exit_status status = terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
}

// A shell that gives a job running in the background the terminal without
// a SIGCONT: the panel finds out by looking, every quarter of a second, and
// draws itself whole.  The terminal is given right after the panel's first
// look, so that a bound of six looks still tells apart a panel that looks
// ten times less often.
TEST_F(signal_wait_test, given_the_terminal_without_a_continue_it_comes_back_at_its_next_look) {
  ASSERT_NO_FATAL_FAILURE(start_job());
  ASSERT_NO_FATAL_FAILURE(suspend());
  ASSERT_NO_FATAL_FAILURE(continue_in_background());
  // Asleep only once it has looked and found the terminal another's.
  ASSERT_TRUE(support::wait_until_asleep(job, within(patient)));
  const auto given = support::clock::now();
  ASSERT_EQ(terminal.send("tcsetpgrp\n"), 0);
  ASSERT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
  EXPECT_LT(support::clock::now() - given, milliseconds(1500))
      << "the panel looked for the foreground too seldom";
  quit();
}

// The suspend key's signal while the panel waits in the background stops it
// there; fg then continues it in the foreground, where it runs and draws
// itself whole, not stopped again by the same request, and q ends it.
TEST_F(signal_wait_test, stopped_again_in_the_background_it_comes_back_with_fg_and_q_ends) {
  ASSERT_NO_FATAL_FAILURE(start_job());
  ASSERT_NO_FATAL_FAILURE(suspend());
  ASSERT_NO_FATAL_FAILURE(continue_in_background());
  ASSERT_EQ(kill(job, SIGTSTP), 0);
  ASSERT_TRUE(terminal.wait_for_screen(
      [&] { return count_of(terminal.raw_output(), stopped_in_background_notice) > 0; },
      within(patient)))
      << terminal.screen_text();
  const int before = stops();
  ASSERT_EQ(terminal.send("fg\n"), 0);
  const auto rows = panel_rows("playing", "03 01:02");
  ASSERT_TRUE(terminal.wait_for_screen([&] { return stops() > before || shows_rows(rows); },
                                       within(patient)))
      << terminal.screen_text();
  ASSERT_EQ(stops(), before) << "the panel stopped again after fg";
  quit();
}

// Under nohup a SIGHUP, with the terminal still there, is ignored: the panel
// goes on taking keys.
TEST_F(signal_wait_test, an_ignored_hang_up_leaves_the_panel_running) {
  ASSERT_NO_FATAL_FAILURE(start_panel({"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""}));
  ASSERT_EQ(terminal.signal(SIGHUP), 0);
  ASSERT_TRUE(type_and_wait("p", "PLAY")) << terminal.screen_text();
  quit();
}

// With SIGTSTP ignored, as a shell without job control leaves it, the
// suspend key does nothing and the quit key still ends the panel.  Under the
// job shell the job's process group is not orphaned, so that a panel that
// took SIGTSTP over after all would really stop.
TEST_F(signal_wait_test, an_ignored_suspend_key_does_nothing_and_q_still_ends) {
  ASSERT_NO_FATAL_FAILURE(start_job({"--ignore", std::to_string(SIGTSTP)}));
  ASSERT_EQ(terminal.send("\x1a"), 0);
  // A key's exchange after the suspend key: a signal still pending would be
  // let in by its wait at the latest.
  ASSERT_TRUE(type_and_wait("p", "PLAY")) << terminal.screen_text();
  quit();
  EXPECT_EQ(count_of(terminal.raw_output(), stopped_notice), 0);
}

#ifdef __linux__

// The signals that the panel holds back outside its waits, each let in only
// inside a wait, where it ends the wait at once: those that stop or suspend
// it, the resize and the continue, and those that end it by themselves once
// it has restored the terminal; and the output watch's own signal, which its
// timer raises only once a stop signal came.
const int held_signals[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGTSTP,   SIGWINCH, SIGCONT, SIGQUIT,  SIGUSR1,
    SIGUSR2, SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU,  SIGXFSZ, SIGRTMIN,
};

// The blocked signals of pid's main thread, from /proc.
uint64_t blocked_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 7, "SigBlk:") == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return 0;
}

std::string names_of(uint64_t mask) {
  std::string text;
  for (int sig = 1; sig <= 64; ++sig) {
    if (mask & (uint64_t{1} << (sig - 1)))
      text += std::string(text.empty() ? "" : " ") + strsignal(sig);
  }
  return "[" + text + "]";
}

// Read while tondrik is held right after it wrote a STATUS: between the key
// wait and the exchange's wait, where exactly the held signals are blocked.
TEST_F(signal_wait_test, holds_exactly_its_signals_between_waits) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  uint64_t expected = 0;
  for (const int sig : held_signals) expected |= uint64_t{1} << (sig - 1);
  uint64_t blocked = 0;
  const auto press_key = [&] { ASSERT_EQ(terminal.send("x"), 0); };
  const auto read_mask = [&] { blocked = blocked_signals(terminal.pid()); };
  if (support::hold_after_next_call(terminal.pid(), press_key, read_mask) < 0) {
    GTEST_SKIP() << "tracing tondrik failed: " << std::strerror(errno);
  }
  EXPECT_EQ(blocked, expected) << "blocked " << names_of(blocked) << ", not " << names_of(expected);
  quit();
}

#endif

}  // namespace
