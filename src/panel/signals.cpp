#include "panel/signals.h"

#include <signal.h>

#include "control/control.h"
#include "panel/session.h"

namespace {

// Cleared by the quit key and by the stop signals.
volatile sig_atomic_t running = 1;

// Set by SIGTSTP (the suspend key); the panel stops itself at its next wait.
volatile sig_atomic_t suspend_asked = 0;

// Whether the panel handles SIGHUP and SIGTSTP: only where they were at
// their default action when it started.
bool stop_on_hangup = false;
bool suspend_on_key = false;

// The signals that the panel keeps blocked outside its waits, so that each
// arrives only inside a ppoll, which sets the mask and waits in one step: a
// stop signal can't slip in between the check of `running` and a wait, and
// no handler (curses' own for SIGWINCH among them) cuts into curses' work.
constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP};

// The masks the waits take: the key wait lets in every signal the panel
// started with unblocked; an exchange holds SIGWINCH back as well, so that a
// resize waits for the key wait, where curses reports it.
sigset_t key_wait_signals;
sigset_t exchange_wait_signals;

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

void on_suspend(int) {
  suspend_asked = 1;
}

// Lets the pending SIGTSTP stop the process, and blocks it again once the
// process is continued.
void stop_until_continued() {
  handle(SIGTSTP, SIG_DFL);
  sigset_t suspend_key, held;
  sigemptyset(&suspend_key);
  sigaddset(&suspend_key, SIGTSTP);
  raise(SIGTSTP);  // pending while blocked; stops the process once let in
  sigprocmask(SIG_UNBLOCK, &suspend_key, &held);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  handle(SIGTSTP, on_suspend);
}

}  // namespace

void on_signal(int) {
  running = 0;
  watch_output();
}

void take_over_signals() {
  stop_on_hangup = at_default(SIGHUP);
  // With SIGTSTP ignored while curses starts, curses installs no handler of
  // its own, which would end curses from inside a signal handler and set
  // SIGTSTP aside around every update.
  suspend_on_key = at_default(SIGTSTP);
  if (suspend_on_key) handle(SIGTSTP, SIG_IGN);
}

void give_back_signals() {
  if (suspend_on_key) handle(SIGTSTP, SIG_DFL);
}

void install_signal_handlers() {
  handle(SIGINT, on_signal);
  handle(SIGTERM, on_signal);
  if (stop_on_hangup) handle(SIGHUP, on_signal);
  if (suspend_on_key) handle(SIGTSTP, on_suspend);

  sigset_t held;
  sigemptyset(&held);
  for (const int sig : held_signals) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &key_wait_signals);
  exchange_wait_signals = key_wait_signals;
  sigaddset(&exchange_wait_signals, SIGWINCH);
  set_exchange_wait(exchange_wait_signals, running, suspend_if_asked);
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

bool suspend_requested() {
  return suspend_asked != 0;
}

void suspend_if_asked() {
  if (!suspend_asked) return;
  suspend_asked = 0;
  leave_for_suspension();
  stop_until_continued();
  return_from_suspension();
}
