// The modes of a terminal, for tests that check a program left them as it
// found them.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace support {

// The modes a new pseudo-terminal starts with, as a terminal of the tests
// has them before a run; none when no terminal opens.
std::optional<termios> new_terminal_modes();

// How two sets of terminal modes differ: "" when they are the same.
std::string modes_difference(const termios &want, const termios &got);

}  // namespace support
