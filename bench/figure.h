// One benchmark figure as a record on standard output, which script/bench
// gathers into its table and its JSON: the figure, its value, the baseline
// measured in the same run, their ratio, the target and whether it is met.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

// Whether a figure meets its target; not_judged for a figure without one.
enum class verdict { met, missed, not_judged };

struct figure {
  std::string key;    // short stable name, the JSON key
  std::string label;  // what the table shows
  std::string unit;
  double value = NAN;
  double baseline = NAN;      // NAN: no baseline
  double paired_ratio = NAN;  // the median of paired ratios, where measured so
  std::string target;         // as the table shows it, "-" for none
  verdict judged = verdict::not_judged;
  std::string note;  // a value that is no number (a complexity fit), else empty
};

inline figure make_figure(std::string key, std::string label, std::string unit, double value,
                          double baseline = NAN, std::string target = "") {
  figure f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.unit = std::move(unit);
  f.value = value;
  f.baseline = baseline;
  f.target = std::move(target);
  return f;
}

// The ratio of value to baseline, NAN when there is no baseline; the
// median of paired ratios where the figure has one, since it is steadier.
inline double figure_ratio(const figure &f) {
  if (!std::isnan(f.paired_ratio)) return f.paired_ratio;
  if (std::isnan(f.baseline) || f.baseline == 0) return NAN;
  return f.value / f.baseline;
}

// Writes f as one tab-separated "FIGURE" line; "-" stands for a missing part.
inline void print_figure(const figure &f) {
  const auto number = [](double x) {
    if (std::isnan(x)) return std::string("-");
    char text[32];
    // Four significant digits, without an exponent for large values.
    std::snprintf(text, sizeof text, std::fabs(x) >= 1e4 ? "%.0f" : "%.4g", x);
    return std::string(text);
  };
  const char *met = f.judged == verdict::met ? "yes" : f.judged == verdict::missed ? "NO" : "-";
  std::printf("FIGURE\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", f.key.c_str(), f.label.c_str(),
              f.unit.c_str(), f.note.empty() ? number(f.value).c_str() : f.note.c_str(),
              number(f.baseline).c_str(), number(figure_ratio(f)).c_str(),
              f.target.empty() ? "-" : f.target.c_str(), met);
  std::fflush(stdout);
}

// The verdict of "value at most limit".
inline verdict at_most(double value, double limit) {
  if (std::isnan(value)) return verdict::missed;
  return value <= limit ? verdict::met : verdict::missed;
}
