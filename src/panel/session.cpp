#include "panel/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "panel/terminfo.h"

namespace {

// The panel's keys come through a second open of its terminal, non-blocking,
// so that curses' read returns at once when no key is there: the interrupt
// key discards what was typed as it sends SIGINT, and a discard that falls
// between the wait that saw a key and curses' read of it must not leave the
// panel blocked in that read with the stop signals held back.  The flag
// belongs to that open alone; the shell's, shared through standard input,
// never sees it, not even when the panel is killed.  STDIN_FILENO when the
// terminal would not open again.
int key_fd = -1;
FILE *key_file = nullptr;

// True when fd is open on the same terminal as standard input.
bool same_terminal_as_input(int fd) {
  struct stat opened {};
  struct stat input {};
  return fstat(fd, &opened) == 0 && fstat(STDIN_FILENO, &input) == 0 && S_ISCHR(opened.st_mode) &&
         opened.st_rdev == input.st_rdev;
}

// Opens standard input's terminal once more, for reading and non-blocking:
// by its name, or else as /dev/tty where that is the same terminal (after
// su, a terminal of another user's opens only that way).  -1 when neither
// opens.
int open_terminal_again() {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const char *name = ttyname(STDIN_FILENO);
  for (const char *path : {name, "/dev/tty"}) {
    if (!path) continue;
    const int fd = open(path, flags);
    if (fd < 0) continue;
    if (same_terminal_as_input(fd)) return fd;
    close(fd);
  }
  return -1;
}

// Closes the panel's descriptor for its keys; standard input stays open.
void close_key_file() {
  if (key_file && key_file != stdin) std::fclose(key_file);
  key_file = nullptr;
  key_fd = -1;
}

// Opens the panel's descriptor for its keys, or takes standard input where
// the terminal would not open again.
void open_key_file() {
  key_fd = open_terminal_again();
  key_file = key_fd >= 0 ? fdopen(key_fd, "r") : nullptr;
  if (!key_file) {
    if (key_fd >= 0) close(key_fd);
    key_fd = STDIN_FILENO;
    key_file = stdin;
  }
}

// Makes a read of the terminal return at once when it holds no key (VMIN and
// VTIME 0) and has curses keep that mode: the way to the same end as the
// non-blocking open, for a terminal that would not open again.  These modes
// are the terminal's, shared with the shell.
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
  open_key_file();
  // newterm, unlike initscr, returns on failure instead of exiting.
  errno = 0;
  screen = newterm(nullptr, stdout, key_file);
  if (!screen) {
    const int saved = errno != 0 ? errno : ENOENT;
    close_key_file();
    errno = saved;
    return -1;
  }
  return 0;
}

void curses_session::set_panel_modes() {
  cbreak();
  noecho();
  // The panel waits for keys itself and asks curses only once one is there.
  nodelay(stdscr, TRUE);
  if (key_fd == STDIN_FILENO) never_wait_in_reads();
  // An update is a few bytes: no need for curses to look for typeahead in it.
  typeahead(-1);
}

void curses_session::close() {
  if (!screen) return;
  wclear(stdscr);
  wrefresh(stdscr);
  endwin();
  delscreen(screen);
  screen = nullptr;
  close_key_file();
}

int key_input_fd() {
  return key_fd >= 0 ? key_fd : STDIN_FILENO;
}

void leave_for_suspension() {
  endwin();
}

void return_from_suspension() {
  // The shell may have changed the terminal's modes meanwhile; they are the
  // ones to restore at the end.
  def_shell_mode();
  wrefresh(curscr);
}
