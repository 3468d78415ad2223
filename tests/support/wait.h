// The wait that the fake daemon and the terminal share: a predicate checked
// again each time the recorder notes a change, until a deadline.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "deadline.h"

namespace support {

// Waits until pred holds, checking it once now and again whenever version
// (guarded by mutex, announced through changed) moves on; gives up at the
// deadline.  pred runs without the mutex held, so it may take it itself.
// Returns pred's last value.
inline bool wait_for_change(std::mutex &mutex, std::condition_variable &changed,
                            const unsigned long &version, const std::function<bool()> &pred,
                            deadline until) {
  for (;;) {
    unsigned long seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = version;
    }
    if (pred()) return true;
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_until(lock, until, [&] { return version != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace support
