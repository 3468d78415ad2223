// Deadlines for the waits of the end-to-end tests: a test never asserts a
// time, it only waits for an event until a generous deadline.
#pragma once

#include <chrono>

namespace support {

using clock = std::chrono::steady_clock;
using deadline = clock::time_point;

// The deadline that lies the given time from now.
inline deadline within(clock::duration wait) {
  return clock::now() + wait;
}

// A wait long enough for any step of a test on a loaded machine, sanitizers
// included; a test that needs it is failing anyway.
inline constexpr std::chrono::seconds patient{15};

// Milliseconds from now until d, at least 0; for poll's time-out.
inline int milliseconds_until(deadline d) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace support
