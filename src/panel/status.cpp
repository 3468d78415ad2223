#include "panel/status.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <cwctype>

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends the byte in the visible form that curses' unctrl gives it: itself
// for printable ASCII, "^X" for C0 controls and DEL, "~X" for C1 controls and
// 0xff, "M-x" for the rest of the upper half.  Each form is plain ASCII, one
// column a byte.
void append_byte_form(std::string &out, unsigned char byte) {
  if (byte < 0x20 || byte == 0x7f) {
    out.push_back('^');
    out.push_back(static_cast<char>(byte ^ 0x40));
  } else if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else if (byte < 0xa0 || byte == 0xff) {
    out.push_back('~');
    out.push_back(static_cast<char>((byte - 0x80) ^ 0x40));
  } else {
    out.append("M-");
    out.push_back(static_cast<char>(byte - 0x80));
  }
}

}  // namespace

void decimal_reader::take(char c) {
  switch (phase_) {
    case phase::leading:
      if (is_blank(c)) return;
      phase_ = phase::digits;
      if (c == '+' || c == '-') {
        negative_ = c == '-';
        return;
      }
      [[fallthrough]];
    case phase::digits:
      if (c < '0' || c > '9') {
        phase_ = phase::ended;
      } else if (magnitude_ <= static_cast<long long>(INT_MAX) + 1) {
        // Past that, the value is held at the ends and needs no more digits.
        magnitude_ = magnitude_ * 10 + (c - '0');
      }
      return;
    case phase::ended:
      return;
  }
}

int decimal_reader::value() const {
  const long long value = negative_ ? -magnitude_ : magnitude_;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int decimal_value(std::string_view text) {
  decimal_reader number;
  for (size_t i = 0; i < text.size() && !number.ended(); ++i) number.take(text[i]);
  return number.value();
}

// Moves past the next " = " marker, which may come in pieces, and goes on
// with next once it is whole.  Returns the bytes taken.
size_t status_reader::find_assignment(std::string_view piece, step next) {
  static constexpr std::string_view marker = " = ";
  for (size_t i = 0; i < piece.size(); ++i) {
    // A blank that breaks a match may begin the next one.
    if (piece[i] == marker[assignment_matched_]) {
      ++assignment_matched_;
    } else {
      assignment_matched_ = piece[i] == ' ' ? 1 : 0;
    }
    if (assignment_matched_ == marker.size()) {
      assignment_matched_ = 0;
      step_ = next;
      return i + 1;
    }
  }
  return piece.size();
}

// Reads a number's text up to end, which may come in pieces; once end has
// come, stores the number's value and goes on with next.  Returns the bytes
// taken.
size_t status_reader::read_number(std::string_view piece, char end, int &value, step next) {
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == end) {
      value = number_.value();
      number_ = decimal_reader();
      step_ = next;
      return i + 1;
    }
    number_.take(piece[i]);
  }
  return piece.size();
}

// Reads the digits of the fraction up to the byte that ends them; keeps the
// first fraction_digits of them.  Returns the bytes taken.
size_t status_reader::read_fraction(std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c >= '0' && c <= '9') {
      if (fraction_read_ < fraction_digits) {
        fraction_.thousandths = fraction_.thousandths * 10 + (c - '0');
        ++fraction_read_;
      }
      continue;
    }
    fraction_garbled_ = fraction_read_ == 0 || !(is_blank(c) || c == ',');
    step_ = step::done;
    return i + 1;
  }
  return piece.size();
}

// Reads the piece for the step at hand; returns the bytes taken.
size_t status_reader::take(std::string_view piece) {
  switch (step_) {
    case step::open_mark: {
      const size_t open = piece.find('<');
      if (open == std::string_view::npos) return piece.size();
      step_ = step::state_word;
      return open + 1;
    }
    case step::state_word: {
      const size_t close = piece.find('>');
      const std::string_view word = piece.substr(0, close);
      std::string &state = fields_.state;
      if (state.size() < state_word_limit) {
        state.append(word.substr(0, state_word_limit - state.size()));
      }
      if (close == std::string_view::npos) return piece.size();
      step_ = step::track_mark;
      return close + 1;
    }
    case step::track_mark:
      return find_assignment(piece, step::track);
    case step::track:
      return read_number(piece, ',', fields_.track, step::time_mark);
    case step::time_mark:
      return find_assignment(piece, step::minutes);
    case step::minutes:
      return read_number(piece, ':', fields_.minutes, step::seconds);
    case step::seconds:
      return read_number(piece, '.', fields_.seconds, step::fraction);
    case step::fraction:
      return read_fraction(piece);
    case step::done:
      break;
  }
  return piece.size();
}

void status_reader::feed(std::string_view piece) {
  while (!piece.empty() && step_ != step::done) piece.remove_prefix(take(piece));
}

std::optional<status_fields> status_reader::fields() const {
  if (step_ == step::open_mark) {
    status_fields none;
    none.state = no_disc_state;
    return none;
  }
  if (step_ != step::fraction && step_ != step::done) return std::nullopt;
  return fields_;
}

std::optional<second_fraction> status_reader::fraction() const {
  const bool read = step_ == step::done || (step_ == step::fraction && fraction_read_ > 0);
  if (!read || fraction_garbled_) return std::nullopt;
  second_fraction scaled = fraction_;
  for (int digit = fraction_read_; digit < fraction_digits; ++digit) {
    scaled.thousandths *= 10;
    scaled.unit *= 10;
  }
  return scaled;
}

std::optional<status_fields> parse_status(const std::optional<std::string> &text) {
  status_reader reader;
  if (text) reader.feed(*text);
  return reader.fields();
}

namespace {

bool is_c1_control(unsigned long code) {
  return code >= 0x80 && code < 0xa0;
}

// Appends the next character of text in its visible form, read in the
// character set of the current locale: a control character (C0, DEL or
// C1, as a byte or as a character of the locale) in its byte form, every
// other character as it is.  A byte that is no character of the locale
// stands alone, and is a C1 control when it lies in 0x80-0x9f.  Returns the
// bytes taken.
size_t append_visible_character(std::string &out, std::string_view text, std::mbstate_t &state) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) {
    append_byte_form(out, first);
    return 1;
  }
  wchar_t wc = 0;
  size_t length = std::mbrtowc(&wc, text.data(), text.size(), &state);
  if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2) || length == 0) {
    state = std::mbstate_t{};
    length = 1;
    wc = 0;
  }
  if (is_c1_control(static_cast<unsigned long>(wc))) {
    append_byte_form(out, static_cast<unsigned char>(wc));
  } else if (length == 1 && is_c1_control(first)) {
    // Whatever the locale makes of it, a terminal may take it for a control.
    append_byte_form(out, first);
  } else {
    out.append(text.substr(0, length));
  }
  return length;
}

}  // namespace

std::string visible_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::mbstate_t state{};
  while (!text.empty()) text.remove_prefix(append_visible_character(shown, text, state));
  return shown;
}

namespace {

// Text as the terminal will show it, with the columns it takes, built up to
// a limit of columns: a piece that would run past the limit is left out, and
// so is everything after it.
struct shown_text {
  std::string text;
  size_t columns = 0;
  size_t limit = 0;

  // Adds bytes that take columns columns; false when they don't fit.
  bool add(std::string_view bytes, size_t width) {
    if (columns + width > limit) return false;
    text.append(bytes);
    columns += width;
    return true;
  }

  // Adds the visible forms of bytes; false when they don't fit.
  bool add_byte_forms(std::string_view bytes) {
    std::string forms;
    for (const char c : bytes) append_byte_form(forms, static_cast<unsigned char>(c));
    return add(forms, forms.size());
  }
};

// The columns that the locale's character wc takes on the terminal, or -1
// when it is no character the terminal can show.
int character_width(wchar_t wc) {
  return std::iswprint(static_cast<wint_t>(wc)) ? ::wcwidth(wc) : -1;
}

// Adds the next character of text to shown: itself when the locale can show
// it, its visible form when not.  Returns the bytes taken, or 0 once shown
// is full.
size_t add_character(shown_text &shown, std::string_view text, std::mbstate_t &state) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) {
    // ASCII is itself in every locale the panel meets, controls in caret form.
    return shown.add_byte_forms(text.substr(0, 1)) ? 1 : 0;
  }
  wchar_t wc = 0;
  const size_t length = std::mbrtowc(&wc, text.data(), text.size(), &state);
  if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2) || length == 0) {
    // Not a character of the locale (invalid or cut short): this byte alone.
    state = std::mbstate_t{};
    return shown.add_byte_forms(text.substr(0, 1)) ? 1 : 0;
  }
  const int width = character_width(wc);
  bool fits;
  if (width >= 0) {
    fits = shown.add(text.substr(0, length), static_cast<size_t>(width));
  } else if (wc >= 0x80 && wc < 0xa0) {
    // A C1 control as a character: its own one form, as for the raw byte.
    std::string form;
    append_byte_form(form, static_cast<unsigned char>(wc));
    fits = shown.add(form, form.size());
  } else {
    fits = shown.add_byte_forms(text.substr(0, length));
  }
  return fits ? length : 0;
}

}  // namespace

std::string padded_state(std::string_view state, size_t max_columns) {
  shown_text shown{{}, 0, max_columns};
  std::mbstate_t decoding{};
  while (!state.empty()) {
    const size_t taken = add_character(shown, state, decoding);
    if (taken == 0) break;
    state.remove_prefix(taken);
  }
  // Blanks up to the state's width, and to the edge over a wide character
  // that did not fit there.
  const size_t wanted = state.empty() ? std::min(state_width, max_columns) : max_columns;
  if (shown.columns < wanted) shown.text.append(wanted - shown.columns, ' ');
  return shown.text;
}
