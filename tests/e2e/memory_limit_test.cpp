// The panel under limits on its address space (as ulimit -v sets them),
// from the smallest limit that starts it upwards, a page at a time: however
// memory runs out, it ends with one of its own messages and statuses, or
// with curses' own when curses ends it, never by a signal, and leaves the
// terminal's modes as they were.  The table of endings goes to the test's
// output.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "sanitizer.h"

namespace {

using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

// The limits the table steps through, in KiB: a page apart, from the first
// that starts the panel until the panel has run whole at so many in a row,
// or the last step.
constexpr unsigned long step_kib = 4;
constexpr int whole_runs_in_a_row = 96;
constexpr unsigned long most_steps = 2048;
// Where the search for the first limit that starts the panel begins, and
// the largest limit it tries.
constexpr unsigned long search_from_kib = 1024;
constexpr unsigned long search_to_kib = 1024 * 1024;

// How one run under a limit ended.
struct limit_run {
  support::exit_status status;
  bool started = false;  // the panel ran: it connected, or gave its own message
  bool drawn = false;    // the panel showed its frame and readout
  std::string message;   // the last line it printed, escape sequences left out
  bool modes_restored = false;
  bool in_alternate_screen = false;  // the output left the terminal there
};

// text without its escape sequences (ESC, then a CSI's parameters and final
// byte, or one more byte).
std::string without_escapes(const std::string &text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      plain.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7e)) ++i;
    } else {
      ++i;
    }
  }
  return plain;
}

// The last line of output that holds more than blanks.
std::string last_line(const std::string &output) {
  const std::string plain = without_escapes(output);
  std::string last;
  size_t at = 0;
  while (at < plain.size()) {
    size_t end = plain.find('\n', at);
    if (end == std::string::npos) end = plain.size();
    std::string line = plain.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last = line;
    at = end + 1;
  }
  return last;
}

// True when the modes that curses changes are as a fresh terminal has them.
bool shell_modes(const termios &modes) {
  const tcflag_t local = ICANON | ECHO | ISIG;
  return (modes.c_lflag & local) == local && (modes.c_iflag & ICRNL) && (modes.c_oflag & OPOST);
}

// True when the output left the terminal in the alternate screen.
bool left_in_alternate_screen(const std::string &raw) {
  const size_t entered = raw.rfind("\x1b[?1049h");
  const size_t left = raw.rfind("\x1b[?1049l");
  return entered != std::string::npos && (left == std::string::npos || left < entered);
}

// "exit 69: initscr() failed: Cannot allocate memory", "signal 11".
std::string ending_of(const limit_run &run) {
  std::string text = support::describe(run.status);
  if (!run.started) text += " (not started)";
  if (!run.message.empty() && run.status.code != 0) text += ": " + run.message;
  return text;
}

// True when the run ended in one of the ways the manual gives.
bool ends_as_the_manual_says(const limit_run &run) {
  const std::string &m = run.message;
  switch (run.status.code) {
    case 0:
      return run.drawn;
    case 69:
      return m.rfind("initscr() failed: ", 0) == 0;
    case 71:
      return m == "Out of memory";
    case 1:  // curses' own end: its message, naming no file
      return m.size() >= 15 && m.compare(m.size() - 15, 15, ": Out of memory") == 0;
    default:
      return false;
  }
}

// One set of conditions for the table.
struct limit_case {
  const char *name;
  // A socket path short enough for a string to hold it without allocating
  // (15 bytes): the panel's first allocation is then curses' own, else it
  // is the copy of the path.
  bool short_socket_path;
  const char *locale;
};

void PrintTo(const limit_case &c, std::ostream *out) {
  *out << c.name;
}

class memory_limits : public ::testing::TestWithParam<limit_case> {
 protected:
  void SetUp() override {
    if (support::under_address_sanitizer)
      GTEST_SKIP() << "the sanitizers can't run under a limit on address space";
    if (GetParam().short_socket_path) {
      char name[] = "/tmp/tqXXXXXX";
      ASSERT_NE(mkdtemp(name), nullptr);
      short_dir = name;
      ASSERT_EQ(daemon.start(short_dir + "/q"), 0);
    } else {
      ASSERT_EQ(daemon.start(), 0);
    }
    daemon.set_status("<playing>\ntrack = 3, position = 1:02.45");
  }

  void TearDown() override {
    daemon.stop();
    if (!short_dir.empty()) rmdir(short_dir.c_str());
  }

  // Runs the panel under a limit of kib; quits it with q once it shows the
  // readout.
  limit_run run_under(unsigned long kib) {
    limit_run run;
    const int connections_before = daemon.connections();
    pty_terminal terminal;
    support::pty_options options;
    options.address_space_kib = kib;
    options.env = {{"LC_ALL", std::string(GetParam().locale)}};
    if (terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}, options) < 0) {
      ADD_FAILURE() << "could not start the panel";
      return run;
    }
    // The frame's last row, and the time field of the first readout.
    const auto shown = [&] {
      return terminal.row_text(7) == frame_rows[7] &&
             terminal.text_at(time_row, time_col, time_width) == "03 01:02";
    };
    terminal.wait_for_screen([&] { return terminal.output_ended() || shown(); }, within(patient));
    run.drawn = shown();
    if (run.drawn) terminal.send("q");
    run.status = terminal.wait_exit(within(patient));
    EXPECT_TRUE(daemon.settle(within(patient)));
    const std::string raw = terminal.raw_output();
    run.message = last_line(raw);
    // Connected, or ended with a message of its own before it could.
    run.started = daemon.connections() > connections_before || ends_as_the_manual_says(run);
    const auto modes = terminal.terminal_modes();
    run.modes_restored = modes && shell_modes(*modes);
    run.in_alternate_screen = left_in_alternate_screen(raw);
    return run;
  }

  // The smallest limit, a page apart, under which the panel starts; 0 when
  // none up to search_to_kib does.  Under a smaller one the dynamic loader
  // can't map the program and its libraries: the search doubles the limit
  // until the panel starts, then halves the gap between a limit that does
  // not start it and one that does.
  unsigned long first_starting_limit() {
    unsigned long low = 0, high = search_from_kib;
    while (!run_under(high).started) {
      low = high;
      high *= 2;
      if (high > search_to_kib) return 0;
    }
    while (high - low > step_kib) {
      const unsigned long middle = (low + high) / 2 / step_kib * step_kib;
      (run_under(middle).started ? high : low) = middle;
    }
    return high;
  }

  std::string short_dir;
  fake_daemon daemon;
};

TEST_P(memory_limits, end_the_panel_its_own_way_with_the_terminal_restored) {
  const unsigned long start = first_starting_limit();
  ASSERT_GT(start, 0u) << "no limit up to " << search_to_kib << " KiB starts the panel";
  std::cout << "the panel starts under " << start << " KiB\n";

  std::string range_ending;
  unsigned long range_from = start;
  int whole_in_a_row = 0;
  for (unsigned long step = 0; step < most_steps && whole_in_a_row < whole_runs_in_a_row; ++step) {
    const unsigned long kib = start + step * step_kib;
    const limit_run run = run_under(kib);
    const std::string ending = ending_of(run);
    std::string faults;
    if (run.status.signal != 0 || run.status.timed_out) faults += " ended by a signal;";
    if (!ends_as_the_manual_says(run)) faults += " not an ending the manual gives;";
    if (!run.modes_restored) faults += " the terminal's modes not restored;";
    if (run.in_alternate_screen) faults += " left in the alternate screen;";
    if (!faults.empty()) ADD_FAILURE() << kib << " KiB: " << ending << ":" << faults;
    // Each hung run waits out its deadlines: one is enough.
    if (run.status.timed_out) break;
    whole_in_a_row = run.drawn && run.status == 0 ? whole_in_a_row + 1 : 0;
    if (ending != range_ending) {
      if (!range_ending.empty()) {
        std::cout << range_from << "-" << kib - step_kib << " KiB: " << range_ending << "\n";
      }
      range_ending = ending;
      range_from = kib;
    }
    if (whole_in_a_row == whole_runs_in_a_row || step + 1 == most_steps) {
      std::cout << range_from << "-" << kib << " KiB: " << range_ending << "\n";
    }
  }
  EXPECT_EQ(whole_in_a_row, whole_runs_in_a_row)
      << "the panel never ran whole at " << whole_runs_in_a_row << " limits in a row";
}

const limit_case limit_cases[] = {
    {"first_allocation_by_curses", true, "C"},
    {"first_allocation_by_the_panel", false, "C.UTF-8"},
};

INSTANTIATE_TEST_SUITE_P(cases, memory_limits, ::testing::ValuesIn(limit_cases),
                         [](const ::testing::TestParamInfo<limit_case> &each) {
                           return std::string(each.param.name);
                         });

}  // namespace
