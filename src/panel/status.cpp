#include "panel/status.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <cwctype>

namespace {

// A cursor over the status text that finds each marker after the last one.
struct marker_search {
  std::string_view text;
  size_t at = 0;

  // Moves past the next occurrence of marker and returns where it began,
  // or npos when the marker does not occur again.
  size_t skip_past(std::string_view marker) {
    const size_t found = text.find(marker, at);
    if (found == std::string_view::npos) return found;
    at = found + marker.size();
    return found;
  }

  // The text from `from` up to the next occurrence of marker, moving past
  // it; none when the marker does not occur again.
  std::optional<std::string_view> field_until(std::string_view marker) {
    const size_t from = at;
    const size_t end = skip_past(marker);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(from, end - from);
  }
};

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

int decimal_value(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;  // held at the ends below
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::optional<status_fields> parse_status(const std::optional<std::string> &text) {
  status_fields fields;
  marker_search search{text ? std::string_view(*text) : std::string_view()};
  if (search.skip_past("<") == std::string_view::npos) {
    fields.state = no_disc_state;
    return fields;
  }
  const auto state = search.field_until(">");
  if (!state || search.skip_past(" = ") == std::string_view::npos) return std::nullopt;
  const auto track = search.field_until(",");
  if (!track || search.skip_past(" = ") == std::string_view::npos) return std::nullopt;
  const auto minutes = search.field_until(":");
  if (!minutes) return std::nullopt;
  const auto seconds = search.field_until(".");
  if (!seconds) return std::nullopt;
  fields.state.assign(*state);
  fields.track = decimal_value(*track);
  fields.minutes = decimal_value(*minutes);
  fields.seconds = decimal_value(*seconds);
  return fields;
}

std::string visible_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      append_byte_form(shown, byte);
    } else {
      shown.push_back(c);
    }
  }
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
