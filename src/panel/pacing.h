// The pace of the status polling: the time-out of the key wait, chosen so
// that a poll comes just after each new second of a position that runs, and
// a plain second where it does not.  Pure: the time is given, never read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "panel/status.h"

using pacing_clock = std::chrono::steady_clock;

// The key wait's time-out where the position does not run: the plain poll.
inline constexpr std::chrono::milliseconds plain_wait{1000};

// What one poll read, as far as its pace goes, when it asked and when its
// reply arrived: the daemon read the position somewhere between the two.
struct readout {
  int track = 0;
  int minutes = 0;
  int seconds = 0;
  std::optional<second_fraction> fraction;
  pacing_clock::time_point asked;
  pacing_clock::time_point arrived;
};

// The key wait's time-out for a wait that begins at now, after the latest
// readout and the one before it (none for the first poll); key_between
// tells that a key came between the two, so that a command may have moved
// the position.  While the position runs (the two at least half a second
// apart, on the same track, each with a fraction, the position advanced by
// the time that passed within 10 % of it, and not surely by less than it),
// the wait ends a few milliseconds
// after the daemon's next whole second, reckoned at the slowest rate the two
// readouts allow so that it is never early; where that second comes before
// earliest, after the first whole second that does not.  Where no such
// second falls within plain_wait, where the position does not run, and
// where the latest readout is more than plain_wait old, the wait is
// plain_wait.  Never longer than plain_wait.
std::chrono::milliseconds key_wait_timeout(const std::optional<readout> &before,
                                           const readout &latest, bool key_between,
                                           pacing_clock::time_point earliest,
                                           pacing_clock::time_point now);

// The polls, at most eleven, in any ten seconds without a key.
inline constexpr size_t window_polls = 11;
inline constexpr std::chrono::milliseconds poll_window{10000};

// The last readouts since the last key, and the earliest moment at which
// the next poll keeps to the bound of window_polls in any poll_window.
// Each gap between two readouts counts for at most plain_wait, so that a
// plain wait after any run of polls keeps to the bound too.
class poll_pace {
 public:
  // Takes the readout of a poll; key_before tells that a key came since the
  // poll before, which starts the count again.
  void take(const readout &latest, bool key_before);
  // The key wait's time-out for a wait that begins at now.
  std::chrono::milliseconds wait(pacing_clock::time_point now) const;

 private:
  pacing_clock::time_point earliest_poll() const;

  std::optional<readout> before_, latest_;
  bool key_between_ = false;
  // The gaps between the readouts since the last key, newest last, each at
  // most plain_wait; gaps_ counts those that hold one.
  std::array<pacing_clock::duration, window_polls - 1> gaps_{};
  size_t gaps_taken_ = 0;
};
