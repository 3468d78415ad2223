// The terminal session: curses on the program's terminal, the terminal's
// modes while the panel runs, the panel's own descriptors for its keys and
// its output, and the tear-down that every way out of the panel passes.
#pragma once

#include <curses.h>

#include <cerrno>

// The curses session on the program's terminal; ends it at scope exit.
struct curses_session {
  SCREEN *screen = nullptr;

  curses_session() = default;
  curses_session(const curses_session &) = delete;
  curses_session &operator=(const curses_session &) = delete;
  ~curses_session() { close(); }

  // Starts curses on standard input's and output's terminal, reading keys
  // through key_input_fd; -1 with errno set when they are no terminal, or no
  // terminal that can show the panel.
  int open();
  // Sets the panel's input modes: a key at a time, no echo, never a wait in
  // curses' own read.
  void set_panel_modes();
  // Leaves the screen cleared and the terminal's modes as they were; only
  // the modes when the terminal took no output as the panel ended.
  void close();
};

// The descriptor that the panel waits on for keys and that curses reads
// them from: the panel's own, non-blocking open of its terminal.
int key_input_fd();

// Brings the terminal up to date (doupdate) with the stop signals and the
// output watch's signal let in, so that a stop signal can end a write that
// the terminal holds up.
void update_terminal();

// The cause (errno) with which open() refuses standard input and output on
// two different terminals.
inline constexpr int different_terminals = EXDEV;

// Leaves curses for a suspension, putting back the shell's modes.
void leave_for_suspension();

// Comes back to the terminal once the panel is in the foreground again:
// after a suspension, the modes the shell set meanwhile are the ones to
// restore at the end; after a stop that the panel was not told of
// (SIGSTOP), the panel's own modes are set again.  Either way the screen is
// drawn whole again.
void come_back_to_terminal();

// Gives the terminal up to its foreground job: from now on nothing is
// written to it and none of its modes is changed, not even at the end.
void let_go_of_terminal();
