// Mouse reports as a terminal sends them while an earlier program left its
// mouse tracking on, for the tests of the key input.
#pragma once

#include <string>

namespace mouse {

// The buttons as a report's first field gives them.
inline constexpr int left_button = 0, middle_button = 1, right_button = 2, released = 3,
                     with_shift_and_control = 4 | 16, dragged = 32, moved = 32 | 3, wheel_up = 64,
                     wheel_down = 65;

// One event: ESC [ M (or another introducer, such as CSI) and the button,
// the column and the row (counted from 1), each plus 32 in one byte, 0 past
// 223; with utf8 (xterm's mode 1005), a two-byte UTF-8 character from 128 on.
inline std::string report(int button, int column, int row, bool utf8 = false,
                          const char *introducer = "\x1b[") {
  std::string bytes = std::string(introducer) + "M";
  for (const int value : {button + 32, column + 32, row + 32}) {
    if (utf8 && value >= 0x80) {
      bytes.push_back(static_cast<char>(0xc0 | (value >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (value & 0x3f)));
    } else {
      bytes.push_back(static_cast<char>(value > 0xff ? 0 : value));
    }
  }
  return bytes;
}

}  // namespace mouse
