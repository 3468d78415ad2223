// The pace of the status polling: the key wait's time-out that each pair of
// readouts gives, and the bound on the polls in any ten seconds.
#include "panel/pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

const pacing_clock::time_point start = pacing_clock::time_point() + std::chrono::hours(1);

// The readout of a status text whose reply arrived at the given time after
// start, read as the panel reads it.
readout read(const std::string &text, milliseconds at) {
  status_reader reader;
  reader.feed(text);
  const auto fields = reader.fields();
  EXPECT_TRUE(fields) << text;
  return {fields->track,     fields->minutes, fields->seconds,
          reader.fraction(), start + at,      start + at};
}

// A status of quorin-sim's shape on track at that position.
std::string status(int track, const std::string &position) {
  return "<playing>\ntrack = " + std::to_string(track) + ", position = " + position +
         "\nvolume 50, device /dev/cd0, tracks 12";
}

struct pair_case {
  const char *name;
  std::optional<std::string> before;  // none: the first poll
  std::string latest;
  milliseconds apart;  // from the first reply to the second
  bool key_between;
  milliseconds begins;  // from the second reply to the wait
  milliseconds wait;
};

// A second apart on track 3 unless given; each wait is that to the daemon's
// next whole second at the slowest rate the pair allows (the advance less
// the earlier fraction's unit), plus 2 ms, rounded up.
const pair_case pair_cases[] = {
    // Rate (1000 - 10) / 1000; (1000 - 450) / 0.99 + 2 = 557.6.
    {"running", status(3, "1:02.45"), status(3, "1:03.45"), milliseconds(1000), false,
     milliseconds(0), milliseconds(558)},
    {"running, the wait begun later", status(3, "1:02.45"), status(3, "1:03.45"),
     milliseconds(1000), false, milliseconds(5), milliseconds(553)},
    // The next second lies beyond the longest wait.
    {"running, just past a second", status(3, "1:02.00"), status(3, "1:03.00"), milliseconds(1000),
     false, milliseconds(0), milliseconds(1000)},
    // Rate (500 - 10) / 500; 50 / 0.98 + 2 = 53.02.
    {"half a second apart", status(3, "1:02.45"), status(3, "1:02.95"), milliseconds(500), false,
     milliseconds(0), milliseconds(54)},
    // Rate (1050 - 10) / 1000; 950 / 1.04 + 2 = 915.5.
    {"a clock 5 % fast", status(3, "1:02.00"), status(3, "1:03.05"), milliseconds(1000), false,
     milliseconds(0), milliseconds(916)},
    // Even the fastest rate allowed, (950 + 10) / 1000, is below real time:
    // the daemon's second outlasts the longest wait.
    {"a clock 5 % slow", status(3, "1:02.00"), status(3, "1:02.95"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"a clock 1.5 % slow", status(3, "1:02.00"), status(3, "1:02.98"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    // (990 + 10) / 1000 may be real time: rate (990 - 10) / 1000; 10 / 0.98
    // + 2 = 12.2.
    {"a clock 1 % slow, or not", status(3, "1:02.00"), status(3, "1:02.99"), milliseconds(1000),
     false, milliseconds(0), milliseconds(13)},
    // Tenths: rate (1000 - 100) / 1000; 100 / 0.9 + 2 = 113.1.
    {".9", status(3, "1:02.9"), status(3, "1:03.9"), milliseconds(1000), false, milliseconds(0),
     milliseconds(114)},
    // The first three digits: rate 999 / 1000; 1 / 0.999 + 2 = 3.001.
    {".999999", status(3, "1:02.999999"), status(3, "1:03.999999"), milliseconds(1000), false,
     milliseconds(0), milliseconds(4)},
    {"over a minute", status(3, "1:59.45"), status(3, "2:00.45"), milliseconds(1000), false,
     milliseconds(0), milliseconds(558)},
    {"the first poll", std::nullopt, status(3, "1:03.45"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"paused", status(3, "1:02.45"), status(3, "1:02.45"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"jumped ahead", status(3, "1:02.45"), status(3, "1:30.45"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"jumped back", status(3, "1:02.45"), status(3, "0:00.45"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"11 % fast", status(3, "1:02.00"), status(3, "1:03.11"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"11 % slow", status(3, "1:02.00"), status(3, "1:02.89"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"a new track", status(3, "3:11.45"), status(4, "0:00.45"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"a new track at the same time", status(3, "1:02.45"), status(4, "1:03.45"), milliseconds(1000),
     false, milliseconds(0), milliseconds(1000)},
    {"a key between", status(3, "1:02.45"), status(3, "1:03.45"), milliseconds(1000), true,
     milliseconds(0), milliseconds(1000)},
    {"less than half a second apart", status(3, "1:02.45"), status(3, "1:02.85"), milliseconds(400),
     false, milliseconds(0), milliseconds(1000)},
    {"the fraction missing", status(3, "1:02."), status(3, "1:03."), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"the fraction missing before", status(3, "1:02."), status(3, "1:03.45"), milliseconds(1000),
     false, milliseconds(0), milliseconds(1000)},
    {"the fraction missing after", status(3, "1:02.45"), status(3, "1:03."), milliseconds(1000),
     false, milliseconds(0), milliseconds(1000)},
    {"the fraction garbled", status(3, "1:02.45"), status(3, "1:03.4x"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"a negative field", status(3, "0:-2.45"), status(3, "0:-1.45"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
    {"the readout a second old", status(3, "1:02.45"), status(3, "1:03.45"), milliseconds(1000),
     false, milliseconds(1001), milliseconds(1000)},
    {"no disc", std::string("no disc"), std::string("no disc"), milliseconds(1000), false,
     milliseconds(0), milliseconds(1000)},
};

void PrintTo(const pair_case &c, std::ostream *out) {
  *out << c.name;
}

class key_wait_pairs : public ::testing::TestWithParam<pair_case> {};

TEST_P(key_wait_pairs, GiveTheWaitToTheNextWholeSecondOrThePlainOne) {
  const pair_case &c = GetParam();
  std::optional<readout> before;
  if (c.before) before = read(*c.before, milliseconds(0));
  const readout latest = read(c.latest, c.apart);
  const auto now = latest.arrived + c.begins;
  EXPECT_EQ(key_wait_timeout(before, latest, c.key_between, now, now).count(), c.wait.count());
}

std::string case_name(const ::testing::TestParamInfo<pair_case> &each) {
  std::string name;
  for (const char c : std::string(each.param.name)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(cases, key_wait_pairs, ::testing::ValuesIn(pair_cases), case_name);

// The daemon read the earlier position as it was asked, but its reply came
// 50 ms late: the time between the two readings is at most from that ask to
// the later reply, and the wait must not end before the daemon's next
// second at 1:04, 900 ms after the later reading.
TEST(KeyWaitTimeout, IsNeverEarlyAfterAReplyThatCameLate) {
  readout before = read(status(3, "1:02.10"), milliseconds(50));
  before.asked = start;
  const readout latest = read(status(3, "1:03.10"), milliseconds(1000));
  // Rate (1000 - 10) / 1000; 900 / 0.99 + 2 = 911.1, where the arrivals
  // alone (950 ms apart) would give 900 / 1.042 + 2 = 865.6: 34 ms early.
  EXPECT_EQ(key_wait_timeout(before, latest, false, latest.arrived, latest.arrived).count(), 912);
}

// A poll that the bound holds back goes to the next whole second that lies
// at or after the earliest moment allowed, or waits the plain second.
TEST(KeyWaitTimeout, WaitsForTheFirstWholeSecondThatTheBoundAllows) {
  // Rate (1100 - 10) / 1000 = 1.09: seconds 917.4 ms apart, the first at
  // 50 / 1.09 + 2 = 47.9 ms.
  const readout fast_before = read(status(3, "1:02.85"), milliseconds(0));
  const readout fast = read(status(3, "1:03.95"), milliseconds(1000));
  EXPECT_EQ(key_wait_timeout(fast_before, fast, false, fast.arrived, fast.arrived).count(), 48);
  EXPECT_EQ(
      key_wait_timeout(fast_before, fast, false, fast.arrived + milliseconds(100), fast.arrived)
          .count(),
      966);
  // At the rate of 0.99 the second after 557.6 ms is beyond the longest wait.
  const readout before = read(status(3, "1:02.45"), milliseconds(0));
  const readout latest = read(status(3, "1:03.45"), milliseconds(1000));
  EXPECT_EQ(
      key_wait_timeout(before, latest, false, latest.arrived + milliseconds(600), latest.arrived)
          .count(),
      1000);
}

// A readout on track 3 at a position given in thousandths of a second.
readout at_position(long long position, pacing_clock::time_point at) {
  const auto seconds = static_cast<int>(position / 1000);
  return {3, seconds / 60, seconds % 60, second_fraction{static_cast<int>(position % 1000), 1}, at,
          at};
}

// Takes readouts of a disc that plays, gap apart, the position moving on
// by advance each time.
void play(poll_pace &pace, pacing_clock::time_point &at, long long &position, milliseconds gap,
          long long advance, int polls) {
  for (int i = 0; i < polls; ++i) {
    at += gap;
    position += advance;
    pace.take(at_position(position, at), false);
  }
}

// The pace after a first readout at position and then polls more, gap
// apart, each advance further on.
struct run {
  poll_pace pace;
  pacing_clock::time_point at = start;
  long long position;

  run(long long first, milliseconds gap, long long advance, int polls) : position(first) {
    pace.take(at_position(position, at), false);
    play(pace, at, position, gap, advance, polls);
  }
};

// Ten gaps that add up to less than ten seconds hold the next poll back
// until ten seconds after the first of them; every gap counts for at most a
// second, and a key starts the count again.
TEST(PollPace, HoldsThePollsToElevenInAnyTenSeconds) {
  poll_pace none;
  EXPECT_EQ(none.wait(start).count(), 1000);
  // Ten whole seconds: free to wait for the next whole second, 400 / 0.999
  // + 2 = 402.4 ms on.
  run even(62600, milliseconds(1000), 1000, 10);
  EXPECT_EQ(even.pace.wait(even.at).count(), 403);

  // Gaps of 950 ms leave 500 ms to wait at the least: the whole second at
  // 382.4 ms is too soon, and the one after it too late; the one at 525.0 ms
  // is not held back.
  run tight(62600, milliseconds(950), 1000, 10);
  EXPECT_EQ(tight.pace.wait(tight.at).count(), 1000);
  run tight_later(62450, milliseconds(950), 1000, 10);
  EXPECT_EQ(tight_later.pace.wait(tight_later.at).count(), 526);
  // A key starts the count again: its readout is the first of a new run,
  // after which one gap of 950 ms leaves only 50 ms.
  tight.at += milliseconds(950);
  tight.position += 1000;
  tight.pace.take(at_position(tight.position, tight.at), true);
  EXPECT_EQ(tight.pace.wait(tight.at).count(), 1000);
  play(tight.pace, tight.at, tight.position, milliseconds(950), 1000, 1);
  EXPECT_EQ(tight.pace.wait(tight.at).count(), 383);

  // A gap longer than a second counts as one: nine gaps of 500 ms after one
  // of five seconds hold the next poll 4.5 s back, past the longest wait.
  run stalled(62900, milliseconds(5000), 5000, 1);
  play(stalled.pace, stalled.at, stalled.position, milliseconds(500), 500, 9);
  EXPECT_EQ(stalled.pace.wait(stalled.at).count(), 1000);
}

// A daemon whose position sits just before a whole second at every poll, and
// runs on by a second between polls a second apart: each such pair would
// have the next poll a few milliseconds later.  Over a minute of its polls,
// no twelve lie within ten seconds.
TEST(PollPace, KeepsToTheBoundWhenTheFractionIsAlways999) {
  poll_pace pace;
  auto now = start;
  long long second = 62;
  std::vector<pacing_clock::time_point> polls;
  int short_waits = 0;
  while (now - start < std::chrono::minutes(1)) {
    polls.push_back(now);
    now += std::chrono::microseconds(300);  // the exchange
    if (polls.size() > 1 && now - polls[polls.size() - 2] > milliseconds(500)) ++second;
    pace.take(at_position(second * 1000 + 999, now), false);
    const auto wait = pace.wait(now);
    ASSERT_LE(wait.count(), 1000);
    if (wait < milliseconds(500)) ++short_waits;
    now += wait;
  }
  EXPECT_GT(short_waits, 0);
  for (size_t i = window_polls; i < polls.size(); ++i) {
    EXPECT_GE(polls[i] - polls[i - window_polls], poll_window) << "poll " << i;
  }
}

}  // namespace
