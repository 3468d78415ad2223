// Taking the daemon's status text apart, and the key table.
#include "panel/status.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <clocale>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mouse_report.h"
#include "panel/keys.h"

// Comparison and printing of results, found by argument lookup.
static bool operator==(const status_fields &a, const status_fields &b) {
  return a.state == b.state && a.track == b.track && a.minutes == b.minutes &&
         a.seconds == b.seconds;
}

static std::ostream &operator<<(std::ostream &out, const std::optional<status_fields> &fields) {
  if (!fields) return out << "none";
  return out << '"' << fields->state << "\" " << fields->track << ' ' << fields->minutes << ':'
             << fields->seconds;
}

namespace {

struct parse_case {
  const char *name;
  std::optional<std::string> text;
  std::optional<status_fields> expected;
};

status_fields fields(const char *state, int track, int minutes, int seconds) {
  return {state, track, minutes, seconds};
}

const std::vector<parse_case> &parse_cases() {
  static const std::vector<parse_case> cases = {
      {"one line", "<X> a = 7, b = 1:02.5", fields("X", 7, 1, 2)},
      {"daemon's own labels", "<playing>\ntrack = 3, position = 1:02.45\nvolume 50",
       fields("playing", 3, 1, 2)},
      {"fields over several lines", "<paused>\n\ntrack = 12,\nposition = 10:59.",
       fields("paused", 12, 10, 59)},
      {"no '<' means no disc", "stopped, no disc", fields("no cd", 0, 0, 0)},
      {"no reply text means no disc", std::nullopt, fields("no cd", 0, 0, 0)},
      {"empty state word", "<> t = 1, p = 0:00.0", fields("", 1, 0, 0)},
      {"long state word kept whole", "<twelve chars> t = 1, p = 0:00.0",
       fields("twelve chars", 1, 0, 0)},
      {"number with trailing text", "<X> t =  12abc, p = 1:2.", fields("X", 12, 1, 2)},
      {"signs", "<X> t = -3, p = +4:-5.", fields("X", -3, 4, -5)},
      {"no digits read as 0", "<X> t = , p = x:y.", fields("X", 0, 0, 0)},
      {"what follows the '.' is ignored", "<X> t = 1, p = 2:03. = <junk>", fields("X", 1, 2, 3)},
      {"state may hold line ends", "<a\nb> t = 1, p = 2:03.", fields("a\nb", 1, 2, 3)},
      {"'<' as the last character", "text <", std::nullopt},
      {"no '>'", "<playing track = 1, p = 2:03.", std::nullopt},
      {"no first ' = '", "<X> track=1, p = 2:03.", std::nullopt},
      {"no ','", "<X> t = 1 p = 2:03.", std::nullopt},
      {"no second ' = '", "<X> t = 1, p=2:03.", std::nullopt},
      {"no ':'", "<X> t = 1, p = 2.03.", std::nullopt},
      {"no final '.'", "<X> a = 7, b = 1:02", std::nullopt},
      {"markers out of order", "<X> t = 1: p = 2, 03.", std::nullopt},
      {"a blank that breaks a ' = ' begins the next", "<X> t  = 1, p =  = 2:03.",
       fields("X", 1, 0, 3)},
      {"' = ' right after the '>'", "<X> = 4, = 5:06.", fields("X", 4, 5, 6)},
      {"'=' before ' = '", "<X> t == = 4, p = 5:06.", fields("X", 4, 5, 6)},
  };
  return cases;
}

TEST(ParseStatus, ReadsTheFieldsBetweenTheMarkers) {
  for (const auto &c : parse_cases()) EXPECT_EQ(parse_status(c.text), c.expected) << c.name;
}

// The reply text fed to a reader in the given pieces.
std::optional<status_fields> read_in_pieces(const std::vector<std::string_view> &pieces) {
  status_reader reader;
  for (const auto piece : pieces) reader.feed(piece);
  return reader.fields();
}

TEST(StatusReader, ReadsTheSameInPiecesCutAnywhere) {
  for (const auto &c : parse_cases()) {
    const std::string_view text = c.text ? std::string_view(*c.text) : std::string_view();
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(read_in_pieces({text.substr(0, cut), text.substr(cut)}), c.expected)
          << c.name << ", cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t at = 0; at < text.size(); ++at) bytes.push_back(text.substr(at, 1));
    EXPECT_EQ(read_in_pieces(bytes), c.expected) << c.name << ", a byte at a time";
  }
}

TEST(StatusReader, KeepsTheStateWordUpToItsLimitAndReadsOn) {
  const std::string word(3 * state_word_limit, 'w');
  const std::string labels(1 << 20, 'l');
  const std::string text = "<" + word + ">" + labels + " = 7," + labels + " = 1:02." + labels;
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < text.size(); at += 8191) {
    pieces.push_back(std::string_view(text).substr(at, 8191));
  }
  EXPECT_EQ(read_in_pieces(pieces), fields(word.substr(0, state_word_limit).c_str(), 7, 1, 2));
  EXPECT_EQ(parse_status(text), read_in_pieces(pieces));
}

// The fraction of the second after the position's ".", read on the side:
// (thousandths, unit), or none.
struct fraction_case {
  const char *name;
  const char *text;
  std::optional<std::pair<int, int>> expected;
};

const fraction_case fraction_cases[] = {
    {"hundredths before a line end", "<X> t = 1, p = 1:02.45\nvolume 50", {{450, 10}}},
    {"at the end of the text", "<X> t = 1, p = 1:02.45", {{450, 10}}},
    {"before a blank", "<X> t = 1, p = 1:02.45 s", {{450, 10}}},
    {"before a comma", "<X> t = 1, p = 1:02.45, v", {{450, 10}}},
    {"tenths", "<X> t = 1, p = 1:02.9", {{900, 100}}},
    {"thousandths with zeros", "<X> t = 1, p = 1:02.007", {{7, 1}}},
    {"only the first digits count", "<X> t = 1, p = 1:02.999999\n", {{999, 1}}},
    {"no digit", "<X> t = 1, p = 1:02.\nv", std::nullopt},
    {"nothing after the '.'", "<X> t = 1, p = 1:02.", std::nullopt},
    {"a sign", "<X> t = 1, p = 1:02.-5", std::nullopt},
    {"a blank first", "<X> t = 1, p = 1:02. 45", std::nullopt},
    {"a letter after the digits", "<X> t = 1, p = 1:02.45s", std::nullopt},
    {"a second '.'", "<X> t = 1, p = 1:02.4.5", std::nullopt},
    {"a letter first", "<X> t = 1, p = 1:02.x5", std::nullopt},
    {"no disc", "no disc", std::nullopt},
    {"a status cut short", "<X> t = 1, p = 1:02", std::nullopt},
};

std::optional<std::pair<int, int>> fraction_of(const status_reader &reader) {
  const auto fraction = reader.fraction();
  if (!fraction) return std::nullopt;
  return std::pair{fraction->thousandths, fraction->unit};
}

TEST(StatusReader, ReadsTheFractionOfTheSecondOnTheSide) {
  for (const auto &c : fraction_cases) {
    const std::string_view text = c.text;
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      status_reader reader;
      reader.feed(text.substr(0, cut));
      reader.feed(text.substr(cut));
      EXPECT_EQ(fraction_of(reader), c.expected) << c.name << ", cut at " << cut;
    }
  }
}

// Whatever follows the position's "." leaves the fields as they are read
// up to it; a fraction of any length is read in bounded memory.
TEST(StatusReader, ReadsTheFieldsAsBeforeWhateverTheFraction) {
  for (const auto &c : fraction_cases) {
    const std::string text = c.text;
    const size_t dot = text.find('.');
    if (dot == std::string::npos) continue;
    EXPECT_EQ(parse_status(text), parse_status(text.substr(0, dot + 1))) << c.name;
  }
  const std::string digits(1 << 20, '9');
  status_reader reader;
  reader.feed("<X> t = 1, p = 1:02." + digits + "\n");
  EXPECT_EQ(fraction_of(reader), (std::pair{999, 1}));
}

TEST(StatusReader, ReadsNumbersOfAnyLengthAsTheirValue) {
  const std::string zeros(1 << 20, '0');
  const std::string digits(1 << 20, '9');
  EXPECT_EQ(parse_status("<X> t = " + zeros + "7, p = " + digits + ":-" + digits + "."),
            fields("X", 7, INT_MAX, INT_MIN));
}

TEST(DecimalValue, ReadsAsAtoiDoesAndHoldsOverflowAtTheEnds) {
  const struct {
    const char *text;
    int value;
  } cases[] = {
      {"42", 42},
      {" \t\n12abc", 12},
      {"\v\f\r7", 7},
      {"-7", -7},
      {"+7", 7},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
      // 2^64 + 1: a sum that wraps instead of stopping would read 1.
      {"18446744073709551617", INT_MAX},
      {"-18446744073709551617", INT_MIN},
  };
  for (const auto &c : cases) EXPECT_EQ(decimal_value(c.text), c.value) << '"' << c.text << '"';
}

TEST(VisibleText, ShowsControlCharactersInCaretForm) {
  EXPECT_EQ(visible_text("playing"), "playing");
  EXPECT_EQ(visible_text("\x1b[2J"), "^[[2J");
  EXPECT_EQ(visible_text("a\nb\tc\rd\x7f"), "a^Jb^Ic^Md^?");
  EXPECT_EQ(visible_text(std::string("\0", 1)), "^@");
  EXPECT_EQ(visible_text("caf\xc3\xa9"), "caf\xc3\xa9");  // left to curses
}

TEST(PaddedState, PadsToNineColumnsAndNeverCuts) {
  EXPECT_EQ(padded_state("no cd"), "no cd    ");
  EXPECT_EQ(padded_state(""), "         ");
  EXPECT_EQ(padded_state("ninechars"), "ninechars");
  EXPECT_EQ(padded_state("twelve chars"), "twelve chars");
  EXPECT_EQ(padded_state("\x1b"), "^[       ");
  const std::string huge(1 << 20, 'w');
  EXPECT_EQ(padded_state(huge), huge);
}

// Sets LC_CTYPE for one test and puts the previous one back.
class in_locale {
 public:
  explicit in_locale(const char *name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    available_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~in_locale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  in_locale(const in_locale &) = delete;
  in_locale &operator=(const in_locale &) = delete;
  bool available() const { return available_; }

 private:
  std::string saved_;
  bool available_ = false;
};

struct visible_case {
  const char *name;
  std::string text;
  std::string in_c;     // visible_text's result in the C locale
  std::string in_utf8;  // and in a UTF-8 locale
};

// Every control character, C1 included, as a byte or as a character of the
// locale, shows in its visible form; printable text stays as it is, and so
// does a byte that is neither.
TEST(VisibleText, ShowsC1ControlsInEitherLocale) {
  const visible_case cases[] = {
      {"raw_csi_and_osc",
       "\x9b"
       "2J\x9d"
       "0;x",
       "~[2J~]0;x", "~[2J~]0;x"},
      {"c1_as_utf8_characters",
       "\xc2\x9b"
       "2J\xc2\x85",
       "\xc2~[2J\xc2~E", "~[2J~E"},
      {"every_c1_byte_alone", "\x80\x9f", "~@~_", "~@~_"},
      {"accented", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      // U+0440 is 0xd1 0x80: its second byte is a C1 control only to a
      // terminal that does not read UTF-8.
      {"continuation_byte_in_c1_range", "\xd1\x80", "\xd1~@", "\xd1\x80"},
      {"cut_short_sequence", "a\xc2", "a\xc2", "a\xc2"},
      {"high_bytes_that_are_no_control", "\xa0\xff", "\xa0\xff", "\xa0\xff"},
      {"c0_and_del", "\x1b]52;c;\x07\x7f", "^[]52;c;^G^?", "^[]52;c;^G^?"},
  };
  for (const auto &c : cases) EXPECT_EQ(visible_text(c.text), c.in_c) << c.name << " in C";
  in_locale utf8("C.UTF-8");
  if (!utf8.available()) GTEST_SKIP() << "no C.UTF-8 locale";
  for (const auto &c : cases) EXPECT_EQ(visible_text(c.text), c.in_utf8) << c.name << " in UTF-8";
}

struct shown_state_case {
  const char *name;
  std::string state;
  std::string shown;  // padded_state's result
};

// Words of fewer than nine columns are padded by columns, not bytes, so that
// they cover a nine-column word before them; what the locale can't show
// takes the visible form curses' unctrl gives it.
TEST(PaddedState, PadsToNineDisplayColumnsInAUtf8Locale) {
  in_locale utf8("C.UTF-8");
  if (!utf8.available()) GTEST_SKIP() << "no C.UTF-8 locale";
  const shown_state_case cases[] = {
      {"ascii", "stopped", "stopped  "},
      {"accented", "jou\xc3\xa9", "jou\xc3\xa9     "},
      {"wide_characters", "\xe5\x81\x9c\xe6\xad\xa2", "\xe5\x81\x9c\xe6\xad\xa2     "},
      {"combining_accent", "joue\xcc\x81", "joue\xcc\x81     "},
      {"nine_columns_of_wide_and_narrow",
       "\xe5\x81\x9c\xe6\xad\xa2"
       "abcde",
       "\xe5\x81\x9c\xe6\xad\xa2"
       "abcde"},
      {"invalid_bytes", "a\xff\xfe\xc3(", "a~?M-~M-C("},
      {"cut_short_sequence", "ab\xe5\x81", "abM-e~A  "},
      {"c1_controls_as_characters",
       "\xc2\x9b"
       "31m\xc2\x85",
       "~[31m~E  "},
      {"lowest_c1_control", "\xc2\x80", "~@       "},
      {"c1_control_as_a_raw_byte",
       "\x9b"
       "7m",
       "~[7m     "},
      {"c0_controls_and_delete", "\x1b[H\x7f", "^[[H^?   "},
      {"long_word_whole", "abcdefgh\xc3\xa9ij", "abcdefgh\xc3\xa9ij"},
  };
  for (const auto &c : cases) EXPECT_EQ(padded_state(c.state), c.shown) << c.name;
}

TEST(PaddedState, ShowsEveryByteAboveAsciiInVisibleFormInTheCLocale) {
  in_locale plain("C");
  ASSERT_TRUE(plain.available());
  const shown_state_case cases[] = {
      {"accented_in_utf8", "jou\xc3\xa9", "jouM-CM-)"},
      {"latin1_byte", "\xe9t\xe9", "M-itM-i  "},
      {"upper_half_ends", "\x80\xa0\xff", "~@M- ~?  "},
  };
  for (const auto &c : cases) EXPECT_EQ(padded_state(c.state), c.shown) << c.name;
}

TEST(PaddedState, StopsAtTheRightEdge) {
  in_locale utf8("C.UTF-8");
  if (!utf8.available()) GTEST_SKIP() << "no C.UTF-8 locale";
  const struct {
    const char *name;
    std::string state;
    size_t columns;
    std::string shown;
  } cases[] = {
      {"long_word_cut", std::string(50, 'w'), 27, std::string(27, 'w')},
      {"short_word_padded_to_the_edge_only", "ab", 5, "ab   "},
      {"wide_character_that_does_not_fit", "abc\xe5\x81\x9c", 4, "abc "},
      {"visible_form_that_does_not_fit", "abc\x1b", 4, "abc "},
      {"no_room_at_all", "abc", 0, ""},
      {"nine_columns_exactly", "ninechars", 9, "ninechars"},
      // What does not fit ends the word: nothing after it is spliced in.
      {"caret_form_ends_the_word",
       "abc\x1b"
       "d",
       4, "abc "},
      {"wide_character_ends_the_word",
       "abc\xe5\x81\x9c"
       "d",
       4, "abc "},
      // Past nine columns too, the blank covers the last column.
      {"wide_character_far_from_the_start", "abcdefghijk\xe5\x81\x9c", 12, "abcdefghijk "},
  };
  for (const auto &c : cases) EXPECT_EQ(padded_state(c.state, c.columns), c.shown) << c.name;
}

TEST(KeyTable, EveryLetterActsTheSameInBothCases) {
  for (const key_binding &binding : key_table) {
    const int key = binding.key;
    if (!std::isalpha(key)) continue;
    const key_binding *other = find_key(std::isupper(key) ? std::tolower(key) : std::toupper(key));
    ASSERT_NE(other, nullptr) << static_cast<char>(key);
    EXPECT_EQ(other->action, binding.action) << static_cast<char>(key);
    if (binding.command) {
      EXPECT_STREQ(other->command, binding.command);
    }
  }
}

TEST(KeyTable, MapsTheKeysTheFrameNames) {
  const struct {
    int key;
    const char *command;  // nullptr: quit
  } cases[] = {
      {' ', "PAUSE"}, {'+', "VOLUME +10"}, {'-', "VOLUME -10"}, {'e', "EJECT"}, {'f', "NEXT"},
      {'n', "NEXT"},  {'p', "PLAY"},       {'r', "PREVIOUS"},   {'s', "STOP"},  {'q', nullptr},
  };
  for (const auto &c : cases) {
    const key_binding *binding = find_key(c.key);
    ASSERT_NE(binding, nullptr) << static_cast<char>(c.key);
    if (c.command) {
      EXPECT_EQ(binding->action, key_action::command);
      EXPECT_STREQ(binding->command, c.command);
    } else {
      EXPECT_EQ(binding->action, key_action::quit);
    }
  }
  for (const int key : {int{'x'}, 'P' + 128, int{'\n'}, 0x1b, 0, -1})
    EXPECT_EQ(find_key(key), nullptr) << key;
}

}  // namespace

namespace {

// Feeds bytes to a fresh recognizer; for each byte, whether it belonged to
// an escape sequence ('s') or was a key of its own ('k').  escape_m_is_key
// stands for a terminal whose own key sends ESC [ M.
std::string judged(std::string_view bytes, bool escape_m_is_key = false) {
  escape_sequence sequence;
  sequence.escape_m_is_key = escape_m_is_key;
  std::string marks;
  for (const char c : bytes)
    marks.push_back(sequence.take(static_cast<unsigned char>(c)) ? 's' : 'k');
  return marks + (sequence.unfinished() ? "+" : "");
}

TEST(EscapeSequence, TakesFunctionKeysWholeAndLeavesOtherKeysAlone) {
  const struct {
    const char *name;
    const char *bytes;
    const char *marks;  // '+' at the end: a sequence is still open
    bool escape_m_is_key = false;
  } cases[] = {
      {"xterm_f1",
       "\x1bOP"
       "p",
       "sssk"},
      {"xterm_f5", "\x1b[15~p", "sssssk"},
      {"xterm_shift_f1", "\x1b[1;2Pp", "ssssssk"},
      {"xterm_end_in_either_mode", "\x1bOF\x1b[F", "ssssss"},
      {"keypad_five",
       "\x1b[E"
       "e",
       "sssk"},
      {"linux_console_f1_to_f5",
       "\x1b[[A\x1b[[E"
       "e",
       "ssssssssk"},
      {"cons25_f1_and_f12", "\x1b[M\x1b[X", "ssssss", true},
      {"cons25_shifted_f_key", "\x1b[a", "sss"},
      {"two_escapes_then_a_sequence", "\x1b\x1b[A", "ssss"},
      {"escape_alone_is_still_open", "\x1b", "s+"},
      {"escape_then_a_letter_are_two_keys", "\x1bp", "sk"},
      {"control_sequence_cut_by_a_key", "\x1b[1\nq",
       "sssk"
       "k"},
      {"control_sequence_cut_by_an_escape", "\x1b[1\x1bOSq", "ssssssk"},
      {"plain_keys", "pq +", "kkkk"},
      // A blank is an intermediate, not a key: split off, it would pause and quit.
      {"space_intermediate", "\x1b[1 qp", "sssssk"},
      // A private parameter: split off, "R" would send PREVIOUS.
      {"private_parameter", "\x1b[?6;1Rp", "sssssssk"},
      // "@" is the lowest final: taken for a parameter, p would end the sequence.
      {"final_at_sign", "\x1b[11@p", "sssssk"},
  };
  for (const auto &c : cases) EXPECT_EQ(judged(c.bytes, c.escape_m_is_key), c.marks) << c.name;
}

// The 8-bit form of a 7-bit sequence: SS3 (0x8f) for ESC O, CSI (0x9b) for
// ESC [.
std::string eight_bit(std::string_view sequence) {
  const char introducer = sequence[1] == 'O' ? '\x8f' : '\x9b';
  return std::string(1, introducer) + std::string(sequence.substr(2));
}

// Function, cursor and editing keys as 8-bit controls, each followed by p:
// all of the sequence is taken and p is a key, in the C locale and in UTF-8,
// where 0x8f and 0x9b alone are no character.
TEST(EscapeSequence, TakesTheEightBitFormsOfFunctionKeysInEachLocale) {
  const char *const sequences[] = {
      "\x1bOP",  "\x1bOQ", "\x1bOR", "\x1bOS",    "\x1b[15~",   "\x1b[24~", "\x1b[1~",
      "\x1b[6~", "\x1b[A", "\x1b[D", "\x1bOA",    "\x1bOD",     "\x1b[H",   "\x1bOF",
      "\x1b[E",  "\x1bOu", "\x1bOM", "\x1b[1;2P", "\x1b[1;5A",  "\x1b[[A",  "\x1b[[E",
      "\x1b[M",  "\x1b[S", "\x1b[Q", "\x1b[a",    "\x1b[15;2~",
  };
  for (const char *locale : {"C", "C.UTF-8"}) {
    in_locale chosen(locale);
    if (!chosen.available()) continue;
    for (const std::string_view sequence : sequences) {
      const std::string bytes = eight_bit(sequence);
      // ESC [ M is cons25's F1 here, as the terminal's own key.
      const bool escape_m_is_key = sequence == "\x1b[M";
      EXPECT_EQ(judged(bytes + "p", escape_m_is_key), std::string(bytes.size(), 's') + "k")
          << locale << ": " << sequence.substr(1);
    }
  }
}

// In UTF-8, 0x8f and 0x9b end many letters; there they are no introducer,
// and the p after the letter is a key.  The C1 controls themselves, written
// as characters, are introducers.
TEST(EscapeSequence, TellsEightBitIntroducersFromTheLocalesCharacters) {
  const struct {
    const char *locale;
    const char *name;
    const char *bytes;
    const char *marks;
  } cases[] = {
      {"C.UTF-8", "d_with_caron", "\xc4\x8fp", "kkk"},
      {"C.UTF-8", "e_with_caron", "\xc4\x9bp", "kkk"},
      {"C.UTF-8", "three_byte_character", "\xe2\x9b\x8fp", "kkkk"},
      {"C.UTF-8", "after_a_letter", "a\x8fPp", "kssk"},
      {"C.UTF-8", "after_a_character_broken_off",
       "\xc4"
       "a\x9b"
       "Ap",
       "kkssk"},
      {"C.UTF-8", "ss3_as_a_character", "\xc2\x8fPp", "kssk"},
      {"C.UTF-8", "csi_as_a_character",
       "\xc2\x9b"
       "15~p",
       "kssssk"},
      {"C.UTF-8", "after_an_escape",
       "\x1b\x9b"
       "Ap",
       "sssk"},
      {"C.UTF-8", "breaking_off_a_sequence", "\x1b[1\x8fPp", "sssssk"},
      {"C", "letter_bytes_are_no_character", "\xc4\x8fPp", "kssk"},
  };
  for (const auto &c : cases) {
    in_locale chosen(c.locale);
    if (!chosen.available()) continue;
    EXPECT_EQ(judged(c.bytes), c.marks) << c.locale << ": " << c.name;
  }
}

// Every byte of a report is part of it, and the key after it is a key.
std::string taken_whole(const std::string &reports) {
  return std::string(reports.size(), 's') + "k";
}

using mouse::dragged, mouse::left_button, mouse::moved, mouse::released, mouse::right_button,
    mouse::wheel_down, mouse::wheel_up, mouse::with_shift_and_control;

// Whatever its fields, no byte of a report is a key: without this, a left
// click (its button byte a blank) paused, and a click or a motion onto
// column 49 (the byte Q) quit.  Each row is followed by p, which acts.
TEST(EscapeSequence, TakesMouseReportsWhole) {
  const struct {
    const char *name;
    std::string bytes;
    std::string marks;
    const char *only_in = nullptr;  // the one locale the row holds in
  } cases[] = {
      {"press_and_release_on_play",
       mouse::report(left_button, 48, 5) + mouse::report(released, 48, 5) + "p",
       taken_whole(mouse::report(left_button, 48, 5) + mouse::report(released, 48, 5))},
      {"press_on_the_quit_column", mouse::report(right_button, 49, 3) + "p",
       taken_whole(mouse::report(right_button, 49, 3))},
      {"wheel_on_volume_rows",
       mouse::report(wheel_up, 37, 11) + mouse::report(wheel_down, 37, 13) + "p",
       taken_whole(mouse::report(wheel_up, 37, 11) + mouse::report(wheel_down, 37, 13))},
      {"with_modifiers", mouse::report(with_shift_and_control, 51, 5) + "p",
       taken_whole(mouse::report(with_shift_and_control, 51, 5))},
      {"drag_and_motion_across_the_labels",
       mouse::report(dragged, 46, 5) + mouse::report(moved, 49, 6) + mouse::report(moved, 81, 6) +
           "p",
       taken_whole(mouse::report(dragged, 46, 5) + mouse::report(moved, 49, 6) +
                   mouse::report(moved, 81, 6))},
      {"eight_bit_csi", mouse::report(left_button, 48, 5, false, "\x9b") + "p",
       taken_whole(mouse::report(left_button, 48, 5, false, "\x9b"))},
      // Bytes that would begin a sequence or a character are fields here.
      {"column_bytes_of_the_c1_introducers",
       mouse::report(moved, 0x9b - 32, 0x8f - 32) + mouse::report(moved, 0xe2 - 32, 5) + "p",
       taken_whole(mouse::report(moved, 0x9b - 32, 0x8f - 32) +
                   mouse::report(moved, 0xe2 - 32, 5))},
      {"plain_column_past_95", mouse::report(left_button, 120, 5) + "p",
       taken_whole(mouse::report(left_button, 120, 5))},
      {"utf8_column_past_95", mouse::report(left_button, 120, 5, true) + "p",
       taken_whole(mouse::report(left_button, 120, 5, true)), "C.UTF-8"},
      {"utf8_column_and_row_past_95", mouse::report(left_button, 300, 150, true) + "p",
       taken_whole(mouse::report(left_button, 300, 150, true)), "C.UTF-8"},
      {"position_past_the_last", mouse::report(left_button, 300, 5) + "p",
       taken_whole(mouse::report(left_button, 300, 5))},
      // Plain, a column from 162 on is a UTF-8 lead byte; the row after it
      // is no continuation, so the lead was the column.
      {"plain_column_past_161", mouse::report(left_button, 170, 10) + "p",
       taken_whole(mouse::report(left_button, 170, 10))},
      // With a row from 96 on as well, UTF-8 reads the two as one field and
      // takes one byte more: the next report's ESC breaks this one off, and
      // the last one takes the key after it.
      {"plain_column_past_161_and_row_past_95",
       mouse::report(left_button, 170, 100) + mouse::report(released, 170, 100) + "p",
       taken_whole(mouse::report(left_button, 170, 100) + mouse::report(released, 170, 100)), "C"},
      {"plain_column_past_161_and_row_past_95",
       mouse::report(left_button, 170, 100) + mouse::report(released, 170, 100) + "pp",
       taken_whole(mouse::report(left_button, 170, 100) + mouse::report(released, 170, 100) + "p"),
       "C.UTF-8"},
      {"cut_off_by_an_escape", "\x1b[M \x1bOPp", "sssssssk"},
      {"split_is_still_open", "\x1b[M ", "ssss+"},
      {"after_the_column_is_still_open", "\x1b[M P", "sssss+"},
      // With parameters, M ends the sequence: the newer reports.
      {"sgr_report", "\x1b[<0;48;5Mp", "ssssssssssk"},
      {"urxvt_report", "\x1b[32;48;5Mp", "ssssssssssk"},
  };
  for (const char *locale : {"C", "C.UTF-8"}) {
    in_locale chosen(locale);
    if (!chosen.available()) continue;
    for (const auto &c : cases) {
      if (c.only_in && std::string_view(c.only_in) != locale) continue;
      EXPECT_EQ(judged(c.bytes), c.marks) << locale << ": " << c.name;
    }
  }
}

// Where the terminal's own key sends ESC [ M (F1 of cons25 and scoansi), it
// ends there and the keys after it act.
TEST(EscapeSequence, TakesEscapeMAloneWhereItIsTheTerminalsKey) {
  for (const char *locale : {"C", "C.UTF-8"}) {
    in_locale chosen(locale);
    if (!chosen.available()) continue;
    EXPECT_EQ(judged("\x1b[M pq", true), "ssskkk") << locale;
    EXPECT_EQ(judged("\x9bMp", true), "ssk") << locale;
  }
}

}  // namespace
