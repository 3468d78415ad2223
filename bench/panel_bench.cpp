// The panel's figures on a pseudo-terminal, each beside its baseline from
// the same run: key to daemon and status to terminal latencies (beside the
// pass-through program), the bytes the panel writes, its idle cost while a
// disc plays, and its peak memory and start-up (beside a one-line curses
// program).  Writes figure records (figure.h) to standard output and its
// notes to standard error.
//   Usage: bench_panel [--keys N] [--idle-seconds N] [--starts N]
//                      [--sim-clock-seconds N] [--fast-clock-seconds N]
//                      [--only latency|bytes|start|idle|syscalls|clock]
//                      [--panel PROGRAM]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "figure.h"
#include "process_stats.h"
#include "pty_session.h"
#include "status_proxy.h"

namespace {

using std::chrono::milliseconds;

struct settings {
  int keys = 1000;
  int idle_seconds = 30;
  int starts = 15;
  int sim_clock_seconds = 600;   // the clock run against quorin-sim
  int fast_clock_seconds = 120;  // the clock run against a clock 5 % fast
  std::string only;  // one group of figures: latency, bytes, start, idle, syscalls or clock
};

// The program measured; --panel names another build of it, to weigh a change.
const char *panel_program = TONDRIK_PATH;

// How long any one step may take before the run is given up.
constexpr auto step_limit = std::chrono::seconds(5);
// Output that pauses this long is taken as complete: the panel then sits in
// its key wait of a second.
constexpr auto quiet_time = milliseconds(150);

double microseconds(bench_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The value below which the given share of the sorted samples lies.
double quantile(std::vector<double> samples, double share) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

double median(std::vector<double> samples) {
  return quantile(std::move(samples), 0.5);
}

// The bytes with control characters spelt out, for the notes.
std::string escaped(const std::string &bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::vector<std::string> tondrik_command(const fake_daemon &daemon) {
  return {panel_program, "-s", daemon.path()};
}

std::vector<std::string> passthrough_command(const fake_daemon &daemon) {
  return {PASSTHROUGH_PATH, daemon.path()};
}

// Index of the first event at or after from whose line is line; -1 if none.
long find_event(const std::vector<daemon_event> &events, size_t from, const std::string &line) {
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].line == line) return static_cast<long>(i);
  }
  return -1;
}

// Latency samples in microseconds.
struct latencies {
  std::vector<double> key_to_daemon;
  std::vector<double> reply_to_terminal;
};

// Types key count times; for each, the time until the daemon read command,
// and from the reply of answer (the exchange whose reply changes the
// terminal) to the next bytes on the terminal.
int measure_latencies(pty_session &terminal, fake_daemon &daemon, int count, char key,
                      const std::string &command, const std::string &answer, latencies &out) {
  const size_t lines_per_key = command == answer ? 1 : 2;
  for (int i = 0; i < count; ++i) {
    const size_t before = daemon.line_count();
    const auto typed = terminal.type(key);
    if (!daemon.wait_for_lines(before + lines_per_key, step_limit)) return -1;
    const auto events = daemon.events();
    const long sent = find_event(events, before, command);
    if (sent < 0) return -1;
    const long answered = find_event(events, static_cast<size_t>(sent), answer);
    if (answered < 0) return -1;
    const auto replied = events[static_cast<size_t>(answered)].replied_at;
    bench_clock::time_point shown;
    if (!terminal.wait_for_output_after(replied, step_limit, shown)) return -1;
    out.key_to_daemon.push_back(microseconds(events[static_cast<size_t>(sent)].read_at - typed));
    out.reply_to_terminal.push_back(microseconds(shown - replied));
    // Let the program finish its turn and settle in its wait for a key.
    terminal.wait_until_quiet(milliseconds(2), step_limit);
  }
  return 0;
}

// Starts command on a terminal against daemon and waits for its first
// frame: the first exchange answered (when needs_daemon) and the output at rest.
int start_and_settle(pty_session &terminal, fake_daemon &daemon,
                     const std::vector<std::string> &command, bool needs_daemon) {
  if (terminal.start(command) < 0) return -1;
  if (needs_daemon && !daemon.wait_for_lines(1, step_limit)) return -1;
  terminal.wait_until_quiet(quiet_time, step_limit);
  return 0;
}

// Figures 3 and 4: the latencies of the panel beside the pass-through, both
// running at once and taking turns key by key, so that a noisy moment falls
// on both.
void latency_figures(const settings &chosen) {
  latencies panel, baseline;
  fake_daemon panel_daemon, baseline_daemon;
  pty_session panel_terminal, baseline_terminal;
  if (panel_daemon.start() < 0 || baseline_daemon.start() < 0 ||
      start_and_settle(panel_terminal, panel_daemon, tondrik_command(panel_daemon), true) < 0 ||
      start_and_settle(baseline_terminal, baseline_daemon, passthrough_command(baseline_daemon),
                       false) < 0) {
    std::fprintf(stderr, "bench_panel: the latency runs failed to start\n");
    return;
  }
  for (int i = 0; i < chosen.keys; ++i) {
    if (measure_latencies(panel_terminal, panel_daemon, 1, 'n', "NEXT", "STATUS", panel) < 0 ||
        measure_latencies(baseline_terminal, baseline_daemon, 1, 'n', "PLAY", "PLAY", baseline) <
            0) {
      std::fprintf(stderr, "bench_panel: the latency run failed at key %d\n", i);
      break;
    }
  }
  auto key_median =
      make_figure("key_to_daemon_median_us", "key to daemon, median", "us",
                  median(panel.key_to_daemon), median(baseline.key_to_daemon), "ratio <= 1.5");
  key_median.judged = at_most(figure_ratio(key_median), 1.5);
  auto key_p99 = make_figure("key_to_daemon_p99_us", "key to daemon, p99", "us",
                             quantile(panel.key_to_daemon, 0.99),
                             quantile(baseline.key_to_daemon, 0.99), "ratio <= 1.5");
  key_p99.judged = at_most(figure_ratio(key_p99), 1.5);
  auto shown =
      make_figure("status_to_terminal_median_us", "status change to terminal, median", "us",
                  median(panel.reply_to_terminal), median(baseline.reply_to_terminal));
  print_figure(key_median);
  print_figure(key_p99);
  print_figure(shown);
}

// Bytes written to the terminal during the turn that the next exchange
// starts: from its reply until the turn after it has begun.
size_t tick_bytes(pty_session &terminal, fake_daemon &daemon, std::string &bytes) {
  const size_t before = daemon.line_count();
  terminal.type('x');  // a key with no action: the panel polls at once
  if (!daemon.wait_for_lines(before + 1, step_limit)) return SIZE_MAX;
  const auto replied = daemon.events()[before].replied_at;
  std::this_thread::sleep_for(quiet_time);
  bytes.clear();
  for (const auto &chunk : terminal.chunks()) {
    if (chunk.at >= replied) bytes += chunk.bytes;
  }
  return bytes.size();
}

// A seconds tick: the position shown before it and the one it brings.
struct seconds_tick {
  const char *name;
  int from_minutes, from_seconds, to_minutes, to_seconds;
};

// The ticks measured: the one that changes a digit, the ones that carry
// into the tens of seconds and into the minutes, and the one that changes
// every digit of the time.
constexpr seconds_tick seconds_ticks[] = {
    {"01:03 to 01:04", 1, 3, 1, 4},
    {"01:09 to 01:10", 1, 9, 1, 10},
    {"01:59 to 02:00", 1, 59, 2, 0},
    {"09:59 to 10:00", 9, 59, 10, 0},
};

// Figure 5: the bytes of the set-up and first frame, the worst of the
// seconds ticks, and a tick that changes nothing.
void terminal_byte_figures() {
  fake_daemon daemon;
  pty_session terminal;
  if (daemon.start() < 0 || start_and_settle(terminal, daemon, tondrik_command(daemon), true) < 0) {
    std::fprintf(stderr, "bench_panel: the terminal bytes run failed\n");
    return;
  }
  std::string first;
  for (const auto &chunk : terminal.chunks()) first += chunk.bytes;
  std::fprintf(stderr, "first frame (%zu bytes): %s\n", first.size(), escaped(first).c_str());
  double worst_tick = 0, worst_still = 0;
  std::string bytes;
  for (const seconds_tick &tick : seconds_ticks) {
    daemon.set_position(7, tick.from_minutes, tick.from_seconds);
    tick_bytes(terminal, daemon, bytes);
    daemon.set_position(7, tick.to_minutes, tick.to_seconds);
    const size_t ticked = tick_bytes(terminal, daemon, bytes);
    std::fprintf(stderr, "seconds tick %s (%zu bytes): %s\n", tick.name, ticked,
                 escaped(bytes).c_str());
    const size_t still = tick_bytes(terminal, daemon, bytes);
    std::fprintf(stderr, "still tick after it (%zu bytes): %s\n", still, escaped(bytes).c_str());
    worst_tick = std::max(worst_tick, static_cast<double>(ticked));
    worst_still = std::max(worst_still, static_cast<double>(still));
  }
  auto frame = make_figure("first_frame_bytes", "set-up and first frame", "bytes",
                           static_cast<double>(first.size()), NAN, "<= 450");
  frame.judged = at_most(frame.value, 450);
  auto seconds = make_figure("seconds_tick_bytes", "tick, seconds change (worst, 59 to 00 too)",
                             "bytes", worst_tick, NAN, "<= 16");
  seconds.judged = at_most(seconds.value, 16);
  auto still =
      make_figure("still_tick_bytes", "tick, nothing changes", "bytes", worst_still, NAN, "0");
  still.judged = at_most(still.value, 0);
  print_figure(frame);
  print_figure(seconds);
  print_figure(still);
}

// The stand-in daemon as a child process, its disc playing or paused;
// stopped at scope exit.
struct simulated_daemon {
  pid_t pid = -1;
  std::string directory, path;

  simulated_daemon() = default;
  simulated_daemon(const simulated_daemon &) = delete;
  simulated_daemon &operator=(const simulated_daemon &) = delete;
  ~simulated_daemon() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!path.empty()) unlink(path.c_str());
    if (!directory.empty()) rmdir(directory.c_str());
  }

  // Starts program listening in a private directory, with the arguments
  // extra, and has it play, then pause when paused.
  int start(const char *program, bool paused, const std::vector<std::string> &extra = {}) {
    char name[] = "/tmp/tondrik-bench.XXXXXX";
    if (!mkdtemp(name)) return -1;
    directory = name;
    path = directory + "/quorin";
    pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      std::vector<std::string> argv{program, "-s", path};
      argv.insert(argv.end(), extra.begin(), extra.end());
      std::vector<char *> args;
      for (auto &arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      execv(program, args.data());
      _exit(127);
    }
    if (send("PLAY\n") < 0) return -1;
    return paused ? send("PAUSE\n") : 0;
  }

 private:
  // Connects once the socket is there, sends line and reads its reply; -1
  // unless the reply is OK.
  int send(const std::string &line) {
    const auto deadline = bench_clock::now() + step_limit;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    while (bench_clock::now() < deadline) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        char reply[256];
        const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                        read(fd, reply, sizeof reply) > 0 && std::strncmp(reply, "OK", 2) == 0;
        close(fd);
        return ok ? 0 : -1;
      }
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }
};

// A daemon whose disc plays or is paused: quorin-sim where it was built,
// else the fake daemon with its seconds advancing or standing still.
struct disc_daemon {
  fake_daemon fake;
  simulated_daemon simulated;
  std::string socket;
  const char *name = "fake daemon";

  int start(bool paused = false) {
#ifdef QUORIN_SIM_PATH
    if (simulated.start(QUORIN_SIM_PATH, paused) == 0) {
      socket = simulated.path;
      name = "quorin-sim";
      return 0;
    }
#endif
    if (fake.start() < 0) return -1;
    fake.set_clock_running(!paused);
    socket = fake.path();
    return 0;
  }
};

// What a process cost over the idle window.
struct idle_cost {
  double cpu_ms = NAN;
  double voluntary = NAN;
  double involuntary = NAN;
  size_t bytes = 0;
};

// A program on its terminal against its own playing daemon.
struct idle_run {
  disc_daemon daemon;
  pty_session terminal;
  double cpu = NAN, voluntary = NAN, involuntary = NAN;

  // Starts program against its own daemon, playing or paused; the panel
  // takes the socket after -s (with_option), the pollers take it alone.
  int start(const char *program, bool with_option, bool paused = false) {
    if (daemon.start(paused) < 0) return -1;
    std::vector<std::string> command{program};
    if (with_option) command.emplace_back("-s");
    command.push_back(daemon.socket);
    return terminal.start(command) < 0 ? -1 : 0;
  }
  void mark() {
    cpu = cpu_seconds(terminal.pid());
    voluntary = voluntary_switches(terminal.pid());
    involuntary = involuntary_switches(terminal.pid());
  }
  // The cost since mark; none (NAN) when the program has ended, as it does
  // when its daemon goes.
  idle_cost since_mark(bench_clock::time_point from) {
    idle_cost cost;
    if (!terminal.running()) return cost;
    cost.cpu_ms = (cpu_seconds(terminal.pid()) - cpu) * 1e3;
    cost.voluntary = voluntary_switches(terminal.pid()) - voluntary;
    cost.involuntary = involuntary_switches(terminal.pid()) - involuntary;
    cost.bytes = terminal.bytes_between(from, bench_clock::now());
    return cost;
  }
};

// Figure 6: CPU time and context switches of the panel over the idle
// window while a disc plays, beside the least polling program and the
// least curses panel; all run at once, each against its own daemon, so that
// the same moments fall on them.
void idle_figures(const settings &chosen) {
  idle_run panel, poller, curses_poller, paused_panel, paused_poller;
  if (panel.start(panel_program, true) < 0 || poller.start(POLLER_PATH, false) < 0 ||
      curses_poller.start(CURSES_POLLER_PATH, false) < 0 ||
      paused_panel.start(panel_program, true, true) < 0 ||
      paused_poller.start(POLLER_PATH, false, true) < 0) {
    std::fprintf(stderr, "bench_panel: the idle run failed to start\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first frame
  for (idle_run *run : {&panel, &poller, &curses_poller, &paused_panel, &paused_poller}) {
    run->mark();
  }
  const auto from = bench_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(chosen.idle_seconds));
  const idle_cost of_panel = panel.since_mark(from), of_poller = poller.since_mark(from),
                  of_curses = curses_poller.since_mark(from),
                  of_paused_panel = paused_panel.since_mark(from),
                  of_paused_poller = paused_poller.since_mark(from);
  for (const auto &[who, cost] :
       {std::pair{"panel", of_panel}, std::pair{"poller", of_poller},
        std::pair{"curses poller", of_curses}, std::pair{"paused panel", of_paused_panel},
        std::pair{"paused poller", of_paused_poller}}) {
    std::fprintf(stderr,
                 "idle %s against %s, %d s: %.3f ms CPU, %g voluntary and %g involuntary "
                 "switches, %zu terminal bytes\n",
                 who, panel.daemon.name, chosen.idle_seconds, cost.cpu_ms, cost.voluntary,
                 cost.involuntary, cost.bytes);
    if (std::isnan(cost.cpu_ms)) {
      std::fprintf(stderr, "bench_panel: the idle %s ended before the window did\n", who);
    }
  }
  // Preemptions and cold caches grow with the machine's load.
  std::string load;
  std::ifstream("/proc/loadavg") >> load;
  if (!load.empty()) std::fprintf(stderr, "load average (1 min) at the end: %s\n", load.c_str());
  // The limits hold for 30 s; a shorter window is scaled up to them.
  const double scale = 30.0 / chosen.idle_seconds;
  const auto switches_of = [&](const idle_cost &cost) {
    return (cost.voluntary + cost.involuntary) * scale;
  };
  auto cpu =
      make_figure("idle_cpu_ms_30s", "idle CPU in 30 s (" + std::string(panel.daemon.name) + ")",
                  "ms", of_panel.cpu_ms * scale, of_poller.cpu_ms * scale, "ratio <= 1.2");
  cpu.judged = at_most(figure_ratio(cpu), 1.2);
  // The limit of the panel's own time, whatever the machine lets the plain
  // poller have.
  auto cpu_limit = make_figure("idle_cpu_ms_30s_absolute", "idle CPU in 30 s, absolute", "ms",
                               of_panel.cpu_ms * scale, NAN, "<= 5");
  cpu_limit.judged = at_most(cpu_limit.value, 5);
  auto cpu_curses =
      make_figure("idle_cpu_ms_30s_beside_curses", "idle CPU in 30 s, beside a curses poller", "ms",
                  of_panel.cpu_ms * scale, of_curses.cpu_ms * scale);
  auto switches = make_figure("idle_context_switches_30s", "idle context switches in 30 s", "",
                              switches_of(of_panel), switches_of(of_poller), "<= 65");
  switches.judged = at_most(switches.value, 65);
  auto switches_curses = make_figure("idle_context_switches_30s_beside_curses",
                                     "idle context switches, beside a curses poller", "",
                                     switches_of(of_panel), switches_of(of_curses));
  // Paused, the panel polls as it always has: its cost beside the plain
  // poller's against a paused daemon.
  auto paused_cpu = make_figure(
      "idle_cpu_ms_30s_paused", "idle CPU in 30 s, paused (" + std::string(panel.daemon.name) + ")",
      "ms", of_paused_panel.cpu_ms * scale, of_paused_poller.cpu_ms * scale, "ratio <= 1.2");
  paused_cpu.judged = at_most(figure_ratio(paused_cpu), 1.2);
  print_figure(cpu);
  print_figure(paused_cpu);
  print_figure(cpu_limit);
  print_figure(cpu_curses);
  print_figure(switches);
  print_figure(switches_curses);
}

// The path of program in PATH; empty when it is not there.
std::string find_in_path(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::istringstream directories(path ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The seconds since the epoch, as strace -ttt writes them.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The system calls of whole polls in a window of a trace.
struct poll_census {
  int polls = 0;
  double calls = 0;
  std::map<std::string, double> by_name;

  double per_poll() const { return polls > 0 ? calls / polls : NAN; }
};

// Takes apart a line of strace -f -ttt: an optional pid, the time, and the
// call's name up to its "(".  False for lines that start no call: signals,
// exits, and the second half of a call that strace split in two.
bool parse_trace_line(const std::string &line, double &at, std::string &name) {
  std::istringstream fields(line);
  std::string time, call;
  fields >> time;
  if (time.find('.') == std::string::npos) fields >> time;  // that was the pid
  fields >> std::ws;
  std::getline(fields, call, '(');
  if (call.empty() || fields.eof()) return false;
  for (const char c : call) {
    if (!std::islower(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c)) && c != '_') {
      return false;
    }
  }
  char *end = nullptr;
  at = std::strtod(time.c_str(), &end);
  name = call;
  return end && *end == '\0';
}

// True for the calls that can send a command.
bool is_write(const std::string &call) {
  for (const char *name : {"write", "writev", "send", "sendto", "sendmsg"}) {
    if (call == name) return true;
  }
  return false;
}

// Counts the calls of a trace over the whole polls between the first and
// the last STATUS command written in the window from..to: each poll runs
// from just after one STATUS write to the next one, that write included.
poll_census count_polls(const std::string &trace, double from, double to) {
  poll_census census;
  std::ifstream lines(trace);
  poll_census pending;  // the calls since the last STATUS write
  bool started = false;
  for (std::string line; std::getline(lines, line);) {
    double at = 0;
    std::string name;
    if (!parse_trace_line(line, at, name) || at < from) continue;
    if (at > to) break;
    const bool status_write = is_write(name) && line.find("\"STATUS") != std::string::npos;
    if (started) {
      pending.calls += 1;
      pending.by_name[name] += 1;
    }
    if (!status_write) continue;
    if (started) {
      census.polls += 1;
      census.calls += pending.calls;
      for (const auto &[call, count] : pending.by_name) census.by_name[call] += count;
    }
    pending = {};
    started = true;
  }
  return census;
}

// The calls of a census per poll, by name, for the notes.
std::string calls_per_poll(const poll_census &census) {
  std::string text;
  for (const auto &[call, count] : census.by_name) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.2f", text.empty() ? "" : ", ", call.c_str(),
                  count / census.polls);
    text += part;
  }
  return text;
}

// A private directory for the traces; removed with them at scope exit.
struct trace_directory {
  std::string path;
  std::vector<std::string> files;

  trace_directory() {
    char name[] = "/tmp/tondrik-bench.XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  trace_directory(const trace_directory &) = delete;
  trace_directory &operator=(const trace_directory &) = delete;
  ~trace_directory() {
    for (const auto &file : files) unlink(file.c_str());
    if (!path.empty()) rmdir(path.c_str());
  }
  std::string file(const std::string &name) {
    files.push_back(path + "/" + name);
    return files.back();
  }
};

// Figure 8: the system calls of one idle poll while the disc is paused,
// beside the plain poller, each run under strace on its own terminal
// against the same paused daemon.  Left empty where strace is missing.
void syscall_figures(const settings &chosen) {
  auto calls = make_figure("idle_syscalls_per_poll_paused",
                           "system calls per idle poll, paused (strace)", "", NAN, NAN, "<= 5");
  const std::string strace = find_in_path("strace");
  disc_daemon daemon;
  trace_directory traces;
  if (strace.empty()) {
    std::fprintf(stderr, "bench_panel: no strace in PATH; the system call figure is left empty\n");
    print_figure(calls);
    return;
  }
  const std::string panel_trace = traces.file("panel.trace");
  const std::string poller_trace = traces.file("poller.trace");
  const auto traced = [&](const std::string &trace, std::vector<std::string> command) {
    command.insert(command.begin(), {strace, "-f", "-qq", "-ttt", "-o", trace, "--"});
    return command;
  };
  pty_session panel, poller;
  if (traces.path.empty() || daemon.start(true) < 0 ||
      panel.start(traced(panel_trace, {panel_program, "-s", daemon.socket})) < 0 ||
      poller.start(traced(poller_trace, {POLLER_PATH, daemon.socket})) < 0) {
    std::fprintf(stderr, "bench_panel: the system call run failed to start\n");
    print_figure(calls);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first frame
  const auto from_steady = bench_clock::now();
  const double from = wall_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(chosen.idle_seconds));
  const double to = wall_seconds();
  const size_t panel_bytes = panel.bytes_between(from_steady, bench_clock::now());
  const bool both_ran = panel.running() && poller.running();
  // Both leave on "q", and strace with them: strace -o FILE PROGRAM blocks
  // SIGTERM, so end alone would wait out its grace time.
  for (pty_session *run : {&panel, &poller}) {
    run->type('q');
    run->end();
  }
  const poll_census of_panel = count_polls(panel_trace, from, to);
  const poll_census of_poller = count_polls(poller_trace, from, to);
  for (const auto &[who, census] : {std::pair{"panel", of_panel}, std::pair{"poller", of_poller}}) {
    std::fprintf(stderr, "system calls of the %s against a paused %s: %g in %d polls (%s)\n", who,
                 daemon.name, census.calls, census.polls, calls_per_poll(census).c_str());
  }
  std::fprintf(stderr, "terminal bytes of the paused panel in %d s: %zu\n", chosen.idle_seconds,
               panel_bytes);
  if (!both_ran) {
    std::fprintf(stderr, "bench_panel: a traced program ended before the window did\n");
    calls.judged = verdict::missed;
    print_figure(calls);
    return;
  }
  calls.value = of_panel.per_poll();
  calls.baseline = of_poller.per_poll();
  calls.judged = at_most(calls.value, 5);
  print_figure(calls);
}

// Peak memory in kB and exec to first frame in ms of one start.
struct start_sample {
  double peak_kb = NAN;
  double first_frame_ms = NAN;
};

start_sample measure_start(bool panel) {
  fake_daemon daemon;
  pty_session terminal;
  start_sample sample;
  if (panel && daemon.start() < 0) return sample;
  const auto command = panel ? tondrik_command(daemon) : std::vector<std::string>{ONE_LINE_PATH};
  if (start_and_settle(terminal, daemon, command, panel) < 0) return sample;
  const auto chunks = terminal.chunks();
  if (chunks.empty()) return sample;
  sample.first_frame_ms =
      std::chrono::duration<double, std::milli>(chunks.back().at - terminal.started_at()).count();
  sample.peak_kb = peak_resident_kb(terminal.pid());
  return sample;
}

// Figure 7: peak resident memory and exec to first frame, beside the
// one-line curses program, the starts taking turns.
void start_figures(const settings &chosen) {
  std::vector<double> panel_kb, panel_ms, line_kb, line_ms;
  for (int i = 0; i < chosen.starts; ++i) {
    const start_sample panel = measure_start(true);
    const start_sample line = measure_start(false);
    panel_kb.push_back(panel.peak_kb);
    panel_ms.push_back(panel.first_frame_ms);
    line_kb.push_back(line.peak_kb);
    line_ms.push_back(line.first_frame_ms);
  }
  auto memory = make_figure("peak_resident_kb", "peak resident memory (VmHWM)", "kB",
                            median(panel_kb), median(line_kb), "ratio <= 1.15");
  memory.judged = at_most(figure_ratio(memory), 1.15);
  auto start = make_figure("exec_to_first_frame_ms", "exec to first frame, median", "ms",
                           median(panel_ms), median(line_ms), "ratio <= 1.15");
  start.judged = at_most(figure_ratio(start), 1.15);
  print_figure(memory);
  print_figure(start);
}

// The clock figures of one panel: from each daemon's whole second to the
// terminal's first output after the reply that brought it, the seconds that
// no poll brought or that two polls read, and the polls a second.
struct clock_record {
  std::vector<double> tick_to_shown_ms;
  int skipped = 0;
  int polled_twice = 0;
  double polls_per_second = NAN;
  // Each poll that skipped a second or read one twice, and the poll before
  // it: when each was asked against the whole second it read, what it read.
  std::vector<std::string> misses;
};

// One line of clock_record::misses.
std::string describe_miss(const status_exchange &before, const status_exchange &now,
                          const std::function<bench_clock::time_point(long long)> &second_begins) {
  const auto after_second = [&](const status_exchange &e) {
    return std::chrono::duration<double, std::milli>(e.asked_at -
                                                     second_begins(e.position_ms / 1000))
        .count();
  };
  const auto took = [](const status_exchange &e) {
    return std::chrono::duration<double, std::milli>(e.answered_at - e.asked_at).count();
  };
  char line[256];
  std::snprintf(line, sizeof line,
                "  read %lld ms, asked %.1f ms into its second, answered in %.1f ms, %.1f ms after "
                "the poll before, which read %lld ms, asked %.1f ms into its second",
                now.position_ms, after_second(now), took(now),
                std::chrono::duration<double, std::milli>(now.asked_at - before.asked_at).count(),
                before.position_ms, after_second(before));
  return line;
}

// Judges the exchanges after the first skip ones (the start-up, before the
// panel has two readouts to tell the rate by); second_begins gives the
// moment each whole second of the position began.
clock_record judge_clock(const std::vector<status_exchange> &exchanges,
                         const std::vector<terminal_chunk> &chunks, size_t skip,
                         const std::function<bench_clock::time_point(long long)> &second_begins) {
  clock_record record;
  if (exchanges.size() < skip + 2) return record;
  for (size_t i = skip + 1; i < exchanges.size(); ++i) {
    const status_exchange &before = exchanges[i - 1], &now = exchanges[i];
    if (before.position_ms < 0 || now.position_ms < 0) continue;
    const long long from = before.position_ms / 1000, to = now.position_ms / 1000;
    if (to == from) ++record.polled_twice;
    if (to > from + 1) record.skipped += static_cast<int>(to - from - 1);
    if (to == from || to > from + 1)
      record.misses.push_back(describe_miss(before, now, second_begins));
    if (to <= from) continue;
    const auto shown = std::find_if(chunks.begin(), chunks.end(), [&](const terminal_chunk &c) {
      return c.at >= now.answered_at;
    });
    if (shown == chunks.end()) continue;
    record.tick_to_shown_ms.push_back(
        std::chrono::duration<double, std::milli>(shown->at - second_begins(to)).count());
  }
  const auto span = exchanges.back().asked_at - exchanges[skip].asked_at;
  record.polls_per_second = static_cast<double>(exchanges.size() - skip - 1) /
                            std::chrono::duration<double>(span).count();
  return record;
}

// The moment at which the position of the daemon at path was 0, found by
// asking its status over and over until the hundredths change: the change
// lies between the ask before it and the reply that shows it.  quorin-sim's
// clock is the steady clock, so this holds for the whole run.
bool find_position_origin(const std::string &path, bench_clock::time_point &origin) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  long long last = -1;
  bench_clock::time_point last_asked;
  bool found = false;
  for (int ask = 0; ask < 20000 && !found; ++ask) {
    const auto asked = bench_clock::now();
    std::string reply;
    char buffer[512];
    if (write(fd, "STATUS\n", 7) != 7) break;
    while (reply.find("\nOK\n") == std::string::npos) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      reply.append(buffer, static_cast<size_t>(got));
    }
    const auto answered = bench_clock::now();
    const long long position = reply_position_ms(reply);
    if (position < 0) break;
    if (last >= 0 && position != last) {
      origin = last_asked + (answered - last_asked) / 2 - std::chrono::milliseconds(position);
      found = true;
    }
    last = position;
    last_asked = asked;
  }
  close(fd);
  return found;
}

// A panel on its terminal behind a proxy to the daemon at path.
struct proxied_panel {
  status_proxy proxy;
  pty_session terminal;

  int start(const std::string &path) {
    if (proxy.start(path) < 0) return -1;
    return terminal.start({panel_program, "-s", proxy.path()});
  }
};

void print_clock_figures(const std::string &key, const std::string &who, int seconds,
                         const clock_record &record, double rate_target) {
  auto tick_median =
      make_figure("tick_to_shown_median_ms_" + key, "tick to shown, median (" + who + ")", "ms",
                  median(record.tick_to_shown_ms), NAN, "<= 20");
  tick_median.judged = at_most(tick_median.value, 20);
  auto tick_p95 = make_figure("tick_to_shown_p95_ms_" + key, "tick to shown, p95 (" + who + ")",
                              "ms", quantile(record.tick_to_shown_ms, 0.95), NAN, "<= 40");
  tick_p95.judged = at_most(tick_p95.value, 40);
  auto missed = make_figure(
      "seconds_skipped_or_twice_" + key,
      "seconds skipped or polled twice in " + std::to_string(seconds) + " s (" + who + ")", "",
      record.skipped + record.polled_twice, NAN, "0");
  missed.judged = record.tick_to_shown_ms.empty() ? verdict::missed : at_most(missed.value, 0);
  char target[48];
  std::snprintf(target, sizeof target, "%.2f +- 0.02", rate_target);
  auto rate = make_figure("status_per_second_" + key, "STATUS a second, playing (" + who + ")", "",
                          record.polls_per_second, NAN, target);
  rate.judged =
      std::fabs(record.polls_per_second - rate_target) <= 0.02 ? verdict::met : verdict::missed;
  std::fprintf(stderr,
               "clock against %s, %d s: %zu new seconds shown, %d skipped, %d polled twice, "
               "%.4f STATUS a second\n",
               who.c_str(), seconds, record.tick_to_shown_ms.size(), record.skipped,
               record.polled_twice, record.polls_per_second);
  for (const std::string &miss : record.misses) std::fprintf(stderr, "%s\n", miss.c_str());
  for (const figure &f : {tick_median, tick_p95, missed, rate}) print_figure(f);
}

// The clock figures: each new second of the daemon's position from its tick
// to the terminal, against quorin-sim playing one long track at its own
// speed and against the fake daemon whose clock runs 5 % fast; the seconds
// skipped or read twice; and the STATUS exchanges a second, playing and
// paused.  The runs go at once, each panel behind a proxy that notes its
// exchanges.
void clock_figures(const settings &chosen) {
  fake_daemon fast;
  proxied_panel fast_panel;
  if (fast.start() < 0 || fast_panel.start(fast.path()) < 0) {
    std::fprintf(stderr, "bench_panel: the fast clock run failed to start\n");
    return;
  }
  fast.set_position(7, 1, 2);
  fast.set_clock_running(true, 1.05);
#ifdef QUORIN_SIM_PATH
  simulated_daemon playing, paused;
  proxied_panel sim_panel, paused_panel;
  bench_clock::time_point origin, origin_after;
  const bool sim_started =
      playing.start(QUORIN_SIM_PATH, false, {"--tracks", "99:59"}) == 0 &&
      paused.start(QUORIN_SIM_PATH, true) == 0 && find_position_origin(playing.path, origin) &&
      sim_panel.start(playing.path) == 0 && paused_panel.start(paused.path) == 0;
  if (!sim_started) std::fprintf(stderr, "bench_panel: the quorin-sim clock run failed to start\n");
#endif
  std::this_thread::sleep_for(std::chrono::seconds(chosen.fast_clock_seconds));
  // The first two polls come a plain second apart; the third is the first
  // that the daemon's clock times.
  constexpr size_t start_up = 2;
  const clock_record of_fast =
      judge_clock(fast_panel.proxy.exchanges(), fast_panel.terminal.chunks(), start_up,
                  [&](long long second) { return fast.second_begins(second); });
  fast_panel.terminal.end();
  print_clock_figures("fast_clock", "clock 5 % fast", chosen.fast_clock_seconds, of_fast, 1.05);
#ifdef QUORIN_SIM_PATH
  if (!sim_started) return;
  if (chosen.sim_clock_seconds > chosen.fast_clock_seconds) {
    std::this_thread::sleep_for(
        std::chrono::seconds(chosen.sim_clock_seconds - chosen.fast_clock_seconds));
  }
  const auto of_sim_exchanges = sim_panel.proxy.exchanges();
  const auto of_paused_exchanges = paused_panel.proxy.exchanges();
  if (find_position_origin(playing.path, origin_after)) {
    std::fprintf(stderr, "quorin-sim's position origin moved by %.3f ms over the run\n",
                 std::chrono::duration<double, std::milli>(origin_after - origin).count());
  }
  const clock_record of_sim =
      judge_clock(of_sim_exchanges, sim_panel.terminal.chunks(), start_up,
                  [&](long long second) { return origin + std::chrono::seconds(second); });
  print_clock_figures("quorin_sim", "quorin-sim", chosen.sim_clock_seconds, of_sim, 1.00);
  // Paused, the polls keep the plain second's wait of before: a little
  // under one a second, by the exchange and the wake-up.
  double paused_rate = NAN;
  if (of_paused_exchanges.size() > start_up + 1) {
    const auto span = of_paused_exchanges.back().asked_at - of_paused_exchanges[start_up].asked_at;
    paused_rate = static_cast<double>(of_paused_exchanges.size() - start_up - 1) /
                  std::chrono::duration<double>(span).count();
  }
  std::fprintf(stderr, "paused against quorin-sim: mean gap between polls %.3f ms\n",
               1000 / paused_rate);
  auto rate = make_figure("status_per_second_paused", "STATUS a second, paused (quorin-sim)", "",
                          paused_rate, NAN, "0.99 to 1.00");
  rate.judged = paused_rate >= 0.99 && paused_rate <= 1.0 ? verdict::met : verdict::missed;
  print_figure(rate);
#endif
}

settings read_settings(int argc, char **argv) {
  settings chosen;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--only") == 0) chosen.only = argv[i + 1];
    if (std::strcmp(argv[i], "--panel") == 0) panel_program = argv[i + 1];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) continue;
    if (std::strcmp(argv[i], "--keys") == 0) chosen.keys = value;
    if (std::strcmp(argv[i], "--idle-seconds") == 0) chosen.idle_seconds = value;
    if (std::strcmp(argv[i], "--starts") == 0) chosen.starts = value;
    if (std::strcmp(argv[i], "--sim-clock-seconds") == 0) chosen.sim_clock_seconds = value;
    if (std::strcmp(argv[i], "--fast-clock-seconds") == 0) chosen.fast_clock_seconds = value;
  }
  return chosen;
}

}  // namespace

int main(int argc, char **argv) {
  // A terminal or a daemon gone mid-write must not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  const settings chosen = read_settings(argc, argv);
  const auto wanted = [&](const char *group) {
    return chosen.only.empty() || chosen.only == group;
  };
  if (wanted("latency")) latency_figures(chosen);
  if (wanted("bytes")) terminal_byte_figures();
  if (wanted("start")) start_figures(chosen);
  if (wanted("idle")) idle_figures(chosen);
  if (wanted("syscalls")) syscall_figures(chosen);
  if (wanted("clock")) clock_figures(chosen);
  return 0;
}
