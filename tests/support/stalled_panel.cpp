#include "stalled_panel.h"

#include <chrono>
#include <thread>

#include "process.h"

namespace support {

bool block_in_status_update(fake_daemon &daemon, pty_terminal &terminal, pid_t pid,
                            const std::function<std::string(int)> &status_at, deadline until) {
  for (int round = 1; clock::now() < until; ++round) {
    daemon.set_status(status_at(round));
    const int polls = daemon.count("STATUS");
    if (terminal.send("x") < 0) return false;
    // Either that write blocks, or it went through and the key's poll
    // comes.
    while (clock::now() < until && daemon.count("STATUS") == polls) {
      if (stays_blocked_in_write(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return false;
}

}  // namespace support
