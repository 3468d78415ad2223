// Driving a program on a terminal that takes no output into a write that
// blocks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "deadline.h"
#include "fake_daemon.h"
#include "pty_terminal.h"

namespace support {

// Moves the daemon's status on and presses a key with no action, over and
// over, until pid's write of the new status blocks: round n's status is
// status_at(n), from 1 on.  True once the write blocks, false when the
// deadline passed first or a key could not be typed.
bool block_in_status_update(fake_daemon &daemon, pty_terminal &terminal, pid_t pid,
                            const std::function<std::string(int)> &status_at, deadline until);

}  // namespace support
