// Looking the terminal up before curses starts on it.
#pragma once

// Checks that the terminal named by TERM is described in the terminfo
// database and can place the cursor.  Returns 0, or -1 with errno ENOENT (no
// description) or ENOTSUP (no cursor addressing).
int check_terminal(int fd);
