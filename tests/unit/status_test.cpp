// Taking the daemon's status text apart, and the key table.
#include "panel/status.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <string>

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

TEST(ParseStatus, ReadsTheFieldsBetweenTheMarkers) {
  const parse_case cases[] = {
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
  };
  for (const auto &c : cases) EXPECT_EQ(parse_status(c.text), c.expected) << c.name;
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
