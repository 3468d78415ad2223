#include "checks.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace soak {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The commands that the panel may send besides the device selections.
const std::set<std::string> panel_commands = {
    "STATUS", "PLAY", "STOP", "PAUSE", "EJECT", "NEXT", "PREVIOUS", "VOLUME +10", "VOLUME -10"};

// Everything this long after a stop counts as not at once; the program's
// own aim is a tenth of this, and the sanitizers slow it down.
constexpr milliseconds stop_bound{1000};
constexpr milliseconds exit_bound{3000};

std::string ms(clock::duration d) {
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items) text += (text.empty() ? "" : ", ") + printable(item);
  return "[" + text + "]";
}

std::string joined(const std::vector<std::vector<std::string>> &runs) {
  std::string text;
  for (const auto &run : runs) text += (text.empty() ? "" : " | ") + joined(run);
  return text;
}

// True when a start-up signal ended the program by its default action, which
// is its due before the panel takes its signals over: the terminal must then
// be as it was, which check_terminal sees to.
// A hang-up at the start-up may also leave no terminal for curses to start
// on, which ends the program with EX_UNAVAILABLE.
bool killed_at_start(const session_plan &plan, const session_outcome &o) {
  if (plan.end.kind != session_end::startup_signal || !o.start_signal_sent) return false;
  const bool hang_up = plan.end.sig == 0;
  if (hang_up && o.status == 69) return true;
  return o.status.signal == (hang_up ? SIGHUP : plan.end.sig) && !o.status.timed_out;
}

// The signal that must have ended the program, 0 for none: a signal that ends
// it by itself, unless the daemon ended the panel first.
int ending_signal(const session_plan &plan, const session_outcome &o, const daemon_record &record) {
  if (!o.ending_signal_sent) return 0;
  if (record.troubled && o.status == 0) return 0;
  return plan.end.kind == session_end::sigkill ? SIGKILL : plan.end.sig;
}

void check_status(const session_plan &plan, const session_outcome &o, const daemon_record &record,
                  std::vector<std::string> &failures) {
  if (const int sig = ending_signal(plan, o, record)) {
    if (o.status.signal == sig && !o.status.timed_out) return;
    failures.push_back("ended with " + support::describe(o.status) + ", not by " +
                       signal_name(sig));
    return;
  }
  const int expected = plan.line.status;
  if (o.status == expected || killed_at_start(plan, o)) return;
  failures.push_back("ended with " + support::describe(o.status) + ", not exit " +
                     std::to_string(expected));
}

// The most memory the panel may hold resident, whatever the daemon sends.
constexpr long resident_limit_kib = 64 * 1024;

void check_memory(const session_outcome &o, const daemon_record &record,
                  std::vector<std::string> &failures) {
  if (!o.flood_peak_kib || *o.flood_peak_kib < resident_limit_kib) return;
  failures.push_back("held " + std::to_string(*o.flood_peak_kib) +
                     " KiB resident after a reply without end of " +
                     std::to_string(record.flooded) + " bytes");
}

// After SIGKILL the terminal keeps the modes the panel ran in; those that
// the panel shares with the shell beyond curses' own must be as before.
void check_modes_after_kill(const session_outcome &o, std::vector<std::string> &failures) {
  if (!o.modes_before || !o.modes_after) return;
  const termios &a = *o.modes_before, &b = *o.modes_after;
  if (a.c_cc[VMIN] != b.c_cc[VMIN] || a.c_cc[VTIME] != b.c_cc[VTIME]) {
    failures.push_back("after SIGKILL, VMIN " + std::to_string(b.c_cc[VMIN]) + " and VTIME " +
                       std::to_string(b.c_cc[VTIME]) + ", not " + std::to_string(a.c_cc[VMIN]) +
                       " and " + std::to_string(a.c_cc[VTIME]));
  }
}

// A panel started in the background writes nothing at all: the terminal
// holds only the shell's notice that it stopped for SIGTTOU, once, on a
// line of its own.
void check_background_start(const std::string &out, std::vector<std::string> &failures) {
  static const std::string notice = "[job stopped (tty output)]";
  std::string rest = out;
  int stops = 0;
  for (size_t at; (at = rest.find(notice)) != std::string::npos; ++stops) {
    rest.erase(at, notice.size());
  }
  rest.erase(
      std::remove_if(rest.begin(), rest.end(), [](char c) { return c == '\r' || c == '\n'; }),
      rest.end());
  if (stops != 1) {
    failures.push_back("stopped " + std::to_string(stops) +
                       " times for SIGTTOU when started in the background, not once");
  }
  if (!rest.empty()) {
    failures.push_back("wrote \"" + printable(rest) +
                       "\" to the terminal when started in the background");
  }
}

// The shell's notices of a job that broke the rules of the background, and
// bytes that the panel wrote after it had nothing more to write.
void check_background(const session_plan &plan, const session_outcome &o,
                      std::vector<std::string> &failures) {
  if (!o.output) return;
  const std::string &out = *o.output;
  if (plan.line.background_start) check_background_start(out, failures);
  if (out.find("[job stopped in the background]") != std::string::npos) {
    failures.push_back("stopped again in the background: it touched the terminal");
  }
  if (out.find("[job changed the terminal's modes in the background]") != std::string::npos) {
    failures.push_back("changed the terminal's modes from the background");
  }
  if (o.quiet_from && out.size() > *o.quiet_from) {
    failures.push_back("wrote \"" + printable(out.substr(*o.quiet_from)) +
                       "\" to the terminal from the background");
  }
}

// Whether the end leaves the screen as it stands: SIGKILL, a frozen terminal
// that takes no output (a suspension's included), or one that hung up.
bool screen_left_as_is(const session_plan &plan, const session_outcome &o,
                       const daemon_record &record) {
  return plan.end.kind == session_end::frozen || plan.end.kind == session_end::held_suspension ||
         o.master_kept ||
         (plan.end.kind == session_end::sigkill && ending_signal(plan, o, record) != 0);
}

// When the daemon ended the panel (a STATUS reply it can't read, or a
// close), the time of the line whose answer ended it; none otherwise.
std::optional<clock::time_point> last_line_before_the_daemon_ended_it(const daemon_record &record) {
  std::optional<clock::time_point> line;
  for (const auto &event : record.events) {
    if (event.kind == daemon_event::client_eof) return std::nullopt;
    if (event.kind == daemon_event::line) line = event.at;
    const bool ends = (event.kind == daemon_event::replied && event.ends_panel) ||
                      event.kind == daemon_event::closed;
    if (ends) return line ? line : event.at;
  }
  return std::nullopt;
}

// True when the panel's tear-down may have been discarded by the terminal:
// the daemon ended the panel, and a key that discards the output not yet
// read came while the panel was in that last exchange or after it.  The
// panel then wrote its tear-down as the key came, and the discard took what
// the reader had not read yet.  A key typed before that exchange either
// suspended the panel or came before it wrote anything of its end.
bool tear_down_discarded(const session_outcome &o, const daemon_record &record) {
  if (!(o.status == 0)) return false;
  const auto line = last_line_before_the_daemon_ended_it(record);
  if (!line) return false;
  return std::any_of(o.discarding_keys.begin(), o.discarding_keys.end(),
                     [&](clock::time_point key) { return key >= *line; });
}

void check_terminal(const session_plan &plan, const session_outcome &o, const daemon_record &record,
                    std::vector<std::string> &failures) {
  if (o.output && !plan.line.message.empty() && !killed_at_start(plan, o) &&
      o.output->find(plan.line.message) == std::string::npos) {
    failures.push_back("did not print \"" + printable(plan.line.message, 80) + "\"");
  }
  check_background(plan, o, failures);
  if (plan.end.kind == session_end::sigkill && ending_signal(plan, o, record) != 0) {
    check_modes_after_kill(o, failures);
    return;
  }
  if (o.modes_before && o.modes_after) {
    const termios &a = *o.modes_before, &b = *o.modes_after;
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag || std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) != 0) {
      std::string what = (b.c_lflag & ICANON) ? "" : " (canonical input off)";
      if (!(b.c_lflag & ECHO)) what += " (echo off)";
      failures.push_back("terminal modes not restored" + what);
    }
  }
  if (!plan.line.panel() || !o.output) return;
  const std::string &out = *o.output;
  if (out.find("[job left the input non-blocking]") != std::string::npos) {
    failures.push_back("left the terminal's input non-blocking");
  }
  if (screen_left_as_is(plan, o, record) || tear_down_discarded(o, record)) return;
  const size_t entered = out.rfind("\x1b[?1049h");
  const size_t left = out.rfind("\x1b[?1049l");
  if (entered != std::string::npos && (left == std::string::npos || left < entered)) {
    failures.push_back("the alternate screen was not left");
  }
  if (o.screen && o.screen->find("tondrik -") != std::string::npos) {
    failures.push_back("the panel is still on the screen");
  }
}

void check_timing(const session_outcome &o, const daemon_record &record,
                  std::vector<std::string> &failures) {
  // The panel's own end is the end of its connection, which it closes as it
  // acts on the stop; the exit after it adds the sanitizers' leak check,
  // which a busy machine slows down most, and is held to a looser bound.
  if (o.prompt_stop && !o.status.timed_out) {
    if (o.stop_to_close && *o.stop_to_close > stop_bound) {
      failures.push_back("the connection ended " + ms(*o.stop_to_close) +
                         " after the stop, not within " + ms(stop_bound));
    }
    if (o.stop_to_exit > exit_bound) {
      failures.push_back("ended " + ms(o.stop_to_exit) + " after the stop, not within " +
                         ms(exit_bound));
    }
  }
  // Loose: a panel that spins burns about as much CPU time as wall time.  A
  // reply without end keeps it reading as fast as the daemon writes.
  const auto cpu = o.status.cpu_time;
  if (record.flooded == 0 && cpu > milliseconds(300) + o.wall / 2) {
    failures.push_back("used " + ms(cpu) + " of CPU time in " + ms(o.wall));
  }
}

}  // namespace

bool fits_typed(const std::vector<std::string> &commands,
                const std::vector<std::vector<std::string>> &typed, bool last_whole) {
  std::map<std::pair<size_t, size_t>, bool> known;
  // Whether commands[at...] can be read as prefixes of typed[run...].
  std::function<bool(size_t, size_t)> fits = [&](size_t run, size_t at) -> bool {
    if (run == typed.size()) return at == commands.size();
    const auto key = std::make_pair(run, at);
    if (const auto found = known.find(key); found != known.end()) return found->second;
    const std::vector<std::string> &keys = typed[run];
    const bool last = run + 1 == typed.size();
    bool result = false;
    for (size_t taken = 0;; ++taken) {
      if (!(last && last_whole && taken < keys.size()) && fits(run + 1, at + taken)) {
        result = true;
        break;
      }
      if (taken == keys.size() || at + taken == commands.size() ||
          commands[at + taken] != keys[taken]) {
        break;
      }
    }
    known[key] = result;
    return result;
  };
  return fits(0, 0);
}

std::vector<std::string> check_record(const session_plan &plan, const session_outcome &outcome,
                                      const daemon_record &record) {
  std::vector<std::string> failures;
  const std::vector<std::string> lines = record.lines();
  const std::vector<std::string> &devices = plan.line.device_lines;
  // The device selections first, each in full, in command-line order.
  const size_t device_count = std::min(lines.size(), devices.size());
  // A stop signal during the selections may end the program before the rest.
  const bool may_stop_early = plan.end.kind == session_end::startup_signal;
  if (!std::equal(devices.begin(), devices.begin() + static_cast<long>(device_count),
                  lines.begin()) ||
      (lines.size() < devices.size() && !may_stop_early)) {
    failures.push_back("device lines " +
                       joined(std::vector<std::string>(
                           lines.begin(), lines.begin() + static_cast<long>(device_count))) +
                       ", not " + joined(devices));
  }
  std::vector<std::string> panel(lines.begin() + static_cast<long>(device_count), lines.end());
  if (!plan.line.panel() && !panel.empty()) {
    failures.push_back("sent " + joined(panel) + " although it should have ended before the panel");
  }
  std::vector<std::string> keys;
  for (size_t i = 0; i < panel.size(); ++i) {
    const std::string &line = panel[i];
    if (!panel_commands.count(line)) {
      failures.push_back("sent an unknown line \"" + printable(line, 60) + "\"");
      continue;
    }
    if (line == "STATUS") continue;
    keys.push_back(line);
    if (i == 0) failures.push_back("sent " + line + " before the first STATUS");
    if (i + 1 < panel.size() && panel[i + 1] != "STATUS") {
      failures.push_back(line + " was followed by " + panel[i + 1] + ", not STATUS");
    }
  }
  for (const auto &event : record.events) {
    if (event.kind == daemon_event::line && event.early) {
      failures.push_back("sent \"" + printable(event.text, 60) +
                         "\" before the previous reply's final line");
    } else if (event.kind == daemon_event::partial_line) {
      failures.push_back("left a line without its end: \"" + printable(event.text, 60) + "\"");
    } else if (event.kind == daemon_event::extra_connection) {
      failures.push_back("opened a second connection");
    }
  }
  if (plan.line.panel()) {
    const bool whole = outcome.quit_typed && !record.troubled;
    if (!fits_typed(keys, outcome.typed, whole)) {
      failures.push_back(std::string("key commands ") + joined(keys) + " do not match the keys " +
                         (whole ? "typed before the quit key " : "typed ") + joined(outcome.typed));
    }
  }
  return failures;
}

std::vector<std::string> check_session(const session_plan &plan, const session_outcome &outcome,
                                       const daemon_record &record) {
  std::vector<std::string> failures;
  check_status(plan, outcome, record, failures);
  check_terminal(plan, outcome, record, failures);
  check_memory(outcome, record, failures);
  if (!outcome.sanitizer_report.empty()) {
    failures.push_back("sanitizer report: " + printable(outcome.sanitizer_report, 300));
  }
  for (auto &failure : check_record(plan, outcome, record)) failures.push_back(std::move(failure));
  check_timing(outcome, record, failures);
  return failures;
}

}  // namespace soak
