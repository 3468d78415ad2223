// The fault matrix: the real tondrik on a pseudo-terminal against a scripted
// daemon that misbehaves, or on a terminal that misbehaves.  Whatever happens,
// tondrik ends with the status it promises, leaves the terminal's modes as it
// found them, and the sanitizers have nothing to report.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "temp_dir.h"

namespace support {
namespace {

constexpr int ex_unavailable = 69;

using ::panel_rows;  // beside the overload for a status's fields below

// What a sanitizer prints when it finds a fault.
const std::vector<std::string> sanitizer_reports = {"ERROR: AddressSanitizer",
                                                    "runtime error:", "LeakSanitizer"};

// The fields of one status reply.
struct fields {
  std::string state;
  int track = 0;
  int minutes = 0;
  int seconds = 0;
};

// The daemon's status line for the fields, with labels of its own around them.
std::string status_line(const fields &f) {
  return "<" + f.state + "> track = " + std::to_string(f.track) +
         ", time = " + std::to_string(f.minutes) + ":" + std::to_string(f.seconds) + ".5";
}

// Track and time as the panel shows them.
std::string shown_time(const fields &f) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d %02d:%02d", f.track, f.minutes, f.seconds);
  return text;
}

std::vector<std::string> panel_rows(const fields &f) {
  return panel_rows(f.state, shown_time(f));
}

// The end of a long text, for failure messages.
std::string tail(const std::string &text, size_t size = 2000) {
  return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of tondrik on a new terminal, with the daemon it talks to.
struct panel_run {
  fake_daemon daemon;
  pty_terminal terminal;
  temp_dir dir;
  std::string socket;       // where tondrik connects
  std::string stderr_file;  // standard error of a run started through the shell
  int statuses_marked = 0;  // STATUS lines counted at a moment a case chose

  // True when the screen's first eight rows are exactly rows.
  bool shows(const std::vector<std::string> &rows) const {
    for (size_t row = 0; row < rows.size(); ++row) {
      if (terminal.row_text(static_cast<int>(row)) != rows[row]) return false;
    }
    return true;
  }

  // Waits until the screen shows rows; the screen goes in the failure message.
  ::testing::AssertionResult wait_for_panel(const std::vector<std::string> &rows,
                                            deadline until = within(patient)) const {
    if (terminal.wait_for_screen([&] { return shows(rows); }, until)) {
      return ::testing::AssertionSuccess();
    }
    std::string expected;
    for (const auto &row : rows) expected += row + "\n";
    return ::testing::AssertionFailure() << "expected the panel\n"
                                         << expected << "but the screen shows\n"
                                         << terminal.screen_text();
  }

  // Waits until the daemon has received at least n STATUS lines.
  ::testing::AssertionResult wait_for_statuses(int n, deadline until = within(patient)) const {
    if (daemon.wait_for_line("STATUS", until, n)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the daemon received " << daemon.count("STATUS")
                                         << " STATUS lines, not " << n << "\nscreen:\n"
                                         << terminal.screen_text();
  }

  // Waits until the daemon holds back the reply to a STATUS and tondrik
  // sleeps in the read of it, so that what the case does next lands inside
  // that exchange.
  void wait_inside_held_status() const {
    ASSERT_TRUE(daemon.wait_until(
        [&] { return daemon.event_count(daemon_event::held, "STATUS") > 0; }, within(patient)))
        << "no STATUS reply was held back\nscreen:\n"
        << terminal.screen_text();
    ASSERT_TRUE(wait_until_asleep(terminal.pid(), within(patient)))
        << "tondrik never waited for the held reply";
  }

  // Presses a key with no action, so that the next STATUS follows at once
  // rather than after the idle key wait.
  void poll_now() { type("x"); }

  void type(const std::string &bytes) { ASSERT_EQ(terminal.send(bytes), 0); }
};

struct fault_case {
  std::string name;
  int status = 0;       // the exit status expected
  std::string message;  // text tondrik must print, "" for none
  // Bytes that must never reach the terminal, besides the sanitizers' reports.
  std::vector<std::string> forbidden;
  // Scripts the daemon before tondrik starts; none: no daemon listens.
  std::function<void(fake_daemon &)> script;
  pty_options options;
  // Start tondrik through the shell with standard error in a file, for a
  // case that takes the terminal away; with SIGHUP ignored when
  // hangup_ignored.
  bool terminal_goes_away = false;
  bool hangup_ignored = false;
  // Drives the run while tondrik lives: keys, signals, checks on the way.
  std::function<void(panel_run &)> drive;
  // Checks on the daemon's record once tondrik has ended.
  std::function<void(panel_run &)> afterwards;
};

// GoogleTest names a test case by it in its messages.
void PrintTo(const fault_case &c, std::ostream *out) {  // NOLINT(readability-identifier-naming)
  *out << c.name;
}

// True when every command on a connection was sent only after the reply to
// the one before it had been written in full.
::testing::AssertionResult one_command_at_a_time(const fake_daemon &daemon) {
  std::map<int, std::string> awaiting;  // by connection: the command without its reply yet
  for (const daemon_event &event : daemon.events()) {
    std::string &pending = awaiting[event.connection];
    if (event.kind == daemon_event::line) {
      if (!pending.empty()) {
        return ::testing::AssertionFailure()
               << "\"" << event.text << "\" arrived before the reply to \"" << pending
               << "\" was complete";
      }
      pending = event.text;
    } else if (event.kind == daemon_event::replied) {
      pending.clear();
    }
  }
  return ::testing::AssertionSuccess();
}

// The command line for a case.
std::vector<std::string> command_for(const fault_case &c, const panel_run &run) {
  if (!c.terminal_goes_away) return {TONDRIK_PATH, "-s", run.socket};
  // The shell passes an ignored SIGHUP on through exec.
  const std::string script =
      std::string(c.hangup_ignored ? "trap '' HUP; " : "") + "exec \"$0\" -s \"$1\" 2>\"$2\"";
  return {"/bin/sh", "-c", script, TONDRIK_PATH, run.socket, run.stderr_file};
}

class fault_matrix : public ::testing::TestWithParam<fault_case> {};

TEST_P(fault_matrix, ends_with_its_status_and_the_terminal_restored) {
  const fault_case &c = GetParam();
  panel_run run;
  run.stderr_file = run.dir.path("stderr");
  if (c.script) {
    ASSERT_EQ(run.daemon.start(), 0);
    c.script(run.daemon);
    run.socket = run.daemon.socket_path();
  } else {
    run.socket = run.dir.path("quorin");  // nothing listens there
  }
  ASSERT_EQ(run.terminal.start(command_for(c, run), c.options), 0);
  if (c.drive) c.drive(run);
  if (HasFatalFailure()) return;  // the terminal's destructor kills tondrik

  const exit_status status = run.terminal.wait_exit(within(patient));
  const std::string output = run.terminal.raw_output() + read_file(run.stderr_file);
  EXPECT_EQ(status, c.status) << "screen:\n" << run.terminal.screen_text() << tail(output);
  if (!c.message.empty()) {
    EXPECT_NE(output.find(c.message), std::string::npos) << tail(output);
  }
  for (const auto &report : sanitizer_reports) {
    EXPECT_EQ(output.find(report), std::string::npos) << tail(output, 20000);
  }
  for (const auto &bytes : c.forbidden) {
    EXPECT_EQ(output.find(bytes), std::string::npos)
        << "tondrik wrote " << ::testing::PrintToString(bytes) << " to the terminal";
  }
  if (!c.terminal_goes_away) {
    const auto modes = run.terminal.terminal_modes();
    ASSERT_TRUE(modes);
    EXPECT_TRUE(modes->c_lflag & ICANON) << "canonical input left off";
    EXPECT_TRUE(modes->c_lflag & ECHO) << "echo left off";
    if (c.status == 0) {
      EXPECT_EQ(run.terminal.screen_text().find("tondrik -"), std::string::npos)
          << "the panel is still on the screen:\n"
          << run.terminal.screen_text();
    }
  }
  if (c.script) {
    EXPECT_TRUE(run.daemon.settle(within(patient)));
    EXPECT_TRUE(one_command_at_a_time(run.daemon));
    if (c.afterwards) c.afterwards(run);
  }
}

// Fields that the good replies of the cases carry.
const fields playing{"playing", 7, 1, 2};
const fields paused{"paused", 8, 3, 4};

// A whole STATUS reply with these fields.
std::string status_reply(const fields &f) {
  return status_line(f) + "\nOK\n";
}

// A daemon that answers every STATUS with these fields.
std::function<void(fake_daemon &)> answering(const fields &f) {
  return [f](fake_daemon &daemon) { daemon.set_status(status_line(f)); };
}

// Waits for the panel with the fields, then types q.
void quit_once_shown(panel_run &run, const fields &f) {
  ASSERT_TRUE(run.wait_for_panel(panel_rows(f)));
  run.type("q");
}

// The daemon answers the first STATUS and never the next one; the drive
// waits until tondrik hangs in that exchange, then stop does its part.
fault_case stop_while_unanswered(const std::string &name,
                                 const std::function<void(panel_run &)> &stop) {
  fault_case c;
  c.name = name;
  c.script = [](fake_daemon &daemon) {
    daemon.once("STATUS", daemon_reply::text(status_reply(playing)));
    daemon.on("STATUS", daemon_reply::never());
  };
  c.drive = [stop](panel_run &run) {
    ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
    run.poll_now();
    run.wait_inside_held_status();
    stop(run);
  };
  return c;
}

// A daemon whose STATUS text holds odd bytes in the state word and in
// informational lines before and after the fields; the panel shows the word
// in caret form and the frame stays as it was.
fault_case hostile_text(const std::string &name, const std::string &state,
                        const std::string &shown_state, const std::string &line_around,
                        std::vector<std::string> forbidden) {
  fault_case c;
  c.name = name;
  c.forbidden = std::move(forbidden);
  c.script = [state, line_around](fake_daemon &daemon) {
    daemon.set_status(line_around + "\n" + status_line({state, 7, 1, 2}) + "\n" + line_around);
  };
  c.drive = [shown_state](panel_run &run) {
    ASSERT_TRUE(run.wait_for_panel(panel_rows(shown_state, "07 01:02")));
    run.poll_now();
    ASSERT_TRUE(run.wait_for_statuses(2));
    run.type("q");
  };
  return c;
}

// Like hostile_text, for bytes whose form on the screen is curses' own
// business: every row but the state word's is as it was.
fault_case unreadable_text(const std::string &name, const std::string &state,
                           std::vector<std::string> forbidden) {
  fault_case c;
  c.name = name;
  c.forbidden = std::move(forbidden);
  c.options.env = {{"LC_ALL", std::string("C.UTF-8")}};
  c.script = [state](fake_daemon &daemon) { daemon.set_status(status_line({state, 7, 1, 2})); };
  c.drive = [](panel_run &run) {
    const auto rows = panel_rows("", "07 01:02");
    ASSERT_TRUE(run.terminal.wait_for_screen(
        [&] {
          for (size_t row = 0; row < rows.size(); ++row) {
            if (row == state_row) continue;
            if (run.terminal.row_text(static_cast<int>(row)) != rows[row]) return false;
          }
          return run.terminal.row_text(state_row).rfind(" | tondrik - ", 0) == 0;
        },
        within(patient)))
        << run.terminal.screen_text();
    run.poll_now();
    ASSERT_TRUE(run.wait_for_statuses(2));
    run.type("q");
  };
  return c;
}

// A terminal that can't show the panel: refused with status 69.
fault_case refused_terminal(const std::string &name, pty_options options,
                            const std::string &message) {
  fault_case c;
  c.name = name;
  c.status = ex_unavailable;
  c.message = message;
  c.forbidden = {"initscr() failed: Success"};
  c.options = std::move(options);
  c.script = answering(playing);
  return c;
}

// The fields of the step-th reply of a split session: unique per step.
fields split_fields(int step) {
  return {"split", 10 + step % 90, 1, 2};
}

// A STATUS reply with an empty line and a line that only looks final.
std::string split_status_reply(int step) {
  return "\nOK \n<split>\ntrack = " + std::to_string(split_fields(step).track) +
         ", time = 1:02.5\nOK\n";
}

// Every STATUS reply of a session split in two writes at each byte
// boundary in turn; a key with no action asks for the next one at once.
fault_case split_statuses() {
  fault_case c;
  c.name = "every_status_reply_split_at_every_byte";
  const auto split = [](int step) {
    const std::string whole = split_status_reply(step);
    const size_t at = static_cast<size_t>(step);
    return daemon_reply::pieces({whole.substr(0, at), whole.substr(at)},
                                std::chrono::milliseconds(20));
  };
  c.script = [split](fake_daemon &daemon) { daemon.on("STATUS", split(1)); };
  c.drive = [split](panel_run &run) {
    const int steps = static_cast<int>(split_status_reply(1).size()) - 1;
    for (int step = 1; step <= steps; ++step) {
      if (step > 1) {
        run.daemon.on("STATUS", split(step));
        run.type("x");
      }
      ASSERT_TRUE(run.wait_for_panel(panel_rows(split_fields(step)))) << "split at " << step;
    }
    run.type("q");
  };
  c.afterwards = [](panel_run &run) {
    for (const auto &line : run.daemon.lines()) EXPECT_EQ(line, "STATUS");
  };
  return c;
}

// The replies to two keys' commands, split in two writes at each byte
// boundary in turn: the status after each shows the fields of that step.
fault_case split_key_replies() {
  struct key_reply {
    std::string key, command, whole;
  };
  static const std::vector<key_reply> replies = {
      {"p", "PLAY", "started\n\nOK\n"},
      {"s", "STOP", "stopping\nERROR: no disc\n"},
  };
  fault_case c;
  c.name = "every_key_reply_split_at_every_byte";
  c.script = answering(split_fields(0));
  c.drive = [](panel_run &run) {
    ASSERT_TRUE(run.wait_for_panel(panel_rows(split_fields(0))));
    int step = 0;
    std::vector<std::string> sent;
    for (const auto &reply : replies) {
      for (size_t at = 1; at < reply.whole.size(); ++at) {
        ++step;
        run.daemon.set_status(status_line(split_fields(step)));
        run.daemon.on(reply.command,
                      daemon_reply::pieces({reply.whole.substr(0, at), reply.whole.substr(at)},
                                           std::chrono::milliseconds(20)));
        sent.push_back(reply.command);
        const int times = run.daemon.count(reply.command) + 1;
        run.type(reply.key);
        ASSERT_TRUE(run.daemon.wait_for_line(reply.command, within(patient), times));
        ASSERT_TRUE(run.wait_for_panel(panel_rows(split_fields(step))))
            << reply.command << " split at " << at;
      }
    }
    run.type("q");
    EXPECT_TRUE(run.daemon.settle(within(patient)));
    std::vector<std::string> commands;
    for (const auto &line : run.daemon.lines()) {
      if (line != "STATUS") commands.push_back(line);
    }
    EXPECT_EQ(commands, sent);
  };
  return c;
}

// A STATUS reply of about 50 MB: informational lines, the fields last.
std::string flood_of_lines() {
  const std::string filler(99, 'f');
  std::string text;
  text.reserve(50u << 20);
  while (text.size() < (50u << 20)) text += filler + "\n";
  return text + status_line(paused) + "\nOK\n";
}

std::vector<fault_case> fault_cases() {
  std::vector<fault_case> cases;

  // The daemon.
  {
    fault_case c;
    c.name = "daemon_absent";
    c.status = ex_unavailable;
    c.message = "Could not connect to daemon: ";
    cases.push_back(c);
  }
  {
    fault_case c;
    c.name = "daemon_closes_right_after_accept";
    c.script = [](fake_daemon &daemon) { daemon.close_on_accept(true); };
    cases.push_back(c);
  }
  {
    // The fields cut short: the status can't be taken apart.
    fault_case c;
    c.name = "daemon_closes_in_the_middle_of_a_status_reply";
    c.script = [](fake_daemon &daemon) {
      daemon.once("STATUS", daemon_reply::text(status_reply(playing)));
      daemon.on("STATUS", daemon_reply::text("<paused> track = 8, ti").then_close());
    };
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      run.poll_now();
    };
    cases.push_back(c);
  }
  {
    // The fields whole, the final line cut: a reply that never ended is
    // not shown, and the panel ends at once.
    fault_case c;
    c.name = "daemon_closes_in_the_final_line_of_a_status_reply";
    // A word that shares no letter in place with "playing", so that curses
    // would write it whole.
    const fields halted{"halted", 9, 5, 6};
    c.forbidden = {halted.state};
    c.script = [halted](fake_daemon &daemon) {
      daemon.once("STATUS", daemon_reply::text(status_reply(playing)));
      daemon.on("STATUS", daemon_reply::text(status_line(halted) + "\nO").then_close());
    };
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      // One key for the cut reply, one for a STATUS after it, should the
      // panel go on.
      run.poll_now();
      run.poll_now();
    };
    cases.push_back(c);
  }
  {
    // A drive the daemon never described is no empty drive: the readout
    // fails and the panel ends without showing "no cd".
    fault_case c;
    c.name = "daemon_closes_after_an_informational_line_of_a_status_reply";
    c.forbidden = {"no cd"};
    c.script = [](fake_daemon &daemon) {
      daemon.once("STATUS", daemon_reply::text(status_reply(playing)));
      daemon.on("STATUS", daemon_reply::text("volume 50\n").then_close());
    };
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      run.type("x");
    };
    cases.push_back(c);
  }
  {
    fault_case c;
    c.name = "daemon_closes_during_the_panel";
    c.script = [](fake_daemon &daemon) {
      daemon.once("STATUS", daemon_reply::text(status_reply(playing)));
      daemon.once("STATUS", daemon_reply::text(status_reply(paused)));
      daemon.once("STATUS", daemon_reply::text(status_reply(playing)));
      daemon.on("STATUS", daemon_reply::closing());
    };
    c.drive = [](panel_run &run) {
      for (const fields &shown : {playing, paused, playing}) {
        ASSERT_TRUE(run.wait_for_panel(panel_rows(shown)));
        run.poll_now();
      }
      // One key more, for a STATUS after the close, should the panel go on.
      run.poll_now();
      ASSERT_TRUE(run.wait_for_statuses(4));
    };
    cases.push_back(c);
  }
  cases.push_back(stop_while_unanswered("interrupt_key_while_the_daemon_never_answers",
                                        [](panel_run &run) { run.type("\x03"); }));
  cases.push_back(
      stop_while_unanswered("sigint_while_the_daemon_never_answers",
                            [](panel_run &run) { ASSERT_EQ(run.terminal.signal(SIGINT), 0); }));
  cases.push_back(
      stop_while_unanswered("sigterm_while_the_daemon_never_answers",
                            [](panel_run &run) { ASSERT_EQ(run.terminal.signal(SIGTERM), 0); }));
  {
    fault_case c;
    c.name = "daemon_answers_after_three_seconds";
    c.script = [](fake_daemon &daemon) {
      daemon.once("STATUS", daemon_reply::after(std::chrono::seconds(3), status_reply(playing)));
      daemon.set_status(status_line(playing));
    };
    c.drive = [](panel_run &run) {
      // The frame is up while the first reply is awaited; then the panel
      // goes on polling.
      ASSERT_TRUE(run.wait_for_panel(panel_rows("", "")));
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      run.poll_now();
      ASSERT_TRUE(run.wait_for_statuses(2));
      run.type("q");
    };
    cases.push_back(c);
  }
  {
    fault_case c;
    c.name = "status_reply_of_50_mb_in_lines";
    c.script = [](fake_daemon &daemon) {
      daemon.once("STATUS", daemon_reply::text(flood_of_lines()));
      daemon.set_status(status_line(paused));
    };
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(paused), within(2 * patient)));
      run.poll_now();
      ASSERT_TRUE(run.wait_for_statuses(2));
      run.type("q");
    };
    cases.push_back(c);
  }
  {
    // The word fills row 2 up to the terminal's right edge and stops there:
    // the frame below stays whole.
    fault_case c;
    c.name = "state_word_of_50_mb";
    c.script = [](fake_daemon &daemon) {
      daemon.once("STATUS", daemon_reply::text(status_line({std::string(50u << 20, 'w'), 1, 0, 1}) +
                                               "\nOK\n"));
      daemon.set_status(status_line(paused));
    };
    c.drive = [](panel_run &run) {
      // The time follows the word; later replies cover only the first 9
      // columns of the word.
      ASSERT_TRUE(run.terminal.wait_for_screen(
          [&] { return run.terminal.text_at(time_row, time_col, 2) != "  "; }, within(2 * patient)))
          << run.terminal.screen_text();
      EXPECT_EQ(run.terminal.text_at(state_row, 22, 58), std::string(58, 'w'))
          << run.terminal.screen_text();
      const auto rows = panel_rows("", "01 00:01");
      for (size_t row = state_row + 1; row < rows.size(); ++row) {
        EXPECT_EQ(run.terminal.row_text(static_cast<int>(row)), rows[row])
            << run.terminal.screen_text();
      }
      EXPECT_EQ(run.terminal.row_text(static_cast<int>(rows.size())), "");
      run.poll_now();
      ASSERT_TRUE(run.wait_for_statuses(2));
      ASSERT_TRUE(run.terminal.wait_for_text(state_row, state_col, "paused   ", within(patient)))
          << run.terminal.screen_text();
      run.type("q");
    };
    cases.push_back(c);
  }
  cases.push_back(hostile_text("nul_bytes_in_the_status_text", std::string("a\0b", 3), "a^@b",
                               std::string("\0\0\0", 3), {}));
  cases.push_back(hostile_text("escape_sequences_in_the_status_text",
                               "\033[7mrev\033]2;title\a\033c", "^[[7mrev^[]2;title^G^[c",
                               "\033[2J\033[H\r\b\t\177", {"\033[7mrev", "\033]2;title", "\033c"}));
  cases.push_back(hostile_text("control_characters_in_the_status_text", "\r\b\t\x7f\x1b",
                               "^M^H^I^?^[", "\x01\x02\x1b", {}));
  cases.push_back(unreadable_text("invalid_utf8_in_the_status_text",
                                  "\xff\xfe\xc3(\x80\xed\xa0\x80", {"\xff\xfe"}));
  // CSI and OSC as one character each (U+009B, U+009D, octal in UTF-8), and
  // CSI as a raw byte.
  cases.push_back(unreadable_text("c1_controls_in_the_status_text",
                                  "\302\2337mc1\302\2352;t\a\2337m",
                                  {"\302\2337mc1", "\302\2352;t", "\2337m"}));
  cases.push_back(
      hostile_text("status_lines_of_100_kb", "long", "long", std::string(100000, 'l'), {}));

  // Replies in pieces.
  cases.push_back(split_statuses());
  cases.push_back(split_key_replies());

  // The terminal.
  {
    fault_case c;
    c.name = "terminal_of_20x5";
    c.options.cols = 20;
    c.options.rows = 5;
    c.script = answering(playing);
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.terminal.wait_for_text(0, 0, frame_rows[0].substr(0, 20), within(patient)))
          << run.terminal.screen_text();
      run.poll_now();
      ASSERT_TRUE(run.wait_for_statuses(2));
      run.type("q");
    };
    cases.push_back(c);
  }
  {
    fault_case c;
    c.name = "terminal_of_200x60";
    c.options.cols = 200;
    c.options.rows = 60;
    c.script = answering(playing);
    c.drive = [](panel_run &run) { quit_once_shown(run, playing); };
    cases.push_back(c);
  }
  {
    fault_case c;
    c.name = "resize_during_a_slow_exchange";
    c.script = [](fake_daemon &daemon) {
      daemon.once("STATUS", daemon_reply::text(status_reply(playing)));
      daemon.once("STATUS",
                  daemon_reply::after(std::chrono::milliseconds(500), status_reply(paused)));
      daemon.set_status(status_line(paused));
    };
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      run.poll_now();
      run.wait_inside_held_status();
      ASSERT_EQ(run.terminal.resize(100, 30), 0);
      // The slow reply still counts, and the panel goes on polling.
      ASSERT_TRUE(run.wait_for_panel(panel_rows(paused)));
      ASSERT_TRUE(run.wait_for_statuses(3));
      ASSERT_TRUE(run.wait_for_panel(panel_rows(paused)));
      run.type("q");
    };
    cases.push_back(c);
  }
  {
    const auto with_term = [](std::optional<std::string> term) {
      pty_options options;
      options.env = {{"TERM", std::move(term)}};
      return options;
    };
    const std::string undescribed = "initscr() failed: No such file or directory";
    cases.push_back(refused_terminal("term_unset", with_term(std::nullopt), undescribed));
    cases.push_back(refused_terminal("term_unknown", with_term("no-such-terminal"), undescribed));
    cases.push_back(refused_terminal("term_dumb", with_term("dumb"),
                                     "initscr() failed: Operation not supported"));
  }
  {
    const std::string no_terminal = "initscr() failed: Inappropriate ioctl for device";
    pty_options options;
    options.input = pty_options::stream::null;
    cases.push_back(refused_terminal("standard_input_not_a_terminal", options, no_terminal));
    options.input = pty_options::stream::terminal;
    options.output = pty_options::stream::null;
    cases.push_back(refused_terminal("standard_output_not_a_terminal", options, no_terminal));
  }
  {
    // The key wait returns at once once the terminal is gone; the panel
    // must end rather than poll the daemon without pause.
    fault_case c;
    c.name = "terminal_closed_while_sighup_is_ignored";
    c.terminal_goes_away = true;
    c.hangup_ignored = true;
    c.script = answering(playing);
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      run.statuses_marked = run.daemon.count("STATUS");
      run.terminal.hang_up();
    };
    c.afterwards = [](panel_run &run) {
      EXPECT_LE(run.daemon.count("STATUS") - run.statuses_marked, 5)
          << "STATUS lines after the hang-up";
    };
    cases.push_back(c);
  }

  {
    // SIGHUP at its default, as when an ssh session or a terminal window is
    // closed: the panel ends through its tear-down, which must neither block
    // nor spin on the terminal that is gone, and exits 0.
    fault_case c;
    c.name = "terminal_closed";
    c.terminal_goes_away = true;
    c.script = answering(playing);
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      run.terminal.hang_up();
    };
    cases.push_back(c);
  }

  // Writes to a connection the daemon no longer reads.
  {
    fault_case c;
    c.name = "daemon_closes_after_the_reply_to_a_key";
    c.script = [](fake_daemon &daemon) {
      daemon.set_status(status_line(playing));
      daemon.on("PLAY", daemon_reply::text("OK\n").then_close());
    };
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      run.type("p");
    };
    cases.push_back(c);
  }
  {
    fault_case c;
    c.name = "daemon_stops_reading_before_the_reply_to_a_key";
    c.script = [](fake_daemon &daemon) {
      daemon.set_status(status_line(playing));
      daemon.on("PLAY", daemon_reply::text("OK\n").then_refuse_commands());
    };
    c.drive = [](panel_run &run) {
      ASSERT_TRUE(run.wait_for_panel(panel_rows(playing)));
      run.type("p");
    };
    cases.push_back(c);
  }
  return cases;
}

// The case's name, for the test's name.
std::string case_name(const ::testing::TestParamInfo<fault_case> &param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(cases, fault_matrix, ::testing::ValuesIn(fault_cases()), case_name);

}  // namespace
}  // namespace support
