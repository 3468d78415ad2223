#include "panel/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "panel/progress.h"
#include "panel/signals.h"

namespace {

// The signals that end the panel, let in around curses' calls.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The watch's own signal, raised by its own timer: no other part of the
// program, nor any other process, has a use for it.
int watch_signal = -1;
timer_t watch_timer{};
bool watch_armed = false;
struct sigaction watch_action_before {};

// The descriptor curses writes to, and /dev/null, which the watch points it
// at once the terminal takes no more.
int output_fd = -1;
int null_fd = -1;

// Set once a stop signal has started the watch, and once the output went
// to /dev/null.
volatile sig_atomic_t watching_output = 0;
volatile sig_atomic_t given_up = 0;

// The watch's last look, for the next one to judge progress by.
output_look last_look{};
volatile sig_atomic_t looked = 0;

// How often the watch looks, from the stop signal on: often enough that a
// stop signal ends the panel within a tenth of a second, seldom enough that
// a slow line drains a little of its queue between two looks.
constexpr long watch_interval_ns = 50'000'000;

void (*watch_stop_hook)(int) = nullptr;

// The stop signals that the key wait lets in, and the watch's signal: the
// signals let in around curses' calls.  SIGWINCH and SIGTSTP stay held, so
// that no other handler cuts into curses' work.
sigset_t call_signals;

void prepare_call_signals() {
  sigemptyset(&call_signals);
  for (const int sig : stop_signals) {
    if (!sigismember(&key_wait_mask(), sig)) sigaddset(&call_signals, sig);
  }
  if (watch_signal > 0) sigaddset(&call_signals, watch_signal);
}

// While it lives, the signals of call_signals come in, so that a write or a
// drain that the terminal holds up can be ended.
class stop_signals_let_in {
 public:
  stop_signals_let_in() { sigprocmask(SIG_UNBLOCK, &call_signals, &held_); }
  stop_signals_let_in(const stop_signals_let_in &) = delete;
  stop_signals_let_in &operator=(const stop_signals_let_in &) = delete;
  ~stop_signals_let_in() { sigprocmask(SIG_SETMASK, &held_, nullptr); }

 private:
  sigset_t held_{};
};

// Looks at the terminal's output.  Safe in a handler: poll and ioctl are
// plain system calls.  A terminal that is gone reports a hang-up or an
// error, which counts as room: its writes fail at once.
output_look look_at_output() {
  pollfd terminal{output_fd, POLLOUT, 0};
  output_look look;
  look.room = poll(&terminal, 1, 0) != 0;
  int queued = 0;
  look.queued = ioctl(output_fd, TIOCOUTQ, &queued) < 0 ? 0 : queued;
  return look;
}

// One look of the watch: points the panel's output at /dev/null once the
// terminal has taken nothing since the look before.  The write that the
// terminal held up, or curses' wait for the output to drain, then goes
// there, and so does every later one.
void look_once() {
  if (given_up || output_fd < 0 || null_fd < 0) return;
  const output_look now = look_at_output();
  if (looked && takes_no_output(last_look, now) && dup2(null_fd, output_fd) >= 0) given_up = 1;
  last_look = now;
  looked = 1;
}

void on_watch(int) {
  if (!watching_output) return;
  const int saved = errno;
  look_once();
  errno = saved;
}

void set_watch_action(void (*handler)(int), struct sigaction *before) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // A call that the watch interrupts goes on, on /dev/null once the output
  // is given up.
  action.sa_flags = SA_RESTART;
  sigaction(watch_signal, &action, before);
}

// Sets the watch's timer going (every 50 ms) or stops it (0).
void set_watch_timer(long interval_ns) {
  itimerspec every{};
  every.it_interval.tv_nsec = interval_ns;
  every.it_value.tv_nsec = interval_ns;
  timer_settime(watch_timer, 0, &every, nullptr);
}

}  // namespace

int arm_output_watch(int fd) {
  output_fd = fd;
  given_up = 0;
  looked = 0;
  watch_signal = SIGRTMIN;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, watch_signal);
  sigprocmask(SIG_BLOCK, &only, nullptr);
  prepare_call_signals();
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = watch_signal;
  if (timer_create(CLOCK_MONOTONIC, &event, &watch_timer) < 0) return -1;
  // Without /dev/null the output is never given up.
  null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  set_watch_action(on_watch, &watch_action_before);
  watch_armed = true;
  return 0;
}

void disarm_output_watch() {
  if (!watch_armed) return;
  if (watch_stop_hook) watch_stop_hook(watch_signal);
  set_watch_timer(0);
  timer_delete(watch_timer);
  watching_output = 0;
  // The signal is held here; one that the timer raised before it stopped
  // is still pending, and setting it to be ignored discards it, so that
  // its earlier action never meets it.
  set_watch_action(SIG_IGN, nullptr);
  sigaction(watch_signal, &watch_action_before, nullptr);
  if (null_fd >= 0) close(null_fd);
  null_fd = -1;
  output_fd = -1;
  watch_armed = false;
}

void watch_output() {
  if (!watch_armed || watching_output) return;
  watching_output = 1;
  const int saved = errno;
  look_once();
  set_watch_timer(watch_interval_ns);
  errno = saved;
}

bool output_given_up() {
  return given_up != 0;
}

SCREEN *start_curses(FILE *output, FILE *input) {
  const stop_signals_let_in let_in;
  return newterm(nullptr, output, input);
}

void set_input_modes() {
  const stop_signals_let_in let_in;
  cbreak();
  noecho();
}

void bring_terminal_up_to_date() {
  const stop_signals_let_in let_in;
  doupdate();
}

void refresh_window(WINDOW *window) {
  const stop_signals_let_in let_in;
  wrefresh(window);
}

void end_curses() {
  const stop_signals_let_in let_in;
  endwin();
}

void resume_curses_modes() {
  const stop_signals_let_in let_in;
  reset_prog_mode();
}

int read_key() {
  const stop_signals_let_in let_in;
  return wgetch(stdscr);
}

void set_watch_stop_hook(void (*hook)(int)) {
  watch_stop_hook = hook;
}
