#include "panel/panel.h"

#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <optional>
#include <string>

#include "control/control.h"
#include "front/report.h"
#include "panel/keys.h"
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

// Cleared by the quit key and by SIGINT and SIGTERM.
volatile sig_atomic_t running = 1;

// Where the status readout writes its fields.
constexpr int state_row = 2, state_col = 13;
constexpr int time_row = 5, time_col = 5;

// The key wait's time-out, which paces the status polling.
constexpr int key_wait_ms = 1000;

// Turns that end in a key wait with no key while the terminal reports end of
// input or a hang-up; after this many in a row the terminal is taken as gone.
constexpr int lost_terminal_turns = 2;

// The curses session on the program's terminal; ends it at scope exit.
struct curses_session {
  SCREEN *screen = nullptr;

  curses_session() = default;
  curses_session(const curses_session &) = delete;
  curses_session &operator=(const curses_session &) = delete;
  ~curses_session() { close(); }

  // Starts curses on standard input and output; -1 with errno set when they
  // are no terminal, or no terminal that can show the panel.
  int open();
  // Leaves the screen cleared and the terminal's modes as they were.
  void close();
};

int curses_session::open() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    errno = ENOTTY;
    return -1;
  }
  if (check_terminal(STDOUT_FILENO) < 0) return -1;
  // newterm, unlike initscr, returns on failure instead of exiting.
  errno = 0;
  screen = newterm(nullptr, stdout, stdin);
  if (!screen) {
    if (errno == 0) errno = ENOENT;
    return -1;
  }
  return 0;
}

void curses_session::close() {
  if (!screen) return;
  wclear(stdscr);
  wrefresh(stdscr);
  endwin();
  delscreen(screen);
  screen = nullptr;
}

// Installs on_signal for the stop signals.  Without SA_RESTART a signal also
// ends a read or write in progress, so a daemon that stopped answering can't
// keep the panel from ending.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// One command exchange with SIGWINCH held back, so that a window resize does
// not interrupt it; curses sees the resize at the next key wait.
int exchange(const char *command, std::optional<std::string> &reply,
             reply_ending *ending = nullptr) {
  sigset_t resize, saved;
  sigemptyset(&resize);
  sigaddset(&resize, SIGWINCH);
  sigprocmask(SIG_BLOCK, &resize, &saved);
  const int result = send_command(control_connection(), command, reply, ending);
  const int saved_errno = errno;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  errno = saved_errno;
  return result;
}

// Writes the fields into the frame and brings the terminal up to date.
void show_status(const status_fields &fields) {
  // The word stops at the terminal's right edge, so that it never runs into
  // the rows below.
  const int columns = std::max(getmaxx(stdscr) - state_col, 0);
  const std::string state = padded_state(fields.state, static_cast<size_t>(columns));
  mvwaddstr(stdscr, state_row, state_col, state.c_str());
  mvwprintw(stdscr, time_row, time_col, "%02i %02i:%02i", fields.track, fields.minutes,
            fields.seconds);
  wmove(stdscr, 0, 0);
  wnoutrefresh(stdscr);
  doupdate();
}

// True when standard input reports end of input or a hang-up although the
// key wait just returned no key.
bool input_lost() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return poll(&input, 1, 0) > 0 && input.revents != 0;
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
    running = 0;
    return;
  }
  std::optional<std::string> reply;  // neither outcome nor reply is shown
  exchange(binding->command, reply);
}

// Polls the status and turns keys into commands until the panel must end.
void run_loop() {
  int lost_turns = 0;
  while (running && lost_turns < lost_terminal_turns) {
    if (refresh_status() < 0) break;
    const int key = wgetch(stdscr);
    if (key == ERR) {
      // A wait that ends with no key is a time-out, a signal, or a terminal
      // that is gone: only the last makes every later wait return at once.
      lost_turns = input_lost() ? lost_turns + 1 : 0;
      continue;
    }
    lost_turns = 0;
    dispatch_key(key);
  }
}

}  // namespace

void on_signal(int) {
  running = 0;
}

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
  wnoutrefresh(stdscr);
  doupdate();
}

int refresh_status() {
  std::optional<std::string> reply;
  reply_ending ending = reply_ending::failed;
  // A reply that the daemon cut off by closing describes no drive at all.
  if (exchange("STATUS", reply, &ending) < 0 || ending != reply_ending::final_line) return -1;
  const auto fields = parse_status(reply);
  if (!fields) return -1;
  show_status(*fields);
  return 0;
}

int run_panel() {
  // The terminal's character set, so that curses shows the daemon's text as
  // characters where it can and in a visible form where it can't.
  std::setlocale(LC_CTYPE, "");
  curses_session session;
  if (session.open() < 0) {
    report("initscr() failed: %s\n", std::strerror(errno));
    close_control_connection();
    return EX_UNAVAILABLE;
  }
  cbreak();
  noecho();
  wtimeout(stdscr, key_wait_ms);
  install_stop_handlers();
  draw_panel();
  run_loop();
  session.close();
  close_control_connection();
  return 0;
}
