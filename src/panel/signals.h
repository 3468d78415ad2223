// The panel's signals: the stop signals (SIGINT, SIGTERM and, unless it was
// ignored, SIGHUP) that end it, the suspend key (SIGTSTP) that stops it, the
// continue signal (SIGCONT) after which it takes its terminal back, the fatal
// signals (SIGQUIT and the others whose default action ends a process) that
// end the process once the terminal is restored, and the masks that keep
// them all blocked outside the panel's waits.  The run flag and the requests
// live here, private; the rest of the panel asks for them through the
// functions below.
#pragma once

#include <signal.h>

// The handler of the stop signals: asks the panel to end, and starts the
// watch on its output (terminal.h) so that a terminal that takes no output
// does not hold the end up.
void on_signal(int signal);

// Installs the panel's handlers and blocks the signals it holds, before
// curses starts, so that curses installs none of its own for them and none
// arrives before the first wait.  A signal that the caller ignores (SIGHUP
// under nohup, SIGTSTP in a shell without job control, any of the fatal
// ones) stays ignored.
void take_over_signals();

// Before curses starts: a panel outside its terminal's foreground process
// group stops itself as the terminal would stop it at curses' first change
// of the modes, but with its handlers in place and its signals let in, and
// looks again once continued; where the system discards that stop (an
// orphaned process group) it goes on.  True once the panel may start; false
// when a stop or fatal signal ended it first, touching nothing.
bool wait_to_start_in_foreground();

// Prepares the waits' masks once curses has started; the exchanges on the
// control connection wait with them too, and end when the terminal has gone.
void prepare_signal_waits();

// Lets in the signals that came since the last wait, and ends the process by
// a fatal signal if one came: called last, once the terminal is restored (or
// was never taken).  Returns only when none came.
void finish_with_signals();

// Before the tear-down: a panel whose process group does not hold the
// terminal (continued in the background) lets go of it, so that the
// tear-down neither writes nor sets a mode, which would stop it (SIGTTOU).
void let_go_of_terminal_in_background();

// True while the panel is to go on: no quit key and no stop signal yet.
bool panel_running();

// Ends the panel at the top of its loop, as the quit key does.
void stop_panel();

// The mask that the key wait lets signals in with.
const sigset_t &key_wait_mask();

// True once, after a window resize's signal: the key wait then asks curses,
// which reports the resize as a key.
bool take_resize();

// True when a signal asks the panel to do something in its next wait: stop
// for the suspend key, or take the terminal back after being continued.
bool signal_to_act_on();

// Acts on the signals that came: stops the panel as the suspend key asks,
// after leaving curses; once continued, waits without touching the terminal
// while the panel is in the background, and comes back whole once it is in
// the foreground (fg).  Called only in a wait, so that curses is in the
// middle of nothing.
void act_on_signals();
