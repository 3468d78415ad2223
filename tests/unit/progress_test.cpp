// The output watch's judgement of a terminal from two looks at its output:
// a slow line that drains its queue between looks is taken for a healthy
// one, a stopped or stalled one for a terminal that takes no output.
#include "panel/progress.h"

#include <gtest/gtest.h>

namespace {

struct progress_case {
  const char *name;
  output_look before;
  output_look now;
  bool stuck;
};

void PrintTo(const progress_case &c, std::ostream *out) {
  *out << c.name;
}

class progress : public ::testing::TestWithParam<progress_case> {};

TEST_P(progress, tells_a_stuck_terminal_from_a_slow_one) {
  const progress_case &c = GetParam();
  EXPECT_EQ(takes_no_output(c.before, c.now), c.stuck);
}

// A look: room for more, and the bytes queued.
constexpr output_look look(bool room, int queued) {
  return {room, queued};
}

const progress_case progress_cases[] = {
    {"idle_terminal", look(true, 0), look(true, 0), false},
    // 9600 baud drains about 48 bytes in the 50 ms between two looks.
    {"slow_line_draining", look(true, 300), look(true, 252), false},
    {"slow_line_drained", look(true, 40), look(true, 0), false},
    {"slow_line_full_then_draining", look(false, 1024), look(false, 980), false},
    {"output_stopped_with_bytes_queued", look(true, 120), look(true, 120), true},
    {"output_stopped_and_full", look(false, 1024), look(false, 1024), true},
    // A Linux pseudo-terminal reads its queue as 0: no room twice is a
    // reader that stopped.
    {"reader_stalled", look(false, 0), look(false, 0), true},
    {"reader_stalled_then_reading", look(false, 0), look(true, 0), false},
    {"room_again_after_a_stall", look(false, 0), look(true, 0), false},
    {"first_look_held_back_only", look(true, 0), look(false, 0), false},
    // A queue that grew took more of the panel's output.
    {"queue_grew_as_the_panel_wrote", look(true, 100), look(true, 160), false},
};

INSTANTIATE_TEST_SUITE_P(cases, progress, ::testing::ValuesIn(progress_cases),
                         [](const ::testing::TestParamInfo<progress_case> &each) {
                           return std::string(each.param.name);
                         });

}  // namespace
