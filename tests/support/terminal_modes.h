// The terminal's modes before and after a run: what a new terminal starts
// with, and how two sets of modes differ.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

namespace support {

// The modes a new terminal starts with, as the program's terminal had them
// before the run; none when no terminal opens.
std::optional<termios> new_terminal_modes();

// How two sets of terminal modes differ: "" when they are the same.
std::string modes_difference(const termios &want, const termios &got);

}  // namespace support
