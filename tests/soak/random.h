// The soak's source of chance: a small generator whose every draw follows
// from its seed alone, on every platform and standard library, so that a
// session's seed replays the same draws anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// SplitMix64: one 64-bit state, a fixed sequence per seed.
class chance {
 public:
  explicit chance(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A value in [0, n); 0 for n == 0.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // A value in [low, high].
  int64_t between(int64_t low, int64_t high) {
    return low + static_cast<int64_t>(below(static_cast<uint64_t>(high - low) + 1));
  }
  // True with the given chance in percent.
  bool percent(unsigned p) { return below(100) < p; }
  template <typename T>
  const T &pick(const std::vector<T> &items) {
    return items[below(items.size())];
  }
  // A seed for a generator of its own, so that one part's draws don't shift
  // another's.
  uint64_t fork() { return next(); }

 private:
  uint64_t state_;
};

}  // namespace soak
