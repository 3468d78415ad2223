// The soak's judgement of a daemon's record and of how a session ended: a
// fault in it would let the soak pass a broken program, or fail a sound one.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "checks.h"
#include "session.h"

namespace soak {
namespace {

using runs = std::vector<std::vector<std::string>>;

// Judges the soak's checks with hand-made sessions, so no program, daemon or terminal is run here.
// The first tests call fits_typed, whole_notices and check_record directly, on records that
// record_builder strings together from lines and replies. The later table drives the whole of
// check_session: a fixture builds a session that ended well, a case's set_up function spoils or
// alters it, and the joined failures are searched for the text the case expects. An empty expected
// text means that no failure at all may come back, so both wrongly passed and wrongly failed
// sessions show.
struct fit_case {
  std::string name;
  std::vector<std::string> sent;
  runs typed;
  // Handed on as last_whole: when true, the last run of typed must have been sent to its end,
  // while the earlier runs may still be cut short.
  bool whole;
  bool fits;
};

// GoogleTest names a case by it in its messages.
void PrintTo(const fit_case &c, std::ostream *out) {  // NOLINT(readability-identifier-naming)
  *out << c.name;
}

class fits_typed_test : public ::testing::TestWithParam<fit_case> {};

TEST_P(fits_typed_test, judges_the_commands_against_the_keys) {
  const fit_case &c = GetParam();
  EXPECT_EQ(fits_typed(c.sent, c.typed, c.whole), c.fits);
}

// The case needs_the_shorter_reading guards the search against greed. Taking both PLAY and NEXT
// from the first run would leave STOP alone for a run that starts with NEXT. Taking PLAY alone
// leaves NEXT, STOP, which is the last run in full, so the answer is true. The names double as
// GoogleTest's test names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, fits_typed_test,
    ::testing::Values(
        fit_case{"nothing_typed_nothing_sent", {}, {{}}, true, true},
        fit_case{"all_sent", {"PLAY", "NEXT"}, {{"PLAY", "NEXT"}}, true, true},
        fit_case{"ended_early", {"PLAY"}, {{"PLAY", "NEXT"}}, false, true},
        fit_case{"ended_early_though_quit", {"PLAY"}, {{"PLAY", "NEXT"}}, true, false},
        fit_case{"key_dropped_inside", {"PLAY", "STOP"}, {{"PLAY", "NEXT", "STOP"}}, false, false},
        fit_case{"key_sent_twice", {"PLAY", "PLAY"}, {{"PLAY"}}, false, false},
        fit_case{"key_never_typed", {"EJECT"}, {{}}, false, false},
        fit_case{"order_swapped", {"NEXT", "PLAY"}, {{"PLAY", "NEXT"}}, false, false},
        // Input discarded at a Ctrl-Z cuts its run short; the one after it
        // starts afresh, and only the last must have come in full.
        fit_case{"run_cut_by_discard", {"PLAY", "STOP"}, {{"PLAY", "NEXT"}, {"STOP"}}, true, true},
        fit_case{"needs_the_shorter_reading",
                 {"PLAY", "NEXT", "STOP"},
                 {{"PLAY", "NEXT"}, {"NEXT", "STOP"}},
                 true,
                 true},
        fit_case{"last_run_short", {"PLAY"}, {{"PLAY"}, {"STOP"}}, true, false}),
    [](const auto &test) { return test.param.name; });

// A record built event by event, as the daemon would note it.
struct record_builder {
  daemon_record record;

  // Events get a default time, so records built this way suit the checks on order and text, not
  // those that compare times. With early set, the line counts as sent before the previous reply
  // had ended, which check_record reports.
  record_builder &line(const std::string &text, bool early = false) {
    daemon_event event{daemon_event::line, {}, text};
    event.early = early;
    record.events.push_back(event);
    return *this;
  }
  record_builder &replied(const std::string &text) {
    record.events.push_back({daemon_event::replied, {}, text});
    return *this;
  }
  // One command with its answer. Returning the builder itself lets calls chain, even on a
  // temporary, as long as the result is copied within the same statement, as the table of breaches
  // does.
  record_builder &exchange(const std::string &text) { return line(text).replied(text); }
};

// A plan for a run that reaches the panel and exits with 0. A test that wants a start that fails
// changes the status afterwards.
session_plan panel_plan(std::vector<std::string> device_lines = {}) {
  session_plan plan;
  plan.line.status = 0;
  plan.line.device_lines = std::move(device_lines);
  return plan;
}

// With quit true and an untroubled daemon, check_record wants the last run of keys sent in full;
// with quit false a prefix of it will do.
session_outcome typed(runs keys, bool quit = false) {
  session_outcome outcome;
  outcome.typed = std::move(keys);
  outcome.quit_typed = quit;
  return outcome;
}

// The failures, joined, for the expectations below.
std::string failures_of(const session_plan &plan, const session_outcome &outcome,
                        const daemon_record &record) {
  // Each failure is closed with a line break, so the text is empty exactly when check_record found
  // nothing, and a comparison with "" demands a full pass.
  std::string text;
  for (const auto &failure : check_record(plan, outcome, record)) text += failure + "\n";
  return text;
}

// The driver waits for the shell's notice and then takes what follows for
// the program's: a notice counts only once its line has ended, or the line
// end it is still to get would be taken for the program's output.
TEST(whole_notices, counts_a_notice_once_its_line_has_ended) {
  const std::string notice = "[job continued in the background]";
  const struct {
    const char *out;
    // The number of notices whose line end has come. A carriage return alone does not end the
    // line: in the fifth case the second notice has only that, so the count stays at 1 until the
    // line feed follows.
    int whole;
  } cases[] = {
      {"", 0},
      {"\r\r\n[job continued in the background]", 0},
      {"\r\r\n[job continued in the background]\r", 0},
      {"\r\r\n[job continued in the background]\r\r\n", 1},
      {"\r\r\n[job continued in the background]\r\r\n\r\r\n[job continued in the background]\r", 1},
      {"\r\r\n[job continued in the background]\r\r\n\r\r\n[job continued in the background]\r\r\n",
       2},
  };
  for (const auto &c : cases) EXPECT_EQ(whole_notices(c.out, notice), c.whole) << c.out;
}

TEST(check_record, passes_a_sound_session) {
  // The first line is taken as the device selection and the other five as the panel's. Without the
  // STATUS lines these leave PLAY, NEXT, which must equal the typed run because the quit key was
  // typed.
  record_builder b;
  b.exchange("device cd0").exchange("STATUS").exchange("PLAY").exchange("STATUS");
  b.exchange("NEXT").exchange("STATUS");
  EXPECT_EQ(failures_of(panel_plan({"device cd0"}), typed({{"PLAY", "NEXT"}}, true), b.record), "");
}

TEST(check_record, names_each_breach_of_the_protocol) {
  struct breach {
    const char *name;
    record_builder record;
    std::string failure;
  };
  // Each record breaks one rule and keeps the others, so a case can't pass thanks to a
  // neighbouring check.
  std::vector<breach> breaches = {
      {"early", record_builder().exchange("STATUS").line("PLAY").line("STATUS", true),
       "sent \"STATUS\" before the previous reply's final line"},
      {"no status after key", record_builder().exchange("STATUS").exchange("PLAY").exchange("NEXT"),
       "PLAY was followed by NEXT, not STATUS"},
      {"key first", record_builder().exchange("PLAY").exchange("STATUS"),
       "sent PLAY before the first STATUS"},
      {"unknown", record_builder().exchange("STATUS").exchange("PLAY 2"),
       "sent an unknown line \"PLAY 2\""},
      {"key not typed", record_builder().exchange("STATUS").exchange("EJECT").exchange("STATUS"),
       "key commands [EJECT] do not match the keys typed [PLAY, NEXT]"},
  };
  for (auto &b : breaches) {
    // The quit key is left out of the outcome, so that the NEXT which some of these records never
    // send isn't a failure of its own.
    EXPECT_NE(failures_of(panel_plan(), typed({{"PLAY", "NEXT"}}), b.record.record).find(b.failure),
              std::string::npos)
        << b.name;
  }
}

TEST(check_record, wants_the_device_lines_first_and_in_order) {
  record_builder b;
  // Two device lines are expected, so the first two received are compared in order and the swap is
  // caught; STATUS is left over as the panel's first line.
  b.exchange("device b").exchange("device a").exchange("STATUS");
  EXPECT_NE(failures_of(panel_plan({"device a", "device b"}), typed({{}}), b.record)
                .find("device lines [device b, device a], not [device a, device b]"),
            std::string::npos);
}

TEST(check_record, wants_nothing_after_a_failed_start) {
  session_plan plan = panel_plan({"device a"});
  // With this status the plan expects no panel, so the STATUS left after the one device line is
  // already too much.
  plan.line.status = 69;
  record_builder b;
  b.exchange("device a").exchange("STATUS");
  EXPECT_NE(failures_of(plan, typed({{}}), b.record).find("should have ended before the panel"),
            std::string::npos);
}

TEST(check_record, forgives_keys_lost_to_a_troubled_daemon) {
  record_builder b;
  b.exchange("STATUS").exchange("PLAY").exchange("STATUS");
  // The same record is judged twice. NEXT was typed before the quit key but not sent, which is a
  // failure while the daemon is sound; once it is troubled, the prefix PLAY is enough.
  EXPECT_NE(failures_of(panel_plan(), typed({{"PLAY", "NEXT"}}, true), b.record), "");
  b.record.troubled = true;
  EXPECT_EQ(failures_of(panel_plan(), typed({{"PLAY", "NEXT"}}, true), b.record), "");
}

TEST(check_session, wants_the_memory_bounded_after_a_reply_without_end) {
  daemon_record record;
  record.flooded = flood_limit;
  session_outcome outcome;
  // Looks for the memory failure alone, since the outcome is otherwise left at its defaults and
  // other checks may object to it. The outcome is shared between the calls, and each call
  // overwrites the peak.
  const auto memory_failure = [&](long peak) {
    outcome.flood_peak_kib = peak;
    for (const auto &failure : check_session(panel_plan(), outcome, record)) {
      if (failure.find("resident") != std::string::npos) return failure;
    }
    // Written out as a std::string because both returns of the lambda must have the same type.
    return std::string();
  };
  EXPECT_EQ(memory_failure(8 * 1024), "");
  // The limit is 64 * 1024 = 65536 KiB, so 8192 passes and 90 * 1024 = 92160 is reported.
  EXPECT_EQ(memory_failure(90 * 1024),
            "held 92160 KiB resident after a reply without end of 83886080 bytes");
}

}  // namespace
}  // namespace soak

namespace soak {
namespace {

// One session's end as the checks see it, and whether they pass it.
struct end_case {
  const char *name;
  // Runs after the fixture has filled in a sound ending, so it needs to state only what differs
  // from that.
  std::function<void(session_plan &, session_outcome &, daemon_record &)> set_up;
  std::string failure;  // a part of the failures' text, "" when it must pass
};

void PrintTo(const end_case &c, std::ostream *out) {  // NOLINT(readability-identifier-naming)
  *out << c.name;
}

class check_end : public ::testing::TestWithParam<end_case> {};

// The judgement of how a session ended, by the signals and job-control
// moves: a fault here would pass a panel that died of a signal it should
// have handled, or fail one that kept its promises.
TEST_P(check_end, judges_the_status_the_terminal_and_the_time) {
  session_plan plan = panel_plan();
  session_outcome outcome;
  termios modes{};
  modes.c_lflag = ICANON | ECHO;
  modes.c_cc[VMIN] = 1;
  // Two separate copies: a case that alters modes_after leaves modes_before as the reference to
  // compare with.
  outcome.modes_before = outcome.modes_after = modes;
  outcome.status.code = 0;
  daemon_record record;
  GetParam().set_up(plan, outcome, record);
  std::string text;
  for (const auto &failure : check_session(plan, outcome, record)) text += failure + "\n";
  if (GetParam().failure.empty()) {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_NE(text.find(GetParam().failure), std::string::npos) << text;
  }
}

// Replaces the exit code 0 that the fixture set, so that the status reads as a death by the signal
// and no longer as a normal exit.
void killed_by(session_outcome &o, int sig) {
  o.status.code = -1;
  o.status.signal = sig;
}

// Without ending_signal_sent the checks would ignore the signal and want the plan's exit status
// instead. For the kind sigkill the checks use SIGKILL whatever sig is, which is why those cases
// pass 0.
void ending(session_plan &p, session_outcome &o, session_end::kind_type kind, int sig) {
  p.end.kind = kind;
  p.end.sig = sig;
  o.ending_signal_sent = true;
}

// A sig of 0 stands for a hang-up, for which the checks accept a death by SIGHUP or exit status
// 69. ending_signal_sent stays false: a start-up signal may end the program, but doesn't have to.
void at_start(session_plan &p, session_outcome &o, int sig) {
  p.end.kind = session_end::startup_signal;
  p.end.sig = sig;
  o.start_signal_sent = true;
}

// A session that the daemon ended by a STATUS reply the panel can't read,
// whose output holds the frame but neither the clear nor the leaving of the
// alternate screen, with the suspend key typed at key_at: the line before
// that reply came at 100 ms, the reply at 110 ms.
void tear_down_missing(session_outcome &o, daemon_record &r, std::chrono::milliseconds key_at) {
  const clock::time_point start{};
  r.troubled = true;
  auto event = [&](daemon_event::kind_type kind, int ms, bool ends = false) {
    daemon_event e{kind, start + std::chrono::milliseconds(ms), "STATUS"};
    e.ends_panel = ends;
    r.events.push_back(e);
  };
  // The order matters, because the search for the daemon's ending stops at the first client_eof.
  // Here it meets the ending reply at 110 ms first and gives back the time of the line before it,
  // 100 ms, against which key_at is then compared.
  event(daemon_event::connected, 0);
  event(daemon_event::line, 10);
  event(daemon_event::replied, 11);
  event(daemon_event::line, 100);
  event(daemon_event::replied, 110, true);
  event(daemon_event::client_eof, 111);
  // Entering the alternate screen without leaving it gives one failure, and the panel's title in
  // the screen text gives a second, unless a discarding key excuses both.
  o.output = std::string("\x1b[?1049h\x1b[H\x1b[2J | tondrik -");
  o.screen = " | tondrik -\n";
  o.discarding_keys.push_back(start + key_at);
}

// The job-control shell's notice of a stop for SIGTTOU, as the terminal
// shows it.
constexpr const char *tty_output_stop = "\r\r\n[job stopped (tty output)]\r\r\n";

// A session started in the background and ended by the shell's kill, whose
// output holds the shell's notice and then more.
void started_in_background(session_plan &p, session_outcome &o, const std::string &more) {
  // background_start is what turns on the strict check of the output: exactly one notice of the
  // stop, and nothing besides it but line ends.
  p.line.job_control = p.line.background_start = true;
  p.end.kind = session_end::background_kill;
  o.output = std::string(tty_output_stop) + more;
}

INSTANTIATE_TEST_SUITE_P(
    cases, check_end,
    ::testing::Values(end_case{"quit_key_by_its_signal",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 ending(p, o, session_end::fatal_signal, SIGQUIT);
                                 killed_by(o, SIGQUIT);
                               },
                               ""},
                      end_case{"quit_key_ignored_by_the_program",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 // The status is left at exit 0, so a program that outlived the
                                 // signal and ended normally is reported.
                                 ending(p, o, session_end::fatal_signal, SIGQUIT);
                               },
                               "ended with exit 0, not by SIGQUIT"},
                      end_case{"quit_key_after_the_daemon_ended_the_panel",
                               [](session_plan &p, session_outcome &o, daemon_record &r) {
                                 ending(p, o, session_end::fatal_signal, SIGQUIT);
                                 // A troubled daemon together with exit 0 means the panel may have
                                 // ended before the signal could act, so the plan's exit status is
                                 // wanted instead of SIGQUIT.
                                 r.troubled = true;
                               },
                               ""},
                      end_case{"sigkill_with_the_reads_left_waitless",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 ending(p, o, session_end::sigkill, 0);
                                 killed_by(o, SIGKILL);
                                 o.modes_after->c_lflag = 0;  // curses' own modes stay: allowed
                                 // After SIGKILL just VMIN and VTIME are compared, so this change
                                 // from 1 to 0 is the failure, and the cleared local flags are
                                 // not.
                                 o.modes_after->c_cc[VMIN] = 0;
                               },
                               "after SIGKILL, VMIN 0 and VTIME 0, not 1 and 0"},
                      end_case{"sigkill_with_curses_modes_only",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 ending(p, o, session_end::sigkill, 0);
                                 killed_by(o, SIGKILL);
                                 o.modes_after->c_lflag = 0;
                               },
                               ""},
                      end_case{"start_up_signal_before_the_panel_took_it",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 at_start(p, o, SIGINT);
                                 killed_by(o, SIGINT);
                               },
                               ""},
                      end_case{"start_up_signal_that_curses_turned_into_exit_1",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 at_start(p, o, SIGINT);
                                 // No signal is recorded, so this doesn't count as a death by the
                                 // start-up signal and the plan's exit 0 still holds.
                                 o.status.code = 1;
                               },
                               "ended with exit 1, not exit 0"},
                      end_case{"start_up_signal_that_left_the_modes",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 at_start(p, o, SIGHUP);
                                 killed_by(o, SIGHUP);
                                 // Dying of a start-up signal is accepted as a status, but doesn't
                                 // excuse the modes, which are still compared in full.
                                 o.modes_after->c_lflag = 0;
                               },
                               "terminal modes not restored"},
                      end_case{"start_up_hang_up_that_left_no_terminal",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 at_start(p, o, 0);
                                 o.status.code = 69;
                               },
                               ""},
                      end_case{"a_write_from_the_background",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 p.end.kind = session_end::kill_job;
                                 o.output = std::string("\r\n[job stopped]\r\n\x1b[H");
                                 // The escape sequence is 3 bytes long, so the quiet part starts
                                 // right at it and the shell's notice before it isn't blamed on
                                 // the panel.
                                 o.quiet_from = o.output->size() - 3;
                               },
                               "wrote \"\\e[H\" to the terminal from the background"},
                      // The terminal discards the output not yet read at
                      // the key: only a key of the last exchange or after
                      // it can have taken the tear-down with it.
                      end_case{"a_tear_down_discarded_by_a_key_at_the_end",
                               [](session_plan &, session_outcome &o, daemon_record &r) {
                                 // The key at 105 ms falls between the last line at 100 ms and its
                                 // reply at 110 ms, so the missing tear-down is forgiven.
                                 tear_down_missing(o, r, std::chrono::milliseconds(105));
                               },
                               ""},
                      end_case{"a_tear_down_missing_after_a_key_long_before",
                               [](session_plan &, session_outcome &o, daemon_record &r) {
                                 // At 50 ms the key precedes the last line at 100 ms, so it can't
                                 // explain the loss.
                                 tear_down_missing(o, r, std::chrono::milliseconds(50));
                               },
                               "the alternate screen was not left"},
                      end_case{"a_tear_down_missing_without_a_key",
                               [](session_plan &, session_outcome &o, daemon_record &r) {
                                 tear_down_missing(o, r, std::chrono::milliseconds(105));
                                 // Takes back the key that the helper added, leaving the same
                                 // output with no excuse. This case looks for the second of the
                                 // two failures, the case before it for the first.
                                 o.discarding_keys.clear();
                               },
                               "the panel is still on the screen"},
                      // Started in the background, the panel writes nothing:
                      // the shell's notice of its stop stands alone, once.
                      end_case{"a_quiet_start_in_the_background",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 started_in_background(p, o, "");
                               },
                               ""},
                      end_case{"a_second_stop_after_kill_at_a_start_in_the_background",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 // The notice now stands in the output twice; both are removed and
                                 // counted, which gives the 2 in the message.
                                 started_in_background(p, o, tty_output_stop);
                               },
                               "stopped 2 times for SIGTTOU when started in the background"},
                      end_case{
                          "a_write_at_a_start_in_the_background",
                          [](session_plan &p, session_outcome &o, daemon_record &) {
                            started_in_background(p, o, "\x1b[?1049h");
                          },
                          "wrote \"\\e[?1049h\" to the terminal when started in the background"},
                      end_case{"a_slow_exit_after_a_prompt_close",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 p.end.kind = session_end::sigterm;
                                 o.prompt_stop = true;
                                 o.stop_to_close = std::chrono::milliseconds(5);
                                 // Over the 1000 ms allowed for the connection's end but within
                                 // the 3000 ms allowed for the exit, so the two bounds must not be
                                 // mixed up.
                                 o.stop_to_exit = std::chrono::milliseconds(1500);
                               },
                               ""},
                      end_case{"a_connection_that_outlived_the_stop",
                               [](session_plan &p, session_outcome &o, daemon_record &) {
                                 p.end.kind = session_end::sigterm;
                                 o.prompt_stop = true;
                                 o.stop_to_close = std::chrono::milliseconds(2002);
                                 // Still within the exit's 3000 ms, so the failure comes from the
                                 // connection alone, whose 2002 ms exceed its bound of 1000 ms.
                                 o.stop_to_exit = std::chrono::milliseconds(2010);
                               },
                               "the connection ended 2002ms after the stop"}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace soak
