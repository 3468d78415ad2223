// Panel mode end to end: the real tondrik on a pseudo-terminal, read back
// through a terminal emulator, against a scripted fake daemon that records
// every command line it receives.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "mouse_report.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "trace_stop.h"

namespace {

using support::daemon_reply;
using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

constexpr int screen_rows = 24;

// A status text that every test can start from.
const char *const playing_status = "<playing>\ntrack = 3, position = 1:02.45\nvolume 50";

// xterm's sequences for entering and leaving the alternate screen, and the
// second half of its clear-screen sequence.
const std::string enter_alternate = "\x1b[?1049h";
const std::string leave_alternate = "\x1b[?1049l";
const std::string erase_screen = "\x1b[2J";
// xterm's rmkx and smkx: the cursor keys and the keypad to their normal
// modes, and to their application modes.
const std::string keypad_normal = "\x1b[?1l\x1b>";
const std::string keypad_application = "\x1b[?1h\x1b=";

// True when the program's output switched the cursor keys' or the keypad's
// mode, which the panel leaves as the user had it.
bool switches_keypad_mode(const std::string &raw) {
  return raw.find(keypad_normal) != std::string::npos ||
         raw.find(keypad_application) != std::string::npos;
}

// The index of the first line at or after from that equals line, or -1.
int find_line(const std::vector<std::string> &lines, size_t from, const std::string &line) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

// True when the program's output left the terminal in the alternate screen.
bool left_in_alternate_screen(const std::string &raw) {
  const size_t entered = raw.rfind(enter_alternate);
  const size_t left = raw.rfind(leave_alternate);
  return entered != std::string::npos && (left == std::string::npos || left < entered);
}

// Waits until the daemon has seen the program's connection end: an end of
// stream, or a reset when the program closed it with a reply still unread
// (a signal that interrupts a STATUS exchange leaves one behind).
bool wait_for_connection_end(const fake_daemon &daemon) {
  return daemon.wait_until(
      [&] {
        return daemon.event_index(support::daemon_event::client_eof) >= 0 ||
               daemon.event_index(support::daemon_event::closed) >= 0;
      },
      within(patient));
}

// The name of a case in a table of cases, for the test's name.
template <class test_case>
std::string case_name(const ::testing::TestParamInfo<test_case> &each) {
  return each.param.name;
}

class panel_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start(), 0);
    daemon.set_status(playing_status);
  }

  // Starts tondrik on the fake daemon in a terminal (an 80x24 xterm in the C
  // locale unless given) and waits for the frame and the first readout.
  void start_panel(int cols = 80, int rows = 24, const char *term = "xterm-256color",
                   const char *locale = "C") {
    ASSERT_NO_FATAL_FAILURE(launch_panel(cols, rows, term, locale));
    ASSERT_TRUE(terminal.wait_for_screen(
        [&] {
          return terminal.row_text(7) == frame_rows[7] &&
                 terminal.text_at(2, 0, 12) == " | tondrik -";
        },
        within(patient)))
        << terminal.screen_text();
  }

  // Starts tondrik on the fake daemon in a terminal of that size and waits
  // for the first readout only, for a terminal too small for the frame.
  void launch_panel(int cols, int rows, const char *term = "vt220", const char *locale = "C") {
    support::pty_options options;
    options.cols = cols;
    options.rows = rows;
    options.env = {{"LC_ALL", std::string(locale)}, {"TERM", std::string(term)}};
    ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}, options), 0);
    ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient)));
  }

  // Waits until the fields show state (padded as the panel pads it) and time.
  bool wait_for_fields(const std::string &state, const std::string &time) {
    const std::string shown = padded(state, state_width);
    return terminal.wait_for_screen(
        [&] {
          return terminal.text_at(state_row, state_col, static_cast<int>(shown.size())) == shown &&
                 terminal.text_at(time_row, time_col, time_width) == time;
        },
        within(patient));
  }

  // Waits until the screen's first rows are exactly rows.
  bool wait_for_rows(const std::vector<std::string> &rows) {
    return terminal.wait_for_rows(rows, within(patient));
  }

  // Waits until command arrives at or after line index from and a line
  // follows it; returns the command's index, or -1.
  int wait_for_command_and_next(size_t from, const std::string &command) {
    int at = -1;
    daemon.wait_until(
        [&] {
          const auto lines = daemon.lines();
          at = find_line(lines, from, command);
          return at >= 0 && static_cast<size_t>(at) + 1 < lines.size();
        },
        within(patient));
    const auto lines = daemon.lines();
    at = find_line(lines, from, command);
    return at >= 0 && static_cast<size_t>(at) + 1 < lines.size() ? at : -1;
  }

  // Ends the panel with q and expects a clean end.
  void quit() {
    ASSERT_EQ(terminal.send("q"), 0);
    EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  }

  fake_daemon daemon;  // outlives the program, which is ended first
  pty_terminal terminal;
};

TEST_F(panel_test, draws_the_frame_exactly_with_the_fields_in_place) {
  daemon.set_status("<X> a = 7, b = 1:02.5");
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(wait_for_fields("X", "07 01:02")) << terminal.screen_text();

  const auto rows = panel_rows("X        ", "07 01:02");
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    EXPECT_EQ(terminal.row_text(row), rows[static_cast<size_t>(row)]) << "row " << row;
  }
  EXPECT_EQ(terminal.row_text(0, false).size(), 80u);
  for (int row = static_cast<int>(rows.size()); row < screen_rows; ++row) {
    EXPECT_EQ(terminal.row_text(row), "") << "row " << row;
  }
  EXPECT_EQ(rows[2], " | tondrik - X                    Quit |");
  EXPECT_EQ(rows[5], " | | 07 01:02 |  SPC pause Eject   +/- |");
  // The readout leaves the cursor in the top left corner, not after a field.
  EXPECT_TRUE(terminal.wait_for_screen(
      [&] { return terminal.cursor().row == 0 && terminal.cursor().col == 0; }, within(patient)))
      << "cursor at row " << terminal.cursor().row << ", column " << terminal.cursor().col;
  quit();
}

TEST_F(panel_test, fits_a_terminal_exactly_as_wide_as_the_frame) {
  daemon.set_status("<X> a = 7, b = 1:02.5");
  // A vt220 has no REP: libvterm misplaces the cursor after a repeat that
  // ends next to the right margin, where xterm and tmux do not.
  ASSERT_NO_FATAL_FAILURE(start_panel(40, 9, "vt220"));
  ASSERT_TRUE(wait_for_fields("X", "07 01:02")) << terminal.screen_text();
  const auto rows = panel_rows("X        ", "07 01:02");
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    EXPECT_EQ(terminal.row_text(row), rows[static_cast<size_t>(row)]) << "row " << row;
  }
  quit();
}

TEST_F(panel_test, comes_back_whole_after_the_window_was_narrowed) {
  daemon.set_status("<X> a = 7, b = 1:02.5");
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(wait_for_fields("X", "07 01:02")) << terminal.screen_text();
  const int polls = daemon.count("STATUS");
  ASSERT_EQ(terminal.resize(30, 10), 0);
  // Two more readouts: the resize ends a key wait and a key with no action
  // the next, so the second follows a key wait that began after the resize
  // and the panel has seen the narrow window.
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 1));
  ASSERT_EQ(terminal.send("x"), 0);
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 2));
  ASSERT_EQ(terminal.resize(80, 24), 0);
  const auto rows = panel_rows("X        ", "07 01:02");
  EXPECT_TRUE(wait_for_rows(rows)) << terminal.screen_text();
  quit();
}

// Sets the status and presses a key with no action, so that the panel reads
// the status again at once.
void show_next_status(fake_daemon &daemon, pty_terminal &terminal, const std::string &status) {
  daemon.set_status(status);
  ASSERT_EQ(terminal.send("x"), 0);
}

// The screen of a terminal cols wide and lines high that shows the panel's
// rows: each row that fits cut at the right edge, every other row empty.
std::vector<std::string> clipped_rows(const std::vector<std::string> &rows, int cols, int lines) {
  std::vector<std::string> shown;
  for (size_t row = 0; row < static_cast<size_t>(lines); ++row) {
    shown.push_back(row < rows.size() ? trimmed(rows[row].substr(0, static_cast<size_t>(cols)))
                                      : "");
  }
  return shown;
}

struct size_case {
  const char *name;
  int cols, rows;
};

void PrintTo(const size_case &c, std::ostream *out) {
  *out << c.name;
}

class panel_sizes : public panel_test, public ::testing::WithParamInterface<size_case> {};

// Narrower or shorter than the frame, the terminal shows what fits: every
// row and field stops at the right edge, nothing wraps onto the next row or
// below the frame, and nothing scrolls the frame's top row away.
TEST_P(panel_sizes, show_what_fits_and_nothing_else) {
  const size_case &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(launch_panel(c.cols, c.rows));
  const auto rows = panel_rows(padded("playing", state_width), "03 01:02");
  EXPECT_TRUE(wait_for_rows(clipped_rows(rows, c.cols, c.rows))) << terminal.screen_text();
  EXPECT_TRUE(terminal.wait_for_screen(
      [&] { return terminal.cursor().row == 0 && terminal.cursor().col == 0; }, within(patient)))
      << "cursor at row " << terminal.cursor().row << ", column " << terminal.cursor().col;
  quit();
}

const size_case size_cases[] = {
    {"one_column_short", 39, 24}, {"twenty_columns", 20, 24}, {"twenty_by_eight", 20, 8},
    {"twelve_columns", 12, 8},    {"five_rows", 80, 5},       {"exactly_the_frame", 40, 8},
    {"one_larger", 41, 9},
};

INSTANTIATE_TEST_SUITE_P(cases, panel_sizes, ::testing::ValuesIn(size_cases), case_name<size_case>);

TEST_F(panel_test, draws_what_fits_after_a_resize_either_way) {
  ASSERT_NO_FATAL_FAILURE(start_panel(80, 24, "vt220"));
  ASSERT_TRUE(wait_for_fields("playing", "03 01:02")) << terminal.screen_text();
  const auto rows = panel_rows(padded("playing", state_width), "03 01:02");
  const int polls = daemon.count("STATUS");
  ASSERT_EQ(terminal.resize(30, 6), 0);
  // The resize ends a key wait and brings a readout; a key with no action
  // brings the next, once the fields of the first are on the screen.
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 1));
  ASSERT_EQ(terminal.send("x"), 0);
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 2));
  EXPECT_TRUE(wait_for_rows(clipped_rows(rows, 30, 6))) << terminal.screen_text();
  ASSERT_EQ(terminal.resize(80, 24), 0);
  EXPECT_TRUE(wait_for_rows(clipped_rows(rows, 80, 24))) << terminal.screen_text();
  quit();
}

// A resize's signal that comes as a key does: curses reads the key first and
// looks at the resize only once the input has run dry.  The panel still
// draws the whole frame at the new size, with no further key and no change
// of the status.
TEST_F(panel_test, draws_a_resize_that_came_with_a_key) {
  ASSERT_NO_FATAL_FAILURE(start_panel(80, 24, "vt220"));
  ASSERT_TRUE(wait_for_fields("playing", "03 01:02")) << terminal.screen_text();
  const auto rows = panel_rows(padded("playing", state_width), "03 01:02");
  const int polls = daemon.count("STATUS");
  ASSERT_EQ(terminal.resize(30, 10), 0);
  ASSERT_TRUE(wait_for_rows(clipped_rows(rows, 30, 10))) << terminal.screen_text();
  // The resize's poll done, the panel sleeps in the key wait, which the
  // next resize's signal then ends.
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 1));
  ASSERT_TRUE(support::wait_until_asleep(terminal.pid(), within(patient)));
  const auto typed_by_now = within(patient);
  const int traced = support::hold_around_next_handler(
      terminal.pid(), [&] { ASSERT_EQ(terminal.resize(80, 24), 0); },
      [](int sig) { return sig == SIGWINCH; }, [] {},
      [&] {
        ASSERT_EQ(terminal.send("x"), 0);
        while (!terminal.has_unread_input() && support::clock::now() < typed_by_now) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  if (traced < 0) GTEST_SKIP() << "tracing tondrik failed: " << std::strerror(errno);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(wait_for_rows(clipped_rows(rows, 80, 24))) << terminal.screen_text();
  quit();
}

// Another program's text over the panel (a background job, a write(1)
// message) goes away with Ctrl-L, which sends the daemon nothing.
TEST_F(panel_test, ctrl_l_paints_a_scribbled_screen_again_and_sends_no_command) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(wait_for_fields("playing", "03 01:02")) << terminal.screen_text();
  const auto rows = clipped_rows(panel_rows(padded("playing", state_width), "03 01:02"), 80, 24);
  terminal.scribble("\r\nMessage from root on pts/1 at 23:59 ...\r\nbackup at midnight\r\nEOF\r\n");
  ASSERT_NE(terminal.row_text(1), rows[1]);
  const size_t before = daemon.lines().size();
  ASSERT_EQ(terminal.send("\x0c"), 0);
  EXPECT_TRUE(wait_for_rows(rows)) << terminal.screen_text();
  EXPECT_TRUE(terminal.wait_for_screen(
      [&] { return terminal.cursor().row == 0 && terminal.cursor().col == 0; }, within(patient)));
  ASSERT_EQ(terminal.send("p"), 0);
  const int at = wait_for_command_and_next(before, "PLAY");
  ASSERT_GE(at, 0);
  const auto lines = daemon.lines();
  for (size_t i = before; i < static_cast<size_t>(at); ++i) EXPECT_EQ(lines[i], "STATUS");
  quit();
}

// A track or time of more than two digits runs over the box and its labels,
// as the format has it; once the field is shorter again, the frame stands
// where the longer one was.
TEST_F(panel_test, a_shorter_track_or_time_gives_the_frame_back) {
  daemon.set_status("<X> a = 7, b = 1:02.5");
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(wait_for_fields("X", "07 01:02")) << terminal.screen_text();
  const struct {
    const char *status;
    const char *time;
  } steps[] = {
      {"<X> a = 123456, b = 1:02.", "123456 01:02"},
      {"<X> a = 7, b = 1:02.", "07 01:02"},
      {"<X> a = -10, b = -100:-5.", "-10 -100:-5"},
      {"<X> a = 7, b = 100:02.", "07 100:02"},
      {"<X> a = 8, b = 1:02.", "08 01:02"},
      {"<X> a = -2147483648, b = -2147483648:-2147483648.", "-2147483648 -2147483648:-2147483648"},
      {"<X> a = 9, b = 1:02.", "09 01:02"},
  };
  for (const auto &step : steps) {
    ASSERT_NO_FATAL_FAILURE(show_next_status(daemon, terminal, step.status));
    EXPECT_TRUE(wait_for_rows(panel_rows(padded("X", state_width), step.time)))
        << step.status << "\n"
        << terminal.screen_text();
  }
  quit();
}

struct field_case {
  const char *name;
  const char *status;  // the informational lines of the STATUS reply
  const char *state;   // as printed, before the padding to 9 columns
  const char *time;
};

void PrintTo(const field_case &c, std::ostream *out) {
  *out << c.name;
}

class panel_fields : public panel_test, public ::testing::WithParamInterface<field_case> {};

TEST_P(panel_fields, shows_state_track_and_time_in_their_formats) {
  const field_case &c = GetParam();
  daemon.set_status(c.status);
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(wait_for_fields(c.state, c.time)) << terminal.screen_text();
  const auto rows = panel_rows(padded(c.state, state_width), c.time);
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    EXPECT_EQ(terminal.row_text(row), rows[static_cast<size_t>(row)]) << "row " << row;
  }
  quit();
}

const field_case field_cases[] = {
    {"one_line", "<X> a = 7, b = 1:02.5", "X", "07 01:02"},
    {"daemon_labels_over_lines", playing_status, "playing", "03 01:02"},
    {"fields_on_separate_lines", "<paused>\ntrack = 12,\nposition = 10:59.9\nend", "paused",
     "12 10:59"},
    {"marker_and_equals_on_their_own_lines", "<stopped>\na = 4\n, b = 0\n:07\n.", "stopped",
     "04 00:07"},
    {"number_with_trailing_text", "<X> a =  12abc, b = 1:02.5", "X", "12 01:02"},
    {"empty_state_word", "<> a = 1, b = 0:00.", "", "01 00:00"},
    {"state_of_exactly_nine", "<123456789> a = 1, b = 0:00.", "123456789", "01 00:00"},
    {"no_state_marker", "no disc in the drive\nvolume 50", "no cd", "00 00:00"},
    {"no_informational_line", "", "no cd", "00 00:00"},
};

INSTANTIATE_TEST_SUITE_P(cases, panel_fields, ::testing::ValuesIn(field_cases),
                         case_name<field_case>);

TEST_F(panel_test, a_long_state_word_stays_whole_until_a_word_as_long_covers_it) {
  daemon.set_status("<abcdefghijkl> a = 1, b = 0:00.");
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(wait_for_fields("abcdefghijkl", "01 00:00")) << terminal.screen_text();
  EXPECT_EQ(terminal.row_text(2), " | tondrik - abcdefghijkl         Quit |");

  // A short word is padded to 9 columns only: the old word's last three stay.
  ASSERT_NO_FATAL_FAILURE(show_next_status(daemon, terminal, "<short> a = 2, b = 0:00."));
  ASSERT_TRUE(wait_for_fields("short    jkl", "02 00:00")) << terminal.screen_text();
  EXPECT_EQ(terminal.row_text(2), " | tondrik - short    jkl         Quit |");

  ASSERT_NO_FATAL_FAILURE(show_next_status(daemon, terminal, "<ninechars> a = 3, b = 0:00."));
  ASSERT_TRUE(wait_for_fields("ninecharsjkl", "03 00:00")) << terminal.screen_text();

  ASSERT_NO_FATAL_FAILURE(show_next_status(daemon, terminal, "<ABCDEFGHIJKL> a = 4, b = 0:00."));
  ASSERT_TRUE(wait_for_fields("ABCDEFGHIJKL", "04 00:00")) << terminal.screen_text();
  EXPECT_EQ(terminal.row_text(2), " | tondrik - ABCDEFGHIJKL         Quit |");
  quit();
}

// Words of fewer than nine columns but more bytes, each after a word of
// nine columns: each covers the word before it whole.
TEST_F(panel_test, a_short_word_of_wide_or_accented_characters_covers_a_nine_column_word) {
  daemon.set_status("<ninechars> a = 1, b = 0:00.");
  ASSERT_NO_FATAL_FAILURE(start_panel(80, 24, "xterm-256color", "C.UTF-8"));
  ASSERT_TRUE(wait_for_fields("ninechars", "01 00:00")) << terminal.screen_text();
  const struct {
    const char *state;
    const char *shown;  // as the screen reads, padded to nine columns
  } words[] = {
      {"jou\xc3\xa9", "jou\xc3\xa9     "},
      {"\xe5\x81\x9c\xe6\xad\xa2", "\xe5\x81\x9c\xe6\xad\xa2     "},
      {"joue\xcc\x81", "joue\xcc\x81     "},
      {"a\xff", "a~?      "},
  };
  // The row with a word of nine columns in place; overlay counts bytes.
  const auto row_with = [](const std::string &shown) {
    const std::string &frame = frame_rows[state_row];
    return trimmed(frame.substr(0, state_col) + shown + frame.substr(state_col + state_width));
  };
  int track = 2;
  for (const auto &word : words) {
    ASSERT_NO_FATAL_FAILURE(show_next_status(
        daemon, terminal, "<ninechars> a = " + std::to_string(track) + ", b = 0:00."));
    const std::string time = "0" + std::to_string(track++) + " 00:00";
    ASSERT_TRUE(wait_for_fields("ninechars", time)) << terminal.screen_text();
    ASSERT_NO_FATAL_FAILURE(show_next_status(
        daemon, terminal,
        std::string("<") + word.state + "> a = " + std::to_string(track) + ", b = 0:00."));
    const std::string next_time = "0" + std::to_string(track++) + " 00:00";
    EXPECT_TRUE(terminal.wait_for_screen(
        [&] {
          return terminal.text_at(time_row, time_col, time_width) == next_time &&
                 terminal.row_text(state_row) == row_with(word.shown);
        },
        within(patient)))
        << word.state << "\n"
        << terminal.screen_text();
  }
  quit();
}

// At 40 columns a word of 28 characters reaches the right edge: it stops
// there instead of wrapping into the frame's rows below.
TEST_F(panel_test, a_long_state_word_stops_at_the_right_edge) {
  const std::string word = "abcdefghijklmnopqrstuvwxyz0123456789";
  daemon.set_status("<" + word + "> a = 1, b = 0:00.");
  ASSERT_NO_FATAL_FAILURE(start_panel(40, 9, "vt220"));
  ASSERT_TRUE(terminal.wait_for_text(time_row, time_col, "01 00:00", within(patient)))
      << terminal.screen_text();
  EXPECT_EQ(terminal.row_text(state_row), " | tondrik - " + word.substr(0, 27));
  const auto rows = panel_rows("", "01 00:00");
  for (int row = state_row + 1; row < static_cast<int>(rows.size()); ++row) {
    EXPECT_EQ(terminal.row_text(row), rows[static_cast<size_t>(row)]) << "row " << row;
  }
  EXPECT_EQ(terminal.row_text(static_cast<int>(rows.size())), "");
  quit();
}

struct key_case {
  char key;
  const char *command;
};

// The key table as the panel's labels and the manual give it.
const key_case key_cases[] = {
    {'P', "PLAY"},  {'p', "PLAY"},     {'S', "STOP"},     {'s', "STOP"},       {' ', "PAUSE"},
    {'E', "EJECT"}, {'e', "EJECT"},    {'F', "NEXT"},     {'f', "NEXT"},       {'N', "NEXT"},
    {'n', "NEXT"},  {'R', "PREVIOUS"}, {'r', "PREVIOUS"}, {'+', "VOLUME +10"}, {'-', "VOLUME -10"},
};

// "'p'" or "' '", for failure messages.
std::string key_name(char key) {
  return std::string("'") + key + "'";
}

TEST_F(panel_test, each_key_sends_its_command_and_then_a_status) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  for (const key_case &c : key_cases) {
    SCOPED_TRACE("key " + key_name(c.key));
    const size_t before = daemon.lines().size();
    ASSERT_EQ(terminal.send(std::string(1, c.key)), 0);
    const int at = wait_for_command_and_next(before, c.command);
    ASSERT_GE(at, 0) << "never saw " << c.command;
    const auto lines = daemon.lines();
    // Only idle polls may come between the key press and its command.
    for (size_t i = before; i < static_cast<size_t>(at); ++i) EXPECT_EQ(lines[i], "STATUS");
    EXPECT_EQ(lines[static_cast<size_t>(at) + 1], "STATUS");
  }
  quit();
}

TEST_F(panel_test, keys_typed_at_once_each_get_their_command_and_a_status) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  // Every key of the table with keys of no action among them: x, a
  // capital X, a digit and a lone escape.
  std::string typed;
  std::vector<std::string> expected;
  const char no_action[] = {'x', 'X', '7', '\x1b'};
  size_t next_idle = 0;
  for (size_t i = 0; i < std::size(key_cases); ++i) {
    typed += key_cases[i].key;
    expected.insert(expected.end(), {key_cases[i].command, "STATUS"});
    if (i % 4 == 1 && next_idle < std::size(no_action)) {
      typed += no_action[next_idle++];
      expected.emplace_back("STATUS");
    }
  }
  const size_t before = daemon.lines().size();
  ASSERT_EQ(terminal.send(typed), 0);

  int first = -1;
  ASSERT_TRUE(daemon.wait_until(
      [&] {
        const auto lines = daemon.lines();
        first = find_line(lines, before, expected.front());
        return first >= 0 && lines.size() >= static_cast<size_t>(first) + expected.size();
      },
      within(patient)));
  const auto lines = daemon.lines();
  for (size_t i = before; i < static_cast<size_t>(first); ++i) EXPECT_EQ(lines[i], "STATUS");
  const std::vector<std::string> got(lines.begin() + first,
                                     lines.begin() + first + static_cast<long>(expected.size()));
  EXPECT_EQ(got, expected);
  quit();
}

// The keys that send escape sequences, as each terminal sends them in the
// key modes the panel leaves it in (cursor and keypad keys in both of
// xterm's modes, since a terminal may come in either).
struct terminal_keys {
  const char *name;
  const char *term;
  std::vector<std::string> sequences;
  const char *locale = "C";
};

void PrintTo(const terminal_keys &c, std::ostream *out) {
  *out << c.name;
}

// Sequences that several terminals share.
std::vector<std::string> join(std::vector<std::vector<std::string>> groups) {
  std::vector<std::string> all;
  for (auto &group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}
const std::vector<std::string> f1_to_f4_ss3 = {"\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS"};
const std::vector<std::string> f5_to_f12_tilde = {"\x1b[15~", "\x1b[17~", "\x1b[18~", "\x1b[19~",
                                                  "\x1b[20~", "\x1b[21~", "\x1b[23~", "\x1b[24~"};
const std::vector<std::string> editing_tilde = {"\x1b[1~", "\x1b[2~", "\x1b[3~",
                                                "\x1b[4~", "\x1b[5~", "\x1b[6~"};
const std::vector<std::string> cursor_both_modes = {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D",
                                                    "\x1bOA", "\x1bOB", "\x1bOC", "\x1bOD"};
const std::vector<std::string> xterm_only = {
    "\x1b[H",    "\x1b[F",    "\x1bOH",     "\x1bOF",  // Home and End in both modes
    "\x1b[E",    "\x1bOE",    "\x1bOu",                // keypad 5
    "\x1bOp",    "\x1bOy",    "\x1bOM",                // keypad 0, 9 and Enter, application mode
    "\x1b[1;2P", "\x1b[1;5A", "\x1b[15;2~",            // with Shift or Control
};

// The sequences as a terminal that sends 8-bit controls sends them: SS3
// (0x8f) in place of ESC O, CSI (0x9b) in place of ESC [.
std::vector<std::string> eight_bit(const std::vector<std::string> &sequences) {
  std::vector<std::string> converted;
  for (const std::string &sequence : sequences) {
    converted.push_back((sequence[1] == 'O' ? "\x8f" : "\x9b") + sequence.substr(2));
  }
  return converted;
}

using mouse::dragged, mouse::left_button, mouse::middle_button, mouse::moved, mouse::released,
    mouse::right_button, mouse::wheel_down, mouse::wheel_up;

const terminal_keys terminal_key_cases[] = {
    {"xterm", "xterm",
     join({f1_to_f4_ss3, f5_to_f12_tilde, editing_tilde, cursor_both_modes, xterm_only})},
    {"linux_console", "linux",
     join({{"\x1b[[A", "\x1b[[B", "\x1b[[C", "\x1b[[D", "\x1b[[E", "\x1b[G"},
           {"\x1b[17~", "\x1b[18~", "\x1b[19~", "\x1b[20~", "\x1b[21~", "\x1b[23~", "\x1b[24~"},
           editing_tilde,
           cursor_both_modes})},
    {"freebsd_cons25", "cons25",
     join({{"\x1b[M", "\x1b[N", "\x1b[O", "\x1b[P", "\x1b[Q", "\x1b[R", "\x1b[S", "\x1b[T",
            "\x1b[U", "\x1b[V", "\x1b[W", "\x1b[X"},                                // F1 to F12
           {"\x1b[Y", "\x1b[Z", "\x1b[a", "\x1b[e", "\x1b[j", "\x1b[k", "\x1b[w"},  // shifted
           {"\x1b[H", "\x1b[F", "\x1b[L", "\x1b[I", "\x1b[G", "\x1b[E"},
           cursor_both_modes})},
    {"freebsd_vt", "xterm", join({f1_to_f4_ss3, f5_to_f12_tilde, editing_tilde, xterm_only})},
    {"tmux", "tmux-256color",
     join({f1_to_f4_ss3, f5_to_f12_tilde, editing_tilde, cursor_both_modes})},
    {"gnu_screen", "screen",
     join({f1_to_f4_ss3, f5_to_f12_tilde, editing_tilde, cursor_both_modes})},
    // A terminal set to send 8-bit controls, in either locale.
    {"eight_bit_controls", "xterm",
     eight_bit(
         join({f1_to_f4_ss3, f5_to_f12_tilde, editing_tilde, cursor_both_modes, xterm_only}))},
    {"eight_bit_controls_utf8", "xterm",
     eight_bit(join({f1_to_f4_ss3, f5_to_f12_tilde, editing_tilde, cursor_both_modes, xterm_only})),
     "C.UTF-8"},
    // Mouse reports at the column of Q (49) and the rows of + and -, and in
    // UTF-8 as mode 1005 sends a column and a row past 95.
    {"mouse_reports",
     "xterm",
     {mouse::report(left_button, 49, 11), mouse::report(released, 49, 13),
      mouse::report(wheel_up, 81, 11), mouse::report(moved, 80, 13),
      mouse::report(left_button, 49, 11, false, "\x9b")}},
    {"mouse_reports_1005_utf8",
     "xterm",
     {mouse::report(left_button, 49, 11, true), mouse::report(dragged, 120, 11, true),
      mouse::report(moved, 49, 150, true), mouse::report(released, 200, 130, true)},
     "C.UTF-8"},
};

class panel_function_keys : public panel_test,
                            public ::testing::WithParamInterface<terminal_keys> {};

// What one run of a terminal's sequences on a new panel came to.
struct key_run {
  // Every split went out within half the panel's escape wait (50 ms) as the
  // test measured it; a later one may rightly count as two keys.
  bool splits_in_time = true;
  std::vector<std::string> commands;  // every line the daemon got but STATUS
};

// Starts a panel on its own terminal and daemon, sends each sequence in one
// read, then split after its first byte, then before its last, the pieces a
// few milliseconds apart, then p, and quits.
void run_function_keys(const terminal_keys &c, key_run &run) {
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  daemon.set_status(playing_status);
  pty_terminal terminal;
  support::pty_options options;
  options.env = {{"LC_ALL", std::string(c.locale)}, {"TERM", std::string(c.term)}};
  ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}, options), 0);
  ASSERT_TRUE(terminal.wait_for_text(7, 0, frame_rows[7], within(patient)))
      << terminal.screen_text();
  const auto pause = std::chrono::milliseconds(5);
  const auto in_time = std::chrono::milliseconds(25);
  for (const std::string &sequence : c.sequences) {
    ASSERT_EQ(terminal.send(sequence), 0);
    for (const size_t split : {size_t{1}, sequence.size() - 1}) {
      const auto began = support::clock::now();
      ASSERT_EQ(terminal.send(sequence.substr(0, split)), 0);
      std::this_thread::sleep_for(pause);
      ASSERT_EQ(terminal.send(sequence.substr(split)), 0);
      if (support::clock::now() - began > in_time) run.splits_in_time = false;
      std::this_thread::sleep_for(pause);
    }
  }
  // A key typed after them still acts, unless a key that leaked ended the panel.
  ASSERT_EQ(terminal.send("p"), 0);
  daemon.wait_until([&] { return daemon.count("PLAY") > 0 || daemon.client_closed(); },
                    within(patient));
  terminal.send("q");
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  EXPECT_TRUE(daemon.settle(within(patient)));
  for (const auto &line : daemon.lines()) {
    if (line != "STATUS") run.commands.push_back(line);
  }
}

// F1 sends ESC O P in xterm: were its letters keys, it would play.  A split
// that the test itself was slow to send (a busy machine) makes two keys by
// design; a run with such a split and a stray command is made again.
TEST_P(panel_function_keys, send_no_command_in_one_read_or_split) {
  const std::vector<std::string> only_play{"PLAY"};
  constexpr int attempts = 3;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    key_run run;
    ASSERT_NO_FATAL_FAILURE(run_function_keys(GetParam(), run));
    if (run.commands == only_play) return;
    if (run.splits_in_time || attempt == attempts) {
      EXPECT_EQ(run.commands, only_play) << "attempt " << attempt;
      return;
    }
    std::cerr << "attempt " << attempt << ": a split went out late and the panel sent "
              << ::testing::PrintToString(run.commands) << "; made again\n";
  }
}

INSTANTIATE_TEST_SUITE_P(cases, panel_function_keys, ::testing::ValuesIn(terminal_key_cases),
                         case_name<terminal_keys>);

// The mouse tracking modes that an earlier program may have left on.
struct mouse_mode {
  const char *name;
  const char *locale;
  bool utf8;
  bool motion;  // mode 1003: every move is reported, with no button down
  const char *introducer = "\x1b[";
};

void PrintTo(const mouse_mode &c, std::ostream *out) {
  *out << c.name;
}

const mouse_mode mouse_modes[] = {
    {"clicks_and_drags_1002", "C", false, false},
    {"clicks_and_drags_1002_in_utf8", "C.UTF-8", false, false},
    {"all_motion_1003", "C", false, true},
    {"all_motion_1005_in_utf8", "C.UTF-8", true, true},
    {"clicks_and_drags_1002_eight_bit_csi", "C", false, false, "\x9b"},
};

class panel_mouse : public panel_test, public ::testing::WithParamInterface<mouse_mode> {
 protected:
  std::string report(int button, int column, int row) const {
    return mouse::report(button, column, row, GetParam().utf8, GetParam().introducer);
  }
};

// Clicks and moves over the frame's labels and the columns and rows whose
// byte is a key (49 is Q, 11 is +): no command goes out, the panel runs on,
// and q still quits.  The reports go out a few dozen to a write, as a
// pointer moved fast gives them; each one is a turn of the panel's loop,
// and the test waits for that many readouts before it goes on.
TEST_P(panel_mouse, sends_no_command_for_clicks_or_motion_over_the_labels) {
  constexpr int cols = 132;
  ASSERT_NO_FATAL_FAILURE(start_panel(cols, screen_rows, "xterm-256color", GetParam().locale));
  // The columns of P p S s E e N n F f R r Q q + -, and the rows of + and -
  // and of the frame's labels.
  std::vector<int> columns;
  for (const char key : std::string("PpSsEeNnFfRrQq+-")) columns.push_back(key - 32);
  const int rows[] = {3, 5, 6, 7, '+' - 32, '-' - 32};
  std::vector<std::string> events;
  for (const int row : rows) {
    for (const int column : columns) {
      for (const int button : {left_button, middle_button, right_button}) {
        events.push_back(report(button, column, row));
        events.push_back(report(released, column, row));
      }
      events.push_back(report(wheel_up, column, row));
      events.push_back(report(wheel_down, column, row));
    }
    // A drag across the whole row, or with mode 1003 a move with no button.
    for (int column = 1; column <= cols; ++column)
      events.push_back(report(GetParam().motion ? moved : dragged, column, row));
  }
  constexpr size_t per_write = 32;
  for (size_t from = 0; from < events.size(); from += per_write) {
    std::string bytes;
    const size_t to = std::min(events.size(), from + per_write);
    for (size_t i = from; i < to; ++i) bytes += events[i];
    const int polls = daemon.count("STATUS");
    ASSERT_EQ(terminal.send(bytes), 0);
    const int expected = polls + static_cast<int>(to - from);
    ASSERT_TRUE(daemon.wait_until(
        [&] { return daemon.count("STATUS") >= expected || daemon.client_closed(); },
        within(patient)));
    ASSERT_FALSE(daemon.client_closed()) << "the panel ended by report " << to;
  }
  for (const auto &line : daemon.lines()) EXPECT_EQ(line, "STATUS");
  ASSERT_TRUE(wait_for_fields("playing", "03 01:02")) << terminal.screen_text();
  quit();
  // The panel leaves the terminal's mouse tracking as it was.
  for (const char *mode : {"1000", "1002", "1003", "1005", "1006"})
    EXPECT_EQ(terminal.raw_output().find(std::string("\x1b[?") + mode), std::string::npos) << mode;
}

INSTANTIATE_TEST_SUITE_P(cases, panel_mouse, ::testing::ValuesIn(mouse_modes),
                         case_name<mouse_mode>);

// Whether ESC [ M is a key or a report's beginning, the panel asks the
// terminal's description: F1 of cons25 and scoansi sends it, and the key
// typed right after F1 acts; elsewhere, and where it is only the
// description's mouse key (kmous of tmux, screen and the Linux console), it
// begins a report, whose three bytes (here a press at column 49, Q) act on
// nothing.  The key after them acts.
TEST_F(panel_test, takes_escape_m_for_f1_only_where_the_terminal_says_so) {
  const struct {
    const char *term;
    bool f1;
  } cases[] = {
      {"cons25", true},         {"scoansi", true}, {"xterm-256color", false},
      {"tmux-256color", false}, {"screen", false}, {"linux", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.term);
    fake_daemon term_daemon;
    ASSERT_EQ(term_daemon.start(), 0);
    term_daemon.set_status(playing_status);
    pty_terminal term_terminal;
    support::pty_options options;
    options.env = {{"LC_ALL", std::string("C")}, {"TERM", std::string(c.term)}};
    ASSERT_EQ(term_terminal.start({TONDRIK_PATH, "-s", term_daemon.socket_path()}, options), 0);
    ASSERT_TRUE(term_terminal.wait_for_text(7, 0, frame_rows[7], within(patient)))
        << term_terminal.screen_text();
    ASSERT_EQ(term_terminal.send(c.f1 ? "\x1b[Mp" : "\x1b[M Q+"), 0);
    ASSERT_EQ(term_terminal.send("s"), 0);
    const std::vector<std::string> expected =
        c.f1 ? std::vector<std::string>{"PLAY", "STOP"} : std::vector<std::string>{"STOP"};
    std::vector<std::string> commands;
    term_daemon.wait_until(
        [&] { return term_daemon.count("STOP") > 0 || term_daemon.client_closed(); },
        within(patient));
    for (const auto &line : term_daemon.lines()) {
      if (line != "STATUS") commands.push_back(line);
    }
    EXPECT_EQ(commands, expected);
    ASSERT_EQ(term_terminal.send("q"), 0);
    EXPECT_EQ(term_terminal.wait_exit(within(patient)), 0);
  }
}

// In UTF-8 the last byte of a letter may be that of an 8-bit introducer; the
// key after such a letter still acts.
TEST_F(panel_test, a_letter_ending_in_an_eight_bit_introducer_byte_leaves_the_next_key_alone) {
  ASSERT_NO_FATAL_FAILURE(start_panel(80, 24, "xterm", "C.UTF-8"));
  for (const char *letter : {"\xc4\x8f", "\xc4\x9b"}) {
    const size_t before = daemon.lines().size();
    ASSERT_EQ(terminal.send(std::string(letter) + "p"), 0);
    EXPECT_GE(wait_for_command_and_next(before, "PLAY"), 0) << "p was not taken after " << letter;
  }
  quit();
}

TEST_F(panel_test, a_key_with_no_action_sends_nothing_but_the_status) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  const size_t before = daemon.lines().size();
  ASSERT_EQ(terminal.send("x"), 0);
  ASSERT_EQ(terminal.send("p"), 0);
  const int at = wait_for_command_and_next(before, "PLAY");
  ASSERT_GE(at, 0);
  const auto lines = daemon.lines();
  // x's readout comes right before PLAY; nothing else was sent.
  ASSERT_GT(at, static_cast<int>(before));
  for (size_t i = before; i < static_cast<size_t>(at); ++i) EXPECT_EQ(lines[i], "STATUS");
  EXPECT_EQ(lines[static_cast<size_t>(at) + 1], "STATUS");
  EXPECT_EQ(daemon.received().find("x"), std::string::npos);
  quit();
}

TEST_F(panel_test, an_error_reply_to_a_key_leaves_the_panel_running) {
  daemon.on("EJECT", daemon_reply::text("ERROR: no disc\n"));
  ASSERT_NO_FATAL_FAILURE(start_panel());
  const size_t before = daemon.lines().size();
  ASSERT_EQ(terminal.send("e"), 0);
  const int at = wait_for_command_and_next(before, "EJECT");
  ASSERT_GE(at, 0);
  EXPECT_EQ(daemon.lines()[static_cast<size_t>(at) + 1], "STATUS");
  // The panel goes on reading the status, with the frame and fields as
  // they were.
  const int polls = daemon.count("STATUS");
  ASSERT_EQ(terminal.send("x"), 0);
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 1));
  ASSERT_TRUE(wait_for_fields("playing", "03 01:02")) << terminal.screen_text();
  const auto rows = panel_rows(padded("playing", state_width), "03 01:02");
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    EXPECT_EQ(terminal.row_text(row), rows[static_cast<size_t>(row)]) << "row " << row;
  }
  EXPECT_EQ(terminal.screen_text().find("ERROR"), std::string::npos);
  quit();
}

// The middle one of the intervals (the mean of the middle two for an even
// number of them).
std::chrono::milliseconds median(std::vector<support::clock::duration> intervals) {
  std::sort(intervals.begin(), intervals.end());
  const size_t half = intervals.size() / 2;
  const auto middle =
      intervals.size() % 2 ? intervals[half] : (intervals[half - 1] + intervals[half]) / 2;
  return std::chrono::duration_cast<std::chrono::milliseconds>(middle);
}

TEST_F(panel_test, polls_the_status_about_once_a_second_while_no_key_comes) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  // The first readout and four idle polls after it.
  constexpr int polls = 5;
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(2 * patient), polls));
  std::vector<support::clock::time_point> arrived;
  for (const auto &event : daemon.events()) {
    if (event.kind == support::daemon_event::line) arrived.push_back(event.at);
  }
  ASSERT_GE(arrived.size(), static_cast<size_t>(polls));
  std::vector<support::clock::duration> intervals;
  for (size_t i = 1; i < polls; ++i) intervals.push_back(arrived[i] - arrived[i - 1]);
  // Loose bounds around the key wait's second: the machine may be busy, but
  // a wait of half or twice that is no second.
  const auto typical = median(intervals);
  EXPECT_GE(typical.count(), 800);
  EXPECT_LE(typical.count(), 1500);
  EXPECT_EQ(static_cast<int>(daemon.lines().size()), daemon.count("STATUS"));
  quit();
}

// When the daemon took note of each STATUS line, in order.
std::vector<support::clock::time_point> status_times(const fake_daemon &daemon) {
  std::vector<support::clock::time_point> times;
  for (const auto &event : daemon.events()) {
    if (event.kind == support::daemon_event::line && event.text == "STATUS") {
      times.push_back(event.at);
    }
  }
  return times;
}

// ESC alone holds the next readout back by the escape wait only, not by a
// key wait: the poll after it comes long before the idle poll that follows
// it a second later.  Each ESC is typed right after a readout, so that no
// idle poll is near.
TEST_F(panel_test, the_poll_after_a_lone_escape_comes_within_the_escape_wait) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  std::vector<support::clock::duration> after_escape, idle;
  for (int round = 0; round < 3; ++round) {
    const int polls = daemon.count("STATUS");
    ASSERT_EQ(terminal.send("x"), 0);
    ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 1));
    const auto typed = support::clock::now();
    ASSERT_EQ(terminal.send("\x1b"), 0);
    ASSERT_TRUE(daemon.wait_for_line("STATUS", within(patient), polls + 3));
    const auto times = status_times(daemon);
    ASSERT_GE(times.size(), static_cast<size_t>(polls + 3));
    after_escape.push_back(times[static_cast<size_t>(polls) + 1] - typed);
    idle.push_back(times[static_cast<size_t>(polls) + 2] - times[static_cast<size_t>(polls) + 1]);
  }
  // Loose, and relative to the idle poll of the same machine: a poll held
  // back by a key wait comes about as late as the idle one.
  EXPECT_LT(4 * median(after_escape).count(), median(idle).count())
      << "after ESC " << median(after_escape).count() << " ms, idle " << median(idle).count()
      << " ms";
  EXPECT_EQ(static_cast<int>(daemon.lines().size()), daemon.count("STATUS"));
  quit();
}

// The suspend key under a shell with job control: the panel leaves the
// terminal as the shell had it, stops, and comes back whole on fg, still
// taking keys.  The shell's exit status is fg's, which fails when there was
// no stopped job to continue.
TEST_F(panel_test, the_suspend_key_stops_the_panel_and_fg_brings_it_back) {
  support::pty_options options;
  options.env = {{"LC_ALL", std::string("C")}, {"TERM", std::string("xterm-256color")}};
  ASSERT_EQ(terminal.start(
                {"/bin/sh", "-m", "-c", "\"$0\" -s \"$1\"; fg", TONDRIK_PATH, daemon.socket_path()},
                options),
            0);
  ASSERT_TRUE(wait_for_fields("playing", "03 01:02")) << terminal.screen_text();
  ASSERT_EQ(terminal.send("\x1a"), 0);
  // The panel left the alternate screen for the shell and came back to it.
  ASSERT_TRUE(terminal.wait_for_screen(
      [&] {
        const std::string raw = terminal.raw_output();
        const size_t left = raw.find(leave_alternate);
        return left != std::string::npos && raw.find(enter_alternate, left) != std::string::npos;
      },
      within(patient)))
      << terminal.screen_text();
  ASSERT_TRUE(wait_for_fields("playing", "03 01:02")) << terminal.screen_text();
  const auto rows = panel_rows(padded("playing", state_width), "03 01:02");
  EXPECT_TRUE(wait_for_rows(rows)) << terminal.screen_text();
  const auto modes = terminal.terminal_modes();
  ASSERT_TRUE(modes);
  EXPECT_FALSE(modes->c_lflag & ICANON) << "the panel came back in canonical mode";

  const size_t before = daemon.lines().size();
  ASSERT_EQ(terminal.send("p"), 0);
  EXPECT_GE(wait_for_command_and_next(before, "PLAY"), 0);
  quit();
  EXPECT_FALSE(switches_keypad_mode(terminal.raw_output()));
}

struct control_text_case {
  const char *name;
  const char *status;
  const char *shown;      // the state word as the terminal must show it
  const char *forbidden;  // daemon bytes that must never reach the terminal
};

void PrintTo(const control_text_case &c, std::ostream *out) {
  *out << c.name;
}

class panel_control_text : public panel_test,
                           public ::testing::WithParamInterface<control_text_case> {};

TEST_P(panel_control_text, reaches_the_terminal_in_visible_form_only) {
  const control_text_case &c = GetParam();
  daemon.set_status(c.status);
  ASSERT_NO_FATAL_FAILURE(start_panel());
  ASSERT_TRUE(wait_for_fields(c.shown, "01 00:00")) << terminal.screen_text();
  const auto rows = panel_rows(c.shown, "01 00:00");
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    EXPECT_EQ(terminal.row_text(row), rows[static_cast<size_t>(row)]) << "row " << row;
  }
  for (int row = static_cast<int>(rows.size()); row < screen_rows; ++row) {
    EXPECT_EQ(terminal.row_text(row), "") << "row " << row;
  }
  EXPECT_EQ(terminal.raw_output().find(c.forbidden), std::string::npos);
  quit();
}

const control_text_case control_text_cases[] = {
    // An escape sequence that would clear the screen and turn the text red,
    // and a line end that would tear the frame.
    {"escape_sequences_and_line_end", "<\x1b[2J\x1b[31mred\n> a = 1, b = 0:00.", "^[[2J^[[31mred^J",
     "\x1b[31m"},
    // The 8-bit introducer of a control sequence, and DEL.
    {"eight_bit_introducer_and_delete",
     "<\x9b"
     "31mred\x7f> a = 1, b = 0:00.",
     "~[31mred^?", "\x9b"},
};

INSTANTIATE_TEST_SUITE_P(cases, panel_control_text, ::testing::ValuesIn(control_text_cases),
                         case_name<control_text_case>);

// One way to end the panel, done once it is running.
struct ending_case {
  const char *name;
  std::function<void(fake_daemon &, pty_terminal &)> end;
  bool daemon_closes;  // the daemon, not the program, closes the connection
};

void PrintTo(const ending_case &c, std::ostream *out) {
  *out << c.name;
}

class panel_endings : public panel_test, public ::testing::WithParamInterface<ending_case> {};

TEST_P(panel_endings, clear_the_screen_restore_the_terminal_and_close_the_connection) {
  ASSERT_NO_FATAL_FAILURE(start_panel());
  const auto running_modes = terminal.terminal_modes();
  ASSERT_TRUE(running_modes);
  EXPECT_FALSE(running_modes->c_lflag & ICANON);
  EXPECT_FALSE(running_modes->c_lflag & ECHO);

  GetParam().end(daemon, terminal);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);

  EXPECT_EQ(terminal.screen_text(), std::string(screen_rows, '\n'));
  const std::string raw = terminal.raw_output();
  EXPECT_FALSE(left_in_alternate_screen(raw));
  // The panel was cleared after its last drawing and before curses left the
  // alternate screen.
  const size_t cleared = raw.rfind(erase_screen);
  ASSERT_NE(cleared, std::string::npos);
  EXPECT_GT(cleared, raw.rfind("Quit"));
  EXPECT_LT(cleared, raw.rfind(leave_alternate));
  EXPECT_FALSE(switches_keypad_mode(raw));

  if (!GetParam().daemon_closes) {
    EXPECT_TRUE(wait_for_connection_end(daemon));
  }
  const auto modes = terminal.terminal_modes();
  ASSERT_TRUE(modes);
  EXPECT_TRUE(modes->c_lflag & ICANON);
  EXPECT_TRUE(modes->c_lflag & ECHO);
}

// Types keys on the panel's terminal.
std::function<void(fake_daemon &, pty_terminal &)> typing(std::string keys) {
  return [keys](fake_daemon &, pty_terminal &terminal) { ASSERT_EQ(terminal.send(keys), 0); };
}

// Makes the daemon answer STATUS with reply from now on, then presses a key
// with no action so that the next readout comes at once, and one more for a
// readout after it, should the panel go on.
std::function<void(fake_daemon &, pty_terminal &)> status_reply(daemon_reply reply) {
  return [reply](fake_daemon &daemon, pty_terminal &terminal) {
    daemon.on("STATUS", reply);
    ASSERT_EQ(terminal.send("xx"), 0);
  };
}

const ending_case ending_cases[] = {
    {"quit_key", typing("q"), false},
    {"quit_key_capital", typing("Q"), false},
    {"interrupt_key", typing("\x03"), false},
    {"termination_signal",
     [](fake_daemon &, pty_terminal &terminal) { ASSERT_EQ(terminal.signal(SIGTERM), 0); }, false},
    {"status_error_line", status_reply(daemon_reply::text("ERROR: drive not ready\n")), false},
    {"status_missing_final_dot", status_reply(daemon_reply::text("<X> a = 7, b = 1:02\nOK\n")),
     false},
    {"status_missing_close_marker", status_reply(daemon_reply::text("<X a = 7, b = 1:02.5\nOK\n")),
     false},
    {"daemon_gone", status_reply(daemon_reply::closing()), true},
};

INSTANTIATE_TEST_SUITE_P(cases, panel_endings, ::testing::ValuesIn(ending_cases),
                         case_name<ending_case>);

}  // namespace
