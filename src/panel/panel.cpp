#include "panel/panel.h"

#include <curses.h>
#include <sysexits.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.h"
#include "front/report.h"
#include "panel/input.h"
#include "panel/keys.h"
#include "panel/session.h"
#include "panel/signals.h"
#include "panel/status.h"
#include "panel/terminfo.h"

namespace {

// The panel's frame, with "%s" where the program name goes.
constexpr const char *panel_frame =
    "  _____________________________________\n"
    " |                                     |\n"
    " | %s -                      Quit |\n"
    " |  __________                         |\n"
    " | |          |  Play      Stop        |\n"
    " | |          |  SPC pause Eject   +/- |\n"
    " | |__________|  Rew       Forward     |\n"
    " |_____________________________________|\n";

// Where the status readout writes its fields.
constexpr int state_row = 2, state_col = 13;
constexpr int time_row = 5, time_col = 5;

// The frame's rows with the program's name in place.
const std::vector<std::string> &frame_rows() {
  static const std::vector<std::string> rows = [] {
    std::string frame = panel_frame;
    frame.replace(frame.find("%s"), 2, program_name);
    std::vector<std::string> split;
    for (size_t at = 0, end; (end = frame.find('\n', at)) != std::string::npos; at = end + 1) {
      split.push_back(frame.substr(at, end - at));
    }
    return split;
  }();
  return rows;
}

// The fields as the readout last wrote them, so that a poll that changes
// nothing touches neither curses nor the terminal.  Cleared whenever the
// frame is drawn.
struct shown_fields {
  std::string state;
  std::string time;
};
std::optional<shown_fields> shown;

// Writes text (one column a byte) at row and col as far as it fits on the
// screen: what runs past the right edge would wrap onto the next row, and a
// row below the bottom one is not there to write.
void put_clipped(int row, int col, std::string_view text) {
  if (row >= getmaxy(stdscr) || col >= getmaxx(stdscr)) return;
  const size_t fits = std::min(text.size(), static_cast<size_t>(getmaxx(stdscr) - col));
  mvwaddnstr(stdscr, row, col, text.data(), static_cast<int>(fits));
}

// The track and time as the panel shows them: "07 01:02".
std::string time_text(const status_fields &fields) {
  char text[48];
  std::snprintf(text, sizeof text, "%02i %02i:%02i", fields.track, fields.minutes, fields.seconds);
  return text;
}

// The time field followed, where a longer one stood before it, by the
// frame's own characters in the columns that the longer one took.
std::string time_over(const std::string &time, const std::string &before) {
  std::string text = time;
  const std::string &row = frame_rows()[time_row];
  for (size_t col = time_col + time.size(); col < time_col + before.size(); ++col) {
    text.push_back(col < row.size() ? row[col] : ' ');
  }
  return text;
}

// The fields of the last readout, for a frame drawn anew.
std::optional<status_fields> last_readout;

// Writes the fields that changed into the frame and brings the terminal up
// to date; does nothing when none changed.  Both stop at the terminal's
// right edge, so that neither runs into the rows below.
void show_status(const status_fields &fields) {
  const int columns = std::max(getmaxx(stdscr) - state_col, 0);
  shown_fields now{padded_state(fields.state, static_cast<size_t>(columns)), time_text(fields)};
  const bool state_changed = !shown || shown->state != now.state;
  const bool time_changed = !shown || shown->time != now.time;
  if (!state_changed && !time_changed) return;
  if (state_changed && state_row < getmaxy(stdscr) && columns > 0) {
    mvwaddstr(stdscr, state_row, state_col, now.state.c_str());
  }
  if (time_changed) put_clipped(time_row, time_col, time_over(now.time, shown ? shown->time : ""));
  shown = std::move(now);
  wmove(stdscr, 0, 0);
  wnoutrefresh(stdscr);
  update_terminal();
}

// Clears the standard screen and puts the frame on it, each row cut at the
// right edge and only the rows the terminal has: a row printed with its
// line end, or one wider than the terminal, would wrap onto the row below.
// The terminal is cleared whole at the next update.
void put_frame() {
  wclear(stdscr);
  const auto &rows = frame_rows();
  for (size_t row = 0; row < rows.size(); ++row) put_clipped(static_cast<int>(row), 0, rows[row]);
  shown.reset();
}

// Draws the panel anew, for a screen that another program wrote over or a
// window resized (curses keeps only what fitted a smaller one): the frame,
// then at once the fields of the last readout, in one update, so that the
// screen is what a fresh panel shows for that status.
void redraw_panel() {
  put_frame();
  if (last_readout) {
    show_status(*last_readout);
    return;
  }
  wnoutrefresh(stdscr);
  update_terminal();
}

// Sends the key's command, leaves the panel for the quit key, or draws the
// panel anew for the redraw key and for a window resize; other keys do
// nothing.
void dispatch_key(int key) {
  if (key == KEY_RESIZE) {
    redraw_panel();
    return;
  }
  const key_binding *binding = find_key(key);
  if (!binding) return;
  switch (binding->action) {
    case key_action::quit:
      stop_panel();
      return;
    case key_action::redraw:
      redraw_panel();
      return;
    case key_action::command:
      break;
  }
  std::optional<std::string> error_line;  // neither outcome nor reply is shown
  send_command(control_connection(), binding->command, reply_sink(), error_line);
}

// Polls the status and turns keys into commands until the panel must end;
// the key wait's time-out brings the next poll just after the daemon's next
// whole second while its position runs.  Returns -1 with ENOMEM when it
// ended because memory ran out, else 0.
int run_loop() {
  poll_pace pace;
  bool key_came = false;
  while (panel_running()) {
    readout latest;
    if (refresh_status(&latest) < 0) return errno == ENOMEM ? -1 : 0;
    pace.take(latest, key_came);
    const input got = wait_for_key(pace.wait(pacing_clock::now()));
    if (got.kind == input_kind::terminal_gone) break;
    key_came = got.kind == input_kind::key;
    if (key_came) dispatch_key(got.key);
  }
  return 0;
}

// Draws the panel and runs its loop.  Returns -1 with ENOMEM when memory ran
// out, so that the panel still ends through its tear-down.
int draw_and_run() {
  try {
    draw_panel();
    return run_loop();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

}  // namespace

void draw_panel() {
  put_frame();
  wnoutrefresh(stdscr);
  update_terminal();
}

int refresh_status(readout *read) {
  try {
    status_reader reader;
    const reply_sink text = [&reader](std::string_view piece) { reader.feed(piece); };
    std::optional<std::string> error_line;
    reply_ending ending = reply_ending::failed;
    const auto asked = pacing_clock::now();
    const int result = send_command(control_connection(), "STATUS", text, error_line, &ending);
    const auto arrived = pacing_clock::now();
    // A reply that the daemon cut off by closing describes no drive at all.
    if (ending == reply_ending::closed_by_daemon) errno = ECONNRESET;
    if (result < 0 || ending != reply_ending::final_line) {
      if (error_line) errno = EPROTO;  // no status, but the daemon's refusal
      return -1;
    }
    const auto fields = reader.fields();
    if (!fields) {
      errno = EPROTO;
      return -1;
    }
    show_status(*fields);
    last_readout = fields;
    if (read) {
      *read = {fields->track, fields->minutes, fields->seconds, reader.fraction(), asked, arrived};
    }
    return 0;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

namespace {

// Why the terminal can't show the panel, for "initscr() failed: %s".
const char *terminal_failure_reason(int cause) {
  if (cause == different_terminals) return "standard input and output are different terminals";
  return std::strerror(cause);
}

// Ends a panel that never drew: the connection closed and the signals that
// came let in.  A stop signal before or during curses' start-up ends it
// quietly, with status 0.
int end_without_panel(int status) {
  close_control_connection();
  finish_with_signals();
  return status;
}

}  // namespace

int run_panel() {
  take_over_signals();
  if (!wait_to_start_in_foreground()) return end_without_panel(0);
  curses_session session;
  if (session.open() < 0) {
    const int cause = errno;
    if (!panel_running()) return end_without_panel(0);
    report("initscr() failed: %s\n", terminal_failure_reason(cause));
    return end_without_panel(EX_UNAVAILABLE);
  }
  session.set_panel_modes();
  take_escape_m_as_key(terminal_key_is_escape_m());
  prepare_signal_waits();
  const bool out_of_memory = draw_and_run() < 0;
  let_go_of_terminal_in_background();
  session.close();
  close_control_connection();
  finish_with_signals();
  if (out_of_memory) {
    report("Out of memory\n");
    return EX_OSERR;
  }
  return 0;
}
