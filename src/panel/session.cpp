#include "panel/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "panel/signals.h"
#include "panel/terminal.h"
#include "panel/terminfo.h"

namespace {

// Whether the panel may use the terminal: not while it is left for a
// suspension, and never again once it is let go of.
enum class terminal_use { held, left_for_suspension, let_go };
terminal_use terminal_state = terminal_use::held;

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

// curses writes with write(2) straight to its output's descriptor and tries
// again after EINTR and EAGAIN, so a terminal that takes no output holds it
// in that write.  It writes through a duplicate of standard output, which
// the output watch (terminal.h) can then point at /dev/null: the write it
// cut short and every later one go there, and standard output stays the
// terminal.
FILE *output_file = nullptr;
bool output_watched = false;

// The terminal's modes as the shell had them, for the tear-down of a panel
// whose output was given up.
termios shell_modes{};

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

// Closes the panel's descriptors; standard input and output stay open.
void close_panel_files() {
  if (output_watched) disarm_output_watch();
  output_watched = false;
  if (output_file) std::fclose(output_file);
  output_file = nullptr;
  if (key_file && key_file != stdin) std::fclose(key_file);
  key_file = nullptr;
  key_fd = -1;
}

// Opens the panel's descriptors for its keys and its output.  0, or -1 with
// errno set.
int open_panel_files() {
  key_fd = open_terminal_again();
  key_file = key_fd >= 0 ? fdopen(key_fd, "r") : nullptr;
  if (!key_file) {
    if (key_fd >= 0) close(key_fd);
    key_fd = STDIN_FILENO;
    key_file = stdin;
  }
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  output_file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!output_file) {
    const int saved = errno;
    if (fd >= 0) close(fd);
    close_panel_files();
    errno = saved;
    return -1;
  }
  // Without the watch the panel still runs; a stop signal then waits for
  // the terminal to take the panel's last output.
  arm_output_watch(fd);
  output_watched = true;
  return 0;
}

// Puts back the shell's modes at once, without waiting for output to drain
// as curses' own restoring does.
void put_back_shell_modes() {
  while (tcsetattr(STDOUT_FILENO, TCSANOW, &shell_modes) < 0 && errno == EINTR) {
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
  // curses sets the modes on the output's terminal alone: keys on another
  // one would need Enter and be echoed.
  if (!same_terminal_as_input(STDOUT_FILENO)) {
    errno = different_terminals;
    return -1;
  }
  if (check_terminal(STDOUT_FILENO) < 0) return -1;
  if (open_panel_files() < 0) return -1;
  tcgetattr(STDOUT_FILENO, &shell_modes);
  // newterm, unlike initscr, returns on failure instead of exiting.
  errno = 0;
  screen = start_curses(output_file, key_file);
  if (!screen) {
    const int saved = errno != 0 ? errno : ENOENT;
    close_panel_files();
    errno = saved;
    return -1;
  }
  keep_keypad_modes();
  return 0;
}

void curses_session::set_panel_modes() {
  set_input_modes();
  // The panel waits for keys itself and asks curses only once one is there.
  nodelay(stdscr, TRUE);
  if (key_fd == STDIN_FILENO) never_wait_in_reads();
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
    close_panel_files();
    return;
  }
  if (!output_given_up()) {
    wclear(stdscr);
    refresh_window(stdscr);
  }
  end_curses();
  // endwin restored the modes through the output, which went to /dev/null.
  if (output_given_up()) put_back_shell_modes();
  delscreen(screen);
  screen = nullptr;
  close_panel_files();
}

int key_input_fd() {
  return key_fd >= 0 ? key_fd : STDIN_FILENO;
}

void update_terminal() {
  bring_terminal_up_to_date();
}

void leave_for_suspension() {
  end_curses();
  if (output_given_up()) put_back_shell_modes();
  terminal_state = terminal_use::left_for_suspension;
}

void come_back_to_terminal() {
  if (terminal_state == terminal_use::let_go) return;
  if (terminal_state == terminal_use::left_for_suspension) {
    // The shell may have changed the terminal's modes meanwhile; they are
    // the ones to restore at the end.
    def_shell_mode();
    tcgetattr(STDOUT_FILENO, &shell_modes);
  } else {
    // Stopped without leaving curses: the shell has set its own modes.
    resume_curses_modes();
  }
  terminal_state = terminal_use::held;
  refresh_window(curscr);
}

void let_go_of_terminal() {
  terminal_state = terminal_use::let_go;
}
