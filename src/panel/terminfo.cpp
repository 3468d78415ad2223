// Kept apart from the panel because <term.h> defines a macro for every
// terminal capability name.
#include "panel/terminfo.h"

#include <curses.h>
#include <term.h>

#include <cerrno>
#include <cstdint>

namespace {

// True when the current terminal's description can move the cursor to a
// position.
bool can_address_cursor() {
  // tigetstr answers (char *)-1 for a name that is no string capability.
  const char *move = tigetstr("cup");
  return move != nullptr && reinterpret_cast<std::intptr_t>(move) != -1;
}

}  // namespace

int check_terminal(int fd) {
  // setupterm, unlike a failing newterm, frees what it allocated when the
  // terminal is unknown.
  int lookup = 0;
  if (setupterm(nullptr, fd, &lookup) != OK) {
    errno = ENOENT;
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
