// A shell with job control, cut down to what the soak needs: it runs one
// program as the foreground job of its terminal, says so on the terminal
// when the job stops, and passes a hang-up on to it, as a login shell does.
// It ends as the job ends, with its status.
//
//   tondrik_soak_shell PIDFILE [--ignore-hangup] [--ignore SIGNAL]... [--background]
//                      PROGRAM [ARGUMENT...]
//
// The job's process id goes into PIDFILE, for signals meant for the job.
// With --ignore-hangup the job starts with SIGHUP ignored, as under nohup;
// --ignore SIGNAL (a number) ignores that signal too.  With --background
// the job starts in the background, as "PROGRAM &" starts it, and the shell
// reads commands at once.
//
// While the job is stopped the shell takes the terminal back, discards the
// keys typed for the job, puts its own modes on it and reads commands in a
// raw mode of its own (no canonical input, no echo, no CR to NL), as a line
// editor does.  It knows:
//   fg          continue the job in the foreground, with the shell's modes
//   tcsetpgrp   give the job the terminal, with the shell's modes, but no
//               SIGCONT: the fg of a shell that continues only a stopped
//               job, for a job that runs in the background
//   bg          continue the job in the background; the shell reads on
//   kill        SIGTERM to the job, and SIGCONT after it when the job is
//               stopped, as bash's "kill %1"
//   stty [-]ixany  change the shell's own modes, as stty(1) would
// Lines end at CR or NL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the shell writes when the job stops; the soak waits for it.
constexpr const char stopped_notice[] = "\r\n[job stopped]\r\n";
// When a job continued in the background stops again (it touched the
// terminal); the soak takes it as a fault of the job.
constexpr const char stopped_in_background_notice[] = "\r\n[job stopped in the background]\r\n";
// When a job started in the background stops for SIGTTOU before it was ever
// in the foreground: it would have touched the terminal, as bash's
// "Stopped (tty output)" says.
constexpr const char tty_output_notice[] = "\r\n[job stopped (tty output)]\r\n";
constexpr const char background_notice[] = "\r\n[job continued in the background]\r\n";
// What it writes when it finds the terminal's input left non-blocking, which
// the terminal's open file shares between the shell and the job; the soak
// takes it as a fault of the job.
constexpr const char nonblocking_notice[] = "\r\n[job left the input non-blocking]\r\n";
// What it writes when the terminal's modes changed while it held them in its
// raw mode and the job ran in the background: only the job can have done it.
constexpr const char modes_notice[] =
    "\r\n[job changed the terminal's modes in the background]\r\n";

void notify(const char *notice) {
  (void)!write(STDOUT_FILENO, notice, std::strlen(notice));
}

// Says so, and clears the flag as a careful shell would, when the job left
// O_NONBLOCK on the terminal's input.
void check_blocking() {
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || !(flags & O_NONBLOCK)) return;
  notify(nonblocking_notice);
  fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

volatile sig_atomic_t hung_up = 0;

void on_hangup(int) {
  hung_up = 1;
}

// Only wakes the wait for the job's reports.
void on_child(int) {}

void set_handler(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// The job control signals and the keyboard's are the job's, not the shell's.
constexpr int shell_ignores[] = {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT};

struct job_options {
  bool ignore_hangup = false;
  bool background = false;   // started in the background
  std::vector<int> ignored;  // further signals the job starts with ignored
};

[[noreturn]] void run_job(const job_options &options, char **argv) {
  setpgid(0, 0);
  if (!options.background) tcsetpgrp(STDIN_FILENO, getpid());  // SIGTTOU is still ignored here
  for (const int sig : shell_ignores) signal(sig, SIG_DFL);
  signal(SIGHUP, options.ignore_hangup ? SIG_IGN : SIG_DFL);
  for (const int sig : options.ignored) signal(sig, SIG_IGN);
  execv(argv[0], argv);
  std::fprintf(stderr, "tondrik_soak_shell: %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

int write_pid_file(const char *path, pid_t pid) {
  const std::string partial = std::string(path) + ".new";
  const std::string text = std::to_string(pid) + "\n";
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written ? rename(partial.c_str(), path) : -1;
}

enum class job_state { running, stopped, ended };

// What the shell last heard of its job, from the reports that waitpid gives
// with WUNTRACED and WCONTINUED; once it has ended, its status.
job_state state = job_state::running;
int end_status = 0;
int stop_signal = 0;  // the signal of the last stop

void take_report(int raw_status) {
  if (WIFSTOPPED(raw_status)) {
    state = job_state::stopped;
    stop_signal = WSTOPSIG(raw_status);
  } else if (WIFCONTINUED(raw_status)) {
    state = job_state::running;
  } else {
    state = job_state::ended;
    end_status = raw_status;
  }
}

// Takes one report of the job's that waits, without waiting: 1 when it took
// one, 0 when none waits, -1 when waitpid failed.
int take_waiting_report(pid_t job) {
  int raw_status = 0;
  pid_t got;
  do {
    got = waitpid(job, &raw_status, WNOHANG | WUNTRACED | WCONTINUED);
  } while (got < 0 && errno == EINTR);
  if (got != job) return got < 0 ? -1 : 0;
  take_report(raw_status);
  return 1;
}

// Takes every report of the job's that waits, without waiting: the state
// the job is in at this instant, as far as the system has told.
job_state look_at_job(pid_t job) {
  while (state != job_state::ended && take_waiting_report(job) == 1) {
  }
  return state;
}

// Waits until the job has a report to give, and takes it, or until the
// terminal has hung up.  The hang-up's signal and SIGCHLD are held from the
// look at the job and the flag until the sleep, which lets them in: a
// hang-up that came at any instant before (even before the shell first
// waited) ends the wait, instead of being seen only at some later report.
void wait_for_report_or_hangup(pid_t job) {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGHUP);
  sigaddset(&held, SIGCHLD);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &held, &before);
  sigset_t asleep = before;
  sigdelset(&asleep, SIGHUP);
  sigdelset(&asleep, SIGCHLD);
  for (;;) {
    const int took = take_waiting_report(job);
    if (took < 0) _exit(71);
    if (took == 1 || hung_up) break;
    sigsuspend(&asleep);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Continues the job, which the system does at once: a stop from then on
// is a new one.
void continue_job(pid_t job) {
  kill(-job, SIGCONT);
  state = job_state::running;
}

// Sends sig to the job, and SIGCONT after it where the job is stopped, as a
// shell does: a running job is never sent SIGCONT.  (One that is ending may
// have a leak checker's tracer holding it stopped, which a SIGCONT would
// cut short, hanging its exit.)
void signal_and_continue_if_stopped(pid_t job, int sig) {
  kill(-job, sig);
  if (look_at_job(job) == job_state::stopped) continue_job(job);
}

// A hang-up of the terminal goes on to the job.
void pass_on_hangup(pid_t job) {
  if (!hung_up) return;
  hung_up = 0;
  signal_and_continue_if_stopped(job, SIGHUP);
}

// Ends the shell as the job ended: the same exit status or signal.
[[noreturn]] void end_like(int raw) {
  if (WIFEXITED(raw)) _exit(WEXITSTATUS(raw));
  const int sig = WTERMSIG(raw);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// The shell's own terminal modes, and its line editor's raw mode.
struct shell_modes {
  termios own{};
  termios raw{};
  bool known = false;

  void learn() {
    known = tcgetattr(STDIN_FILENO, &own) == 0;
    raw = own;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
  }
  void set(const termios &modes) const {
    if (known) tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);
  }
  // True when the terminal's modes are no longer the raw mode the shell set.
  bool raw_changed() const {
    termios now{};
    if (!known || tcgetattr(STDIN_FILENO, &now) < 0) return false;
    return now.c_iflag != raw.c_iflag || now.c_oflag != raw.c_oflag || now.c_lflag != raw.c_lflag ||
           now.c_cc[VMIN] != raw.c_cc[VMIN] || now.c_cc[VTIME] != raw.c_cc[VTIME];
  }
  // "stty ixany" and "stty -ixany": the shell's own modes change.
  void stty(const std::string &setting) {
    const bool off = setting[0] == '-';
    if (setting.substr(off ? 1 : 0) != "ixany") return;
    for (termios *modes : {&own, &raw}) {
      modes->c_iflag = off ? modes->c_iflag & ~static_cast<tcflag_t>(IXANY)
                           : modes->c_iflag | static_cast<tcflag_t>(IXANY);
    }
    set(raw);
  }
};

shell_modes modes;

// Whether the job has been in the foreground yet.
bool been_in_foreground = true;

// Reads commands in the raw mode while the job is stopped or in the
// background (from the start with background); returns once "fg" continued
// it in the foreground (true), or the terminal is gone (false).  Ends the
// shell when the job ends meanwhile.
bool read_commands(pid_t job, bool background) {
  std::string line;
  for (;;) {
    const job_state was = state;
    const job_state now = look_at_job(job);
    if (now == job_state::ended) {
      if (background && modes.raw_changed()) notify(modes_notice);
      check_blocking();
      modes.set(modes.own);
      end_like(end_status);
    }
    if (now == job_state::stopped && was != job_state::stopped && background) {
      const bool tty_output = !been_in_foreground && stop_signal == SIGTTOU;
      notify(tty_output ? tty_output_notice : stopped_in_background_notice);
    }
    if (hung_up) return false;
    check_blocking();
    pollfd terminal{STDIN_FILENO, POLLIN, 0};
    if (poll(&terminal, 1, 10) <= 0) continue;
    char c;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    if (line == "fg" || line == "tcsetpgrp") {
      if (background && modes.raw_changed()) notify(modes_notice);
      modes.set(modes.own);
      tcsetpgrp(STDIN_FILENO, job);
      been_in_foreground = true;
      if (line == "fg") continue_job(job);
      return true;
    }
    if (line == "bg") {
      if (background && modes.raw_changed()) notify(modes_notice);
      modes.set(modes.raw);
      background = true;
      continue_job(job);
      notify(background_notice);
    } else if (line == "kill") {
      background = true;  // the job goes on, if at all, in the background
      signal_and_continue_if_stopped(job, SIGTERM);
    } else if (line.compare(0, 5, "stty ") == 0 && line.size() > 5) {
      modes.stty(line.substr(5));
    }
    line.clear();
  }
}

// Waits for the job to end while the terminal is gone, passing hang-ups on.
// A job that stops from now on is sent SIGHUP and SIGCONT, as the system
// sends them to a stopped job whose shell has gone: it may have been on its
// way to a stop when the hang-up was passed on.
[[noreturn]] void wait_to_end(pid_t job) {
  for (;;) {
    pass_on_hangup(job);
    if (state == job_state::stopped) signal_and_continue_if_stopped(job, SIGHUP);
    if (state == job_state::ended) end_like(end_status);
    wait_for_report_or_hangup(job);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 64;
  job_options options;
  int first = 2;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--ignore-hangup") == 0) {
      options.ignore_hangup = true;
    } else if (std::strcmp(argv[first], "--background") == 0) {
      options.background = true;
    } else if (std::strcmp(argv[first], "--ignore") == 0 && first + 1 < argc) {
      options.ignored.push_back(std::atoi(argv[++first]));
    } else {
      break;
    }
  }
  if (argc <= first) {
    std::fprintf(stderr,
                 "usage: tondrik_soak_shell PIDFILE [--ignore-hangup] [--ignore SIGNAL]... "
                 "[--background] PROGRAM [ARGUMENT...]\n");
    return 64;
  }
  for (const int sig : shell_ignores) signal(sig, SIG_IGN);
  set_handler(SIGHUP, on_hangup);
  // The job's reports come with SIGCHLD; SA_RESTART keeps it from cutting
  // short the shell's writes and mode changes.
  set_handler(SIGCHLD, on_child, SA_RESTART);
  modes.learn();
  const pid_t job = fork();
  if (job < 0) return 71;
  if (job == 0) run_job(options, argv + first);
  setpgid(job, job);
  if (write_pid_file(argv[1], job) < 0) {
    kill(job, SIGKILL);
    return 73;
  }
  if (options.background) {
    // Back at the prompt at once, in the line editor's raw mode.
    been_in_foreground = false;
    modes.set(modes.raw);
    if (!read_commands(job, true)) wait_to_end(job);
  }
  for (;;) {
    wait_for_report_or_hangup(job);
    if (state == job_state::ended) {
      check_blocking();
      end_like(end_status);
    }
    if (hung_up) wait_to_end(job);
    if (state != job_state::stopped) continue;
    tcsetpgrp(STDIN_FILENO, getpgrp());
    // Keys typed for the job and still unread are no commands: a stop from
    // outside (SIGSTOP) leaves them, where the suspend key discards them.
    tcflush(STDIN_FILENO, TCIFLUSH);
    modes.set(modes.own);
    modes.set(modes.raw);
    notify(stopped_notice);
    if (!read_commands(job, false)) wait_to_end(job);
  }
}
