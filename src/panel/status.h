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

// The most of the state word that the status text's reading keeps: the rest
// of a longer word is read and dropped.
inline constexpr size_t state_word_limit = 16384;

// Reads "<STATE>" then " = TRACK," then " = MIN:SEC." from the text, each
// marker searched for after the one before, over line ends too; whatever
// lies between the markers is the daemon's own labels and is skipped.  Text
// without "<" (or no text at all) is a status with no disc.  Returns none
// when a marker after the "<" is missing.  The state word is kept up to
// state_word_limit bytes.
std::optional<status_fields> parse_status(const std::optional<std::string> &text);

// Reads one number's text as atoi does, a byte at a time: white space, then
// an optional sign and digits; the first other byte ends it.  Values beyond
// the range of int are held at its ends.
class decimal_reader {
 public:
  void take(char c);
  bool ended() const { return phase_ == phase::ended; }
  int value() const;

 private:
  enum class phase { leading, digits, ended };
  phase phase_ = phase::leading;
  bool negative_ = false;
  long long magnitude_ = 0;
};

// The part of a second that follows the position's ".": its first digits
// as thousandths (".45" is 450), and the step of the last digit read (10
// for two digits), so that the true fraction lies in [thousandths,
// thousandths + unit).
struct second_fraction {
  int thousandths = 0;
  int unit = 1;
};

// The digits of a fraction that count: the rest are read and dropped.
inline constexpr int fraction_digits = 3;

// Reads the status text as parse_status does, in pieces as they arrive,
// keeping no more of it than the fields: the state word up to
// state_word_limit bytes, and each number as its value.  After any pieces,
// fields() is what parse_status gives for them joined.
//
// On the side it reads the fraction of the second after the position's
// ".", which only times the next poll: one or more digits, ended by the
// end of the text, a blank or a line end, or a ",".  Anything else (no
// digit, a sign, a letter, a second ".") is no fraction.
class status_reader {
 public:
  void feed(std::string_view piece);
  std::optional<status_fields> fields() const;
  std::optional<second_fraction> fraction() const;

 private:
  // What the text is read for now, in the order the fields come.
  enum class step {
    open_mark,
    state_word,
    track_mark,
    track,
    time_mark,
    minutes,
    seconds,
    fraction,
    done
  };

  size_t take(std::string_view piece);
  size_t find_assignment(std::string_view piece, step next);
  size_t read_number(std::string_view piece, char end, int &value, step next);
  size_t read_fraction(std::string_view piece);

  step step_ = step::open_mark;
  status_fields fields_;
  size_t assignment_matched_ = 0;  // bytes of a " = " marker matched so far
  decimal_reader number_;
  int fraction_read_ = 0;  // digits of the fraction read so far
  second_fraction fraction_;
  bool fraction_garbled_ = false;
};

// The decimal value at the start of text, read as atoi does (white space,
// then an optional sign and digits); text without digits gives 0.  Values
// beyond the range of int are held at its ends instead of overflowing.
int decimal_value(std::string_view text);

// The text with every control character in the visible form that curses'
// unctrl gives it ("^[" for ESC, "^J" for a line end, "^?" for DEL, "~["
// for the C1 introducer 0x9b), so that daemon text can neither move the
// cursor nor drive the terminal.  The text is read in the character set of
// the current locale (LC_CTYPE): a C1 control is one as a byte, and as a
// character where the locale encodes it in several (U+009B as 0xc2 0x9b in
// UTF-8).  Every other character, and every byte that is none, is left as
// it is.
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
