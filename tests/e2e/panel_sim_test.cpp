// Panel mode against quorin-sim, the stand-in playback daemon: the real
// program on a pseudo-terminal, talking to a daemon that plays a simulated
// disc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pty_terminal.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using support::patient;
using support::within;

constexpr int state_row = 2, state_col = 13;
constexpr int time_row = 5, time_col = 5;

// True once a socket stands at path.
bool socket_exists(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// quorin-sim serving on a socket of its own; stopped with SIGTERM at scope
// exit.
class sim_daemon {
 public:
  sim_daemon() = default;
  sim_daemon(const sim_daemon &) = delete;
  sim_daemon &operator=(const sim_daemon &) = delete;
  ~sim_daemon() {
    if (program_.pid() > 0) kill(program_.pid(), SIGTERM);
    program_.finish(within(patient));
  }

  // Starts the daemon with args after its path and waits for its socket at
  // socket_path.  Returns 0, or -1 when it did not come up in time.
  int start(const std::vector<std::string> &args, const std::string &socket_path) {
    std::vector<std::string> argv{QUORIN_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    if (program_.start(argv) < 0) return -1;
    const auto until = within(patient);
    while (!socket_exists(socket_path)) {
      if (support::clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

 private:
  support::child_program program_;
};

TEST(panel_with_quorin_sim, plays_skips_and_ejects_the_simulated_disc) {
  support::temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = dir.path("quorin");
  sim_daemon daemon;
  ASSERT_EQ(daemon.start({"-s", socket, "--speed", "5", "-d", "/dev/cd1"}, socket), 0);

  support::pty_terminal terminal;
  support::pty_options options;
  options.env = {{"LC_ALL", std::string("C")}};
  ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", socket, "-d", "/dev/cd1"}, options), 0);
  const auto state_is = [&](const std::string &word) {
    return terminal.wait_for_text(state_row, state_col, word, within(patient));
  };
  const auto time_at = [&] { return terminal.text_at(time_row, time_col, 8); };

  // The disc starts loaded and stopped at the start of its first track.
  ASSERT_TRUE(state_is("stopped  ")) << terminal.screen_text();
  ASSERT_TRUE(terminal.wait_for_text(time_row, time_col, "01 00:00", within(patient)))
      << terminal.screen_text();

  ASSERT_EQ(terminal.send("p"), 0);
  ASSERT_TRUE(state_is("playing  ")) << terminal.screen_text();
  // The position runs while the disc plays; a key with no action reads it
  // again at once, so the test need not wait for the idle poll.
  const auto has_run = [&] { return time_at().substr(0, 3) == "01 " && time_at() != "01 00:00"; };
  const auto until = within(patient);
  while (!has_run() && support::clock::now() < until) {
    ASSERT_EQ(terminal.send("x"), 0);
    terminal.wait_for_screen(has_run, within(std::chrono::milliseconds(100)));
  }
  EXPECT_TRUE(has_run()) << terminal.screen_text();

  ASSERT_EQ(terminal.send("n"), 0);
  EXPECT_TRUE(terminal.wait_for_text(time_row, time_col, "02 ", within(patient)))
      << terminal.screen_text();
  EXPECT_EQ(terminal.text_at(state_row, state_col, 9), "playing  ");

  ASSERT_EQ(terminal.send("e"), 0);
  ASSERT_TRUE(state_is("no cd    ")) << terminal.screen_text();
  EXPECT_TRUE(terminal.wait_for_text(time_row, time_col, "00 00:00", within(patient)))
      << terminal.screen_text();

  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0);
  EXPECT_EQ(terminal.screen_text(), std::string(24, '\n'));
}

}  // namespace
