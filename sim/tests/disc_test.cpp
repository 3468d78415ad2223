// The simulated disc: every command, bad input, the clock, and the status
// text as tondrik's own parser reads it.
#include "disc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "panel/status.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A disc of three tracks (1:40, 3:20, 0:50) on two drives, its clock at t0.
class disc_fixture : public testing::Test {
 protected:
  // A fixed instant instead of sim_clock::now(), so results do not depend on how fast the test
  // runs. It must stay declared before disc, whose initializer uses it.
  const sim_clock::time_point t0 = sim_clock::time_point() + std::chrono::hours(1);
  disc_state disc = make_disc({100, 200, 50}, {"/dev/cd0", "/dev/cd1"}, 1, t0);

  // The time is an offset from t0, not from the previous command, so a smaller offset than before
  // means a clock that went backwards.
  std::vector<std::string> run(const std::string &line, sim_clock::duration at) {
    return handle_command(disc, t0 + at, line);
  }

  // The informational lines of a STATUS reply joined as tondrik joins them.
  std::string status_text(sim_clock::duration at) {
    std::vector<std::string> reply = run("STATUS", at);
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(reply.back(), "OK");
    reply.pop_back();
    std::string text;
    for (const std::string &line : reply) text += (text.empty() ? "" : "\n") + line;
    return text;
  }

  // Empty when parse_status cannot read the text, so callers that go through a table check it with
  // ASSERT_TRUE before reading fields.
  std::optional<status_fields> parsed_status(sim_clock::duration at) {
    return parse_status(status_text(at));
  }
};

// Here too the time counts from t0: PLAY at 0 and PAUSE at 30000 means thirty seconds of playing.
struct timed_command {
  milliseconds at;
  const char *line;
};

// The steps run in order, then STATUS is asked at status_at, also counted from t0. An ejected disc
// is expected to read as no_disc_state with track and time all 0.
struct state_case {
  const char *name;
  std::vector<timed_command> steps;
  milliseconds status_at;
  const char *state;
  int track, minutes, seconds;
};

// The expected places follow from the track lengths 100, 200 and 50. At 310 seconds the first two
// tracks have used 300, which leaves 0:10 of track 3; at 400 the whole 350 seconds are over, so
// the disc is stopped at track 1. Fractions are dropped: 62450 ms reads as 1:02.
TEST_F(disc_fixture, TondrikReadsEveryStateItProduces) {
  const state_case cases[] = {
      {"fresh disc", {}, milliseconds(5000), "stopped", 1, 0, 0},
      {"playing", {{milliseconds(0), "PLAY"}}, milliseconds(62450), "playing", 1, 1, 2},
      {"paused keeps its place",
       {{milliseconds(0), "PLAY"}, {milliseconds(30000), "PAUSE"}},
       milliseconds(90000),
       "paused",
       1,
       0,
       30},
      {"pause again resumes",
       {{milliseconds(0), "PLAY"}, {milliseconds(10000), "PAUSE"}, {milliseconds(20000), "PAUSE"}},
       milliseconds(25000),
       "playing",
       1,
       0,
       15},
      {"play resumes a pause",
       {{milliseconds(0), "PLAY"}, {milliseconds(10000), "PAUSE"}, {milliseconds(20000), "PLAY"}},
       milliseconds(25000),
       "playing",
       1,
       0,
       15},
      {"stop returns to the start of the track",
       {{milliseconds(0), "NEXT"}, {milliseconds(0), "PLAY"}, {milliseconds(40000), "STOP"}},
       milliseconds(50000),
       "stopped",
       2,
       0,
       0},
      {"next starts the next track",
       {{milliseconds(0), "PLAY"}, {milliseconds(10000), "NEXT"}},
       milliseconds(15000),
       "playing",
       2,
       0,
       5},
      {"previous starts the track before",
       {{milliseconds(0), "NEXT"}, {milliseconds(0), "PLAY"}, {milliseconds(10000), "PREVIOUS"}},
       milliseconds(12000),
       "playing",
       1,
       0,
       2},
      {"end of a track leads into the next",
       {{milliseconds(0), "PLAY"}},
       milliseconds(130000),
       "playing",
       2,
       0,
       30},
      {"a long gap crosses several tracks",
       {{milliseconds(0), "PLAY"}},
       milliseconds(310000),
       "playing",
       3,
       0,
       10},
      {"end of the disc stops at track 1",
       {{milliseconds(0), "PLAY"}},
       milliseconds(400000),
       "stopped",
       1,
       0,
       0},
      {"a clock that steps back moves nothing",
       {{milliseconds(10000), "PLAY"}},
       milliseconds(5000),
       "playing",
       1,
       0,
       0},
      {"ejected",
       {{milliseconds(0), "PLAY"}, {milliseconds(3000), "EJECT"}},
       milliseconds(9000),
       no_disc_state,
       0,
       0,
       0},
      {"play loads an ejected disc",
       {{milliseconds(0), "NEXT"}, {milliseconds(0), "EJECT"}, {milliseconds(1000), "PLAY"}},
       milliseconds(3000),
       "playing",
       1,
       0,
       2},
  };
  for (const state_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is built once per test, not per case, so each case needs a new disc to be free
    // of the previous one's state.
    disc = make_disc({100, 200, 50}, {"/dev/cd0"}, 1, t0);
    for (const timed_command &step : c.steps) EXPECT_EQ(run(step.line, step.at).back(), "OK");
    const std::optional<status_fields> fields = parsed_status(c.status_at);
    // Guards the dereferences below. A failure here ends the whole test, so later cases do not
    // run.
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->state, c.state);
    EXPECT_EQ(fields->track, c.track);
    EXPECT_EQ(fields->minutes, c.minutes);
    EXPECT_EQ(fields->seconds, c.seconds);
  }
}

TEST_F(disc_fixture, StatusLinesCarryTheFieldsBeforeTheExtras) {
  run("PLAY", seconds(0));
  run("NEXT", seconds(0));
  run("VOLUME +10", seconds(0));
  // 65070 ms after both PLAY and NEXT at t0 is 1:05 and 7 hundredths into track 2, printed with
  // two digits as .07. The volume is the initial 50 plus 10.
  EXPECT_EQ(status_text(milliseconds(65070)),
            "<playing>\ntrack = 2, position = 1:05.07\nvolume 60, device /dev/cd0, tracks 3");
  run("EJECT", seconds(70));
  const std::string empty = status_text(seconds(71));
  EXPECT_EQ(empty, "no disc\nvolume 60, device /dev/cd0");
  // A "<" would read as the start of a state in the text of an empty drive; the daemon refuses
  // device names holding one for the same reason.
  EXPECT_EQ(empty.find('<'), std::string::npos);
}

TEST_F(disc_fixture, MinutesBeyondNineAndTheEndOfALongTrack) {
  disc = make_disc({max_track_seconds}, {"/dev/cd0"}, 1, t0);
  run("PLAY", seconds(0));
  // One millisecond before the end of a 5999 second track is 99:58.999, which must show as 99:58
  // and not round up to 99:59.
  const std::optional<status_fields> fields =
      parsed_status(milliseconds(max_track_seconds * 1000 - 1));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->state, "playing");
  EXPECT_EQ(fields->minutes, 99);
  EXPECT_EQ(fields->seconds, 58);
  // The end belongs to what follows: at exactly the track's length the track is over, and as it is
  // the disc's last, the disc stops.
  EXPECT_EQ(parsed_status(seconds(max_track_seconds))->state, "stopped");
}

// Two days are 172800 seconds; 28 tracks of 5999 take 167972, so the disc is in track 29. All 99
// tracks take 593901 seconds, less than the 604800 of a week. The fast cases guard against
// overflow: with nanosecond ticks, thirty days times 10000 is about 2.6e19, more than a signed
// 64-bit count can hold.
TEST_F(disc_fixture, AClockJumpOfDaysMovesTheDiscByThatMuch) {
  using days = std::chrono::duration<int, std::ratio<86400>>;
  // Parentheses matter: they make 99 elements of 5999 seconds, while braces would make a list of
  // just two numbers.
  const std::vector<int> longest_disc(max_tracks, max_track_seconds);  // 6 days, 21 hours
  const struct {
    const char *name;
    std::vector<int> tracks;
    double speed;
    sim_clock::duration jump;
    const char *state;
    int track;
  } cases[] = {
      {"two days into the longest disc", longest_disc, 1, days(2), "playing", 29},
      {"a week ends the longest disc", longest_disc, 1, days(7), "stopped", 1},
      {"thirty days at the highest speed", {100, 200, 50}, max_speed, days(30), "stopped", 1},
      {"years at the highest speed", longest_disc, max_speed, days(3650), "stopped", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    disc = make_disc(c.tracks, {"/dev/cd0"}, c.speed, t0);
    run("PLAY", seconds(0));
    const std::optional<status_fields> fields = parsed_status(c.jump);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->state, c.state);
    EXPECT_EQ(fields->track, c.track);
    // An overflowed product could wrap to a negative position even where the state and track
    // happen to look right.
    EXPECT_GE(disc.position, sim_clock::duration::zero());
  }
}

// At speed 10, six real seconds play 60 disc seconds, 1:00 into track 1. At twelve, 120 have
// played, 100 of them in track 1, which leaves 0:20 of track 2. The second reading also shows that
// asking for the status does not disturb the clock.
TEST_F(disc_fixture, SpeedRunsTheDiscClockFaster) {
  disc = make_disc({100, 200, 50}, {"/dev/cd0"}, 10, t0);
  run("PLAY", seconds(0));
  EXPECT_EQ(parsed_status(seconds(6))->minutes, 1);
  const std::optional<status_fields> later = parsed_status(seconds(12));
  EXPECT_EQ(later->track, 2);
  EXPECT_EQ(later->seconds, 20);
}

// The commands in before prepare the disc at t0; line is the one under test, and reply is its
// complete answer.
struct refusal_case {
  std::vector<const char *> before;
  const char *line;
  const char *reply;
};

// The table also holds commands that must succeed without effect or with one, such as STOP on an
// empty drive and a valid device name, to mark where refusal begins.
TEST_F(disc_fixture, CommandsTheDiscCannotCarryOutAreRefused) {
  const refusal_case cases[] = {
      {{"NEXT", "NEXT"}, "NEXT", "ERROR: already at the last track"},
      {{}, "PREVIOUS", "ERROR: already at the first track"},
      {{}, "PAUSE", "ERROR: not playing"},
      {{"EJECT"}, "PAUSE", "ERROR: no disc"},
      {{"EJECT"}, "NEXT", "ERROR: no disc"},
      {{"EJECT"}, "PREVIOUS", "ERROR: no disc"},
      {{"EJECT"}, "STOP", "OK"},
      {{"EJECT"}, "EJECT", "OK"},
      {{"PLAY"}, "PLAY", "OK"},
      {{}, "device /dev/cd1", "OK"},
      {{}, "device /dev/cd9", "ERROR: no such device: \"/dev/cd9\""},
      {{}, "device", "ERROR: device wants a device name"},
      {{}, "device ", "ERROR: device wants a device name"},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.line);
    disc = make_disc({100, 200, 50}, {"/dev/cd0", "/dev/cd1"}, 1, t0);
    for (const char *line : c.before) run(line, seconds(0));
    // Taken after the preparation and at the same instant as the command, so a difference later
    // can come only from the command and not from the clock.
    const std::string before = status_text(seconds(0));
    EXPECT_EQ(run(c.line, seconds(0)), std::vector<std::string>{c.reply});
    // Of the replies in the table, those starting with 'E' are the errors and the rest are "OK";
    // an accepted command may change the status, a refused one may not.
    if (c.reply[0] == 'E') {
      EXPECT_EQ(status_text(seconds(0)), before);
    }
  }
}

// Selects the second drive first, because /dev/cd0 is already selected at the start and choosing
// it would prove nothing.
TEST_F(disc_fixture, DeviceSelectsADriveOfTheList) {
  EXPECT_EQ(run("device /dev/cd1", seconds(0)).back(), "OK");
  EXPECT_NE(status_text(seconds(0)).find("device /dev/cd1"), std::string::npos);
  EXPECT_EQ(run("device /dev/cd0", seconds(0)).back(), "OK");
  EXPECT_NE(status_text(seconds(0)).find("device /dev/cd0"), std::string::npos);
}

// Limits apply at each step, not to the sum: from 50, +100 stops at 100 and -100 then leads to 0,
// where unlimited arithmetic would come back to 50. Six steps of 10 would reach 110 or -10 and
// must end at 100 or 0.
TEST_F(disc_fixture, VolumeMovesBySignedStepsWithinZeroToHundred) {
  const struct {
    std::vector<const char *> steps;
    int volume;
  } cases[] = {
      {{"VOLUME +10"}, 60},
      {{"VOLUME -10"}, 40},
      {{"VOLUME +0"}, 50},
      {{"VOLUME +7", "VOLUME -2"}, 55},
      {{"VOLUME +10", "VOLUME +10", "VOLUME +10", "VOLUME +10", "VOLUME +10", "VOLUME +10"}, 100},
      {{"VOLUME -10", "VOLUME -10", "VOLUME -10", "VOLUME -10", "VOLUME -10", "VOLUME -10"}, 0},
      {{"VOLUME +100", "VOLUME -100"}, 0},
  };
  for (const auto &c : cases) {
    disc = make_disc({100}, {"/dev/cd0"}, 1, t0);
    for (const char *step : c.steps) EXPECT_EQ(run(step, seconds(0)).back(), "OK") << step;
    EXPECT_EQ(disc.volume, c.volume) << c.steps.front();
    // The comma closes the number; without it, "volume 10" would also be found in "volume 100".
    EXPECT_NE(status_text(seconds(0)).find("volume " + std::to_string(c.volume) + ","),
              std::string::npos);
  }
}

// The lines include near misses of valid commands: a trailing space, a missing sign, a doubled
// space, a step above 100, and "+0100", which is refused for its form although its value would be
// in range.
TEST_F(disc_fixture, BadInputGetsOneErrorLineAndChangesNothing) {
  const char *const lines[] = {
      "",
      "FROB",
      "STATUS now",
      "PLAY 3",
      "STOP ",
      "VOLUME",
      "VOLUME 10",
      "VOLUME +",
      "VOLUME ++1",
      "VOLUME +1x",
      "VOLUME +101",
      "VOLUME -1000",
      "VOLUME +0100",
      "VOLUME  +10",
      "VOLUME +10 now",
      "\x01\x02\x7f",
      "\r",
      "PLAY\tNOW",
  };
  // With the disc playing, a line wrongly taken for STOP would show in the status comparison at
  // the end; on a stopped disc it would go unnoticed.
  run("PLAY", seconds(0));
  const std::string before = status_text(seconds(0));
  for (const char *line : lines) {
    // PrintToString writes control characters as escapes, so a failure trace stays readable for
    // lines such as "\r".
    SCOPED_TRACE(testing::PrintToString(line));
    const std::vector<std::string> reply = run(line, seconds(0));
    // Must be an ASSERT, as the checks below read reply[0].
    ASSERT_EQ(reply.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(reply[0].rfind("ERROR: ", 0), 0u);
    // "ERROR: " itself is 7 bytes long, so the reply has to say something after it.
    EXPECT_GT(reply[0].size(), 7u);
    for (const char c : reply[0]) {
      // A refused line may be quoted in the reply, and its control characters must not come back
      // raw: a line feed, for one, would split the reply in two for the client.
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << static_cast<int>(byte);
    }
  }
  EXPECT_EQ(status_text(seconds(0)), before);
}

// Covers both sides of the limit: 40 bytes are quoted whole, and with a 41st the quote keeps the
// first 40 and ends in three dots.
TEST_F(disc_fixture, QuotesAtMost40BytesOfWhatItRefuses) {
  const std::string forty(40, 'x');
  const struct {
    std::string word;
    std::string reply;
  } cases[] = {
      {forty, "ERROR: unknown command \"" + forty + "\""},
      {forty + "y", "ERROR: unknown command \"" + forty + "...\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run(c.word, seconds(0)), std::vector<std::string>{c.reply}) << c.word.size();
  }
}

// 5000 bytes is more than the server passes on, which shows that handle_command bounds its reply
// without that help. With 40 bytes quoted, the unknown command reply comes to 68 bytes.
TEST_F(disc_fixture, LongGarbageIsQuotedShort) {
  const std::vector<std::string> reply = run(std::string(5000, 'x'), seconds(0));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_LT(reply[0].size(), 100u);
}

// The server cuts lines at "\n" alone, so a client that ends them with "\r\n" leaves the "\r" for
// handle_command to drop, also after a device name, which would otherwise match no drive.
TEST_F(disc_fixture, CommandWordsIgnoreCaseAndATrailingCarriageReturn) {
  EXPECT_EQ(run("play", seconds(0)), std::vector<std::string>{"OK"});
  EXPECT_EQ(run("Status\r", seconds(1)).front(), "<playing>");
  EXPECT_EQ(run("DEVICE /dev/cd1\r", seconds(1)), std::vector<std::string>{"OK"});
}

// 3:05 is 3 * 60 + 5 = 185, and 99:59 is 5999, the longest track allowed. Leading zeros are
// accepted in "0005".
TEST(track_list, ReadsSecondsAndMinutesWithSeconds) {
  const struct {
    const char *text;
    std::vector<int> lengths;
  } cases[] = {
      {"185", {185}},
      {"3:05,4:30", {185, 270}},
      {"0:59,1,99:59", {59, 1, 5999}},
      {"0005", {5}},
  };
  for (const auto &c : cases) {
    std::vector<int> lengths;
    EXPECT_EQ(parse_track_list(c.text, lengths), 0) << c.text;
    EXPECT_EQ(lengths, c.lengths) << c.text;
  }
}

// The 7 marks a list set earlier: a refused text must leave it as it was, even when its first
// entries are good, as in "1,,2". "3:60" fails for its seconds, "3:5" for their single digit, and
// "100:00" is 6000 seconds, one past the limit.
TEST(track_list, RefusesMalformedListsAndKeepsTheOldOne) {
  const char *const texts[] = {"",     ",",     "3:5",    "3:60", "0",      "0:00", "a",
                               "1,,2", "3:05,", "100:00", "-5",   "1:2:03", " 5",   "12345"};
  for (const char *text : texts) {
    std::vector<int> lengths = {7};
    EXPECT_EQ(parse_track_list(text, lengths), -1) << text;
    EXPECT_EQ(lengths, std::vector<int>{7}) << text;
  }
}

TEST(track_list, HoldsAtMostADiscfulOfTracks) {
  std::string list = "1";
  // Starts at 1 because the list already holds one entry; 98 more make 99, and the ",1" added at
  // the end is the hundredth.
  for (int i = 1; i < max_tracks; ++i) list += ",1";
  std::vector<int> lengths;
  EXPECT_EQ(parse_track_list(list, lengths), 0);
  EXPECT_EQ(lengths.size(), static_cast<size_t>(max_tracks));
  EXPECT_EQ(parse_track_list(list + ",1", lengths), -1);
}

TEST(clock_speed, TakesPositiveNumbersUpToTheLimit) {
  for (const char *text : {"1", "2.5", "0.5", "10000"}) {
    // Starts at 0, a value the parser never accepts, so the check below fails if success is
    // returned without storing a speed.
    double speed = 0;
    EXPECT_EQ(parse_speed(text, speed), 0) << text;
    EXPECT_GT(speed, 0) << text;
  }
  // "nan" needs its own refusal, since every ordered comparison with it is false and a plain test
  // for out of range would let it pass. "2x" has a valid start, so the whole text must be checked.
  for (const char *text : {"0", "-1", "x", "", "1e9", "nan", "inf", "2x"}) {
    double speed = 3;
    EXPECT_EQ(parse_speed(text, speed), -1) << text;
    EXPECT_EQ(speed, 3) << text;
  }
}

}  // namespace
