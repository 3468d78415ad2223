// The soak's judgement of a daemon's record: a fault in it would let the
// soak pass a program that breaks the protocol, or fail a sound one.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "checks.h"

namespace soak {
namespace {

using runs = std::vector<std::vector<std::string>>;

struct fit_case {
  std::string name;
  std::vector<std::string> sent;
  runs typed;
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
  record_builder &exchange(const std::string &text) { return line(text).replied(text); }
};

session_plan panel_plan(std::vector<std::string> device_lines = {}) {
  session_plan plan;
  plan.line.status = 0;
  plan.line.device_lines = std::move(device_lines);
  return plan;
}

session_outcome typed(runs keys, bool quit = false) {
  session_outcome outcome;
  outcome.typed = std::move(keys);
  outcome.quit_typed = quit;
  return outcome;
}

// The failures, joined, for the expectations below.
std::string failures_of(const session_plan &plan, const session_outcome &outcome,
                        const daemon_record &record) {
  std::string text;
  for (const auto &failure : check_record(plan, outcome, record)) text += failure + "\n";
  return text;
}

TEST(check_record, passes_a_sound_session) {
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
    EXPECT_NE(failures_of(panel_plan(), typed({{"PLAY", "NEXT"}}), b.record.record).find(b.failure),
              std::string::npos)
        << b.name;
  }
}

TEST(check_record, wants_the_device_lines_first_and_in_order) {
  record_builder b;
  b.exchange("device b").exchange("device a").exchange("STATUS");
  EXPECT_NE(failures_of(panel_plan({"device a", "device b"}), typed({{}}), b.record)
                .find("device lines [device b, device a], not [device a, device b]"),
            std::string::npos);
}

TEST(check_record, wants_nothing_after_a_failed_start) {
  session_plan plan = panel_plan({"device a"});
  plan.line.status = 69;
  record_builder b;
  b.exchange("device a").exchange("STATUS");
  EXPECT_NE(failures_of(plan, typed({{}}), b.record).find("should have ended before the panel"),
            std::string::npos);
}

TEST(check_record, forgives_keys_lost_to_a_troubled_daemon) {
  record_builder b;
  b.exchange("STATUS").exchange("PLAY").exchange("STATUS");
  EXPECT_NE(failures_of(panel_plan(), typed({{"PLAY", "NEXT"}}, true), b.record), "");
  b.record.troubled = true;
  EXPECT_EQ(failures_of(panel_plan(), typed({{"PLAY", "NEXT"}}, true), b.record), "");
}

TEST(check_session, wants_the_memory_bounded_after_a_reply_without_end) {
  daemon_record record;
  record.flooded = flood_limit;
  session_outcome outcome;
  const auto memory_failure = [&](long peak) {
    outcome.flood_peak_kib = peak;
    for (const auto &failure : check_session(panel_plan(), outcome, record)) {
      if (failure.find("resident") != std::string::npos) return failure;
    }
    return std::string();
  };
  EXPECT_EQ(memory_failure(8 * 1024), "");
  EXPECT_EQ(memory_failure(90 * 1024),
            "held 92160 KiB resident after a reply without end of 83886080 bytes");
}

}  // namespace
}  // namespace soak
