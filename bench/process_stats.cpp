#include "process_stats.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string proc_file(pid_t pid, const char *name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The number after "field:" in /proc/PID/status, NAN when it is not there.
double status_field(pid_t pid, const std::string &field) {
  std::ifstream status(proc_file(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return NAN;
}

// utime and stime from /proc/PID/stat, which count in clock ticks.
double stat_cpu_seconds(pid_t pid) {
  std::ifstream stat(proc_file(pid, "stat"));
  std::string text;
  if (!std::getline(stat, text)) return NAN;
  // The command name in parentheses may hold blanks; fields follow its ")".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = NAN, stime = NAN;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stod(field);
    if (index == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double cpu_seconds(pid_t pid) {
  // schedstat's first field is the time on the CPU in nanoseconds; stat
  // has only clock ticks of 10 ms, too coarse for an idle process.
  std::ifstream schedstat(proc_file(pid, "schedstat"));
  double nanoseconds = NAN;
  if (schedstat >> nanoseconds) return nanoseconds / 1e9;
  return stat_cpu_seconds(pid);
}

double voluntary_switches(pid_t pid) {
  return status_field(pid, "voluntary_ctxt_switches");
}

double involuntary_switches(pid_t pid) {
  return status_field(pid, "nonvoluntary_ctxt_switches");
}

double peak_resident_kb(pid_t pid) {
  return status_field(pid, "VmHWM");
}
