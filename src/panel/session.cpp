#include "panel/session.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "panel/terminfo.h"

namespace {

// Whether the panel may use the terminal: not while it is left for a
// suspension, and never again once it is let go of.
enum class terminal_use { held, left_for_suspension, let_go };
terminal_use terminal_state = terminal_use::held;

// Makes a read of the terminal return at once when it holds no key (VMIN and
// VTIME 0) and has curses keep that mode: the interrupt key discards what
// was typed as it sends SIGINT, and a discard that falls between the wait
// that saw a key and curses' read of it must not leave the panel blocked in
// that read with the stop signals held back.
void never_wait_in_reads() {
  termios modes{};
  if (tcgetattr(STDIN_FILENO, &modes) < 0) return;
  modes.c_cc[VMIN] = 0;
  modes.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) == 0) def_prog_mode();
}

}  // namespace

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

void curses_session::set_panel_modes() {
  cbreak();
  noecho();
  // The panel waits for keys itself and asks curses only once one is there.
  nodelay(stdscr, TRUE);
  never_wait_in_reads();
  // An update is a few bytes: no need for curses to look for typeahead in it.
  typeahead(-1);
}

void curses_session::close() {
  if (!screen) return;
  if (terminal_state != terminal_use::held) {
    // Left for a suspension, the screen and the modes are the shell's
    // already; let go of, they are the foreground job's: nothing is written.
    delscreen(screen);
    screen = nullptr;
    return;
  }
  wclear(stdscr);
  wrefresh(stdscr);
  endwin();
  delscreen(screen);
  screen = nullptr;
}

void leave_for_suspension() {
  endwin();
  terminal_state = terminal_use::left_for_suspension;
}

void come_back_to_terminal() {
  if (terminal_state == terminal_use::let_go) return;
  if (terminal_state == terminal_use::left_for_suspension) {
    // The shell may have changed the terminal's modes meanwhile; they are
    // the ones to restore at the end.
    def_shell_mode();
  } else {
    // Stopped without leaving curses: the shell has set its own modes.
    reset_prog_mode();
  }
  terminal_state = terminal_use::held;
  wrefresh(curscr);
}

void let_go_of_terminal() {
  terminal_state = terminal_use::let_go;
}
