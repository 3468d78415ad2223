/*
 * Passes ppoll the caller's own mask, so signals blocked there stay pending until mask is
 * installed for a moment afterwards.
 */
#include "late_signals.h"

#include <cerrno>

namespace support {

volatile sig_atomic_t signal_on_return = 0;

int ppoll_handling_on_return(pollfd *fds, nfds_t count, const timespec *timeout,
                             const sigset_t *mask) {
  sigset_t held;
  sigprocmask(SIG_SETMASK, nullptr, &held);
  const int ready = ppoll(fds, count, timeout, &held);
  // Handlers let in below may change errno.
  const int saved = errno;
  if (signal_on_return) raise(signal_on_return);
  signal_on_return = 0;
  sigprocmask(SIG_SETMASK, mask, nullptr);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  errno = saved;
  return ready;
}

}  // namespace support
