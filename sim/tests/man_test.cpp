// quorin-sim's manual page against the program: the page, as mandoc renders
// it, holds the program's usage line, every option its usage text names and
// every message and error line it prints.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using deadline_clock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(10);

// What a program wrote to standard output, or none when it failed to start,
// did not end with status 0, or was still writing at the deadline.
std::optional<std::string> output_of(std::vector<std::string> args) {
  int pipe_ends[2];
  if (pipe(pipe_ends) < 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_ends[1], 1);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  std::string text;
  const auto deadline = deadline_clock::now() + patience;
  bool ended = false;
  while (pid > 0 && !ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deadline_clock::now());
    pollfd ready = {pipe_ends[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
    ended = got <= 0;
  }
  close(pipe_ends[0]);
  if (pid < 0) return {};
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return text;
}

// Terminal text as it reads: overstrikes ("_\bx", "x\bx") taken out, and
// each run of blanks and line ends made one blank, so that a phrase can be
// found wherever mandoc broke its lines.
std::string plain_words(const std::string &rendered) {
  std::string out;
  for (const char c : rendered) {
    if (c == '\b') {
      if (!out.empty()) out.pop_back();
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class manual : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::optional<std::string> rendered = output_of({MANDOC_PATH, "-Tascii", MANUAL_PATH});
    ASSERT_TRUE(rendered) << "mandoc could not render " << MANUAL_PATH;
    page = new std::string(plain_words(*rendered));
  }
  static void TearDownTestSuite() {
    delete page;
    page = nullptr;
  }

  static bool has(const std::string &phrase) {
    return page && page->find(plain_words(phrase)) != std::string::npos;
  }

  static std::string *page;
};

std::string *manual::page = nullptr;

TEST_F(manual, ShowsTheUsageLineAndEveryOptionOfTheUsageText) {
  const std::optional<std::string> usage = output_of({QUORIN_SIM_PATH, "--help"});
  ASSERT_TRUE(usage);
  const std::string first = usage->substr(0, usage->find('\n'));
  ASSERT_EQ(first.rfind("Usage: ", 0), 0u) << first;
  EXPECT_TRUE(has("SYNOPSIS " + first.substr(7))) << first;
  // Each line after it names an option, as "  -d device\t- ...".
  std::istringstream lines(usage->substr(first.size()));
  std::string line;
  size_t options = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string option = line.substr(2, line.find('\t') - 2);
    EXPECT_TRUE(has(option)) << option;
    ++options;
  }
  EXPECT_EQ(options, 6u);
}

TEST_F(manual, ListsEveryMessageTheProgramPrints) {
  // The program's texts, each variable part by the name the page gives it.
  const char *const messages[] = {
      "quorin-sim: unexpected argument \"argument\"",
      "quorin-sim: unusable device name \"name\": empty, or a control character or \"<\"",
      "quorin-sim: --speed wants a number above 0 and up to 10000, not \"factor\"",
      ("quorin-sim: --tracks wants 1 to 99 lengths like 185 or 3:05, separated by commas, not "
       "\"list\""),
      "quorin-sim: another daemon already answers at socket",
      "quorin-sim: socket exists and is not a socket",
      "quorin-sim: cannot lock socket.lock: cause",
      "quorin-sim: cannot listen at socket: cause",
      "quorin-sim: poll: cause",
      "quorin-sim: listening at socket",
      "quorin-sim: stopped by a signal",
      "quorin-sim: N log lines dropped",
      "client N connected",
      "client N gone",
      "client N < line",
      "client N > line",
      "\"ERROR: empty command\"",
      "\"ERROR: unknown command \"text\"\"",
      "\"ERROR: word takes no argument\"",
      "\"ERROR: device wants a device name\"",
      "\"ERROR: no such device: \"text\"\"",
      "\"ERROR: no disc\"",
      "\"ERROR: not playing\"",
      "\"ERROR: already at the last track\"",
      "\"ERROR: already at the first track\"",
      "\"ERROR: VOLUME wants a signed step from -100 to +100, not \"text\"\"",
      "\"ERROR: VOLUME step \"text\" is beyond 100\"",
      "\"ERROR: line too long (at most 4096 bytes)\"",
      "\"ERROR: too many clients (at most 64)\"",
  };
  for (const char *message : messages) EXPECT_TRUE(has(message)) << message;
}

}  // namespace
