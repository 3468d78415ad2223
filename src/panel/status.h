// Taking apart the daemon's status text: the state word, the track and the
// playing position.  Pure; the panel draws what comes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct status_fields {
  std::string state;  // any length, possibly empty
  int track = 0;
  int minutes = 0;
  int seconds = 0;
};

// The state word shown when the status text names no state (no disc).
inline constexpr const char *no_disc_state = "no cd";

// Reads "<STATE>" then " = TRACK," then " = MIN:SEC." from the text, each
// marker searched for after the one before, over line ends too; whatever
// lies between the markers is the daemon's own labels and is skipped.  Text
// without "<" (or no text at all) is a status with no disc.  Returns none
// when a marker after the "<" is missing.
std::optional<status_fields> parse_status(const std::optional<std::string> &text);

// The decimal value at the start of text, read as atoi does (white space,
// then an optional sign and digits); text without digits gives 0.  Values
// beyond the range of int are held at its ends instead of overflowing.
int decimal_value(std::string_view text);

// The text with every control character in the caret form curses uses for
// most of them ("^[" for ESC, "^J" for a line end, "^?" for DEL), so that
// daemon text can neither move the cursor nor tear the frame.  Other bytes
// are left as they are.
std::string visible_text(std::string_view text);

// The columns the state word takes at the least: a shorter one is padded.
inline constexpr size_t state_width = 9;

// The state word as the panel shows it, in the character set of the current
// locale (LC_CTYPE): each character that the locale can show stands as
// itself, every other byte in the visible form curses' unctrl gives it ("^["
// for ESC, "~[" for the C1 introducer 0x9b, "M-i" for 0xe9), so that nothing
// raw reaches the terminal.  Padded with blanks to state_width display
// columns and never cut, except where it would run past max_columns (the
// terminal's right edge): there it stops, a wide character that does not fit
// included.  Formatted here rather than by printw, whose buffer holds only
// about a screenful.
std::string padded_state(std::string_view state, size_t max_columns = SIZE_MAX);
