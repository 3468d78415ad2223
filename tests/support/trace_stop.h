// Holding a program at one instant of its run with the system's tracing
// calls: right after it returns from its next system call of a kind, such as
// a write to a socket, where its waits are behind it and the next one has not
// begun; or just before and just after the handler of a signal.  Linux only;
// elsewhere it fails with ENOSYS and the tests that need it skip.
#pragma once

#include <sys/types.h>

#include <functional>

namespace support {

// A system call as the tracer sees it enter: its number and arguments.
struct traced_call {
  long number = -1;
  unsigned long args[6] = {};
};

// True for the calls to hold the program after.
using call_filter = std::function<bool(const traced_call &)>;

// True for a write to a socket (sendto).
bool is_send(const traced_call &call);

// True for a change of a terminal's modes (tcsetattr), as curses makes the
// first while it starts.
bool is_mode_change(const traced_call &call);

// Traces pid, runs provoke, and holds pid as it returns from its next call
// that matches (a send, unless told); runs at_stop there, then lets pid go.
// Signals that pid receives meanwhile are passed on to it.  Returns 0, or -1
// with errno set.
int hold_after_next_call(pid_t pid, const std::function<void()> &provoke,
                         const std::function<void()> &at_stop,
                         const call_filter &matches = is_send);

// True for the signals to hold the program at.
using signal_filter = std::function<bool(int)>;

// Traces pid, runs provoke, and passes on every signal that pid receives
// until the first that matches: holds pid as that signal is about to be
// handled and runs before_handler; lets the handler run, holds pid again as
// the handler returns and runs after_handler; then lets pid go.  Returns 0,
// or -1 with errno set (ESRCH when pid ended before).
int hold_around_next_handler(pid_t pid, const std::function<void()> &provoke,
                             const signal_filter &matches,
                             const std::function<void()> &before_handler,
                             const std::function<void()> &after_handler);

}  // namespace support
