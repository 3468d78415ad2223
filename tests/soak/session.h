// Carrying out one soak session: the program on a new pseudo-terminal
// against its own misbehaving daemon, driven as the plan says.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "plan.h"

namespace soak {

struct session_settings {
  std::string program;   // the tondrik to run
  bool verbose = false;  // add the daemon's record and the screen to a failure
};

struct session_result {
  std::vector<std::string> failures;  // empty when it passed
  std::string details;                // verbose: the record and the screen
  // For the run's summary: from a stop that must end the panel at once to
  // its end, when there was one; and the program's CPU and wall time.
  std::optional<std::chrono::steady_clock::duration> stop_to_exit;
  // From that stop to the end of the program's connection, when it was open.
  std::optional<std::chrono::steady_clock::duration> stop_to_close;
  std::chrono::microseconds cpu_time{0};
  std::chrono::steady_clock::duration wall{0};
};

// Takes the terminal modes that a new pseudo-terminal starts with, which
// every session must find again at its end.  Call once, before any session.
int learn_fresh_modes();

session_result run_session(const session_plan &plan, const session_settings &settings);

// How many of the job shell's notices with this text have come whole in out,
// the end of their line included.  The terminal passes a notice on in parts
// (its text, then the CR LF it makes of the closing newline), and what
// follows the text of a notice not yet whole is still the shell's.
int whole_notices(const std::string &out, const std::string &notice);

}  // namespace soak
