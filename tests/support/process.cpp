#include "process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char **environ;

namespace support {

std::string describe(const exit_status &status) {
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
    if (done < 0 && errno != EINTR) return status;
    if (clock::now() >= until) {
      kill(pid, SIGKILL);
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
  return status;
}

void reset_signals_in_child() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace support
