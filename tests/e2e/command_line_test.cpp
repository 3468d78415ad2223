// The command line of the real tondrik against a scripted daemon: options in
// order, device selection, stray arguments, the usage text and the exit
// statuses.  Runs without a terminal, where the panel refuses to start,
// unless a case needs the panel.
#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "pty_terminal.h"
#include "reply_cases.h"
#include "run_program.h"
#include "temp_dir.h"

namespace support {
namespace {

constexpr int ex_usage = 64;
constexpr int ex_unavailable = 69;

// What the panel says when standard input and output are no terminal.
const std::string no_terminal = "initscr() failed: Inappropriate ioctl for device\n";

// The usage text for a program run by name.
std::string usage_text(const std::string &name) {
  return "tondrik 3.02.12b\nUsage: " + name +
         " [-h] [-d device] [-s socket]\n"
         "  -h\t\t- this help\n"
         "  -d device\t- device\n"
         "  -s socket\t- path to a control socket\n";
}

// Replaces every "{key}" in text by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>> &values) {
  for (const auto &value : values) {
    const std::string key = "{" + value.first + "}";
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value.second);
  }
  return text;
}

// Two daemons and a directory for paths where nothing listens.
class command_line : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start(), 0);
    ASSERT_EQ(other.start(), 0);
    ASSERT_EQ(make_refusing_socket(dir.path("refusing")), 0);
  }

  // The placeholders of the case table and their values.
  std::vector<std::pair<std::string, std::string>> placeholders() const {
    return {{"socket", daemon.socket_path()}, {"other", other.socket_path()},
            {"missing", dir.path("missing")}, {"refusing", dir.path("refusing")},
            {"directory", dir.path()},        {"usage", usage_text("tondrik")},
            {"no_terminal", no_terminal}};
  }

  // Runs tondrik with args, the placeholders filled in.
  program_result run(const std::vector<std::string> &args, const run_options &options = {}) {
    std::vector<std::string> argv{TONDRIK_PATH};
    for (const auto &arg : args) argv.push_back(fill(arg, placeholders()));
    program_result result = run_program(argv, within(patient), options);
    settle();
    return result;
  }

  // Lets both daemons take in what tondrik left on their sockets.
  void settle() {
    EXPECT_TRUE(daemon.settle(within(patient)));
    EXPECT_TRUE(other.settle(within(patient)));
  }

  temp_dir dir;
  fake_daemon daemon;
  fake_daemon other;
};

// One command line and what it must lead to.
struct cli_case {
  const char *name;
  std::vector<std::string> args;
  std::function<void(fake_daemon &)> script;  // the daemon's rules, if any besides "OK"
  int status;
  std::string err;                 // standard error exactly, placeholders filled in
  std::vector<std::string> lines;  // the command lines the daemon received
  int connections;                 // connections the daemon accepted; -1: not checked
  bool complaint = false;          // err is preceded by one line of getopt's complaint
};

// Names the case in gtest's messages (the name is gtest's).
void PrintTo(const cli_case &c, std::ostream *out) {  // NOLINT(readability-identifier-naming)
  *out << c.name;
}

// The reply rule of a case: line answered by reply.
std::function<void(fake_daemon &)> answer(const std::string &line, const daemon_reply &reply) {
  return [=](fake_daemon &daemon) { daemon.on(line, reply); };
}

const daemon_reply no_such_device = daemon_reply::text("ERROR: no such device\n");

const cli_case cli_cases[] = {
    // Options in order: -s sets the path for connections opened later; the
    // first -d opens the connection; the panel then refuses a non-terminal.
    {"socket_alone_connects_then_panel_needs_a_terminal",
     {"-s", "{socket}"},
     nullptr,
     ex_unavailable,
     "{no_terminal}",
     {},
     1},
    {"device_goes_to_the_socket_named_before_it",
     {"-s", "{socket}", "-d", "x"},
     nullptr,
     ex_unavailable,
     "{no_terminal}",
     {"device x"},
     1},
    {"last_socket_before_the_first_device_wins",
     {"-s", "{other}", "-s", "{socket}", "-d", "x"},
     nullptr,
     ex_unavailable,
     "{no_terminal}",
     {"device x"},
     1},
    {"socket_after_a_device_changes_no_open_connection",
     {"-s", "{socket}", "-d", "x", "-s", "{other}", "-d", "y"},
     nullptr,
     ex_unavailable,
     "{no_terminal}",
     {"device x", "device y"},
     1},
    {"device_argument_is_sent_unchanged",
     {"-s", "{socket}", "-d", " /dev/cd0  two words "},
     nullptr,
     ex_unavailable,
     "{no_terminal}",
     {"device  /dev/cd0  two words "},
     1},
    {"empty_device_argument_is_sent_as_is",
     {"-s", "{socket}", "-d", ""},
     nullptr,
     ex_unavailable,
     "{no_terminal}",
     {"device "},
     1},
    // Device selection: only "OK" goes on (the framing of its reply is in
    // the shared reply cases below).
    {"device_write_to_a_daemon_that_stopped_reading_fails_without_a_signal",
     {"-s", "{socket}", "-d", "x", "-d", "y"},
     answer("device x", daemon_reply::text("OK\n").then_refuse_commands()),
     ex_unavailable,
     "Could not select device y: Broken pipe\n",
     {"device x"},
     1},
    {"device_name_with_a_line_end_is_refused_unsent",
     {"-s", "{socket}", "-d", "x\nSTOP"},
     nullptr,
     ex_usage,
     "Could not select device: the name contains a line end\n",
     {},
     -1},
    // -h and stray arguments.
    {"help_prints_usage_without_connecting",
     {"-s", "{socket}", "-h"},
     nullptr,
     ex_usage,
     "{usage}",
     {},
     0},
    {"help_after_a_device_selects_it_first",
     {"-s", "{socket}", "-d", "x", "-h"},
     nullptr,
     ex_usage,
     "{usage}",
     {"device x"},
     1},
    {"help_after_a_failed_device_is_not_reached",
     {"-s", "{socket}", "-d", "x", "-h"},
     answer("device x", no_such_device),
     ex_unavailable,
     "ERROR: no such device\n",
     {"device x"},
     1},
    {"stray_argument_with_a_daemon_prints_usage",
     {"-s", "{socket}", "extra"},
     nullptr,
     ex_usage,
     "{usage}",
     {},
     1},
    {"stray_argument_after_a_device_prints_usage",
     {"-s", "{socket}", "-d", "x", "extra"},
     nullptr,
     ex_usage,
     "{usage}",
     {"device x"},
     1},
    {"options_after_a_stray_argument_are_not_taken",
     {"-s", "{socket}", "extra", "-d", "x"},
     nullptr,
     ex_usage,
     "{usage}",
     {},
     1},
    {"stray_argument_without_a_daemon_reports_the_connection",
     {"-s", "{missing}", "extra", "more"},
     nullptr,
     ex_unavailable,
     "Could not connect to daemon: No such file or directory\n",
     {},
     0},
    {"stray_argument_with_a_refusing_socket_reports_the_connection",
     {"-s", "{refusing}", "extra"},
     nullptr,
     ex_unavailable,
     "Could not connect to daemon: Connection refused\n",
     {},
     0},
    {"socket_path_naming_a_directory",
     {"-s", "{directory}"},
     nullptr,
     ex_unavailable,
     "Could not connect to daemon: Socket operation on non-socket\n",
     {},
     0},
    {"no_daemon_at_the_end_of_the_options",
     {"-s", "{missing}"},
     nullptr,
     ex_unavailable,
     "Could not connect to daemon: No such file or directory\n",
     {},
     0},
    {"empty_socket_path_names_no_socket",
     {"-s", ""},
     nullptr,
     ex_unavailable,
     "Could not connect to daemon: No such file or directory\n",
     {},
     0},
    {"no_daemon_at_the_first_device",
     {"-s", "{refusing}", "-d", "x", "-h"},
     nullptr,
     ex_unavailable,
     "Could not connect to daemon: Connection refused\n",
     {},
     0},
    // getopt's own complaint, then the usage text.
    {"unknown_option", {"-s", "{socket}", "-x"}, nullptr, ex_usage, "{usage}", {}, 0, true},
    {"unknown_option_after_a_device",
     {"-s", "{socket}", "-d", "x", "-x"},
     nullptr,
     ex_usage,
     "{usage}",
     {"device x"},
     1,
     true},
    {"socket_option_without_its_argument", {"-s"}, nullptr, ex_usage, "{usage}", {}, 0, true},
    {"device_option_without_its_argument",
     {"-s", "{socket}", "-d"},
     nullptr,
     ex_usage,
     "{usage}",
     {},
     0,
     true},
};

class command_line_case : public command_line, public ::testing::WithParamInterface<cli_case> {};

TEST_P(command_line_case, ends_as_expected) {
  const cli_case &c = GetParam();
  if (c.script) c.script(daemon);
  const program_result result = run(c.args);
  const std::string err = fill(c.err, placeholders());
  EXPECT_EQ(result.status, c.status) << result.err;
  if (c.complaint) {
    ASSERT_GT(result.err.size(), err.size()) << result.err;
    const std::string complaint = result.err.substr(0, result.err.size() - err.size());
    EXPECT_EQ(complaint.find('\n'), complaint.size() - 1) << "one line of complaint: " << complaint;
    EXPECT_EQ(result.err.substr(complaint.size()), err);
  } else {
    EXPECT_EQ(result.err, err);
  }
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(daemon.lines(), c.lines);
  if (c.connections >= 0) {
    EXPECT_EQ(daemon.connections(), c.connections);
  }
  EXPECT_EQ(other.connections(), 0);
  EXPECT_EQ(other.lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, command_line_case, ::testing::ValuesIn(cli_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The shared reply framing cases as the daemon's reply to a device
// selection: "OK" goes on to the next option, an error line is printed, and
// a reply that the daemon cut short by closing is reported.
class device_reply : public command_line,
                     public ::testing::WithParamInterface<framing::reply_case> {};

TEST_P(device_reply, is_taken_as_the_shared_framing_rules_say) {
  const framing::reply_case &c = GetParam();
  const daemon_reply reply = daemon_reply::pieces(c.pieces, milliseconds(10));
  daemon.on("device x", c.then_close ? reply.then_close() : reply);
  // While the connection stays open, a second device shows where the
  // exchange of the first ended.
  std::vector<std::string> args = {"-s", "{socket}", "-d", "x"};
  if (!c.then_close) args.insert(args.end(), {"-d", "y"});
  std::vector<std::string> lines = {"device x"};
  std::string err;
  switch (c.end) {
    case framing::ending::ok:
      err = no_terminal;
      if (!c.then_close) lines.emplace_back("device y");
      break;
    case framing::ending::error:
      err = c.text.value_or("") + "\n";
      break;
    case framing::ending::closed:
      err = "Could not select device x: connection closed by daemon\n";
      break;
  }
  const program_result result = run(args);
  EXPECT_EQ(result.status, ex_unavailable) << result.err;
  EXPECT_EQ(result.err, err);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(daemon.lines(), lines);
  EXPECT_EQ(daemon.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(, device_reply, ::testing::ValuesIn(framing::reply_cases()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(command_line, second_device_is_sent_only_after_the_first_reply) {
  daemon.on("device x", daemon_reply::after(milliseconds(300), "OK\n"));
  const program_result result = run({"-s", "{socket}", "-d", "x", "-d", "y"});
  EXPECT_EQ(result.status, ex_unavailable);
  EXPECT_EQ(daemon.lines(), (std::vector<std::string>{"device x", "device y"}));
  const int replied = daemon.event_index(daemon_event::replied, "device x");
  const int second = daemon.event_index(daemon_event::line, "device y");
  ASSERT_GE(replied, 0);
  EXPECT_GT(second, replied) << "device y arrived before device x was answered";
  EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(command_line, stray_argument_closes_the_connection_before_the_usage_text) {
  run_options options;
  options.stall_stderr = true;  // holds tondrik at its first message
  child_program program;
  ASSERT_EQ(program.start({TONDRIK_PATH, "-s", daemon.socket_path(), "extra"}, options), 0);
  EXPECT_TRUE(daemon.wait_for_client_close(within(patient)))
      << "the connection was still open when the usage text was printed";
  const program_result result = program.finish(within(patient));
  settle();
  EXPECT_EQ(result.status, ex_usage);
  EXPECT_EQ(result.err, usage_text("tondrik"));
}

TEST_F(command_line, device_before_help_is_answered_before_the_usage_text) {
  run_options options;
  options.stall_stderr = true;
  child_program program;
  ASSERT_EQ(program.start({TONDRIK_PATH, "-s", daemon.socket_path(), "-d", "x", "-h"}, options), 0);
  EXPECT_TRUE(daemon.wait_until(
      [&] { return daemon.event_index(daemon_event::replied, "device x") >= 0; }, within(patient)))
      << "device x was not sent before the usage text";
  const program_result result = program.finish(within(patient));
  settle();
  EXPECT_EQ(result.status, ex_usage);
  EXPECT_EQ(result.err, usage_text("tondrik"));
}

// The longest path that fits the address with its terminating NUL.
std::string path_of_length(const temp_dir &dir, size_t length) {
  std::string path = dir.path("s");
  path.append(length - path.size(), 'x');
  return path;
}

TEST_F(command_line, socket_path_that_fills_the_address_works_one_longer_is_refused) {
  const size_t fitting = sizeof(sockaddr_un{}.sun_path) - 1;
  fake_daemon longest;
  ASSERT_EQ(longest.start(path_of_length(dir, fitting)), 0);

  program_result result = run({"-s", longest.socket_path(), "-d", "x"});
  EXPECT_TRUE(longest.settle(within(patient)));
  EXPECT_EQ(result.status, ex_unavailable);
  EXPECT_EQ(result.err, no_terminal);
  EXPECT_EQ(longest.lines(), std::vector<std::string>{"device x"});

  // One byte more: cut to fit, it would name the daemon above.
  result = run({"-s", longest.socket_path() + "x", "-d", "x"});
  EXPECT_EQ(result.status, ex_unavailable);
  EXPECT_EQ(result.err, "Could not connect to daemon: File name too long\n");
  EXPECT_TRUE(longest.settle(within(patient)));
  EXPECT_EQ(longest.connections(), 1);

  result = run({"-s", longest.socket_path() + std::string(200, 'x')});
  EXPECT_EQ(result.err, "Could not connect to daemon: File name too long\n");
  EXPECT_EQ(result.status, ex_unavailable);
}

TEST_F(command_line, usage_names_the_program_as_typed_under_the_fixed_banner) {
  const std::string link = dir.path("other-name");
  ASSERT_EQ(symlink(TONDRIK_PATH, link.c_str()), 0);
  for (const std::vector<std::string> &argv :
       {std::vector<std::string>{link, "-h"},
        std::vector<std::string>{link, "-s", daemon.socket_path(), "stray"}}) {
    const program_result result = run_program(argv, within(patient));
    settle();
    EXPECT_EQ(result.status, ex_usage);
    EXPECT_EQ(result.err, usage_text("other-name"));
  }
}

TEST_F(command_line, panel_starts_on_a_terminal_and_q_ends_it_cleanly) {
  daemon.set_status("<stopped> track = 3, time = 1:02.0");
  pty_terminal terminal;
  ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path(), "-d", "cd0"}), 0);
  ASSERT_TRUE(terminal.wait_for_text(2, 3, "tondrik -", within(patient))) << terminal.screen_text();
  EXPECT_TRUE(daemon.wait_for_line("STATUS", within(patient)));
  EXPECT_EQ(daemon.lines().front(), "device cd0");
  ASSERT_EQ(terminal.send("q"), 0);
  EXPECT_EQ(terminal.wait_exit(within(patient)), 0) << terminal.screen_text();
  settle();
  EXPECT_TRUE(daemon.wait_for_client_close(within(patient)));
  EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(command_line, panel_refuses_a_terminal_on_one_stream_only) {
  for (const auto &streams :
       {std::pair{pty_options::stream::null, pty_options::stream::terminal},
        std::pair{pty_options::stream::terminal, pty_options::stream::null}}) {
    pty_options options;
    options.input = streams.first;
    options.output = streams.second;
    pty_terminal terminal;
    ASSERT_EQ(terminal.start({TONDRIK_PATH, "-s", daemon.socket_path()}, options), 0);
    EXPECT_EQ(terminal.wait_exit(within(patient)), ex_unavailable);
    EXPECT_EQ(terminal.row_text(0), "initscr() failed: Inappropriate ioctl for device")
        << terminal.screen_text();
  }
  settle();
  EXPECT_EQ(daemon.connections(), 2);
  EXPECT_EQ(daemon.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace support
