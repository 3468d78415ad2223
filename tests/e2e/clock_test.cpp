// The panel's clock against a daemon whose clock runs: the real tondrik on a
// pseudo-terminal, against the fake daemon with a position that moves on
// with real time and carries its hundredths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"

namespace {

using support::clock;
using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

// The daemon's clock runs 8 % fast: a poll every 1000 ms of real time
// would read the position 1.08 s on each time and skip a second within
// thirteen polls, so only polls timed by the daemon's own seconds read each
// second once.
constexpr double clock_rate = 1.08;
constexpr long long first_position_ms = 62000;

// The position at a moment, in milliseconds, for a clock started at origin.
long long position_at(clock::time_point origin, clock::time_point at) {
  const double elapsed = std::chrono::duration<double, std::milli>(at - origin).count();
  return first_position_ms + static_cast<long long>(elapsed * clock_rate);
}

// The status text of quorin-sim's shape at that position, in hundredths.
std::string status_at(long long position_ms) {
  char text[128];
  const long long hundredths = position_ms / 10;
  std::snprintf(text, sizeof text,
                "<playing>\ntrack = 3, position = %lld:%02lld.%02lld\nvolume 50, device /dev/cd0",
                hundredths / 6000, hundredths / 100 % 60, hundredths % 100);
  return text;
}

// Each poll after the first two (which come a plain second apart, before
// the panel can tell the rate) lands after the daemon's next whole second
// and before the one after it: it reads the second after the one the poll
// before it read, none twice and none skipped.  The screen shows a second
// that a poll read.
TEST(panel_clock, reads_each_second_of_a_running_clock_once) {
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  const auto origin = clock::now();
  daemon.set_status_clock(
      [origin](clock::time_point at) { return status_at(position_at(origin, at)); });
  pty_terminal terminal;
  support::pty_options options;
  options.env = {{"LC_ALL", std::string("C")}, {"TERM", std::string("xterm-256color")}};
  ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}, options), 0);

  constexpr int polls = 16;
  ASSERT_TRUE(daemon.wait_for_line("STATUS", within(2 * patient), polls)) << daemon.count("STATUS");
  // The screen first: the poll whose second it shows is then in the record.
  const std::string shown = terminal.text_at(time_row, time_col, time_width);
  std::vector<long long> seconds;
  for (const auto &event : daemon.events()) {
    if (event.kind == support::daemon_event::line && event.text == "STATUS") {
      seconds.push_back(position_at(origin, event.at) / 1000);
    }
  }
  ASSERT_GE(seconds.size(), static_cast<size_t>(polls));
  for (size_t i = 2; i < static_cast<size_t>(polls); ++i) {
    EXPECT_EQ(seconds[i], seconds[i - 1] + 1) << "poll " << i + 1;
  }
  bool read = false;
  for (const long long second : seconds) {
    char time[48];
    std::snprintf(time, sizeof time, "03 %02lld:%02lld", second / 60, second % 60);
    read = read || shown == time;
  }
  EXPECT_TRUE(read) << terminal.screen_text();
  EXPECT_EQ(static_cast<int>(daemon.lines().size()), daemon.count("STATUS"));
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
}

}  // namespace
