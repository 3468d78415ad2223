// The real tondrik against a daemon that is any program at all: the default
// socket lies in /tmp, where any local user can listen in the daemon's
// place.  Its replies never end, its error lines carry escape sequences, and
// the descriptors that the user closed must not lead to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "flooding_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "run_program.h"
#include "sanitizer.h"
#include "temp_dir.h"

namespace support {
namespace {

constexpr int ex_unavailable = 69;

// How much a flooding daemon sends before the test ends the panel: more than
// the panel may ever hold, so that a panel that gathers it is seen to.
constexpr size_t flood_bytes = size_t{96} << 20;
// The most the panel may hold resident, whatever the daemon sends.
constexpr long resident_limit_kib = 64 * 1024;

struct flood_case {
  const char *name;
  std::string head;  // the reply's first bytes
  std::string unit;  // what follows them, over and over
};

void PrintTo(const flood_case &c, std::ostream *out) {  // NOLINT(readability-identifier-naming)
  *out << c.name;
}

const flood_case flood_cases[] = {
    {"one_line_without_end", "", "x"},
    {"informational_lines_without_end", "", "a line of the daemon's own\n"},
    {"state_word_without_end", "<", "w"},
    {"labels_between_the_fields_without_end", "<playing>\ntrack", " =="},
    {"number_without_end", "<playing>\ntrack = ", "1"},
    {"error_line_without_end", "ERROR: ", "e"},
};

class flooded_panel : public ::testing::TestWithParam<flood_case> {};

// The panel's memory stays bounded whatever the daemon sends, and a stop
// signal still ends it cleanly in the middle of the flood.  Without the
// address sanitizer, whose shadow memory needs a vast address space, the
// panel also runs under a limit of its address space, where an allocation
// that fails would abort it.
TEST_P(flooded_panel, HoldsBoundedMemoryAndEndsCleanly) {
  flooding_daemon daemon(GetParam().head, GetParam().unit);
  ASSERT_EQ(daemon.start(), 0);
  const std::string limit = under_address_sanitizer ? ":" : "ulimit -v 400000";
  pty_terminal terminal;
  ASSERT_EQ(terminal.start({"/bin/sh", "-c", limit + " && exec \"$0\" \"$@\"", TONDRIK_PATH, "-s",
                            daemon.socket_path()}),
            0);
  ASSERT_TRUE(daemon.wait_for_sent(flood_bytes, within(std::chrono::seconds(45))))
      << "the panel took in " << daemon.sent() << " bytes";
  ASSERT_EQ(terminal.signal(SIGTERM), 0);
  const exit_status status = terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0);
  EXPECT_LT(status.peak_resident_kib, resident_limit_kib);
  const auto modes = terminal.terminal_modes();
  ASSERT_TRUE(modes);
  EXPECT_TRUE((modes->c_lflag & ICANON) && (modes->c_lflag & ECHO)) << "the terminal is left raw";
}

INSTANTIATE_TEST_SUITE_P(cases, flooded_panel, ::testing::ValuesIn(flood_cases),
                         [](const auto &each) { return std::string(each.param.name); });

// A reply far larger than the panel ever keeps, of the kind a daemon may
// well send, still shows its fields: 40,000 informational lines and 2 MB,
// the fields among them.
TEST(LargeReply, StillShowsItsFields) {
  std::string text;
  for (int i = 0; i < 40000; ++i) {
    text += "line " + std::to_string(i) + " of the daemon's own words, and more of them\n";
    if (i == 20000) text += "<playing>\n";
    if (i == 30000) text += "track = 7, time = 1:02.5\n";
  }
  text.pop_back();
  ASSERT_GT(text.size(), 2000000u);
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  daemon.set_status(text);
  pty_terminal terminal;
  ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}), 0);
  EXPECT_TRUE(terminal.wait_for_screen(
      [&] {
        return terminal.text_at(state_row, state_col, 9) == "playing  " &&
               terminal.text_at(time_row, time_col, time_width) == "07 01:02";
      },
      within(patient)))
      << terminal.screen_text();
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
}

// The daemon's refusal of a device reaches the user's terminal with every
// control character in its visible form, in the user's character set.
TEST(DeviceRefusal, PrintsTheErrorLineInItsVisibleForm) {
  const std::string refusal =
      "ERROR: \x1b]0;title\x07\x1b[2J\x9b"
      "31m\xc2\x9d"
      "52;c;eA==\x07 d\xc3\xa9j\xc3\xa0 \xd1\x80\x7f\n";
  const struct {
    const char *locale;
    std::string shown;
  } cases[] = {
      {"C", "ERROR: ^[]0;title^G^[[2J~[31m\xc2~]52;c;eA==^G d\xc3\xa9j\xc3\xa0 \xd1~@^?\n"},
      {"C.UTF-8", "ERROR: ^[]0;title^G^[[2J~[31m~]52;c;eA==^G d\xc3\xa9j\xc3\xa0 \xd1\x80^?\n"},
  };
  for (const auto &c : cases) {
    fake_daemon daemon;
    ASSERT_EQ(daemon.start(), 0);
    daemon.on("device /dev/nope", daemon_reply::text(refusal));
    run_options options;
    options.env = {{"LC_ALL", std::string(c.locale)}};
    const program_result result = run_program(
        {TONDRIK_PATH, "-s", daemon.socket_path(), "-d", "/dev/nope"}, within(patient), options);
    EXPECT_EQ(result.status, ex_unavailable) << c.locale;
    EXPECT_EQ(result.err, c.shown) << c.locale;
  }
}

// One run with some of the standard descriptors closed.
struct closed_case {
  const char *name;
  const char *closing;  // the shell's redirections that close them
  bool on_terminal;     // run on a terminal, else without one
  std::vector<env_change> env;
  std::vector<std::string> lines;  // what the daemon receives, in full
};

void PrintTo(const closed_case &c, std::ostream *out) {  // NOLINT(readability-identifier-naming)
  *out << c.name;
}

const closed_case closed_cases[] = {
    // The refusal's diagnostic must not go to the daemon as a command.
    {"standard_error_at_a_refusal", "2>&-", false, {}, {"device /dev/nope"}},
    {"all_three_at_a_refusal", "0<&- 1>&- 2>&-", false, {}, {"device /dev/nope"}},
    // Nor may curses' complaint about a terminal that can't show the panel.
    {"standard_error_on_a_dumb_terminal",
     "2>&-",
     true,
     {{"TERM", std::string("dumb")}},
     {"device /dev/nope"}},
    // The panel still needs a terminal on standard input and output.
    {"standard_input", "0<&-", true, {}, {"device /dev/nope"}},
    {"standard_output", "1>&-", true, {}, {"device /dev/nope"}},
};

class closed_descriptors : public ::testing::TestWithParam<closed_case> {};

// Each closed standard descriptor is opened on /dev/null before anything
// else, so that the control socket can't take its number: the daemon
// receives the command lines and nothing else, and the run ends as it would
// with the descriptors open.
TEST_P(closed_descriptors, SendNothingToTheDaemon) {
  const closed_case &c = GetParam();
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  // Accepted on a terminal, so that the panel goes on to curses.
  daemon.on("device /dev/nope", daemon_reply::text(c.on_terminal ? "OK\n"
                                                                 : "ERROR: no such "
                                                                   "device\n"));
  const std::vector<std::string> argv = {
      "/bin/sh",    "-c",       std::string("exec \"$0\" \"$@\" ") + c.closing,
      TONDRIK_PATH, "-s",       daemon.socket_path(),
      "-d",         "/dev/nope"};
  exit_status status;
  if (c.on_terminal) {
    pty_terminal terminal;
    pty_options options;
    options.env = c.env;
    ASSERT_EQ(terminal.start(argv, options), 0);
    status = terminal.wait_exit(within(patient));
  } else {
    status = run_program(argv, within(patient)).status;
  }
  EXPECT_EQ(status, ex_unavailable);
  EXPECT_TRUE(daemon.settle(within(patient)));
  EXPECT_EQ(daemon.lines(), c.lines);
  EXPECT_EQ(daemon.received(), "device /dev/nope\n");
}

INSTANTIATE_TEST_SUITE_P(cases, closed_descriptors, ::testing::ValuesIn(closed_cases),
                         [](const auto &each) { return std::string(each.param.name); });

}  // namespace
}  // namespace support
