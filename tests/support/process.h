// Child processes of the end-to-end tests: how they ended, and the
// environment they are started with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"

namespace support {

// How a child process ended.
struct exit_status {
  int code = -1;           // the exit status, -1 unless the child exited
  int signal = 0;          // the signal that ended it, 0 if none
  bool timed_out = false;  // the deadline passed and the child was killed
  // The user and system CPU time the child used, as wait4 reports it.
  std::chrono::microseconds cpu_time{0};
  // The most memory the child held resident, in KiB, as wait4 reports it:
  // this counts what a forked child held of its parent's memory before its
  // exec, so it tells a program's own only after a small parent.
  long peak_resident_kib = 0;

  bool exited() const { return code >= 0; }
  bool operator==(int expected_code) const { return code == expected_code && !timed_out; }
};

// "exit 64", "signal 13", "killed after the deadline".
std::string describe(const exit_status &status);
std::ostream &operator<<(std::ostream &out, const exit_status &status);

// One change to the inherited environment: a value sets the variable, none
// removes it.
using env_change = std::pair<std::string, std::optional<std::string>>;

// The parent's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> make_environment(const std::vector<env_change> &changes);

// Pointers into strings, ended by a null pointer, as execve takes them.
std::vector<char *> c_strings(std::vector<std::string> &strings);

// Waits for pid to end; kills it with SIGKILL once the deadline has passed.
exit_status wait_child(pid_t pid, deadline until);

// Waits until pid sleeps in a blocking call, or the deadline passes.  After
// the fake daemon has taken a command whose reply it holds back, the client
// sleeps only in the read of that reply, so a signal sent then lands inside
// the read.  Where the platform gives no way to see a process's state, it
// returns true at once.
bool wait_until_asleep(pid_t pid, deadline until);

// True when pid is seen asleep in a write every time over a stretch of
// checks (about a tenth of a second): blocked in it, not spinning.  On Linux
// the call is read from /proc; elsewhere any sleep counts.
bool stays_blocked_in_write(pid_t pid);

// True while pid is stopped by a stop signal (not by a tracer).  Where the
// platform gives no way to see a process's state, always false.
bool is_stopped(pid_t pid);

// In a freshly forked child: default dispositions and an empty signal mask,
// so that the program starts as it would from a shell.
void reset_signals_in_child();

}  // namespace support
