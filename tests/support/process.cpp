#include "process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  auto changed = [&](const std::string &entry) {
    for (const auto &change : changes) {
      if (entry.compare(0, change.first.size() + 1, change.first + "=") == 0) return true;
    }
    return false;
  };
  for (char **entry = environ; *entry; ++entry) {
    if (!changed(*entry)) result.emplace_back(*entry);
  }
  for (const auto &change : changes) {
    if (change.second) result.push_back(change.first + "=" + *change.second);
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
  for (;;) {
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return status;
    if (clock::now() >= until) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      status.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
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
