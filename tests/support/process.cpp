#include "process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __FreeBSD__
#include <sys/sysctl.h>
#include <sys/user.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

extern char **environ;

namespace support {

std::string describe(const exit_status &status) {
  // A child killed at the deadline normally has signal 9 set as well, so this test comes first.
  if (status.timed_out) return "killed after the deadline";
  if (status.signal) return "signal " + std::to_string(status.signal);
  return "exit " + std::to_string(status.code);
}

std::ostream &operator<<(std::ostream &out, const exit_status &status) {
  return out << describe(status);
}

std::vector<std::string> make_environment(const std::vector<env_change> &changes) {
  std::vector<std::string> result;
  for (char **entry = environ; *entry; ++entry) result.emplace_back(*entry);
  // Changes apply in order, so a later change of a name overrides an earlier one.
  for (const auto &[name, value] : changes) {
    // With the "=" in the prefix, a change of TERM leaves TERMINFO alone.
    const std::string prefix = name + "=";
    result.erase(std::remove_if(result.begin(), result.end(),
                                [&](const std::string &entry) {
                                  return entry.compare(0, prefix.size(), prefix) == 0;
                                }),
                 result.end());
    if (value) result.push_back(prefix + *value);
  }
  return result;
}

// The pointers hold only while strings is neither changed nor destroyed.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> result;
  result.reserve(strings.size() + 1);
  for (auto &text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

exit_status wait_child(pid_t pid, deadline until) {
  exit_status status;
  int raw = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &raw, WNOHANG, &usage);
    if (done == pid) break;
    // A failure such as ECHILD returns the defaults, which describe gives as "exit -1".
    if (done < 0 && errno != EINTR) return status;
    if (clock::now() >= until) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it also reaps the child. One that exited
      // just before the kill keeps its own code, with timed_out set.
      while (wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
      }
      status.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  const auto micros = [](const timeval &t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  status.cpu_time = micros(usage.ru_utime) + micros(usage.ru_stime);
  status.peak_resident_kib = usage.ru_maxrss;  // KiB on Linux and on FreeBSD
  return status;
}

namespace {

// The process's state as the system reports it: 'S' asleep in the kernel,
// 'T' stopped by a signal, and so on (Linux's letters; FreeBSD's states are
// given the same ones); '?' when it can't be read.  The one call in the
// harness that differs by platform beside opening a terminal.
char process_state(pid_t pid) {
#if defined(__linux__)
  // The state follows the command name in parentheses, which may itself
  // hold blanks and parentheses.  Read with getline, which takes a read
  // that fails (the process reaped meanwhile: ESRCH) for the end of the
  // file; reading through stream iterators would throw.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t name_end = stat.rfind(") ");
  return name_end != std::string::npos && stat.size() > name_end + 2 ? stat[name_end + 2] : '?';
#elif defined(__FreeBSD__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  size_t size = sizeof info;
  if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size != sizeof info) return '?';
  if (info.ki_stat == SSLEEP) return 'S';
  if (info.ki_stat == SSTOP) return 'T';
  return 'R';
#else
  (void)pid;
  return '?';
#endif
}

// True when the process sleeps in the kernel, waiting for an event; true
// wherever the state can't be read.
bool asleep(pid_t pid) {
#if defined(__linux__) || defined(__FreeBSD__)
  return process_state(pid) == 'S';
#else
  (void)pid;
  return true;
#endif
}

// True when pid sleeps in a write: on Linux as /proc tells it, elsewhere
// whenever it sleeps.
bool asleep_in_write(pid_t pid) {
  if (!asleep(pid)) return false;
#ifdef __linux__
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return static_cast<bool>(in >> call) && call == SYS_write;
#else
  return true;
#endif
}

}  // namespace

bool wait_until_asleep(pid_t pid, deadline until) {
  for (;;) {
    if (asleep(pid)) return true;
    if (clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool stays_blocked_in_write(pid_t pid) {
  for (int check = 0; check < 20; ++check) {
    if (!asleep_in_write(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool is_stopped(pid_t pid) {
  return process_state(pid) == 'T';
}

// An exec keeps ignored signals ignored and the mask as it was, so both are reset here. The mask
// comes last, so that a signal held back until then meets the default action and not a handler
// inherited from the parent.
void reset_signals_in_child() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace support
