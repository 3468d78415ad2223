// A shell with job control, cut down to what the soak needs: it runs one
// program as the foreground job of its terminal, says so on the terminal
// when the job stops, continues it in the foreground once "fg" is typed, and
// passes a hang-up on to it, as a login shell does.  It ends as the job ends,
// with its status.
//
//   tondrik_soak_shell PIDFILE [--ignore-hangup] PROGRAM [ARGUMENT...]
//
// The job's process id goes into PIDFILE, for signals meant for the job.
// With --ignore-hangup the job starts with SIGHUP ignored, as under nohup.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// What the shell writes when the job stops; the soak waits for it.
constexpr const char stopped_notice[] = "\r\n[job stopped]\r\n";
// What it writes when it finds the terminal's input left non-blocking, which
// the terminal's open file shares between the shell and the job; the soak
// takes it as a fault of the job.
constexpr const char nonblocking_notice[] = "\r\n[job left the input non-blocking]\r\n";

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

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// The job control signals and the keyboard's are the job's, not the shell's.
constexpr int shell_ignores[] = {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT};

[[noreturn]] void run_job(bool ignore_hangup, char **argv) {
  setpgid(0, 0);
  tcsetpgrp(STDIN_FILENO, getpid());  // SIGTTOU is still ignored here
  for (const int sig : shell_ignores) signal(sig, SIG_DFL);
  signal(SIGHUP, ignore_hangup ? SIG_IGN : SIG_DFL);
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

// A hang-up of the terminal goes on to the job, stopped or not.
void pass_on_hangup(pid_t job) {
  if (!hung_up) return;
  hung_up = 0;
  kill(-job, SIGHUP);
  kill(-job, SIGCONT);
}

// Reads the terminal until a line "fg", its end or a hang-up; true for "fg".
bool read_fg() {
  std::string line;
  for (;;) {
    check_blocking();
    char c;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) {
      if (hung_up) return false;
      continue;
    }
    if (got <= 0) return false;
    if (c == '\r' || c == '\n') {
      if (line == "fg") return true;
      line.clear();
    } else {
      line += c;
    }
  }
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

}  // namespace

int main(int argc, char **argv) {
  int first = 2;
  const bool ignore_hangup = argc > 2 && std::strcmp(argv[2], "--ignore-hangup") == 0;
  if (ignore_hangup) ++first;
  if (argc <= first) {
    std::fprintf(stderr,
                 "usage: tondrik_soak_shell PIDFILE [--ignore-hangup] PROGRAM [ARGUMENT...]\n");
    return 64;
  }
  for (const int sig : shell_ignores) signal(sig, SIG_IGN);
  set_handler(SIGHUP, on_hangup);
  const pid_t job = fork();
  if (job < 0) return 71;
  if (job == 0) run_job(ignore_hangup, argv + first);
  setpgid(job, job);
  if (write_pid_file(argv[1], job) < 0) {
    kill(job, SIGKILL);
    return 73;
  }
  for (;;) {
    int raw = 0;
    if (waitpid(job, &raw, WUNTRACED) < 0) {
      if (errno != EINTR) return 71;
      pass_on_hangup(job);
      continue;
    }
    if (!WIFSTOPPED(raw)) {
      check_blocking();
      end_like(raw);
    }
    tcsetpgrp(STDIN_FILENO, getpgrp());
    notify(stopped_notice);
    if (read_fg()) {
      tcsetpgrp(STDIN_FILENO, job);
      kill(-job, SIGCONT);
    } else {
      pass_on_hangup(job);
    }
  }
}
