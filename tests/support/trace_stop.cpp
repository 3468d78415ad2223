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

namespace {

// Traces pid and holds it.  0, or -1 with errno set.
int seize(pid_t pid) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) < 0) return -1;
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) < 0 || waitpid(pid, &status, __WALL) < 0) {
    return -1;
  }
  return 0;
}

// Resumes the held pid with request, handing it the signal pass_on (0 for
// none), and waits until it is held again: the stop's signal, or -1 with
// errno set (ESRCH once pid has ended).  event tells a ptrace event's stop
// from a signal's.
int resume_until_held(pid_t pid, __ptrace_request request, int pass_on, bool &event) {
  int status = 0;
  if (ptrace(request, pid, nullptr, pass_on) < 0 || waitpid(pid, &status, __WALL) < 0) return -1;
  if (!WIFSTOPPED(status)) {
    errno = ESRCH;
    return -1;
  }
  event = status >> 16 != 0;
  return WSTOPSIG(status);
}

}  // namespace

int hold_after_next_call(pid_t pid, const std::function<void()> &provoke,
                         const std::function<void()> &at_stop, const call_filter &matches) {
  if (seize(pid) < 0) return -1;
  provoke();
  bool entered = false;  // the tracee is inside a call that matches
  int pass_on = 0;       // a signal the tracee received meanwhile, passed on to it
  for (bool event = false;;) {
    const int stop = resume_until_held(pid, PTRACE_SYSCALL, pass_on, event);
    if (stop < 0) return -1;
    pass_on = 0;
    if (stop != (SIGTRAP | 0x80)) {
      if (!event) pass_on = stop;  // a signal, not a ptrace event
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

int hold_around_next_handler(pid_t pid, const std::function<void()> &provoke,
                             const signal_filter &matches,
                             const std::function<void()> &before_handler,
                             const std::function<void()> &after_handler) {
  if (seize(pid) < 0) return -1;
  provoke();
  // Up to the signal: no system call stops on the way.
  int pass_on = 0;
  for (bool event = false;;) {
    const int stop = resume_until_held(pid, PTRACE_CONT, pass_on, event);
    if (stop < 0) return -1;
    pass_on = event ? 0 : stop;
    if (!event && matches(stop)) break;
  }
  before_handler();
  // Through the handler, up to its return to where the signal came.
  for (bool event = false;;) {
    const int stop = resume_until_held(pid, PTRACE_SYSCALL, pass_on, event);
    if (stop < 0) return -1;
    pass_on = 0;
    if (stop != (SIGTRAP | 0x80)) {
      if (!event) pass_on = stop;
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) < 0) return -1;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_rt_sigreturn) break;
  }
  after_handler();
  return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) < 0 ? -1 : 0;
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

int hold_around_next_handler(pid_t, const std::function<void()> &, const signal_filter &,
                             const std::function<void()> &, const std::function<void()> &) {
  errno = ENOSYS;
  return -1;
}

#endif

}  // namespace support
