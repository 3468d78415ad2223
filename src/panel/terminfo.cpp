// Kept apart from the panel because <term.h> defines a macro for every
// terminal capability name.
#include "panel/terminfo.h"

#include <curses.h>
#include <term.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// True when the current terminal's description can move the cursor to a
// position.
bool can_address_cursor() {
  // tigetstr answers (char *)-1 for a name that is no string capability.
  const char *move = tigetstr("cup");
  return move != nullptr && reinterpret_cast<std::intptr_t>(move) != -1;
}

// True when a copy of TERM can be made.  ncurses' look-up copies TERM first
// and reads the copy without checking it, so that with memory gone it would
// crash; a copy of the same size made and freed just before leaves that one
// the block it needs.
bool can_copy_terminal_name() {
  const char *name = std::getenv("TERM");
  if (!name) return true;
  char *copy = strdup(name);
  if (!copy) return false;
  std::free(copy);
  return true;
}

// Why setupterm failed to find a usable description: ENOENT for a terminal
// it does not know (or no TERM), else the system's reason, such as ENOMEM.
int lookup_error(int lookup) {
  if (errno == ENOMEM) return ENOMEM;
  if (lookup == 0 || errno == 0) return ENOENT;
  return errno;
}

}  // namespace

int check_terminal(int fd) {
  if (!can_copy_terminal_name()) {
    errno = ENOMEM;
    return -1;
  }
  // setupterm, unlike a failing newterm, frees what it allocated when the
  // terminal is unknown.
  int lookup = 0;
  errno = 0;
  if (setupterm(nullptr, fd, &lookup) != OK) {
    errno = lookup_error(lookup);
    return -1;
  }
  const bool usable = can_address_cursor();
  del_curterm(cur_term);
  if (!usable) {
    errno = ENOTSUP;
    return -1;
  }
  return 0;
}
