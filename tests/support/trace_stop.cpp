#include "trace_stop.h"

#include <cerrno>

#ifdef __linux__
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

namespace support {

#ifdef __linux__

bool is_send(const traced_call &call) {
  return call.number == SYS_sendto;
}

bool is_mode_change(const traced_call &call) {
  const auto request = call.args[1];
  return call.number == SYS_ioctl &&
         (request == TCSETS || request == TCSETSW || request == TCSETSF);
}

int hold_after_next_call(pid_t pid, const std::function<void()> &provoke,
                         const std::function<void()> &at_stop, const call_filter &matches) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) < 0) return -1;
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) < 0 || waitpid(pid, &status, __WALL) < 0) {
    return -1;
  }
  provoke();
  bool entered = false;  // the tracee is inside a call that matches
  int pass_on = 0;       // a signal the tracee received meanwhile, passed on to it
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on) < 0) return -1;
    pass_on = 0;
    if (waitpid(pid, &status, __WALL) < 0 || !WIFSTOPPED(status)) return -1;
    const int stop = WSTOPSIG(status);
    if (stop != (SIGTRAP | 0x80)) {
      if (status >> 16 == 0) pass_on = stop;  // a signal, not a ptrace event
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) < 0) return -1;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      traced_call call;
      call.number = static_cast<long>(info.entry.nr);
      for (int i = 0; i < 6; ++i) call.args[i] = static_cast<unsigned long>(info.entry.args[i]);
      entered = matches(call);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && entered) {
      at_stop();
      return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) < 0 ? -1 : 0;
    }
  }
}

#else

bool is_send(const traced_call &) {
  return false;
}

bool is_mode_change(const traced_call &) {
  return false;
}

int hold_after_next_call(pid_t, const std::function<void()> &, const std::function<void()> &,
                         const call_filter &) {
  errno = ENOSYS;
  return -1;
}

#endif

}  // namespace support
