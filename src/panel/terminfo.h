// Looking the terminal up before curses starts on it.
#pragma once

// Checks that the terminal named by TERM is described in the terminfo
// database and can place the cursor.  Returns 0, or -1 with errno ENOENT (no
// description), ENOTSUP (no cursor addressing) or the system's reason why
// the description could not be read, such as ENOMEM.
int check_terminal(int fd);

// True when one of the current terminal's keys (its terminfo description's
// key capabilities, but the mouse's own) sends ESC [ M, which is then a key
// and no mouse report: F1 of cons25 and scoansi.  Asks the description that
// curses has set up.
bool terminal_key_is_escape_m();

// Empties, in the current terminal's description (the session's own copy),
// the strings that switch the cursor keys and the keypad between their
// application and normal modes, so that curses never changes those modes:
// the panel reads the keys of either.
void keep_keypad_modes();
