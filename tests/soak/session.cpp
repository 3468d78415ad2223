#include "session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "checks.h"
#include "pty_open.h"
#include "pty_terminal.h"
#include "soak_daemon.h"
#include "temp_dir.h"

namespace soak {

namespace {

using std::chrono::milliseconds;
using support::within;

std::optional<termios> fresh_modes;

// Held while a program is started: the pseudo-terminal's descriptors become
// close-on-exec only after openpty returns, and a program started from
// another thread in between would keep this terminal open.
std::mutex start_mutex;

// The longest a session waits for its program to reach the panel, and to
// end once the user is done: far beyond any delay the daemon draws.
constexpr std::chrono::seconds start_limit{20};
constexpr std::chrono::seconds end_limit{40};
// The longest the panel may take to stop for the suspend key: it stops in
// the wait where the key arrives, a slow reply's included.
constexpr std::chrono::seconds stop_limit{5};
// How much of a flood without end the daemon has written when the panel is
// surely reading it: twice the largest send buffer it asks for.
constexpr size_t flood_under_way = size_t{8} << 20;

// What the job-control shell writes when the job stops, and when bg has
// continued it (see job_shell.cpp).
const std::string stopped_notice = "[job stopped]";
const std::string background_notice = "[job continued in the background]";
const std::string tty_output_notice = "[job stopped (tty output)]";

// True when the frame's rows without fields stand whole on the screen, and
// nothing of the shell's over them.
bool frame_whole(const support::pty_terminal &terminal) {
  static const std::pair<int, const char *> fixed_rows[] = {
      {0, "  _____________________________________"},
      {1, " |                                     |"},
      {3, " |  __________                         |"},
      {4, " | |          |  Play      Stop        |"},
      {6, " | |__________|  Rew       Forward     |"},
      {7, " |_____________________________________|"}};
  for (const auto &[row, text] : fixed_rows) {
    if (terminal.row_text(row) != text) return false;
  }
  return terminal.screen_text().find("[job") == std::string::npos;
}

// True once pid has ended; it is left for wait_exit to collect.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Sleeps for wait unless pid ends first; true when it has ended.
bool sleep_unless_ended(pid_t pid, clock::duration wait) {
  const deadline until = clock::now() + wait;
  for (;;) {
    if (has_ended(pid)) return true;
    const auto now = clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<clock::duration>(until - now, milliseconds(5)));
  }
}

void spin(microseconds wait) {
  const auto until = clock::now() + wait;
  while (clock::now() < until) {
  }
}

std::string substitute(const std::string &arg, const support::temp_dir &dir) {
  if (arg == socket_token) return dir.path("quorin");
  if (arg == missing_token) return dir.path("missing");
  return arg;
}

std::vector<std::string> command_of_session(const session_plan &plan,
                                            const session_settings &settings,
                                            const support::temp_dir &dir) {
  std::vector<std::string> argv;
  if (plan.line.job_control) {
    argv = {TONDRIK_SOAK_SHELL, dir.path("job.pid")};
    if (plan.line.hangup_ignored) argv.emplace_back("--ignore-hangup");
    for (const int sig : plan.line.ignored_signals) {
      argv.insert(argv.end(), {"--ignore", std::to_string(sig)});
    }
    if (plan.line.background_start) argv.emplace_back("--background");
  } else if (plan.line.hangup_ignored || !plan.line.ignored_signals.empty() ||
             plan.line.stderr_closed) {
    // The shell passes the ignored signals on through exec, as nohup does.
    std::string ignored = plan.line.hangup_ignored ? " HUP" : "";
    for (const int sig : plan.line.ignored_signals) ignored += " " + signal_name(sig).substr(3);
    const std::string trap = ignored.empty() ? "" : "trap ''" + ignored + "; ";
    const std::string closing = plan.line.stderr_closed ? " 2>&-" : "";
    argv = {"/bin/sh", "-c", trap + "exec \"$0\" \"$@\"" + closing};
  }
  argv.push_back(settings.program);
  for (const auto &arg : plan.line.args) argv.push_back(substitute(arg, dir));
  return argv;
}

std::string read_file(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// What the sanitizers logged into the session's directory, in files named
// after the log_path given them and the process id.
std::string sanitizer_logs(const support::temp_dir &dir) {
  std::string text;
  DIR *listing = opendir(dir.path().c_str());
  if (!listing) return text;
  while (const dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, 5, "asan.") == 0 || name.compare(0, 6, "ubsan.") == 0) {
      text += read_file(dir.path(name));
    }
  }
  closedir(listing);
  return text;
}

// What a process that outlived its deadline was doing, where the system
// tells: each thread's state and the kernel function it waits in.
// The most memory pid has held resident since it started its program, in
// KiB; none where the platform does not tell.  Not wait4's figure, which
// counts what the child held of the driver's memory before its exec.
std::optional<long> resident_high_water_kib(pid_t pid) {
#if defined(__linux__)
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
#else
  (void)pid;
  return std::nullopt;
#endif
}

// Once a reply without end has begun, waits until it has reached its limit
// (or the program has ended), and takes the program's peak memory then.
std::optional<long> peak_after_flood(const soak_daemon &daemon, pid_t program) {
  const deadline until = within(std::chrono::seconds(30));
  size_t flooded = daemon.record().flooded;
  if (flooded == 0) return std::nullopt;
  // A child that has ended is still there to kill until it is collected.
  while (flooded < flood_limit && !has_ended(program) && kill(program, 0) == 0 &&
         clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
    flooded = daemon.record().flooded;
  }
  if (flooded < flood_limit) return std::nullopt;
  return resident_high_water_kib(program);
}

std::string process_state(pid_t pid) {
#if defined(__linux__)
  std::string text;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *listing = opendir(tasks.c_str());
  if (!listing) return "gone";
  while (const dirent *entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    const std::string stat = read_file(task + "/stat");
    const size_t name_end = stat.rfind(") ");
    text += std::string(text.empty() ? "" : ", ") + "thread " + entry->d_name + " state " +
            (name_end != std::string::npos ? stat.substr(name_end + 2, 1) : "?") + " in " +
            read_file(task + "/wchan");
    // The system call's number and arguments, as the kernel shows them.
    std::string call = read_file(task + "/syscall");
    call = call.substr(0, call.find(' ', call.find(' ', call.find(' ') + 1) + 1));
    if (!call.empty()) text += " (system call " + call + ")";
  }
  closedir(listing);
  return text;
#else
  (void)pid;
  return "still running";
#endif
}

int signal_of(session_end::kind_type kind) {
  switch (kind) {
    case session_end::sigint:
      return SIGINT;
    case session_end::sighup:
      return SIGHUP;
    default:
      return SIGTERM;
  }
}

// True while a line the daemon received still waits for its reply's end, on
// a connection that stands.
bool exchange_open(const daemon_record &record) {
  int waiting = 0;
  for (const auto &event : record.events) {
    if (event.kind == daemon_event::line) ++waiting;
    if (event.kind == daemon_event::replied) --waiting;
    if (event.kind == daemon_event::client_eof || event.kind == daemon_event::closed) return false;
  }
  return waiting > 0;
}

// Carries out the user's side of a session that reached the panel.
class user {
 public:
  // job_file: where the job-control shell names its job.
  user(const session_plan &plan, support::pty_terminal &terminal, soak_daemon &daemon,
       session_outcome &outcome, std::string job_file)
      : plan_(plan),
        terminal_(terminal),
        daemon_(daemon),
        outcome_(outcome),
        job_file_(std::move(job_file)) {}

  // Names the job that the shell started, for signals meant for it, once
  // the shell has named it (right after it started it); false (and a
  // failure) when it named none in time.
  bool find_job() {
    const deadline until = within(start_limit);
    for (;;) {
      job_ = static_cast<pid_t>(std::atoi(read_file(job_file_).c_str()));
      if (job_ > 0) return true;
      if (clock::now() >= until) break;
      std::this_thread::sleep_for(milliseconds(2));
    }
    failures.push_back("the shell named no job");
    return false;
  }

  // A panel started in the background: it must stop before it touches the
  // terminal, and the shell's kill (SIGTERM, then SIGCONT) must end it
  // without a byte to the terminal (see check_background_start).
  void kill_after_background_start() {
    if (!find_job() ||
        !wait_for_notice(tty_output_notice, 0, "the start in the background", start_limit)) {
      return;
    }
    terminal_.send("kill\n");
    stopped_now();
  }

  // Returns once the user is done, or the program has ended on its own.
  void act() {
    if (plan_.line.job_control && !find_job()) return;
    for (const auto &event : plan_.events) {
      if (sleep_unless_ended(pid(), event.gap)) return;
      perform(event);
    }
    if (sleep_unless_ended(pid(), plan_.end.gap)) return;
    finish();
  }

  // The process that signals are meant for: the job under a shell.
  pid_t target() const { return job_ > 0 ? job_ : pid(); }

  std::optional<clock::time_point> stop_at;
  bool master_kept = false;           // the hang-up left the terminal's master open
  std::vector<std::string> failures;  // what went wrong on the way

 private:
  pid_t pid() const { return terminal_.pid(); }

  void type(const std::string &bytes, const std::vector<std::string> &commands) {
    terminal_.send(bytes);
    auto &run = outcome_.typed.back();
    run.insert(run.end(), commands.begin(), commands.end());
  }

  // A key that the terminal acts on by a signal: it discards the input not
  // yet read, which ends a run of keys, and the output not yet read.
  void type_discarding_key(const char *key) {
    outcome_.discarding_keys.push_back(clock::now());
    terminal_.send(key);
    outcome_.typed.emplace_back();
  }

  void perform(const user_event &event) {
    switch (event.kind) {
      case user_event::keys:
        type(event.bytes, event.commands);
        break;
      case user_event::lone_escape:
        terminal_.send("\x1b");
        std::this_thread::sleep_for(event.pause);
        terminal_.send(event.bytes);
        break;
      case user_event::resize:
        terminal_.resize(event.cols, event.rows);
        cols_ = event.cols;
        rows_ = event.rows;
        resized_ = true;
        break;
      case user_event::suspend:
        suspend(event.pause);
        break;
      case user_event::hangup:
        kill(target(), SIGHUP);
        break;
      case user_event::ignored_signal:
        kill(target(), event.sig);
        break;
      case user_event::freeze:
        freeze(event);
        break;
      case user_event::stop_fg:
        stop_and_fg(event.pause);
        break;
      case user_event::background:
        background_and_fg(event.pause);
        break;
    }
  }

  // The shell's notices of that text on the terminal so far.
  int notices(const std::string &notice) const {
    return whole_notices(terminal_.raw_output(), notice);
  }

  // Waits for one more of the shell's notice than before, or the program's
  // end; false (and a failure) when neither comes in time.
  bool wait_for_notice(const std::string &notice, int before, const char *after,
                       std::chrono::seconds limit = stop_limit) {
    if (terminal_.wait_for_screen([&] { return notices(notice) > before || has_ended(pid()); },
                                  within(limit))) {
      return !has_ended(pid());
    }
    failures.push_back("no \"" + notice + "\" within " + std::to_string(limit.count()) + "s of " +
                       after);
    return false;
  }

  // fg at the shell after a stop, whichever way it came; the panel must come
  // back drawn whole, the shell's notice gone from over it.
  void fg_after(milliseconds pause) {
    std::this_thread::sleep_for(pause);
    type_fg();
    std::this_thread::sleep_for(milliseconds(100));
    expect_whole_frame("fg");
  }

  // fg at the shell, and a wait until the job runs again: a key typed before
  // the shell has read the line would be the shell's, and a signal key
  // would discard the line, leaving the job stopped for good.
  void type_fg() {
    terminal_.send("fg\n");
    const deadline until = within(stop_limit);
    while (support::is_stopped(target()) && clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // SIGSTOP from outside: the shell takes the terminal and its modes back.
  void stop_and_fg(milliseconds pause) {
    const int before = notices(stopped_notice);
    kill(target(), SIGSTOP);
    outcome_.typed.emplace_back();  // the shell discards the keys left unread
    if (wait_for_notice(stopped_notice, before, "SIGSTOP")) fg_after(pause);
  }

  // Ctrl-Z, then bg while the shell reads in its raw mode: the panel, not in
  // the foreground, must not touch the terminal until fg.
  void background_and_fg(milliseconds pause) {
    if (!stop_by_key()) return;
    const int before = notices(background_notice);
    terminal_.send("bg\n");
    if (!wait_for_notice(background_notice, before, "bg")) return;
    const size_t quiet_from = terminal_.raw_size();
    std::this_thread::sleep_for(pause);
    const std::string out = terminal_.raw_output();
    if (out.size() > quiet_from) {
      failures.push_back("wrote \"" + printable(out.substr(quiet_from)) +
                         "\" to the terminal in the background");
    }
    fg_after(milliseconds(0));
  }

  // Ctrl-Z, and the shell's notice that the job stopped.
  bool stop_by_key() {
    const int before = notices(stopped_notice);
    type_discarding_key("\x1a");
    if (terminal_.wait_for_screen(
            [&] { return notices(stopped_notice) > before || has_ended(pid()); },
            within(stop_limit))) {
      return !has_ended(pid());
    }
    // The terminal discards its unread output as it takes the key, after the
    // key's signal went out: the shell's notice of a quick stop can go with
    // it.  A job still stopped long after is one the shell has taken back.
    if (support::is_stopped(target())) return true;
    failures.push_back("no \"" + stopped_notice + "\" within " +
                       std::to_string(stop_limit.count()) + "s of the suspend key");
    return false;
  }

  // Waits until the frame's fixed rows stand whole on the screen with none of
  // the shell's text over them, where the window holds the frame.
  // A resize waits for the key wait, and so does one that keys kept from it,
  // so that a panel held in an exchange since redraws the window as curses
  // last knew it.
  void expect_whole_frame(const char *after) {
    if (cols_ < 40 || rows_ < 8) return;
    const bool whole = terminal_.wait_for_screen(
        [&] { return has_ended(pid()) || frame_whole(terminal_); }, within(stop_limit));
    if (!whole && !(resized_ && exchange_open(daemon_.record()))) {
      failures.push_back(std::string("the panel was not drawn whole after ") + after);
    }
  }

  // Ctrl-Z, then fg at the shell once it says that the job stopped.  The
  // terminal discards unread input at the Ctrl-Z; a moment after fg lets a
  // key wait that began before the stop run out.
  void suspend(milliseconds pause) {
    if (stop_by_key()) fg_after(pause);
  }

  void stopped_now() {
    stop_at = clock::now();
    daemon_.note_stop();
  }

  void finish() {
    const session_end &end = plan_.end;
    switch (end.kind) {
      case session_end::quit_key:
        type(end.key, end.key_commands);
        outcome_.quit_typed = !has_ended(pid());
        return;
      case session_end::interrupt_key:
        type_discarding_key("\x03");
        stopped_now();
        return;
      case session_end::hang_up:
        if (end.timing == session_end::during_silence && !withhold_a_reply()) return;
        stopped_now();
        master_kept = end.keep_master && terminal_.hang_up_keeping_master() == 0;
        if (!master_kept) terminal_.hang_up();
        return;
      case session_end::frozen:
        freeze_and_stop(end);
        return;
      case session_end::sigkill:
      case session_end::fatal_signal:
        end_by_signal(end);
        return;
      case session_end::kill_job:
        kill_job(end);
        return;
      case session_end::flood_stop:
        stop_during_flood(end);
        return;
      case session_end::held_suspension:
        stop_held_suspension(end);
        return;
      default:
        break;
    }
    const int sig = signal_of(end.kind);
    if (end.timing == session_end::after_gap) {
      kill(target(), sig);
      stopped_now();
    } else if (end.timing == session_end::with_key) {
      type(end.key, end.key_commands);
      spin(end.jitter);
      kill(target(), sig);
      stopped_now();
    } else {
      daemon_.arm_signal(target(), sig, end.replies, end.jitter);
      const deadline until = within(std::chrono::seconds(3));
      while (!daemon_.signal_sent() && clock::now() < until && !has_ended(pid())) {
        std::this_thread::sleep_for(milliseconds(2));
      }
      if (const auto sent = daemon_.signal_sent()) {
        stop_at = *sent;
      } else if (!has_ended(pid())) {
        daemon_.arm_signal(target(), sig, 0, microseconds(0));
        kill(target(), sig);
        stopped_now();
      }
    }
  }

  // Has the daemon withhold its next reply, provoked by a key with no action,
  // and waits until it does; false when the program ended first.
  bool withhold_a_reply() {
    daemon_.withhold_next_reply();
    terminal_.send("x");
    const deadline until = within(std::chrono::seconds(10));
    while (!daemon_.withholding() && clock::now() < until) {
      if (sleep_unless_ended(pid(), milliseconds(2))) return false;
    }
    return daemon_.withholding();
  }

  // Output stopped by Ctrl-S, or a reader that stops reading, for a while;
  // then the output flows again and the panel goes on.
  void freeze(const user_event &event) {
    if (event.stall) {
      terminal_.stall_output();
    } else {
      terminal_.send("\x13");
    }
    std::this_thread::sleep_for(event.pause);
    if (event.stall) {
      terminal_.resume_output();
    } else {
      terminal_.send("\x11");
    }
  }

  // Ctrl-S or a stalled reader, maybe a resize or Ctrl-L whose drawing then
  // blocks, and a stop signal.
  void freeze_and_stop(const session_end &end) {
    if (end.stall_reader) {
      terminal_.stall_output();
    } else {
      terminal_.send("\x13");
    }
    if (end.provoke && end.redraw_key) {
      terminal_.send("\x0c");
      std::this_thread::sleep_for(milliseconds(50));
    } else if (end.provoke) {
      terminal_.resize(cols_ + 1, rows_ + 1);
      std::this_thread::sleep_for(milliseconds(50));
    }
    kill(target(), end.sig);
    stopped_now();
  }

  // The next STATUS reply floods without end, faster than the panel reads;
  // once it is well under way, maybe Ctrl-Z and fg, then a stop signal or
  // the interrupt key.  The panel must stop for Ctrl-Z and end at the stop
  // as it does anywhere else.
  void stop_during_flood(const session_end &end) {
    daemon_.flood_next_status(end.digits);
    const deadline until = within(std::chrono::seconds(10));
    while (daemon_.record().flooded < flood_under_way && clock::now() < until) {
      if (sleep_unless_ended(pid(), milliseconds(2))) return;
    }
    if (daemon_.record().flooded < flood_under_way) {
      failures.push_back("the panel read no flood within 10s");
      return;
    }
    if (end.suspend_first) {
      if (!stop_by_key()) return;
      type_fg();
      expect_whole_frame("fg during a flood");
    }
    if (end.by_key) {
      type_discarding_key("\x03");
    } else {
      kill(target(), end.sig);
    }
    stopped_now();
  }

  // A reader that stops reading, then SIGTSTP from outside (as "kill -TSTP"
  // from another terminal): the suspension's leaving of the screen blocks,
  // and a stop signal then must end the panel, never leave it stopped.  Not
  // the suspend key, nor Ctrl-S: on Linux the key starts output that Ctrl-S
  // stopped and discards what a stalled reader left unread, so the
  // suspension would go through; and the harness can't tell when Ctrl-S has
  // taken effect, while stall_output returns once the output is full.
  void stop_held_suspension(const session_end &end) {
    terminal_.stall_output();
    kill(target(), SIGTSTP);
    std::this_thread::sleep_for(end.hold);
    kill(target(), end.sig);
    stopped_now();
  }

  // A signal that ends the program by itself, by the quit key or from outside.
  void end_by_signal(const session_end &end) {
    if (end.by_key) {
      type_discarding_key("\x1c");
    } else {
      kill(target(), end.kind == session_end::sigkill ? SIGKILL : end.sig);
    }
    outcome_.ending_signal_sent = true;
    stopped_now();
  }

  // Ctrl-Z, maybe bg, and the shell's kill: the panel, continued in the
  // background, must end at once without a byte to the terminal.
  void kill_job(const session_end &end) {
    if (!stop_by_key()) return;
    if (end.background) {
      const int before = notices(background_notice);
      terminal_.send("bg\n");
      if (!wait_for_notice(background_notice, before, "bg")) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    outcome_.quiet_from = terminal_.raw_size();
    terminal_.send("kill\n");
    stopped_now();
  }

  const session_plan &plan_;
  support::pty_terminal &terminal_;
  soak_daemon &daemon_;
  session_outcome &outcome_;
  const std::string job_file_;
  pid_t job_ = -1;
  int cols_ = 80, rows_ = 24;  // the window's size as the last resize left it
  bool resized_ = false;
};

// Whether the end must come at once; a hang-up must also under nohup,
// since the terminal is gone.
bool prompt_stop_kind(const session_plan &plan) {
  switch (plan.end.kind) {
    case session_end::quit_key:
    case session_end::sigkill:
      return false;
    default:
      return true;
  }
}

std::string describe_record(const daemon_record &record, clock::time_point start) {
  static const char *kinds[] = {"connected", "extra connection", "line",   "replied",
                                "closed",    "client eof",       "partial"};
  std::string text;
  for (const auto &event : record.events) {
    text += "  " +
            std::to_string(std::chrono::duration_cast<milliseconds>(event.at - start).count()) +
            "ms " + kinds[event.kind];
    if (!event.text.empty()) text += " \"" + printable(event.text, 60) + "\"";
    if (event.early) text += " (early)";
    if (event.mid_reply) text += " (mid-reply)";
    if (event.ends_panel) text += " (unreadable)";
    text += "\n";
  }
  return text;
}

bool polled_once(const daemon_record &record) {
  for (const auto &line : record.lines()) {
    if (line == "STATUS") return true;
  }
  return false;
}

// True while the client's connection stands: accepted, and neither side has
// closed it yet.
bool connection_open(const daemon_record &record) {
  bool open = false;
  for (const auto &event : record.events) {
    if (event.kind == daemon_event::connected) open = true;
    if (event.kind == daemon_event::client_eof || event.kind == daemon_event::closed) open = false;
  }
  return open;
}

// The time from a stop to the end of the connection, when it was open at the
// stop.  A panel that acts on the stop closes it at once; one that the daemon
// had to close (a withheld reply released) did not.
std::optional<clock::duration> close_after(const daemon_record &record, clock::time_point stop) {
  bool open = false;
  for (const auto &event : record.events) {
    const bool ends = event.kind == daemon_event::client_eof || event.kind == daemon_event::closed;
    if (event.at >= stop && ends) return open ? std::optional(event.at - stop) : std::nullopt;
    if (event.kind == daemon_event::connected) open = true;
    if (ends) open = false;
  }
  return std::nullopt;
}

// What the start-up end does when it is due: the terminal's hang-up, or its
// signal to the program, or under a shell to the job that the shell names
// (asked then, as the shell names it only once it has started it).
std::function<void()> start_action(const session_plan &plan, support::pty_terminal &terminal,
                                   const std::atomic<pid_t> &program, const std::string &job_file) {
  if (plan.end.sig == 0) return [&terminal] { terminal.hang_up(); };
  const bool job_control = plan.line.job_control;
  const int sig = plan.end.sig;
  return [job_control, sig, &program, job_file] {
    const deadline until = within(std::chrono::seconds(1));
    for (;;) {
      const pid_t pid =
          job_control ? static_cast<pid_t>(std::atoi(read_file(job_file).c_str())) : program.load();
      if (pid > 0) kill(pid, sig);
      if (pid > 0 || clock::now() >= until) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
  };
}

}  // namespace

int whole_notices(const std::string &out, const std::string &notice) {
  int n = 0;
  for (size_t at = 0; (at = out.find(notice, at)) != std::string::npos; at += notice.size()) {
    if (out.find('\n', at + notice.size()) != std::string::npos) ++n;
  }
  return n;
}

int learn_fresh_modes() {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (support::open_pty(master, slave, size) < 0) return -1;
  termios modes{};
  const int result = tcgetattr(slave, &modes);
  close(master);
  close(slave);
  if (result < 0) return -1;
  fresh_modes = modes;
  return 0;
}

session_result run_session(const session_plan &plan, const session_settings &settings) {
  session_result result;
  support::temp_dir dir;
  soak_daemon daemon(plan);
  if (dir.path().empty() || daemon.start(dir.path("quorin")) < 0) {
    result.failures.push_back(std::string("could not set up: ") + std::strerror(errno));
    return result;
  }
  session_outcome outcome;
  outcome.modes_before = fresh_modes;
  support::pty_options options;
  options.env = {
      {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:log_path=" + dir.path("asan")},
      {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:log_path=" + dir.path("ubsan")}};
  support::pty_terminal terminal;
  std::atomic<pid_t> program{-1};
  if (plan.end.kind == session_end::startup_signal) {
    daemon.arm_start_action(start_action(plan, terminal, program, dir.path("job.pid")),
                            plan.end.start_line, plan.end.jitter);
  }
  const clock::time_point start = clock::now();
  {
    std::lock_guard<std::mutex> lock(start_mutex);
    if (terminal.start(command_of_session(plan, settings, dir), options) < 0) {
      result.failures.push_back(std::string("could not start: ") + std::strerror(errno));
      return result;
    }
  }
  program = terminal.pid();
  user person(plan, terminal, daemon, outcome, dir.path("job.pid"));
  bool hung_up = false;
  if (plan.end.kind == session_end::startup_signal) {
    daemon.wait_until(
        [&](const daemon_record &) {
          return daemon.signal_sent().has_value() ||
                 (has_ended(terminal.pid()) && !daemon.start_action_under_way());
        },
        start + start_limit);
    person.stop_at = daemon.signal_sent();
    outcome.start_signal_sent = person.stop_at.has_value();
    daemon.release(milliseconds(2000));
  } else if (plan.line.background_start) {
    person.kill_after_background_start();
    daemon.release(milliseconds(2000));
  } else if (plan.line.panel()) {
    const bool polled = daemon.wait_until(
        [&](const daemon_record &record) {
          return polled_once(record) || has_ended(terminal.pid());
        },
        start + start_limit);
    if (!polled) {
      result.failures.push_back("no STATUS within " + std::to_string(start_limit.count()) + "s");
    }
    if (polled && !has_ended(terminal.pid())) person.act();
    outcome.flood_peak_kib = peak_after_flood(daemon, person.target());
    daemon.release(milliseconds(2000));
    hung_up = plan.end.kind == session_end::hang_up && person.stop_at && !person.master_kept;
    outcome.master_kept = person.master_kept;
  }
  if (plan.end.kind == session_end::startup_signal && plan.end.sig == 0) {
    hung_up = outcome.start_signal_sent;
  }
  const deadline until =
      person.stop_at ? *person.stop_at + std::chrono::seconds(10) : within(end_limit);
  std::string stuck;
  bool left_stopped = false;
  if (!sleep_unless_ended(terminal.pid(), until - clock::now())) {
    stuck = process_state(person.target());
    left_stopped = stuck.find("state T ") != std::string::npos;
    if (person.target() != terminal.pid()) stuck += "; the shell: " + process_state(terminal.pid());
    if (person.target() != terminal.pid()) kill(person.target(), SIGKILL);
  }
  outcome.status = terminal.wait_exit(until);
  const clock::time_point ended = clock::now();
  outcome.wall = ended - start;
  if (person.stop_at) {
    outcome.prompt_stop = prompt_stop_kind(plan);
    outcome.stop_to_exit = ended - *person.stop_at;
  }
  if (!hung_up) {
    outcome.output = terminal.raw_output();
    outcome.screen = terminal.screen_text();
    outcome.modes_after = terminal.terminal_modes();
  }
  // The program's last lines may still wait in the socket: let the daemon
  // read up to the end of the stream before its record is judged.
  daemon.wait_until([](const daemon_record &record) { return !connection_open(record); },
                    within(std::chrono::seconds(5)));
  daemon.stop();
  const daemon_record record = daemon.record();
  outcome.sanitizer_report = sanitizer_logs(dir);
  if (person.stop_at) outcome.stop_to_close = close_after(record, *person.stop_at);
  if (outcome.prompt_stop) result.stop_to_exit = outcome.stop_to_exit;
  if (outcome.prompt_stop) result.stop_to_close = outcome.stop_to_close;
  result.cpu_time = outcome.status.cpu_time;
  result.wall = outcome.wall;
  for (auto &failure : person.failures) result.failures.push_back(std::move(failure));
  // A panel must never be left stopped: a stop signal ends it, stopped or not.
  if (left_stopped) result.failures.push_back("left stopped at the deadline");
  for (auto &failure : check_session(plan, outcome, record)) {
    result.failures.push_back(std::move(failure));
  }
  if (settings.verbose || !result.failures.empty()) {
    result.details = "daemon:\n" + describe_record(record, start);
    if (!stuck.empty()) result.details += "at the deadline: " + stuck + "\n";
    if (outcome.screen) result.details += "screen:\n" + *outcome.screen;
    if (outcome.output) {
      const std::string &out = *outcome.output;
      const size_t tail = std::min<size_t>(out.size(), 2000);
      result.details += "output, the last " + std::to_string(tail) +
                        " bytes: " + printable(out.substr(out.size() - tail), tail) + "\n";
    }
  }
  return result;
}

}  // namespace soak
