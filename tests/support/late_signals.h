// A stand-in for ppoll that handles signals as FreeBSD's may: only as it
// returns, with a descriptor ready or the time-out, never by failing with
// EINTR.  For the program's waits through replace_signal_wait.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

namespace support {

// Waits as ppoll does, but with the caller's signals still blocked; then
// sends signal_on_return (when not 0) and lets in mask's signals on the way
// out, so that their handlers run before it returns what the wait found.
int ppoll_handling_on_return(pollfd *fds, nfds_t count, const timespec *timeout,
                             const sigset_t *mask);

// The signal that the next return of ppoll_handling_on_return sends, or 0.
extern volatile sig_atomic_t signal_on_return;

}  // namespace support
