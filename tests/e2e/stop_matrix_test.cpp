// A stop signal ends the panel wherever it is and whatever holds it up: each
// state of the panel × each kind of stall × each stop signal, one table.  In
// every case the panel ends with status 0, is never stopped once the signal
// came, and leaves the terminal's modes as they were.  The panel runs as the
// job of a job-control shell, so that a panel that stopped where it should
// end would really stop, and the shell would say so.  And a panel started in
// the background: it stops before it touches the terminal, and a stop
// signal while it is stopped ends it once it is continued.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "flooding_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "stalled_panel.h"
#include "temp_dir.h"
#include "terminal_modes.h"
#include "trace_stop.h"

namespace {

using std::chrono::milliseconds;
using support::daemon_event;
using support::daemon_reply;
using support::patient;
using support::within;

// Where the stop signal finds the panel.
enum class panel_state {
  start_up,     // curses starting: right after its first change of the modes
  first_frame,  // blocked in the write of the first frame
  poll_update,  // in a poll: blocked in the update of the fields, or reading
                // a reply that never ends
  repaint,      // blocked in the redraw key's repaint
  suspension,   // the suspend key: blocked in curses' leaving of the
                // terminal, or stopped in the middle of a flood
  after_fg,     // blocked in the redraw after fg, or back in a flood after it
  background,   // started in the background: stopped before touching the
                // terminal, and continued after the signal (as by kill %1)
  quit,         // blocked in the quit key's tear-down
};

// What holds the panel up.
enum class stall {
  output_stopped,  // Ctrl-S
  reader_stalled,  // the terminal's reader stopped reading, its buffer full
  socket_flood,    // a daemon that sends faster than the panel reads
};

// The stop signal, and how it comes.
enum class stop {
  termination,    // SIGTERM
  interrupt_key,  // Ctrl-C typed on the terminal
  hang_up,        // SIGHUP
};

struct stop_case {
  panel_state state;
  stall how;
  stop by;
};

const char *name_of(panel_state state) {
  switch (state) {
    case panel_state::start_up:
      return "start_up";
    case panel_state::first_frame:
      return "first_frame";
    case panel_state::poll_update:
      return "poll_update";
    case panel_state::repaint:
      return "repaint";
    case panel_state::suspension:
      return "suspension";
    case panel_state::after_fg:
      return "after_fg";
    case panel_state::background:
      return "background";
    case panel_state::quit:
      return "quit";
  }
  return "?";
}

const char *name_of(stall how) {
  switch (how) {
    case stall::output_stopped:
      return "output_stopped";
    case stall::reader_stalled:
      return "reader_stalled";
    case stall::socket_flood:
      return "socket_flood";
  }
  return "?";
}

const char *name_of(stop by) {
  switch (by) {
    case stop::termination:
      return "sigterm";
    case stop::interrupt_key:
      return "interrupt_key";
    case stop::hang_up:
      return "sighup";
  }
  return "?";
}

std::string case_name(const stop_case &c) {
  return std::string(name_of(c.state)) + "_" + name_of(c.how) + "_" + name_of(c.by);
}

void PrintTo(const stop_case &c, std::ostream *out) {
  *out << case_name(c);
}

// The combinations that can be reached; the others are left out:
// - A flood holds up only an exchange with the daemon, and the panel has
//   none during curses' start-up, its first frame, the redraw key's repaint,
//   the wait before a start in the background or the quit key's tear-down:
//   its exchanges come between them.
// - The interrupt key typed while the output is stopped starts the output
//   again (Linux's line discipline does so for every key that sends a
//   signal while IXON is set): the key ends the stall itself.
// - The interrupt key goes to the terminal's foreground process group, which
//   a stopped panel (started in the background, or suspended during a
//   flood) is not in: the key can't reach it.
bool reachable(const stop_case &c) {
  if (c.how == stall::socket_flood) {
    const bool in_an_exchange = c.state == panel_state::poll_update ||
                                c.state == panel_state::suspension ||
                                c.state == panel_state::after_fg;
    if (!in_an_exchange) return false;
  }
  if (c.by == stop::interrupt_key) {
    if (c.how == stall::output_stopped) return false;
    if (c.state == panel_state::background) return false;
    if (c.state == panel_state::suspension && c.how == stall::socket_flood) return false;
  }
  return true;
}

std::vector<stop_case> stop_cases() {
  std::vector<stop_case> cases;
  for (const auto state : {panel_state::start_up, panel_state::first_frame,
                           panel_state::poll_update, panel_state::repaint, panel_state::suspension,
                           panel_state::after_fg, panel_state::background, panel_state::quit}) {
    for (const auto how : {stall::output_stopped, stall::reader_stalled, stall::socket_flood}) {
      for (const auto by : {stop::termination, stop::interrupt_key, stop::hang_up}) {
        const stop_case c{state, how, by};
        if (reachable(c)) cases.push_back(c);
      }
    }
  }
  return cases;
}

// A status whose position is the given number of seconds.
std::string status_at(int seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "<playing> a = 3, b = %d:%02d.", seconds / 60, seconds % 60);
  return text;
}

// What the job-control shell writes when the job stops (see the soak's
// job_shell.cpp): for the suspend key, and for touching the terminal from
// the background.
const std::string stopped_notice = "[job stopped]";
const std::string stopped_for_output_notice = "[job stopped (tty output)]";

// The device whose confirmation the daemon holds back, so that the terminal
// can be stalled before curses starts.
const char *const held_device = "cd0";
const std::string held_device_line = std::string("device ") + held_device;
constexpr milliseconds confirmation_pause{1500};

// How much of a flood the panel takes in before the case goes on: far more
// than its socket holds, so that the panel is seen reading on and on.
constexpr size_t flood_taken = size_t{32} << 20;

// tondrik as the job of the job-control shell, the shell's words before it
// and the panel's options after it.
class job_panel : public ::testing::Test {
 protected:
  void TearDown() override {
    // A panel that stopped where it should have ended outlives its shell.
    if (job > 0 && kill(job, 0) == 0) kill(job, SIGKILL);
  }

  // Starts the shell, with its options, and tondrik as its job on the
  // socket, with the options after it; job becomes the job's process id.
  void start_job(std::vector<std::string> words, const std::vector<std::string> &shell_options,
                 const std::string &socket, const std::vector<std::string> &panel_options = {}) {
    words.insert(words.end(), {TONDRIK_SOAK_SHELL, dir.path("job.pid")});
    words.insert(words.end(), shell_options.begin(), shell_options.end());
    words.insert(words.end(), {TONDRIK_PATH, "-s", socket});
    words.insert(words.end(), panel_options.begin(), panel_options.end());
    support::pty_options options;
    options.env = {{"LC_ALL", std::string("C")}};
    ASSERT_EQ(terminal.start(words, options), 0);
    ASSERT_NO_FATAL_FAILURE(read_job());
  }

  // The job's process id, once the shell has written it.
  void read_job() {
    const auto until = within(patient);
    while (job <= 0 && support::clock::now() < until) {
      std::ifstream file(dir.path("job.pid"));
      if (!(file >> job)) std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_GT(job, 0) << "the shell never wrote the job's process id";
  }

  // Waits until the screen's first rows are exactly rows.
  bool wait_for_rows(const std::vector<std::string> &rows) {
    return terminal.wait_for_rows(rows, within(patient));
  }

  bool wait_for_notice(const std::string &notice) {
    return terminal.wait_for_screen(
        [&] { return terminal.raw_output().find(notice) != std::string::npos; }, within(patient));
  }

  // Waits for the job to end; true as soon as it is seen stopped instead.
  bool stops_before_the_end() {
    const auto until = within(patient);
    while (kill(job, 0) == 0 && support::clock::now() < until) {
      if (support::is_stopped(job)) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }

  support::temp_dir dir;
  support::fake_daemon daemon;
  support::pty_terminal terminal;
  pid_t job = -1;
};

class stop_matrix : public job_panel, public ::testing::WithParamInterface<stop_case> {
 protected:
  // Starts the daemon and the panel as the job of the job-control shell.
  void start() {
    const stop_case &c = GetParam();
    std::string socket;
    if (c.how == stall::socket_flood) {
      flood = std::make_unique<support::flooding_daemon>("<playing>\ntrack = ", "1");
      flood->answer_first(1, status_at(62) + "\nOK\n");
      ASSERT_EQ(flood->start(), 0);
      socket = flood->socket_path();
    } else {
      ASSERT_EQ(daemon.start(), 0);
      daemon.set_status(status_at(62));
      socket = daemon.socket_path();
    }
    std::vector<std::string> words;
    if (c.by == stop::interrupt_key) {
      // The typed interrupt key would discard the output that a stalled
      // reader left unread, and so end the stall, unless noflsh is set.
      words = {"/bin/sh", "-c", "stty noflsh && exec \"$0\" \"$@\""};
    }
    std::vector<std::string> shell_options;
    if (c.state == panel_state::background) shell_options.push_back("--background");
    std::vector<std::string> panel_options;
    const bool held_start = c.state == panel_state::start_up || c.state == panel_state::first_frame;
    if (held_start) {
      daemon.once(held_device_line, daemon_reply::after(confirmation_pause, "OK\n"));
      panel_options = {"-d", held_device};
    }
    ASSERT_NO_FATAL_FAILURE(start_job(words, shell_options, socket, panel_options));
    if (held_start || c.state == panel_state::background) return;
    ASSERT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
  }

  // Makes the terminal take no output, whoever reads the keys.
  void stall_output() {
    if (GetParam().how == stall::reader_stalled) {
      ASSERT_EQ(terminal.stall_output(), 0);
    } else {
      ASSERT_EQ(terminal.send("\x13"), 0);
    }
  }

  // Makes the terminal take no output while the panel reads its keys:
  // Ctrl-S and a key typed after it come to the panel in that order, so
  // that once the panel has polled for that key the output is stopped.
  void stall_panel_output() {
    ASSERT_NO_FATAL_FAILURE(stall_output());
    const int polls = daemon.count("STATUS");
    ASSERT_EQ(terminal.send("x"), 0);
    ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 1));
  }

  void wait_until_blocked_in_write(const char *what) {
    const auto until = within(patient);
    while (!support::stays_blocked_in_write(job)) {
      ASSERT_LT(support::clock::now(), until) << what << " never blocked";
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // Moves the position on and presses a key, over and over, until the
  // panel's write of the new position blocks.
  void block_in_update() {
    const auto moved_on = [](int round) { return status_at(62 + round); };
    ASSERT_TRUE(support::block_in_status_update(daemon, terminal, job, moved_on, within(patient)))
        << "the panel's updates never blocked";
  }

  // A key with no action, for a poll now, and the flood that answers it.
  void flood_the_next_poll() {
    ASSERT_EQ(terminal.send("x"), 0);
    ASSERT_TRUE(flood->wait_for_sent(flood_taken, within(patient)))
        << "the panel took in " << flood->sent() << " bytes of the flood";
  }

  // The daemon holds back its confirmation of the device until the terminal
  // is stalled; the case means nothing if it came first.
  void stall_before_curses_starts() {
    ASSERT_TRUE(daemon.wait_until(
        [&] { return daemon.event_index(daemon_event::held, held_device_line) >= 0; },
        within(patient)));
    ASSERT_NO_FATAL_FAILURE(stall_output());
    ASSERT_EQ(daemon.event_count(daemon_event::replied, held_device_line), 0)
        << "the machine was too slow to stall the terminal within " << confirmation_pause.count()
        << " ms";
  }

  // The suspend key, by its signal: typed, Linux's line discipline would
  // start stopped output again, and discard what a stalled reader left.
  void suspend() { ASSERT_EQ(kill(job, SIGTSTP), 0); }

  // Takes the panel to the case's state, with the stall in place, and sends
  // the stop signal there.
  void arrive_and_stop() {
    const stop_case &c = GetParam();
    switch (c.state) {
      case panel_state::start_up:
        ASSERT_NO_FATAL_FAILURE(stall_before_curses_starts());
        ASSERT_NO_FATAL_FAILURE(stop_at_curses_start());
        return;
      case panel_state::first_frame:
        ASSERT_NO_FATAL_FAILURE(stall_before_curses_starts());
        ASSERT_NO_FATAL_FAILURE(wait_until_blocked_in_write("the first frame"));
        break;
      case panel_state::poll_update:
        if (c.how == stall::socket_flood) {
          ASSERT_NO_FATAL_FAILURE(flood_the_next_poll());
        } else {
          ASSERT_NO_FATAL_FAILURE(stall_panel_output());
          ASSERT_NO_FATAL_FAILURE(block_in_update());
        }
        break;
      case panel_state::repaint:
        ASSERT_NO_FATAL_FAILURE(stall_panel_output());
        ASSERT_EQ(terminal.send("\x0c"), 0);
        ASSERT_NO_FATAL_FAILURE(wait_until_blocked_in_write("the repaint"));
        break;
      case panel_state::suspension:
        if (c.how == stall::socket_flood) {
          ASSERT_NO_FATAL_FAILURE(flood_the_next_poll());
          ASSERT_NO_FATAL_FAILURE(suspend());
          ASSERT_TRUE(wait_for_notice(stopped_notice)) << "the panel never stopped";
          ASSERT_NO_FATAL_FAILURE(stop_then_continue());
          return;
        }
        ASSERT_NO_FATAL_FAILURE(stall_panel_output());
        ASSERT_NO_FATAL_FAILURE(suspend());
        ASSERT_NO_FATAL_FAILURE(wait_until_blocked_in_write("leaving curses"));
        break;
      case panel_state::after_fg:
        if (c.how == stall::socket_flood) {
          ASSERT_NO_FATAL_FAILURE(flood_the_next_poll());
        }
        ASSERT_NO_FATAL_FAILURE(suspend());
        ASSERT_TRUE(wait_for_notice(stopped_notice)) << "the panel never stopped";
        if (c.how == stall::socket_flood) {
          const size_t before = flood->sent();
          ASSERT_EQ(terminal.send("fg\n"), 0);
          ASSERT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
          ASSERT_TRUE(flood->wait_for_sent(before + flood_taken, within(patient)))
              << "the panel read no more of the flood after fg";
        } else {
          ASSERT_NO_FATAL_FAILURE(stall_output());
          ASSERT_EQ(terminal.send("fg\n"), 0);
          ASSERT_NO_FATAL_FAILURE(wait_until_blocked_in_write("the redraw after fg"));
        }
        break;
      case panel_state::background:
        ASSERT_TRUE(wait_for_notice(stopped_for_output_notice))
            << "the panel started in the background never stopped\n"
            << terminal.screen_text();
        ASSERT_NO_FATAL_FAILURE(stall_output());
        ASSERT_NO_FATAL_FAILURE(stop_then_continue());
        return;
      case panel_state::quit:
        ASSERT_NO_FATAL_FAILURE(stall_panel_output());
        ASSERT_EQ(terminal.send("q"), 0);
        ASSERT_NO_FATAL_FAILURE(wait_until_blocked_in_write("the tear-down"));
        break;
    }
    ASSERT_NO_FATAL_FAILURE(send_stop());
  }

  void send_stop() {
    if (GetParam().by == stop::interrupt_key) {
      ASSERT_EQ(terminal.send("\x03"), 0);
    } else {
      ASSERT_EQ(kill(job, stop_signal()), 0);
    }
  }

  // The signal to the stopped panel, then SIGCONT, as kill %1 sends them.
  void stop_then_continue() {
    ASSERT_NO_FATAL_FAILURE(send_stop());
    ASSERT_EQ(kill(job, SIGCONT), 0);
  }

  // The signal as curses returns from its first change of the modes.
  void stop_at_curses_start() {
#ifdef __linux__
    ASSERT_TRUE(support::wait_until_asleep(job, within(patient)));
    bool sent = true;
    const auto send = [&] {
      sent = GetParam().by == stop::interrupt_key ? terminal.send("\x03") == 0
                                                  : kill(job, stop_signal()) == 0;
    };
    if (support::hold_after_next_call(job, []{}, send, support::is_mode_change) < 0) {
      GTEST_SKIP() << "tracing tondrik failed: " << std::strerror(errno);
    }
    ASSERT_TRUE(sent);
#else
    GTEST_SKIP() << "holding tondrik at a system call needs Linux's tracing calls";
#endif
  }

  // The signal of a stop that is sent, not typed.
  int stop_signal() const {
    return GetParam().by == stop::hang_up ? SIGHUP : SIGTERM;
  }

  std::unique_ptr<support::flooding_daemon> flood;
};

TEST_P(stop_matrix, ends_at_once_never_stopped_with_the_modes_restored) {
  auto before = support::new_terminal_modes();
  ASSERT_TRUE(before);
  if (GetParam().by == stop::interrupt_key) before->c_lflag |= NOFLSH;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(arrive_and_stop());
  if (IsSkipped()) return;

  const bool stopped = stops_before_the_end();
  EXPECT_FALSE(stopped) << "the panel stopped instead of ending\n" << terminal.screen_text();
  const support::exit_status status =
      terminal.wait_exit(within(stopped ? std::chrono::seconds(1) : patient));
  EXPECT_EQ(status, 0) << support::describe(status) << "\n" << terminal.screen_text();
  const auto after = terminal.terminal_modes();
  ASSERT_TRUE(after);
  EXPECT_EQ(support::modes_difference(*before, *after), "");
}

INSTANTIATE_TEST_SUITE_P(cases, stop_matrix, ::testing::ValuesIn(stop_cases()),
                         [](const ::testing::TestParamInfo<stop_case> &each) {
                           return case_name(each.param);
                         });

// A terminal that streams keys faster than the panel reads them, and not
// one of them a key that ends the key wait: an escape sequence whose
// parameters never end.  The key wait then finds input at every call and
// never sleeps; a stop signal still ends the panel.  The case goes on once
// the panel has taken three times what a Linux terminal holds unread (about
// 20 KiB): enough to show it reading on, and few enough for a panel that a
// loaded machine slows to a few kilobytes a second, since it reads the keys
// a byte at a time.
constexpr size_t keys_taken = size_t{64} << 10;
class streamed_keys : public job_panel, public ::testing::WithParamInterface<stop> {};

void PrintTo(stop by, std::ostream *out) {
  *out << name_of(by);
}

TEST_P(streamed_keys, a_stop_signal_ends_the_panel_that_reads_them) {
  auto before = support::new_terminal_modes();
  ASSERT_TRUE(before);
  std::vector<std::string> words;
  if (GetParam() == stop::interrupt_key) {
    // Unless noflsh is set, the typed interrupt key discards the keys not
    // yet read, and the stream runs dry for an instant.
    words = {"/bin/sh", "-c", "stty noflsh && exec \"$0\" \"$@\""};
    before->c_lflag |= NOFLSH;
  }
  ASSERT_EQ(daemon.start(), 0);
  daemon.set_status(status_at(62));
  ASSERT_NO_FATAL_FAILURE(start_job(words, {}, daemon.socket_path()));
  ASSERT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
  ASSERT_EQ(terminal.send("\x1b["), 0);
  terminal.start_typing(";");
  // Far more than the terminal holds unread: the panel is reading them.
  const auto until = within(patient);
  while (terminal.typed() < keys_taken && support::clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GE(terminal.typed(), keys_taken) << "the panel read no more than " << terminal.typed();
  if (GetParam() == stop::interrupt_key) {
    ASSERT_TRUE(terminal.type_in_stream("\x03", within(patient)));
  } else {
    ASSERT_EQ(kill(job, GetParam() == stop::hang_up ? SIGHUP : SIGTERM), 0);
  }
  EXPECT_FALSE(stops_before_the_end()) << "the panel stopped instead of ending";
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  terminal.stop_typing();
  const auto after = terminal.terminal_modes();
  ASSERT_TRUE(after);
  EXPECT_EQ(support::modes_difference(*before, *after), "");
}

INSTANTIATE_TEST_SUITE_P(cases, streamed_keys,
                         ::testing::Values(stop::termination, stop::interrupt_key, stop::hang_up),
                         [](const ::testing::TestParamInfo<stop> &each) {
                           return std::string(name_of(each.param));
                         });

// A panel started in the background ("tondrik &") stops as the terminal
// would stop it, before it has written anything or sent the daemon a command.
class background_start : public job_panel {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start(), 0);
    daemon.set_status(status_at(62));
  }

  void start_in_background(const std::vector<std::string> &shell_options = {"--background"}) {
    ASSERT_NO_FATAL_FAILURE(start_job({}, shell_options, daemon.socket_path()));
  }

  void wait_for_the_stop() {
    ASSERT_TRUE(wait_for_notice(stopped_for_output_notice))
        << "the panel started in the background never stopped\n"
        << terminal.screen_text();
    ASSERT_TRUE(support::is_stopped(job));
  }

  // Neither the terminal nor the daemon had anything from the panel: the
  // terminal had only the shell's notice (each line end sent as "\r\r\n",
  // with the carriage return that the terminal adds before the shell's "\n").
  void expect_nothing_written() {
    EXPECT_EQ(terminal.raw_output(), "\r\r\n" + stopped_for_output_notice + "\r\r\n");
    EXPECT_TRUE(daemon.settle(within(patient)));
    EXPECT_TRUE(daemon.lines().empty()) << "the daemon received " << daemon.received();
  }
};

struct background_stop {
  const char *name;
  int sig;  // 0: the shell's kill, which sends SIGTERM and then SIGCONT
};

class background_stop_signal : public background_start,
                               public ::testing::WithParamInterface<background_stop> {};

void PrintTo(const background_stop &c, std::ostream *out) {
  *out << c.name;
}

// A stop signal while stopped can't act until the panel is continued; then
// it ends the panel with status 0, and nothing is written.
TEST_P(background_stop_signal, ends_the_stopped_panel_once_continued) {
  ASSERT_NO_FATAL_FAILURE(start_in_background());
  ASSERT_NO_FATAL_FAILURE(wait_for_the_stop());
  const int sig = GetParam().sig;
  if (sig == 0) {
    ASSERT_EQ(terminal.send("kill\n"), 0);
    // Until the shell has read the command, the panel is still stopped.
    const auto until = within(patient);
    while (support::is_stopped(job) && support::clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(2));
    }
  } else {
    ASSERT_EQ(kill(job, sig), 0);
    EXPECT_TRUE(support::is_stopped(job)) << "the signal acted on a stopped panel";
    ASSERT_EQ(kill(job, SIGCONT), 0);
  }
  EXPECT_FALSE(stops_before_the_end()) << "the panel stopped again once continued";
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  expect_nothing_written();
}

const background_stop background_stops[] = {
    {"kill_at_the_shell", 0},
    {"sigint", SIGINT},
    {"sighup", SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(cases, background_stop_signal, ::testing::ValuesIn(background_stops),
                         [](const ::testing::TestParamInfo<background_stop> &each) {
                           return std::string(each.param.name);
                         });

// fg at the shell: the panel starts in the foreground and draws itself whole.
TEST_F(background_start, fg_draws_the_whole_panel) {
  ASSERT_NO_FATAL_FAILURE(start_in_background());
  ASSERT_NO_FATAL_FAILURE(wait_for_the_stop());
  ASSERT_EQ(terminal.send("fg\n"), 0);
  ASSERT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
}

// With SIGTTOU ignored the system discards the stop, so the panel can't stop
// itself; it must not try again and again, but start in the background as it
// always did, draw and poll, and end by SIGTERM.
TEST_F(background_start, with_sigttou_ignored_starts_without_stopping) {
  ASSERT_NO_FATAL_FAILURE(
      start_in_background({"--background", "--ignore", std::to_string(SIGTTOU)}));
  ASSERT_TRUE(wait_for_rows(panel_rows("playing", "03 01:02"))) << terminal.screen_text();
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), 2));
  ASSERT_EQ(kill(job, SIGTERM), 0);
  EXPECT_FALSE(stops_before_the_end());
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  EXPECT_EQ(terminal.raw_output().find("[job stopped"), std::string::npos);
}

}  // namespace
