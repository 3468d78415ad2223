// Fuzzes the status text parser: parse_status against a plain reading of the
// status grammar, status_reader in pieces against parse_status (and its
// fraction of the second against the whole text's), decimal_value against
// strtol, visible_text's promise that no control character reaches the
// terminal, and padded_state's columns, in the C and a UTF-8 locale.  The
// input also drives a daemon's clock through a run of polls, for the pace of
// the polling: no wait above a second, and no more than eleven polls in any
// ten seconds.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "panel/pacing.h"
#include "panel/status.h"

namespace {

// The atoi reading of text, from strtol and held within int.  strtol stops
// at a NUL as decimal_value stops at any byte that is not a digit.
int reference_decimal(std::string_view text) {
  const std::string copy(text);
  errno = 0;
  const long value = std::strtol(copy.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The status grammar read marker by marker with std::string::find.
std::optional<status_fields> reference_status(const std::string &text) {
  status_fields fields;
  const size_t open = text.find('<');
  if (open == std::string::npos) {
    fields.state = "no cd";
    return fields;
  }
  const size_t close = text.find('>', open + 1);
  if (close == std::string::npos) return std::nullopt;
  const size_t track_at = text.find(" = ", close + 1);
  if (track_at == std::string::npos) return std::nullopt;
  const size_t comma = text.find(',', track_at + 3);
  if (comma == std::string::npos) return std::nullopt;
  const size_t minutes_at = text.find(" = ", comma + 1);
  if (minutes_at == std::string::npos) return std::nullopt;
  const size_t colon = text.find(':', minutes_at + 3);
  if (colon == std::string::npos) return std::nullopt;
  const size_t dot = text.find('.', colon + 1);
  if (dot == std::string::npos) return std::nullopt;
  fields.state = text.substr(open + 1, std::min(close - open - 1, state_word_limit));
  fields.track = reference_decimal(text.substr(track_at + 3, comma - track_at - 3));
  fields.minutes = reference_decimal(text.substr(minutes_at + 3, colon - minutes_at - 3));
  fields.seconds = reference_decimal(text.substr(colon + 1, dot - colon - 1));
  return fields;
}

bool same_fields(const std::optional<status_fields> &a, const std::optional<status_fields> &b) {
  if (!a || !b) return !a && !b;
  return a->state == b->state && a->track == b->track && a->minutes == b->minutes &&
         a->seconds == b->seconds;
}

void check_parse_status(const std::string &text) {
  const auto fields = parse_status(text);
  FUZZ_CHECK(same_fields(fields, reference_status(text)));
  const size_t open = text.find('<');
  if (open == std::string::npos) {
    FUZZ_CHECK(fields && fields->state == no_disc_state && fields->track == 0 &&
               fields->minutes == 0 && fields->seconds == 0);
  } else if (fields) {
    const size_t length = text.find('>', open + 1) - open - 1;
    FUZZ_CHECK(fields->state == text.substr(open + 1, std::min(length, state_word_limit)));
  }
}

// The reader fed the text in pieces, cut where the text's own bytes say,
// reads what parse_status reads in the whole.
void check_status_reader(const std::string &text) {
  status_reader reader;
  std::string_view rest = text;
  for (size_t turn = 0; !rest.empty(); ++turn) {
    const size_t length = 1 + static_cast<unsigned char>(text[turn % text.size()]) % 16;
    reader.feed(rest.substr(0, length));
    rest.remove_prefix(std::min(length, rest.size()));
  }
  FUZZ_CHECK(same_fields(reader.fields(), parse_status(text)));
  status_reader whole;
  whole.feed(text);
  const auto fraction = whole.fraction(), in_pieces = reader.fraction();
  FUZZ_CHECK(fraction.has_value() == in_pieces.has_value());
  if (!fraction) return;
  FUZZ_CHECK(fraction->thousandths == in_pieces->thousandths && fraction->unit == in_pieces->unit);
  FUZZ_CHECK(fraction->unit == 1 || fraction->unit == 10 || fraction->unit == 100);
  FUZZ_CHECK(fraction->thousandths >= 0 && fraction->thousandths < 1000);
  FUZZ_CHECK(fraction->thousandths % fraction->unit == 0);
}

// The bytes of the input, one at a time, and zeros once they run out.
struct byte_source {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  unsigned next() { return at < size ? data[at++] : 0; }
  bool empty() const { return at >= size; }
};

// A run of polls against a daemon whose clock the input drives: at each
// poll the position runs on at a rate near 1, stands, jumps, moves to
// another track or runs on to just before a whole second, and comes with a
// fraction of 0 to 6 digits or none; the
// reply and the panel's own work take what the input says.  Each wait is
// at most a second, and no ten seconds hold more than eleven polls.
void check_pacing(byte_source input) {
  using std::chrono::microseconds;
  poll_pace pace;
  auto now = pacing_clock::time_point() + std::chrono::hours(1);
  double position_ms = 62000;
  auto position_at = now;  // when the daemon last moved the position on
  int track = 3;
  std::vector<pacing_clock::time_point> polls;
  for (int turn = 0; turn < 200 && !input.empty(); ++turn) {
    polls.push_back(now);
    // The reply, up to 1.3 s late, then the drawing, up to 25 ms.
    now += microseconds(static_cast<long>(input.next() * input.next()) * 20);
    const double elapsed_ms = std::chrono::duration<double, std::milli>(now - position_at).count();
    position_at = now;
    const unsigned mode = input.next();
    if (mode < 160) {
      position_ms += elapsed_ms * (0.85 + 0.3 * (input.next() / 255.0));
    } else if (mode < 200) {
      position_ms = input.next() * 997.0 + input.next() * 3.7;
    } else if (mode < 220) {
      ++track;
    } else if (mode < 250) {
      // To the moment just before a whole second that lies nearest to
      // where a clock at rate 1 would be: a fraction of .999 at every poll.
      position_ms = std::round((position_ms + elapsed_ms - 999) / 1000) * 1000 + 999;
    }
    const auto whole = static_cast<long long>(position_ms);
    std::string fraction = std::to_string(1000000 + whole % 1000 * 1000).substr(1);
    fraction.resize(input.next() % 8);
    const std::string text = "<playing>\ntrack = " + std::to_string(track) +
                             ", position = " + std::to_string(whole / 60000) + ":" +
                             std::to_string(whole / 1000 % 60) + "." + fraction + "\n";
    status_reader reader;
    reader.feed(text);
    const auto fields = reader.fields();
    FUZZ_CHECK(fields);
    pace.take(
        {fields->track, fields->minutes, fields->seconds, reader.fraction(), polls.back(), now},
        false);
    now += microseconds(input.next() * 100);
    const auto wait = pace.wait(now);
    FUZZ_CHECK(wait.count() >= 0 && wait <= plain_wait);
    now += wait;
  }
  for (size_t i = window_polls; i < polls.size(); ++i) {
    FUZZ_CHECK(polls[i] - polls[i - window_polls] >= poll_window);
  }
}

void check_decimal_value(std::string_view text) {
  FUZZ_CHECK(decimal_value(text) == reference_decimal(text));
}

bool is_control(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

bool is_c1(unsigned char byte) {
  return byte >= 0x80 && byte < 0xa0;
}

// No control character is left, as a byte or as a character of the locale,
// so that the visible form of the visible form is itself.  In the C locale,
// where every byte stands alone, each control byte becomes its two-byte
// form and every other byte stays as it was.
void check_visible_text(std::string_view text, bool c_locale) {
  const std::string shown = visible_text(text);
  for (const char c : shown) FUZZ_CHECK(!is_control(static_cast<unsigned char>(c)));
  FUZZ_CHECK(visible_text(shown) == shown);
  if (!c_locale) return;
  size_t at = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(at < shown.size());
    if (is_control(byte) || is_c1(byte)) {
      FUZZ_CHECK(shown[at] == (is_c1(byte) ? '~' : '^') && at + 1 < shown.size());
      FUZZ_CHECK(static_cast<unsigned char>(shown[at + 1]) == ((byte & 0x7f) ^ 0x40));
      at += 2;
    } else {
      FUZZ_CHECK(shown[at] == c);
      ++at;
    }
  }
  FUZZ_CHECK(at == shown.size());
}

// The columns the locale gives text, or -1 when any of it is no character
// the terminal can show as it stands.
int display_columns(const std::string &text) {
  std::mbstate_t state{};
  int columns = 0;
  for (size_t at = 0; at < text.size();) {
    wchar_t wc = 0;
    const size_t length = std::mbrtowc(&wc, text.data() + at, text.size() - at, &state);
    if (length == 0 || length > text.size() - at) return -1;
    const int width = std::iswprint(static_cast<wint_t>(wc)) ? ::wcwidth(wc) : -1;
    if (width < 0) return -1;
    columns += width;
    at += length;
  }
  return columns;
}

// The shown state word holds only what the locale can show, takes at least
// the state's width in columns, and ASCII comes out as visible_text padded
// with blanks.  Cut at an edge it takes no more columns than there are, and
// is what the uncut word shows up to there (but for the blank that fills a
// column a wide character could not take).
void check_padded_state(std::string_view text, size_t edge) {
  const std::string padded = padded_state(text);
  const int columns = display_columns(padded);
  FUZZ_CHECK(columns >= static_cast<int>(state_width));
  for (const char c : padded) FUZZ_CHECK(!is_control(static_cast<unsigned char>(c)));
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0; })) {
    const std::string shown = visible_text(text);
    FUZZ_CHECK(padded.size() == std::max(shown.size(), state_width));
    FUZZ_CHECK(padded.compare(0, shown.size(), shown) == 0);
    FUZZ_CHECK(padded.find_first_not_of(' ', shown.size()) == std::string::npos);
  }
  const std::string cut = padded_state(text, edge);
  const int cut_columns = display_columns(cut);
  FUZZ_CHECK(cut_columns >= 0 && static_cast<size_t>(cut_columns) <= edge);
  const size_t kept = cut.find_last_not_of(' ') + 1;
  FUZZ_CHECK(padded.compare(0, kept, cut, 0, kept) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_pacing({data, size});
  check_parse_status(text);
  if (!text.empty()) check_status_reader(text);
  // The state word and the visible form in both kinds of locale the panel
  // meets, the state cut at an edge the input chooses.
  const size_t edge = size == 0 ? 0 : data[0] % 48;
  for (const char *locale : {"C", "C.UTF-8"}) {
    if (!std::setlocale(LC_CTYPE, locale)) continue;
    check_padded_state(text, edge);
    check_visible_text(text, locale[1] == '\0');
  }
  FUZZ_CHECK(same_fields(parse_status(std::nullopt), reference_status("")));
  // Any stretch of daemon text can be a number text; try the input from each
  // of its first bytes.
  for (size_t from = 0; from < text.size() && from < 64; ++from) {
    check_decimal_value(std::string_view(text).substr(from));
  }
  return 0;
}
