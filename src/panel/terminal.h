// The panel's calls into curses that write to the terminal or wait for it:
// its output, or a change of its modes that waits for the output to drain.
// They are made here and nowhere else, each with the stop signals let in and
// the output watch armed, so that a stop signal ends the panel whatever the
// terminal does: its output stopped (Ctrl-S), a reader that stopped reading,
// a slow line.  `grep -E 'newterm|cbreak|noecho|doupdate|wrefresh|wgetch|
// endwin|reset_prog_mode' src` finds them in this file's source alone.
#pragma once

#include <curses.h>

#include <cstdio>

// Makes output_fd, the descriptor that curses writes to, the one that the
// output watch looks at and may give up: the watch's signal and timer are
// set up and its signal held outside the calls below.  0, or -1 with errno
// set when the watch can't be set up (the panel then runs without it).
int arm_output_watch(int output_fd);

// Stops the watch and gives its signal back, discarding any that its timer
// raised and that is still held.  After it, curses' output stays where the
// watch left it.
void disarm_output_watch();

// For the stop signals' handler (async-signal-safe): from now on looks at
// once and then every 50 milliseconds whether the terminal still takes the
// panel's output; once two looks in a row find it holding output back with
// its queue unchanged, it sends the output to /dev/null from the write in
// progress on, so that the panel ends without waiting for the terminal.
void watch_output();

// True once the watch has sent the panel's output to /dev/null: nothing
// more reaches the terminal, and its modes are to be put back by hand.
bool output_given_up();

// newterm on output and input: curses' start-up, which sets the terminal's
// modes.  Returns the screen, or nullptr with errno as newterm left it.
SCREEN *start_curses(FILE *output, FILE *input);

// The panel's input modes: a key at a time (cbreak), no echo.
void set_input_modes();

// Brings the terminal up to date with what the windows were marked to show
// (doupdate).
void bring_terminal_up_to_date();

// Brings the terminal up to date with window (wrefresh); curscr paints the
// whole screen again.
void refresh_window(WINDOW *window);

// Leaves curses, putting back the shell's modes (endwin).
void end_curses();

// Sets the panel's own modes again, after a stop that the shell used to set
// its own (reset_prog_mode).
void resume_curses_modes();

// The next key from curses, or ERR (wgetch on the standard screen, which
// reads without waiting, and which would first bring a changed window up to
// date).
int read_key();

// For tests only: hook is called with the watch's signal just before the
// watch's timer is stopped.
void set_watch_stop_hook(void (*hook)(int watch_signal));
