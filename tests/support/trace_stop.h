// Holding a program at one instant of its run with the system's tracing
// calls: right after it returns from its next write to a socket, where its
// waits are behind it and the next one has not begun.  Linux only; elsewhere
// it fails with ENOSYS and the tests that need it skip.
#pragma once

#include <sys/types.h>

#include <functional>

namespace support {

// Traces pid, runs provoke, and holds pid as it returns from its next sendto;
// runs at_stop there, then lets pid go.  Signals that pid receives meanwhile
// are passed on to it.  Returns 0, or -1 with errno set.
int hold_after_next_send(pid_t pid, const std::function<void()> &provoke,
                         const std::function<void()> &at_stop);

}  // namespace support
