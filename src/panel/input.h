// The key input: the wait for a key on the terminal, with the stop signals
// let in, and the escape sequences read whole so that none of their bytes
// is taken for a key.
#pragma once

#include <chrono>

#include <curses.h>

// What one wait for input ended with: a key to act on; none (a time-out, a
// stop signal, a suspension, an escape sequence); or a terminal that is gone.
enum class input_kind { key, none, terminal_gone };

struct input {
  input_kind kind = input_kind::none;
  int key = ERR;  // for input_kind::key: the byte, or KEY_RESIZE
};

// Waits up to wait (at most a second) for a key.  The bytes of an escape
// sequence come back as one input with no action; so does ESC alone.
input wait_for_key(std::chrono::milliseconds wait);

// Whether ESC [ M is a key of the terminal's own rather than the beginning
// of a mouse report; set once curses has started.
void take_escape_m_as_key(bool is_key);
