// What the manual promises, checked on one session once it has ended.
// Pure: the driver gathers the outcome, these functions judge it.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "plan.h"
#include "process.h"
#include "soak_daemon.h"

namespace soak {

// What the driver saw of one session.
struct session_outcome {
  support::exit_status status;
  // Every byte the program wrote to its terminal; none after a hang-up,
  // which takes the terminal away.
  std::optional<std::string> output;
  std::optional<std::string> screen;  // the screen's text at the end, likewise
  std::optional<termios> modes_before, modes_after;
  std::string sanitizer_report;  // what the sanitizers logged, "" for nothing
  // The commands of the keys typed, in order, in runs that the terminal
  // split where it discarded unread input (Ctrl-Z, the interrupt key).
  std::vector<std::vector<std::string>> typed = {{}};
  bool quit_typed = false;  // the quit key went out and nothing stopped the panel first
  // A stop that must end the panel at once, and the time from it to the end.
  bool prompt_stop = false;
  clock::duration stop_to_exit{0};
  // From the stop to the end of the program's connection, as the daemon saw
  // it (whichever side closed it); none when it had ended before the stop.
  // Unlike the exit, it leaves out the sanitizers' work at the exit, which a
  // busy machine stretches most.
  std::optional<clock::duration> stop_to_close;
  // A signal that ends the program by itself (SIGKILL, SIGQUIT and the like)
  // went out while it ran.
  bool ending_signal_sent = false;
  // The start-up signal went out.
  bool start_signal_sent = false;
  // A hang-up left the master open: the modes can be read, the screen is as
  // the hang-up found it.
  bool master_kept = false;
  // When the user typed a key that the terminal acts on by a signal and a
  // discard of the output not yet read (the suspend, interrupt and quit
  // keys): the panel's last bytes may go with it.
  std::vector<clock::time_point> discarding_keys;
  // Where the output stood when the panel, continued in the background, had
  // nothing more to write: nothing may follow.
  std::optional<size_t> quiet_from;
  clock::duration wall{0};
  // The most memory the program held resident, in KiB, once a reply without
  // end had reached its limit; none when there was none, or the platform
  // does not tell.
  std::optional<long> flood_peak_kib;
};

// The failures of a session, each a short text; empty when it passed.
std::vector<std::string> check_session(const session_plan &plan, const session_outcome &outcome,
                                       const daemon_record &record);

// The checks on the daemon's record alone (part of check_session).
std::vector<std::string> check_record(const session_plan &plan, const session_outcome &outcome,
                                      const daemon_record &record);

// True when commands is, run by run, a prefix of each run of typed, in
// order; with last_whole, the last run must have come in full.
bool fits_typed(const std::vector<std::string> &commands,
                const std::vector<std::vector<std::string>> &typed, bool last_whole);

}  // namespace soak
