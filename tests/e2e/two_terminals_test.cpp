// Standard input on one terminal and standard output on another: curses
// would set the modes of the output's terminal alone, and the keys would
// need Enter and be echoed.  The panel refuses to start, as on any terminal
// that can't show it, and touches neither terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "fake_daemon.h"
#include "pty_open.h"
#include "pty_terminal.h"
#include "terminal_modes.h"

namespace {

using support::patient;
using support::within;

constexpr int ex_unavailable = 69;

// A second pseudo-terminal beside the program's own, open on the test's side.
struct other_terminal {
  int master = -1;
  int slave = -1;
  other_terminal() {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    support::open_pty(master, slave, size);
  }
  ~other_terminal() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  other_terminal(const other_terminal &) = delete;
  other_terminal &operator=(const other_terminal &) = delete;

  std::string name() const { return master >= 0 ? support::slave_name(master) : ""; }
  // True when the program wrote something to it.
  bool written_to() const {
    pollfd output{master, POLLIN, 0};
    return poll(&output, 1, 0) > 0 && (output.revents & POLLIN);
  }
};

struct two_terminals_case {
  const char *name;
  const char *redirection;  // which standard stream goes to the other terminal
};

void PrintTo(const two_terminals_case &c, std::ostream *out) {
  *out << c.name;
}

class two_terminals : public ::testing::TestWithParam<two_terminals_case> {};

TEST_P(two_terminals, refuses_to_start_and_leaves_both_terminals_alone) {
  support::fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  other_terminal other;
  ASSERT_GE(other.master, 0);
  const auto before = support::new_terminal_modes();
  ASSERT_TRUE(before);

  support::pty_terminal terminal;
  const std::string script =
      std::string("exec \"$0\" \"$@\" ") + GetParam().redirection + "\"$OTHER\"";
  support::pty_options options;
  options.env = {{"OTHER", other.name()}};
  ASSERT_EQ(
      terminal.start({"/bin/sh", "-c", script, TONDRIK_PATH, "-s", daemon.socket_path()}, options),
      0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), ex_unavailable) << terminal.screen_text();
  // Standard error stays on the program's own terminal.
  EXPECT_EQ(terminal.raw_output(),
            "initscr() failed: standard input and output are different terminals\r\n");

  const auto own = terminal.terminal_modes();
  ASSERT_TRUE(own);
  EXPECT_EQ(support::modes_difference(*before, *own), "") << "the program's own terminal";
  termios other_modes{};
  ASSERT_EQ(tcgetattr(other.master, &other_modes), 0);
  EXPECT_EQ(support::modes_difference(*before, other_modes), "") << "the other terminal";
  EXPECT_FALSE(other.written_to());
}

const two_terminals_case two_terminals_cases[] = {
    {"keys_on_the_other", "<"},
    {"panel_on_the_other", ">"},
};

INSTANTIATE_TEST_SUITE_P(cases, two_terminals, ::testing::ValuesIn(two_terminals_cases),
                         [](const ::testing::TestParamInfo<two_terminals_case> &each) {
                           return std::string(each.param.name);
                         });

}  // namespace
