#include "panel/panel.h"

#include <curses.h>
#include <sysexits.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "control/control.h"
#include "front/report.h"
#include "panel/input.h"
#include "panel/keys.h"
#include "panel/session.h"
#include "panel/signals.h"
#include "panel/status.h"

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

// The fields as the readout last wrote them, so that a poll that changes
// nothing touches neither curses nor the terminal.  Cleared whenever the
// frame is drawn.
struct shown_fields {
  std::string state;
  std::string time;
};
std::optional<shown_fields> shown;

// The track and time as the panel shows them: "07 01:02".
std::string time_text(const status_fields &fields) {
  char text[48];
  std::snprintf(text, sizeof text, "%02i %02i:%02i", fields.track, fields.minutes, fields.seconds);
  return text;
}

// Writes the fields that changed into the frame and brings the terminal up
// to date; does nothing when none changed.  The state word stops at the
// terminal's right edge, so that it never runs into the rows below.
void show_status(const status_fields &fields) {
  const int columns = std::max(getmaxx(stdscr) - state_col, 0);
  shown_fields now{padded_state(fields.state, static_cast<size_t>(columns)), time_text(fields)};
  const bool state_changed = !shown || shown->state != now.state;
  const bool time_changed = !shown || shown->time != now.time;
  if (!state_changed && !time_changed) return;
  if (state_changed) mvwaddstr(stdscr, state_row, state_col, now.state.c_str());
  if (time_changed) mvwaddstr(stdscr, time_row, time_col, now.time.c_str());
  shown = std::move(now);
  wmove(stdscr, 0, 0);
  wnoutrefresh(stdscr);
  doupdate();
}

// Sends the key's command, or leaves the panel for the quit key; other keys
// do nothing.  A window resize draws the frame anew: curses keeps only what
// fitted the smaller window, and the readout that follows fills the fields.
void dispatch_key(int key) {
  if (key == KEY_RESIZE) {
    draw_panel();
    return;
  }
  const key_binding *binding = find_key(key);
  if (!binding) return;
  if (binding->action == key_action::quit) {
    stop_panel();
    return;
  }
  std::optional<std::string> reply;  // neither outcome nor reply is shown
  send_command(control_connection(), binding->command, reply);
}

// Polls the status and turns keys into commands until the panel must end.
void run_loop() {
  while (panel_running()) {
    if (refresh_status() < 0) break;
    const input got = wait_for_key();
    if (got.kind == input_kind::terminal_gone) break;
    if (got.kind == input_kind::key) dispatch_key(got.key);
  }
}

}  // namespace

void draw_panel() {
  wclear(stdscr);
  // Each row goes to its own terminal row: a row printed with its line end
  // on a terminal just as wide as the frame would wrap first and leave a
  // blank row after every row of the frame.
  std::string frame = panel_frame;
  frame.replace(frame.find("%s"), 2, program_name);
  int row = 0;
  for (size_t at = 0, end; (end = frame.find('\n', at)) != std::string::npos; at = end + 1) {
    mvwaddnstr(stdscr, row++, 0, frame.data() + at, static_cast<int>(end - at));
  }
  shown.reset();
  wnoutrefresh(stdscr);
  doupdate();
}

int refresh_status() {
  std::optional<std::string> reply;
  reply_ending ending = reply_ending::failed;
  // A reply that the daemon cut off by closing describes no drive at all.
  if (send_command(control_connection(), "STATUS", reply, &ending) < 0 ||
      ending != reply_ending::final_line) {
    return -1;
  }
  const auto fields = parse_status(reply);
  if (!fields) return -1;
  show_status(*fields);
  return 0;
}

int run_panel() {
  // The terminal's character set, so that curses shows the daemon's text as
  // characters where it can and in a visible form where it can't.
  std::setlocale(LC_CTYPE, "");
  take_over_signals();
  curses_session session;
  if (session.open() < 0) {
    report("initscr() failed: %s\n", std::strerror(errno));
    close_control_connection();
    finish_with_signals();
    return EX_UNAVAILABLE;
  }
  session.set_panel_modes();
  prepare_signal_waits();
  draw_panel();
  run_loop();
  let_go_of_terminal_in_background();
  session.close();
  close_control_connection();
  finish_with_signals();
  return 0;
}
