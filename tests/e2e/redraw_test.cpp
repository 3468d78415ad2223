// Ctrl-L end to end: the panel drawn anew with the last readout, screen for
// screen what a fresh panel shows for that status, after a long state word's
// tail or another program's writing over the screen; and never a command.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"

namespace {

using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

// A word long enough to run over "Quit |" and, at 40 columns, to the edge.
const std::string long_word = "loading-the-table-of-contents";
const std::string long_status = "<" + long_word + ">\ntrack = 3, position = 0:00.0";
const std::string short_status = "<playing>\ntrack = 3, position = 1:02.45";
const std::string short_time = "03 01:02";

// The terminal a panel runs on.
struct screen_case {
  const char *name;
  int cols, rows;
  // A vt220 at 40 columns: it has no REP, which libvterm misplaces the
  // cursor after when the repeat ends next to the right margin.
  const char *term;
  const char *locale;
};

void PrintTo(const screen_case &c, std::ostream *out) {
  *out << c.name;
}

// A panel on a fake daemon of its own.  The daemon outlives the program,
// which the terminal ends first.
struct panel_run {
  fake_daemon daemon;
  pty_terminal terminal;
};

// Starts the panel of run on its daemon, showing status, and waits for its
// first readout's fields under the frame's last row.
void start_panel(panel_run &run, const screen_case &c, const std::string &status,
                 const std::string &time) {
  ASSERT_EQ(run.daemon.start(), 0);
  run.daemon.set_status(status);
  support::pty_options options;
  options.cols = c.cols;
  options.rows = c.rows;
  options.env = {{"LC_ALL", std::string(c.locale)}, {"TERM", std::string(c.term)}};
  ASSERT_EQ(run.terminal.start({TONDRIK_PATH, "-s", run.daemon.socket_path()}, options), 0);
  const std::string last_row = trimmed(frame_rows.back().substr(0, static_cast<size_t>(c.cols)));
  ASSERT_TRUE(run.terminal.wait_for_screen(
      [&] {
        return run.terminal.row_text(static_cast<int>(frame_rows.size()) - 1) == last_row &&
               run.terminal.text_at(time_row, time_col, time_width) == time;
      },
      within(patient)))
      << run.terminal.screen_text();
}

// The state row with each word written over the one before it from the
// state column on, cut at the right edge, as the screen reads it.
std::string state_row_with(const std::vector<std::string> &words, int cols) {
  std::string row = frame_rows[state_row];
  for (const auto &word : words) row = overlay(row, state_col, word);
  return trimmed(row.substr(0, static_cast<size_t>(cols)));
}

// True when both terminals show the same cells and the same cursor.
bool same_screen(const pty_terminal &shown, const pty_terminal &fresh, int rows) {
  for (int row = 0; row < rows; ++row) {
    if (shown.row_text(row, false) != fresh.row_text(row, false)) return false;
  }
  return shown.cursor().row == fresh.cursor().row && shown.cursor().col == fresh.cursor().col;
}

// Waits until the panel of run shows what a fresh panel on the same
// terminal shows for status, started now.
void expect_fresh_panels_screen(panel_run &run, const screen_case &c, const std::string &status,
                                const std::string &time) {
  panel_run fresh;
  ASSERT_NO_FATAL_FAILURE(start_panel(fresh, c, status, time));
  EXPECT_TRUE(run.terminal.wait_for_screen(
      [&] { return same_screen(run.terminal, fresh.terminal, c.rows); }, within(patient)))
      << "the panel drawn anew:\n"
      << run.terminal.screen_text() << "a fresh panel:\n"
      << fresh.terminal.screen_text();
  ASSERT_EQ(fresh.terminal.send("q"), 0);
  EXPECT_EQ(fresh.terminal.wait_exit(within(patient)), 0);
}

// Presses p and expects that from line index from to the PLAY it sends the
// daemon saw only STATUS, and at least one: the poll right after the key
// pressed before p.
void expect_only_status_before_play(panel_run &run, size_t from) {
  ASSERT_EQ(run.terminal.send("p"), 0);
  ASSERT_TRUE(run.daemon.wait_for_line("PLAY", within(patient)));
  const auto lines = run.daemon.lines();
  const auto play = std::find(lines.begin() + static_cast<long>(from), lines.end(), "PLAY");
  ASSERT_NE(play, lines.end()) << "no PLAY after the key";
  const std::vector<std::string> between(lines.begin() + static_cast<long>(from), play);
  EXPECT_FALSE(between.empty()) << "no status was read after the key";
  for (const auto &line : between) EXPECT_EQ(line, "STATUS");
}

// The STATUS reply that shows status.
support::daemon_reply status_reply(const std::string &status) {
  return support::daemon_reply::text(status + "\nOK\n");
}

// True once the daemon has held more than count STATUS replies.
bool wait_for_held_polls(const fake_daemon &daemon, int count) {
  return daemon.wait_until(
      [&] { return daemon.event_count(support::daemon_event::held, "STATUS") > count; },
      within(patient));
}

// Presses Ctrl-L and returns with the poll that follows a Ctrl-L held, so
// that the screen shows what the key drew and nothing of a later readout.
// Every poll is held from here on.  An idle poll may come, and be held,
// before the panel reads the key; so a second Ctrl-L is typed while the
// first held poll waits, and the second held poll follows one of the two
// keys at once.
void redraw_holding_the_poll_after(panel_run &run, const std::string &status) {
  const int held = run.daemon.event_count(support::daemon_event::held, "STATUS");
  run.daemon.on("STATUS", status_reply(status).held_until_released());
  ASSERT_EQ(run.terminal.send("\x0c"), 0);
  ASSERT_TRUE(wait_for_held_polls(run.daemon, held));
  ASSERT_EQ(run.terminal.send("\x0c"), 0);
  run.daemon.release();
  ASSERT_TRUE(wait_for_held_polls(run.daemon, held + 1));
}

// Answers the held poll and every later one at once.
void answer_polls(panel_run &run, const std::string &status) {
  run.daemon.on("STATUS", status_reply(status));
  run.daemon.release();
}

void quit(panel_run &run) {
  ASSERT_EQ(run.terminal.send("q"), 0);
  EXPECT_EQ(run.terminal.wait_exit(within(patient)), 0);
}

// Presses Ctrl-L on the panel of run, which shows the short status, and
// expects a fresh panel's screen with no command sent; then quits.
void expect_redraw_as_a_fresh_panel(panel_run &run, const screen_case &c) {
  const size_t before = run.daemon.lines().size();
  ASSERT_NO_FATAL_FAILURE(redraw_holding_the_poll_after(run, short_status));
  ASSERT_NO_FATAL_FAILURE(expect_fresh_panels_screen(run, c, short_status, short_time));
  answer_polls(run, short_status);
  ASSERT_NO_FATAL_FAILURE(expect_only_status_before_play(run, before));
  quit(run);
}

template <class test_case>
std::string case_name(const ::testing::TestParamInfo<test_case> &each) {
  return each.param.name;
}

class redraw_after_a_long_word : public ::testing::TestWithParam<screen_case> {};

// A shorter word leaves the longer one's tail at a poll, as intended; Ctrl-L
// then draws the panel as a fresh one shows the short word, sending no
// command.
TEST_P(redraw_after_a_long_word, leaves_no_tail_and_sends_no_command) {
  const screen_case &c = GetParam();
  panel_run run;
  ASSERT_NO_FATAL_FAILURE(start_panel(run, c, long_status, "03 00:00"));
  ASSERT_TRUE(run.terminal.wait_for_screen(
      [&] { return run.terminal.row_text(state_row) == state_row_with({long_word}, c.cols); },
      within(patient)))
      << run.terminal.screen_text();

  // x has no action but brings the next readout at once.
  run.daemon.set_status(short_status);
  ASSERT_EQ(run.terminal.send("x"), 0);
  const std::string with_tail = state_row_with({long_word, padded("playing", state_width)}, c.cols);
  ASSERT_TRUE(run.terminal.wait_for_screen(
      [&] {
        return run.terminal.text_at(time_row, time_col, time_width) == short_time &&
               run.terminal.row_text(state_row) == with_tail;
      },
      within(patient)))
      << "the longer word's tail should stay at a poll\n"
      << run.terminal.screen_text();

  expect_redraw_as_a_fresh_panel(run, c);
}

const screen_case word_cases[] = {
    {"utf8_40_columns", 40, 9, "vt220", "C.UTF-8"},
    {"c_40_columns", 40, 9, "vt220", "C"},
    {"utf8_80_columns", 80, 24, "xterm-256color", "C.UTF-8"},
    {"c_80_columns", 80, 24, "xterm-256color", "C"},
};

INSTANTIATE_TEST_SUITE_P(cases, redraw_after_a_long_word, ::testing::ValuesIn(word_cases),
                         case_name<screen_case>);

// What another program on the same terminal writes over the panel, and how
// to tell that it reached the screen.
struct scribble_case {
  const char *name;
  const char *bytes;
  const char *shows;  // text that stands on the screen once they arrived
  int row;            // where
};

void PrintTo(const scribble_case &c, std::ostream *out) {
  *out << c.name;
}

const scribble_case scribble_cases[] = {
    // A message written across the frame's state row and box.
    {"text_across_the_frame", "\x1b[3;10Hbackup at midnight, log out now\x1b[6;3HXXXXXXXXXXXX",
     "backup at midnight", 2},
    // A program that cleared the screen and wrote one line at its top.
    {"a_clear", "\x1b[H\x1b[2Jcleared", "cleared", 0},
    // A background job's lines at the bottom, which scroll the frame up.
    {"lines_that_scroll", "\x1b[24;1Hjob 1 done\r\njob 2 done\r\njob 3 done\r\n", "job 3 done", 22},
};

class redraw_after_a_scribble : public ::testing::TestWithParam<scribble_case> {};

TEST_P(redraw_after_a_scribble, shows_a_fresh_panels_screen) {
  const scribble_case &scribble = GetParam();
  const screen_case c{"xterm", 80, 24, "xterm-256color", "C"};
  panel_run run;
  ASSERT_NO_FATAL_FAILURE(start_panel(run, c, short_status, short_time));
  ASSERT_EQ(run.terminal.write_beside(scribble.bytes), 0);
  ASSERT_TRUE(run.terminal.wait_for_screen(
      [&] { return run.terminal.row_text(scribble.row).find(scribble.shows) != std::string::npos; },
      within(patient)))
      << run.terminal.screen_text();

  expect_redraw_as_a_fresh_panel(run, c);
}

INSTANTIATE_TEST_SUITE_P(cases, redraw_after_a_scribble, ::testing::ValuesIn(scribble_cases),
                         case_name<scribble_case>);

}  // namespace
