// A panel killed without its tear-down (SIGKILL) leaves the terminal with
// curses' own modes, which the shell that shares the terminal lives with:
// VMIN and VTIME as the shell had them, and no O_NONBLOCK on the shell's
// open of the terminal.  An interactive sh then still runs the next command
// typed.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <fcntl.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "fake_daemon.h"
#include "panel_frame.h"
#include "pty_terminal.h"
#include "temp_dir.h"

namespace {

using support::fake_daemon;
using support::patient;
using support::pty_terminal;
using support::within;

// The prompt of the shell under test, told apart from anything else on the
// terminal.
const std::string prompt = "sh-ready$ ";

// The number of times text stands in the terminal's output.
int times_in(const std::string &output, const std::string &text) {
  int times = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
    ++times;
  }
  return times;
}

// The file status flags of pid's descriptor fd, as Linux's /proc shows them;
// none where it can't be read.
std::optional<int> descriptor_flags(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string word;
  while (in >> word) {
    if (word == "flags:") {
      std::string octal;
      in >> octal;
      return static_cast<int>(std::stoi(octal, nullptr, 8));
    }
  }
  return std::nullopt;
}

// Reads the process id that the shell wrote into path before it made itself
// the panel; -1 until it is there.
pid_t read_pid(const std::string &path) {
  std::ifstream in(path);
  long pid = -1;
  return in >> pid ? static_cast<pid_t>(pid) : -1;
}

TEST(killed_panel, leaves_the_shell_its_modes_and_its_input) {
  fake_daemon daemon;
  ASSERT_EQ(daemon.start(), 0);
  daemon.set_status("<playing> a = 3, b = 1:02.");
  support::temp_dir dir;
  const std::string pid_file = dir.path("panel.pid");

  pty_terminal terminal;
  support::pty_options options;
  options.env = {{"LC_ALL", std::string("C")}, {"PS1", prompt}, {"ENV", std::nullopt}};
  ASSERT_EQ(terminal.start({"/bin/sh", "-i"}, options), 0);
  ASSERT_TRUE(terminal.wait_for_screen([&] { return times_in(terminal.raw_output(), prompt) >= 1; },
                                       within(patient)))
      << terminal.screen_text();
  const auto before = terminal.terminal_modes();
  ASSERT_TRUE(before);

  // The shell's child writes its process id down and becomes the panel.
  const std::string command = "sh -c 'echo $$ >\"$0\"; exec \"$1\" -s \"$2\"' " + pid_file + " " +
                              TONDRIK_PATH + " " + daemon.socket_path() + "\n";
  ASSERT_EQ(terminal.send(command), 0);
  ASSERT_TRUE(terminal.wait_for_text(time_row, time_col, "03 01:02", within(patient)))
      << terminal.screen_text();
  const pid_t panel = read_pid(pid_file);
  ASSERT_GT(panel, 0);

  const auto running = terminal.terminal_modes();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->c_lflag & ICANON);
  EXPECT_EQ(+running->c_cc[VMIN], +before->c_cc[VMIN]) << "while the panel runs";
  EXPECT_EQ(+running->c_cc[VTIME], +before->c_cc[VTIME]) << "while the panel runs";
  if (const auto flags = descriptor_flags(terminal.pid(), 0)) {
    EXPECT_FALSE(*flags & O_NONBLOCK) << "the shell's terminal is non-blocking";
  }

  ASSERT_EQ(kill(panel, SIGKILL), 0);
  ASSERT_TRUE(terminal.wait_for_screen([&] { return times_in(terminal.raw_output(), prompt) >= 2; },
                                       within(patient)))
      << "the shell gave no prompt after the panel was killed:\n"
      << terminal.screen_text();
  const auto after = terminal.terminal_modes();
  ASSERT_TRUE(after);
  EXPECT_EQ(+after->c_cc[VMIN], +before->c_cc[VMIN]);
  EXPECT_EQ(+after->c_cc[VTIME], +before->c_cc[VTIME]);

  // The shell reads the next command typed, though the terminal echoes
  // nothing now, and runs it; its output is not the text typed.
  ASSERT_EQ(terminal.send("echo still$((1 + 1))here\n"), 0);
  EXPECT_TRUE(terminal.wait_for_screen(
      [&] { return terminal.raw_output().find("still2here") != std::string::npos; },
      within(patient)))
      << "the shell did not run the command typed:\n"
      << terminal.screen_text();
  ASSERT_EQ(terminal.send("exit 7\n"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 7);
}

}  // namespace
