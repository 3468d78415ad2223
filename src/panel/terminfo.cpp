// Kept apart from the panel because <term.h> defines a macro for every
// terminal capability name.
#include "panel/terminfo.h"

#include <curses.h>
#include <term.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The current terminal's string capability of that name, or nullptr when
// it has none.
char *string_capability(const char *name) {
  // tigetstr answers (char *)-1 for a name that is no string capability.
  char *value = tigetstr(name);
  return reinterpret_cast<std::intptr_t>(value) == -1 ? nullptr : value;
}

// True when the current terminal's description can move the cursor to a
// position.
bool can_address_cursor() {
  return string_capability("cup") != nullptr;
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

bool terminal_key_is_escape_m() {
  // The key capabilities are the string capabilities named k...; kmous is
  // the beginning of a mouse report, no key.
  for (size_t i = 0; strnames[i] != nullptr; ++i) {
    const char *name = strnames[i];
    if (name[0] != 'k' || std::strcmp(name, "kmous") == 0) continue;
    const char *value = string_capability(name);
    if (value != nullptr && std::strcmp(value, "\033[M") == 0) return true;
  }
  return false;
}

void keep_keypad_modes() {
  // curses sends rmkx at its end and at every suspension whether or not it
  // sent smkx; emptied in the session's own description, neither reaches
  // the terminal, whose keypad stays in the mode the user had it in.
  for (const char *name : {"rmkx", "smkx"}) {
    if (char *value = string_capability(name)) *value = '\0';
  }
}
