#include "panel/status.h"

#include <climits>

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
    if (byte < 0x20 || byte == 0x7f) {
      shown.push_back('^');
      shown.push_back(static_cast<char>(byte ^ 0x40));
    } else {
      shown.push_back(c);
    }
  }
  return shown;
}

std::string padded_state(std::string_view state) {
  std::string shown = visible_text(state);
  if (shown.size() < state_width) shown.append(state_width - shown.size(), ' ');
  return shown;
}
