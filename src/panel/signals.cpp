#include "panel/signals.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "control/control.h"
#include "panel/session.h"
#include "panel/terminal.h"

namespace {

// Cleared by the quit key, by the stop signals and by the fatal ones.
volatile sig_atomic_t running = 1;

// Set by SIGTSTP (the suspend key); the panel stops itself at its next wait.
volatile sig_atomic_t suspend_asked = 0;

// Set by SIGCONT: the panel was continued, maybe after a stop that it was
// not told of (SIGSTOP), while the shell set its own modes.
volatile sig_atomic_t continued = 0;

// Set by SIGWINCH, besides curses' own flag (which is private): the key
// wait asks curses for a key only where the terminal has input or a resize
// came, since FreeBSD's ppoll may return 0 once it has run the handler.
volatile sig_atomic_t resized = 0;

// curses' own action for SIGWINCH, which the panel's runs after its own.
struct sigaction curses_resize_action {};

// The first fatal signal that came, or 0: it ends the process once the
// terminal is restored.
volatile sig_atomic_t fatal_signal = 0;

// The signals whose default action ends the process (SIGQUIT, SIGXCPU and
// SIGXFSZ with a core dump).  They keep that meaning; the panel only puts
// the terminal back first.
constexpr int fatal_signals[] = {SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                 SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ};

// The signals that the panel keeps blocked outside its waits, besides the
// fatal ones, so that each arrives only inside a ppoll, which sets the mask
// and waits in one step: a stop signal can't slip in between the check of
// `running` and a wait, and no handler (curses' own for SIGWINCH among them)
// cuts into curses' work.
constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT};

// The masks the waits take: the key wait lets in every signal the panel
// started with unblocked; an exchange holds SIGWINCH back as well, so that a
// resize waits for the key wait, where curses reports it.
sigset_t key_wait_signals;
sigset_t exchange_wait_signals;

// How long a panel in the background waits before it looks again whether
// it is in the foreground.  A shell's fg sends SIGCONT, which ends the wait
// at once; not every shell sends it to a job that is running.
constexpr timespec background_pause{0, 250'000'000};

// True when sig is at its default action.
bool at_default(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

// Sets the action of sig: a handler, SIG_DFL or SIG_IGN; no SA_RESTART, as
// ppoll never restarts anyway.
void handle(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(sig, &action, nullptr);
}

// Installs handler for sig unless the caller ignores sig.
void handle_unless_ignored(int sig, void (*handler)(int)) {
  if (at_default(sig)) handle(sig, handler);
}

void on_suspend(int) {
  suspend_asked = 1;
}

void on_continue(int) {
  continued = 1;
}

void on_resize(int sig, siginfo_t *info, void *context) {
  resized = 1;
  const struct sigaction &curses = curses_resize_action;
  if (curses.sa_flags & SA_SIGINFO) {
    if (curses.sa_sigaction) curses.sa_sigaction(sig, info, context);
  } else if (curses.sa_handler != SIG_DFL && curses.sa_handler != SIG_IGN) {
    curses.sa_handler(sig);
  }
}

// Puts the panel's SIGWINCH handler in front of the one curses installed,
// unless the caller ignores the signal (curses then installed none).
void watch_for_resizes() {
  struct sigaction current {};
  if (sigaction(SIGWINCH, nullptr, &current) < 0 || current.sa_handler == SIG_IGN) return;
  curses_resize_action = current;
  struct sigaction action {};
  action.sa_sigaction = on_resize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | (current.sa_flags & SA_RESTART);
  sigaction(SIGWINCH, &action, nullptr);
}

void on_fatal_signal(int sig) {
  if (!fatal_signal) fatal_signal = sig;
  running = 0;
}

// Runs the handlers of the held signals that are pending.
void take_pending_signals() {
  sigset_t held;
  sigprocmask(SIG_SETMASK, &key_wait_signals, &held);
  sigprocmask(SIG_SETMASK, &held, nullptr);
}

// Lets the pending SIGTSTP stop the process, and blocks it again once the
// process is continued; the SIGCONT that continued it is taken on the way.
void stop_until_continued() {
  handle(SIGTSTP, SIG_DFL);
  sigset_t stop_and_continue, held;
  sigemptyset(&stop_and_continue);
  sigaddset(&stop_and_continue, SIGTSTP);
  sigaddset(&stop_and_continue, SIGCONT);
  raise(SIGTSTP);  // pending while blocked; stops the process once let in
  sigprocmask(SIG_UNBLOCK, &stop_and_continue, &held);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  handle(SIGTSTP, on_suspend);
}

// Stops the panel where the suspend key or SIGTSTP asked for it while it
// held no terminal, until it is continued.  True when it stopped.
bool stopped_as_asked() {
  if (!suspend_asked) return false;
  suspend_asked = 0;
  stop_until_continued();
  return true;
}

// True unless another process group than the panel's holds the terminal.
// A terminal that has gone has none; the key wait finds out that it has.
bool in_foreground() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

// Waits, touching neither the terminal nor its modes, until the panel is in
// the terminal's foreground group; the suspend key stops it again meanwhile.
// False when a stop or fatal signal ended the panel first.
bool wait_for_foreground() {
  for (;;) {
    if (!running) return false;
    if (stopped_as_asked()) continue;
    if (in_foreground()) return true;
    wait_letting_signals_in(nullptr, 0, &background_pause, &key_wait_signals);
  }
}

// True when SIGTTOU would stop the panel: the caller neither ignores nor
// blocks it.  Set as the panel takes its signals over.
bool stop_for_output_possible = false;

// Stops the panel as the terminal would at curses' first change of its modes
// from the background (SIGTTOU, so that the shell says "Stopped (tty
// output)"), but with the panel's handlers in place and every signal it
// holds let in, so that one sent while it is stopped is taken once it is
// continued (kill %1 sends SIGTERM, then SIGCONT).  False when the system
// discarded the stop, as it does in an orphaned process group.
bool stop_for_terminal_output() {
  if (!stop_for_output_possible) return false;
  continued = 0;
  sigset_t held;
  sigprocmask(SIG_SETMASK, &key_wait_signals, &held);
  kill(0, SIGTTOU);  // the whole group, as the terminal would stop it
  sigprocmask(SIG_SETMASK, &held, nullptr);
  const bool stopped = continued != 0;
  continued = 0;
  return stopped;
}

}  // namespace

void on_signal(int) {
  running = 0;
  watch_output();
}

void take_over_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (const int sig : held_signals) sigaddset(&held, sig);
  for (const int sig : fatal_signals) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &key_wait_signals);

  handle(SIGINT, on_signal);
  handle(SIGTERM, on_signal);
  handle_unless_ignored(SIGHUP, on_signal);
  // With a handler of the panel's for SIGTSTP when curses starts, curses
  // installs none of its own, which would end curses from inside a signal
  // handler and set SIGTSTP aside around every update.
  handle_unless_ignored(SIGTSTP, on_suspend);
  handle_unless_ignored(SIGCONT, on_continue);
  for (const int sig : fatal_signals) handle_unless_ignored(sig, on_fatal_signal);
  stop_for_output_possible = at_default(SIGTTOU) && !sigismember(&key_wait_signals, SIGTTOU);
}

bool wait_to_start_in_foreground() {
  for (;;) {
    if (!running) return false;
    if (stopped_as_asked()) continue;
    // curses sets the modes of its output's terminal.
    const pid_t foreground = tcgetpgrp(STDOUT_FILENO);
    if (foreground < 0 || foreground == getpgrp()) return true;
    // Where the stop can't happen, the start goes on as it would anyway.
    if (!stop_for_terminal_output()) return true;
  }
}

void prepare_signal_waits() {
  watch_for_resizes();
  exchange_wait_signals = key_wait_signals;
  sigaddset(&exchange_wait_signals, SIGWINCH);
  set_exchange_wait(exchange_wait_signals, running, act_on_signals, STDIN_FILENO);
}

void finish_with_signals() {
  take_pending_signals();
  const int sig = fatal_signal;
  if (!sig) return;
  handle(sig, SIG_DFL);
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void let_go_of_terminal_in_background() {
  if (!in_foreground()) let_go_of_terminal();
}

bool panel_running() {
  return running != 0;
}

void stop_panel() {
  running = 0;
}

const sigset_t &key_wait_mask() {
  return key_wait_signals;
}

bool take_resize() {
  if (!resized) return false;
  resized = 0;
  return true;
}

bool signal_to_act_on() {
  return suspend_asked != 0 || continued != 0;
}

void act_on_signals() {
  if (!running || !signal_to_act_on()) return;
  if (suspend_asked) {
    suspend_asked = 0;
    leave_for_suspension();
    // A stop signal that came while curses left the terminal ends the
    // panel instead of the stop: it is done with the terminal already.
    if (!running) return;
    stop_until_continued();
  }
  const bool foreground = wait_for_foreground();
  continued = 0;
  if (foreground) {
    come_back_to_terminal();
  } else {
    let_go_of_terminal();
  }
}
