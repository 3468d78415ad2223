// Looking the terminal up before curses starts on it.
#pragma once

// Checks that the terminal named by TERM is described in the terminfo
// database and can place the cursor.  Returns 0, or -1 with errno ENOENT (no
// description) or ENOTSUP (no cursor addressing).
int check_terminal(int fd);

// True when one of the current terminal's keys (its terminfo description's
// key capabilities, but the mouse's own) sends ESC [ M, which is then a key
// and no mouse report: F1 of cons25 and scoansi.  Asks the description that
// curses has set up.
bool terminal_key_is_escape_m();
