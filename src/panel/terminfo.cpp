// Kept apart from the panel because <term.h> defines a macro for every
// terminal capability name.
#include "panel/terminfo.h"

#include <curses.h>
#include <term.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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

bool terminal_key_is_escape_m() {
  // The key capabilities are the string capabilities named k...; kmous is
  // the beginning of a mouse report, no key.  tigetstr answers nullptr for
  // a capability the terminal lacks, (char *)-1 when no terminal is set up.
  for (size_t i = 0; strnames[i] != nullptr; ++i) {
    const char *name = strnames[i];
    if (name[0] != 'k' || std::strcmp(name, "kmous") == 0) continue;
    const char *value = tigetstr(name);
    if (value == nullptr || reinterpret_cast<std::intptr_t>(value) == -1) continue;
    if (std::strcmp(value, "\033[M") == 0) return true;
  }
  return false;
}
