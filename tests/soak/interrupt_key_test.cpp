// Cases the soak found, kept so that they stay mended.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pty_terminal.h"
#include "soak_daemon.h"
#include "temp_dir.h"

namespace soak {
namespace {

using support::patient;
using support::within;

bool polled(const daemon_record &record) {
  for (const auto &line : record.lines()) {
    if (line == "STATUS") return true;
  }
  return false;
}

// The interrupt key discards the terminal's unread input as it sends SIGINT.
// A panel that found a key waiting, and reads it only after the discard, must
// not be left blocked in that read with the signal held back: it ends at
// once like after any SIGINT.  The discard has to fall between the two, so
// the case is tried many times over.
TEST(interrupt_key, ends_the_panel_right_after_keys) {
  session_plan plan;  // a calm daemon: every reply whole and at once
  for (int attempt = 0; attempt < 200; ++attempt) {
    support::temp_dir dir;
    soak_daemon daemon(plan);
    ASSERT_EQ(daemon.start(dir.path("quorin")), 0);
    support::pty_terminal terminal;
    ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", dir.path("quorin")}), 0);
    ASSERT_TRUE(daemon.wait_until(polled, within(patient)));
    ASSERT_EQ(terminal.send("n"), 0);
    // The discard lands at a different instant of the panel's turn each time.
    const auto until = support::clock::now() + std::chrono::microseconds(attempt % 25 * 20);
    while (support::clock::now() < until) {
    }
    ASSERT_EQ(terminal.send("\x03"), 0);
    const support::exit_status status = terminal.wait_exit(within(patient));
    ASSERT_EQ(status, 0) << "attempt " << attempt << ": " << support::describe(status);
  }
}

}  // namespace
}  // namespace soak
