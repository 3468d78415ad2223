#include "panel/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "panel/signals.h"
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
// the output watch (below) can then point at /dev/null (null_fd): the write
// it cut short and every later one go there, and standard output stays the
// terminal.
int output_fd = -1;
int null_fd = -1;
FILE *output_file = nullptr;

// Set once the panel's output went to /dev/null: nothing more reaches the
// terminal, and the tear-down puts back the terminal's modes itself.
volatile sig_atomic_t output_given_up = 0;

// Set once a stop signal has started the watch on the terminal's output.
volatile sig_atomic_t watching_output = 0;

// How often the watch looks, from the stop signal on: often enough that a
// stop signal ends the panel within a tenth of a second, seldom enough that
// a terminal that is only slow is rarely caught full.
constexpr suseconds_t watch_interval_us = 50'000;

// SIGALRM's action before the session: the panel's own, which an alarm
// from outside goes to before any stop signal; put back at the end.
struct sigaction alarm_action_before {};

// The terminal's modes as the shell had them, for that tear-down.
termios shell_modes{};

// The signals that end the panel, let in around curses' writes.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals that the key wait lets in, and the output watch's
// SIGALRM: the signals let in around curses' writes.  Set as the session
// opens, once the panel has taken its signals over.
sigset_t write_signals;

// Gathers write_signals from the key wait's mask.
void prepare_write_signals() {
  sigemptyset(&write_signals);
  for (const int sig : stop_signals) {
    if (!sigismember(&key_wait_mask(), sig)) sigaddset(&write_signals, sig);
  }
  sigaddset(&write_signals, SIGALRM);
}

// While it lives, the stop signals come in wherever the key wait lets them
// in, and the output watch's SIGALRM comes in too, so that a write or a
// drain that the terminal holds up can be given up; SIGWINCH and SIGTSTP
// stay held, so that no other handler cuts into curses' work.
class stop_signals_let_in {
 public:
  stop_signals_let_in() { sigprocmask(SIG_UNBLOCK, &write_signals, &held_); }
  stop_signals_let_in(const stop_signals_let_in &) = delete;
  stop_signals_let_in &operator=(const stop_signals_let_in &) = delete;
  ~stop_signals_let_in() { sigprocmask(SIG_SETMASK, &held_, nullptr); }

 private:
  sigset_t held_{};
};

// True while the terminal takes the panel's output: it has room for more,
// and nothing written waits in its output queue (where output that is
// stopped waits, on systems that queue it).  A terminal that is gone
// reports a hang-up or an error and fails writes at once.  Safe in a
// handler: poll and ioctl are plain system calls.
bool terminal_takes_output() {
  pollfd terminal{output_fd, POLLOUT, 0};
  if (poll(&terminal, 1, 0) == 0) return false;
  int queued = 0;
  return ioctl(output_fd, TIOCOUTQ, &queued) < 0 || queued == 0;
}

// SIGALRM's handler while the output is watched: points the panel's output
// at /dev/null once the terminal takes no more.  The write that the
// terminal held up, or curses' wait for the output to drain, then goes
// there, and so does every later one.
void on_watch(int sig) {
  if (!watching_output) {
    // Before any stop signal, a SIGALRM comes from outside: it goes to the
    // panel's own action for it, which ends the panel by that signal.
    const auto before = alarm_action_before.sa_handler;
    if (before != SIG_IGN && before != SIG_DFL) before(sig);
    return;
  }
  if (output_given_up || output_fd < 0 || null_fd < 0) return;
  const int saved = errno;
  if (!terminal_takes_output() && dup2(null_fd, output_fd) >= 0) output_given_up = 1;
  errno = saved;
}

// Takes SIGALRM for the output watch.  SA_RESTART: a call that the watch
// interrupts goes on, on /dev/null once the output is given up.
void take_alarm_signal() {
  struct sigaction action {};
  action.sa_handler = on_watch;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, &alarm_action_before);
}

// Stops the output watch and gives SIGALRM back.  A SIGALRM that the timer
// raised before it stopped has been taken by then, unless the panel was
// started with SIGALRM blocked; then it stays blocked and is never taken.
void give_back_alarm_signal() {
  if (watching_output) {
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    watching_output = 0;
  }
  sigaction(SIGALRM, &alarm_action_before, nullptr);
}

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
  if (output_fd >= 0) give_back_alarm_signal();
  output_fd = -1;
  if (output_file) std::fclose(output_file);
  output_file = nullptr;
  if (key_file && key_file != stdin) std::fclose(key_file);
  key_file = nullptr;
  key_fd = -1;
  if (null_fd >= 0) close(null_fd);
  null_fd = -1;
}

// Opens the panel's descriptors for its keys and its output.  0, or -1 with
// errno set.
int open_panel_files() {
  output_given_up = 0;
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
  output_fd = fd;
  // Without /dev/null the output is never given up.
  null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  take_alarm_signal();
  prepare_write_signals();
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
  if (check_terminal(STDOUT_FILENO) < 0) return -1;
  if (open_panel_files() < 0) return -1;
  tcgetattr(STDOUT_FILENO, &shell_modes);
  // newterm, unlike initscr, returns on failure instead of exiting.
  errno = 0;
  screen = newterm(nullptr, output_file, key_file);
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
  if (terminal_state != terminal_use::held) {
    // Left for a suspension, the screen and the modes are the shell's
    // already; let go of, they are the foreground job's: nothing is written.
    delscreen(screen);
    screen = nullptr;
    close_panel_files();
    return;
  }
  {
    const stop_signals_let_in let_in;
    if (!output_given_up) {
      wclear(stdscr);
      wrefresh(stdscr);
    }
    endwin();
  }
  // endwin restored the modes through the output, which went to /dev/null.
  if (output_given_up) put_back_shell_modes();
  delscreen(screen);
  screen = nullptr;
  close_panel_files();
}

int key_input_fd() {
  return key_fd >= 0 ? key_fd : STDIN_FILENO;
}

void update_terminal() {
  const stop_signals_let_in let_in;
  doupdate();
}

void watch_output() {
  if (watching_output || output_fd < 0) return;
  watching_output = 1;
  const int saved = errno;
  // setitimer is a plain system call on the systems the panel runs on, and
  // so safe in a handler, though POSIX lists only timer_settime.
  const itimerval every{{0, watch_interval_us}, {0, watch_interval_us}};
  setitimer(ITIMER_REAL, &every, nullptr);
  errno = saved;
}

void leave_for_suspension() {
  {
    const stop_signals_let_in let_in;
    endwin();
  }
  if (output_given_up) put_back_shell_modes();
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
    reset_prog_mode();
  }
  terminal_state = terminal_use::held;
  const stop_signals_let_in let_in;
  wrefresh(curscr);
}

void let_go_of_terminal() {
  terminal_state = terminal_use::let_go;
}
