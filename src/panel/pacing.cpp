#include "panel/pacing.h"

#include <algorithm>
#include <cmath>

namespace {

using milliseconds_f = std::chrono::duration<double, std::milli>;

// How far apart two readouts must lie for their advance to tell a rate.
constexpr milliseconds_f shortest_pair{500};
// How far the advance may stray from the time that passed.
constexpr double rate_tolerance = 0.1;
// How long after the daemon's whole second the wait ends.
constexpr milliseconds_f after_the_second{2};

// The position in thousandths of a second; none where it can't be paced:
// no fraction, or a negative field.
std::optional<long long> position_thousandths(const readout &r) {
  if (!r.fraction || r.minutes < 0 || r.seconds < 0) return std::nullopt;
  return (static_cast<long long>(r.minutes) * 60 + r.seconds) * 1000 + r.fraction->thousandths;
}

double milliseconds_between(pacing_clock::time_point from, pacing_clock::time_point to) {
  return milliseconds_f(to - from).count();
}

// The slowest rate, in daemon seconds a second, that the two readouts
// allow while the position runs between them; none where it does not, and
// none where even the fastest rate they allow is below real time: there the
// daemon's second outlasts the longest wait, no poll a second can come just
// after each of them, and the poll comes a plain second after the one
// before.  Each fraction is read short of its true value by less than its
// unit, so the advance is at least the one read less the earlier one's
// unit, and less than the one read and the later one's unit.  The daemon
// read each position between its poll's ask and its reply's arrival, so at
// most from the earlier ask to the later arrival passed between the two,
// and at least from the earlier arrival to the later ask: a reply that came
// late can't make the rate seem faster than it is.
std::optional<double> running_rate(const std::optional<readout> &before, const readout &latest,
                                   bool key_between) {
  if (!before || key_between || before->track != latest.track) return std::nullopt;
  const auto from = position_thousandths(*before), to = position_thousandths(latest);
  if (!from || !to) return std::nullopt;
  const double elapsed = milliseconds_between(before->arrived, latest.arrived);
  if (elapsed < shortest_pair.count()) return std::nullopt;
  const auto advance = static_cast<double>(*to - *from);
  if (std::fabs(advance - elapsed) > rate_tolerance * elapsed) return std::nullopt;
  const double longest = milliseconds_between(before->asked, latest.arrived);
  const double shortest = milliseconds_between(before->arrived, latest.asked);
  if (advance + latest.fraction->unit < shortest) return std::nullopt;
  return (advance - before->fraction->unit) / longest;
}

}  // namespace

std::chrono::milliseconds key_wait_timeout(const std::optional<readout> &before,
                                           const readout &latest, bool key_between,
                                           pacing_clock::time_point earliest,
                                           pacing_clock::time_point now) {
  const auto rate = running_rate(before, latest, key_between);
  // A readout from before the wait's last second tells nothing of its time.
  if (!rate || now < latest.arrived || now - latest.arrived > plain_wait) return plain_wait;
  const double begins = milliseconds_between(latest.arrived, now);
  const double allowed = std::max(begins, milliseconds_between(latest.arrived, earliest));
  // The daemon's next whole second after the readout, and each after it.
  const double period = 1000 / *rate;
  double second = (1000 - latest.fraction->thousandths) / *rate + after_the_second.count();
  if (second < allowed) second += std::ceil((allowed - second) / period) * period;
  const double wait = second - begins;
  if (wait > static_cast<double>(plain_wait.count())) return plain_wait;
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(wait)));
}

void poll_pace::take(const readout &latest, bool key_before) {
  if (key_before) {
    gaps_taken_ = 0;
  } else if (latest_) {
    const auto gap = std::clamp<pacing_clock::duration>(latest.arrived - latest_->arrived,
                                                        pacing_clock::duration::zero(), plain_wait);
    std::rotate(gaps_.begin(), gaps_.begin() + 1, gaps_.end());
    gaps_.back() = gap;
    gaps_taken_ = std::min(gaps_taken_ + 1, gaps_.size());
  }
  before_ = latest_;
  latest_ = latest;
  key_between_ = key_before;
}

// Each gap not yet taken since the last key counts as a plain wait, as if
// the polls before had come a second apart: so the bound holds from the
// first poll on, whatever waits follow.
pacing_clock::time_point poll_pace::earliest_poll() const {
  auto counted = pacing_clock::duration::zero();
  for (size_t i = gaps_.size() - gaps_taken_; i < gaps_.size(); ++i) counted += gaps_[i];
  const auto untaken = static_cast<pacing_clock::rep>(gaps_.size() - gaps_taken_);
  counted += untaken * pacing_clock::duration(plain_wait);
  const auto missing =
      std::max<pacing_clock::duration>(poll_window - counted, pacing_clock::duration::zero());
  return latest_->arrived + missing;
}

std::chrono::milliseconds poll_pace::wait(pacing_clock::time_point now) const {
  if (!latest_) return plain_wait;
  return key_wait_timeout(before_, *latest_, key_between_, earliest_poll(), now);
}
