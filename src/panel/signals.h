// The panel's signals: the stop signals (SIGINT, SIGTERM and, unless it was
// ignored, SIGHUP) that end it, the suspend key (SIGTSTP) that stops it, and
// the masks that keep them all blocked outside the panel's waits.  The run
// flag and the suspend request live here, private; the rest of the panel
// asks for them through the functions below.
#pragma once

#include <signal.h>

// The handler of the stop signals: asks the panel to end, and starts the
// watch on its output (session.h) so that a terminal that takes no output
// does not hold the end up.
void on_signal(int signal);

// Takes SIGHUP and SIGTSTP over for the panel where they are at their
// default action, before curses starts: an ignored SIGHUP (nohup) or
// SIGTSTP (a shell without job control) stays ignored.
void take_over_signals();

// Puts SIGTSTP back as it was before take_over_signals, for a panel that
// never started.
void give_back_signals();

// Installs the handlers, blocks the held signals and prepares the waits'
// masks; the exchanges on the control connection wait with them too.
void install_signal_handlers();

// True while the panel is to go on: no quit key and no stop signal yet.
bool panel_running();

// Ends the panel at the top of its loop, as the quit key does.
void stop_panel();

// The mask that the key wait lets signals in with.
const sigset_t &key_wait_mask();

// True when the suspend key was pressed and the panel has not yet stopped.
bool suspend_requested();

// Stops the panel as the suspend key asks, after leaving curses, and brings
// it back whole once it is continued (fg).  Called only in a wait, so that
// curses is in the middle of nothing.
void suspend_if_asked();
