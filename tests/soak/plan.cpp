#include "plan.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace soak {

namespace {

// The keys with an action, as the manual lists them.
constexpr const char *action_keys = "PpSs EeFfNnRr+-";

// Keys without an action: the other printable characters and bytes the
// terminal passes on as they are.  Left out: the quit keys, ESC, and the
// control characters that the terminal itself acts on in cbreak mode
// (interrupt, quit, suspend, flow control, and the BSD status, delayed
// suspend, discard and literal-next characters).
std::string idle_keys() {
  std::string keys;
  for (int c = 0x20; c < 0x7f; ++c) {
    if (!std::strchr(action_keys, c) && c != 'q' && c != 'Q') keys += static_cast<char>(c);
  }
  for (const char c : std::string("\x01\x02\x04\x05\x07\x08\x09\x0a\x0d\x10\x12\x15\x17\x7f")) {
    keys += c;
  }
  keys += std::string(1, '\0');
  for (int c = 0x80; c <= 0xff; c += 7) keys += static_cast<char>(c);
  return keys;
}

// Escape sequences of function keys and cursor keys, in the forms terminals
// send them: CSI, SS3 and the Linux console's.
const std::vector<std::string> escape_sequences = {
    "\x1b[A",  "\x1b[B",    "\x1b[C",    "\x1b[D",   "\x1b[H",    "\x1b[F",    "\x1b[2~",
    "\x1b[3~", "\x1b[5~",   "\x1b[15~",  "\x1b[24~", "\x1b[1;5C", "\x1b[1;2P", "\x1b[1;3R",
    "\x1b[Z",  "\x1b[200~", "\x1b[1;5S", "\x1bOP",   "\x1bOQ",    "\x1bOR",    "\x1bOS",
    "\x1bOA",  "\x1bOE",    "\x1bOp",    "\x1bOn",   "\x1b[[A",   "\x1b[[B",   "\x1b[[E",
};

// Keys that send nothing however an ESC before them is read: typed after a
// lone ESC, so that either reading of the pair sends no command.
constexpr const char *safe_after_escape = "xz19";

// A gap between two user events: mostly short, now and then a second.
milliseconds draw_gap(chance &draw) {
  const auto roll = draw.below(100);
  if (roll < 20) return milliseconds(0);
  if (roll < 50) return milliseconds(draw.between(1, 50));
  if (roll < 92) return milliseconds(draw.between(50, 300));
  return milliseconds(draw.between(300, 1500));
}

std::string draw_device_name(chance &draw) {
  static const std::vector<std::string> names = {
      "/dev/cd0", "/dev/cd1", "cd0", "drive with blanks", "\xc3\xbc-drive", "-x", "", "/dev/acd0"};
  return draw.pick(names);
}

device_answer draw_device_answer(chance &draw) {
  device_answer answer;
  const auto roll = draw.below(100);
  answer.kind = roll < 85   ? device_answer::ok
                : roll < 93 ? device_answer::error
                            : device_answer::close;
  if (draw.percent(20)) answer.delay = milliseconds(draw.between(1, 300));
  return answer;
}

// An error line that would drive the terminal if printed as it is: a window
// title, a clear screen and a clipboard write, by C0 and raw C1 controls.
constexpr const char *hostile_error =
    "ERROR: no \x1b]0;owned\x07 device\x9b"
    "2J\x1b]52;c;eA==\x07\x7f";

// The error line as tondrik must print it, every control character in its
// visible form; the same in every locale, as the line's C1 byte is none of
// a UTF-8 character.
std::string shown_error(const std::string &line) {
  if (line != hostile_error) return line;
  return "ERROR: no ^[]0;owned^G device~[2J^[]52;c;eA==^G^?";
}

// Works out what the manual promises for a command line: options in order,
// the connection opened at the first -d, and the first failure decides.
void predict(command_line &line) {
  const std::vector<std::string> &args = line.args;
  std::string path = "/tmp/quorin";
  bool connected = false;
  size_t answered = 0;
  auto connect_message = [&]() -> std::string {
    if (path == socket_token) return "";
    const char *reason = path.size() > 100 ? "File name too long" : "No such file or directory";
    return std::string("Could not connect to daemon: ") + reason;
  };
  auto fail = [&](int status, std::string message) {
    line.status = status;
    line.message = std::move(message);
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first operand ends the options
    if (arg == "-h") return fail(64, "Usage: ");
    if (arg != "-s" && arg != "-d") return fail(64, "Usage: ");
    if (i + 1 == args.size()) return fail(64, "Usage: ");
    const std::string &value = args[++i];
    if (arg == "-s") {
      path = value;
      continue;
    }
    if (value.find('\n') != std::string::npos) {
      return fail(64, "Could not select device: the name contains a line end");
    }
    if (!connected) {
      std::string message = connect_message();
      if (!message.empty()) return fail(69, message);
      connected = true;
    }
    line.device_lines.push_back("device " + value);
    const device_answer &answer = line.answers.at(answered++);
    if (answer.kind == device_answer::error) return fail(69, shown_error(answer.error_line));
    if (answer.kind == device_answer::close) {
      return fail(69, "Could not select device " + value + ": connection closed by daemon");
    }
  }
  if (!connected) {
    std::string message = connect_message();
    if (!message.empty()) return fail(69, message);
  }
  if (i < args.size()) return fail(64, "Usage: ");
  line.status = 0;
}

command_line draw_command_line(chance &draw) {
  command_line line;
  line.hangup_ignored = draw.percent(20);
  auto &args = line.args;
  auto add_devices = [&](int most) {
    const auto devices = draw.between(0, most);
    for (int64_t d = 0; d < devices; ++d) {
      args.insert(args.end(), {"-d", draw_device_name(draw)});
      line.answers.push_back(draw_device_answer(draw));
    }
  };
  const auto shape = draw.below(100);
  if (shape < 80) {
    if (draw.percent(10)) args.insert(args.end(), {"-s", missing_token});
    args.insert(args.end(), {"-s", socket_token});
    add_devices(draw.percent(50) ? 0 : 2);
    if (draw.percent(10)) args.insert(args.end(), {"-s", missing_token});  // too late to matter
  } else {
    switch (draw.below(8)) {
      case 0:
        args = {"-s", ""};
        break;
      case 1:
        args = {"-s", missing_token};
        break;
      case 2:
        args = {"-s", std::string(200, 'x')};
        break;
      case 3:
        args = {"-s", socket_token, "-h"};
        break;
      case 4:
        args = {"-x", "-s", socket_token};
        break;
      case 5:
        args = {"-s", socket_token, "-d"};
        break;
      case 6:
        args = {"-s", socket_token};
        add_devices(1);
        args.emplace_back("stray");
        break;
      default:
        args = {"-s", socket_token, "-d", "cd\n0"};
        break;
    }
  }
  predict(line);
  return line;
}

daemon_temper draw_temper(chance &draw) {
  daemon_temper t;
  auto maybe = [&](unsigned percent, int low, int high) {
    return draw.percent(percent) ? static_cast<unsigned>(draw.between(low, high)) : 0U;
  };
  t.split = maybe(40, 300, 800);
  t.delay = maybe(40, 100, 500);
  t.long_delay = maybe(10, 20, 100);
  t.noise = maybe(40, 200, 600);
  t.long_line = maybe(20, 50, 200);
  t.error = maybe(20, 20, 150);
  t.garbled = maybe(10, 5, 30);
  t.close = maybe(15, 5, 30);
  t.silence = maybe(10, 5, 30);
  t.slow_after_stop = draw.percent(50);
  return t;
}

// One key or escape sequence, with the command it asks for (none, "").
struct typed_unit {
  std::string bytes;
  std::string command;
};

typed_unit draw_unit(chance &draw) {
  static const std::string idle = idle_keys();
  const auto roll = draw.below(100);
  if (roll < 50) {
    const char key = action_keys[draw.below(std::strlen(action_keys))];
    return {std::string(1, key), command_of(key)};
  }
  if (roll < 80) return {std::string(1, idle[draw.below(idle.size())]), ""};
  if (draw.percent(15)) {
    // Alt with a key: ESC before a byte that starts no sequence is a key of
    // its own, and so is the byte, which does what it does alone.
    const char key = draw.percent(50)
                         ? action_keys[draw.below(std::strlen(action_keys))]
                         : safe_after_escape[draw.below(std::strlen(safe_after_escape))];
    return {std::string("\x1b") + key, command_of(key)};
  }
  if (draw.percent(70)) return {draw.pick(escape_sequences), ""};
  // A CSI of random parameters.
  std::string csi = "\x1b[";
  const auto params = draw.below(5);
  for (uint64_t p = 0; p < params; ++p) csi += "0123456789;"[draw.below(11)];
  csi += "ABCDEFGHPQRS~"[draw.below(13)];
  return {csi, ""};
}

void add_unit(user_event &event, const typed_unit &unit) {
  event.bytes += unit.bytes;
  if (!unit.command.empty()) event.commands.push_back(unit.command);
}

// The signals that end a process by their default action and that the panel
// ends by too, once it has restored the terminal.
const std::vector<int> ending_signals = {SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM,
                                         SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

// A user event of the signals and job-control moves beyond the suspend key.
user_event draw_signal_event(chance &draw, session_plan &plan) {
  user_event event;
  event.pause = milliseconds(draw.between(20, 500));
  const auto roll = draw.below(100);
  if (roll < 30 && !plan.line.ignored_signals.empty()) {
    event.kind = user_event::ignored_signal;
    event.sig = draw.pick(plan.line.ignored_signals);
  } else if (roll < 55) {
    event.kind = user_event::freeze;
    event.stall = draw.percent(40);
  } else if (roll < 75) {
    event.kind = user_event::stop_fg;
  } else {
    event.kind = user_event::background;
  }
  return event;
}

user_event draw_event(chance &draw, session_plan &plan) {
  if (draw.percent(12)) {
    user_event event = draw_signal_event(draw, plan);
    event.gap = draw_gap(draw);
    return event;
  }
  user_event event;
  event.gap = draw_gap(draw);
  const auto roll = draw.below(100);
  if (roll < 55) {
    event.kind = user_event::keys;
    add_unit(event, draw_unit(draw));
  } else if (roll < 70) {
    event.kind = user_event::keys;
    const auto units = draw.between(2, 30);
    for (int64_t u = 0; u < units; ++u) add_unit(event, draw_unit(draw));
  } else if (roll < 75) {
    event.kind = user_event::lone_escape;
    event.bytes = std::string(1, safe_after_escape[draw.below(std::strlen(safe_after_escape))]);
    event.pause = milliseconds(draw.between(0, 300));
  } else if (roll < 88) {
    event.kind = user_event::resize;
    const bool tiny = draw.percent(10);
    event.cols = static_cast<int>(tiny ? draw.between(1, 9) : draw.between(10, 200));
    event.rows = static_cast<int>(tiny ? draw.between(1, 2) : draw.between(3, 60));
  } else if (roll < 94 || !plan.line.hangup_ignored) {
    event.kind = user_event::suspend;
    event.pause = milliseconds(draw.between(20, 500));
  } else {
    event.kind = user_event::hangup;
  }
  return event;
}

// A stop signal at a random instant of the start-up: during the device
// selections, or from the last of them to the first frame, which takes a few
// milliseconds.
session_end draw_startup_end(chance &draw, const command_line &line) {
  session_end end;
  end.kind = session_end::startup_signal;
  static const std::vector<int> stops = {SIGINT, SIGTERM, SIGHUP, 0};  // 0: the hang-up
  end.sig = draw.pick(stops);
  if (end.sig == SIGHUP && line.hangup_ignored) end.sig = SIGTERM;
  const auto lines = static_cast<int64_t>(line.device_lines.size());
  end.start_line = static_cast<int>(draw.between(0, lines + 1));
  end.jitter = microseconds(draw.percent(80) ? draw.between(0, 5000) : draw.between(0, 20000));
  return end;
}

// An end by the signals and job-control moves that ask the panel to restore
// the terminal without its help, or to leave by a signal of its own.
session_end draw_signal_end(chance &draw) {
  session_end end;
  end.gap = draw_gap(draw);
  static const std::vector<int> stops = {SIGINT, SIGTERM, SIGHUP};
  const auto roll = draw.below(100);
  if (roll < 30) {
    end.kind = session_end::frozen;
    end.sig = draw.pick(stops);
    end.provoke = draw.percent(50);
    end.stall_reader = draw.percent(40);
  } else if (roll < 45) {
    end.kind = session_end::sigkill;
  } else if (roll < 75) {
    end.kind = session_end::fatal_signal;
    end.sig = draw.pick(ending_signals);
    end.by_key = end.sig == SIGQUIT && draw.percent(60);
  } else if (roll < 90) {
    end.kind = session_end::kill_job;
    end.background = draw.percent(50);
  } else {
    end.kind = session_end::hang_up;
    end.timing = session_end::during_silence;
    end.keep_master = draw.percent(50);
  }
  return end;
}

session_end draw_end(chance &draw, session_plan &plan) {
  if (draw.percent(25)) {
    session_end end = draw_signal_end(draw);
    if (end.kind == session_end::frozen && end.sig == SIGHUP && plan.line.hangup_ignored) {
      end.sig = SIGTERM;
    }
    // An ignored signal ends nothing: its sessions end by another.
    const auto &ignored = plan.line.ignored_signals;
    if (end.kind == session_end::fatal_signal &&
        std::find(ignored.begin(), ignored.end(), end.sig) != ignored.end()) {
      end.kind = session_end::sigterm;
    }
    return end;
  }
  session_end end;
  end.gap = draw_gap(draw);
  const auto roll = draw.below(100);
  using k = session_end::kind_type;
  end.kind = roll < 30   ? k::quit_key
             : roll < 45 ? k::sigint
             : roll < 55 ? k::interrupt_key
             : roll < 75 ? k::sigterm
             : roll < 85 ? k::sighup
                         : k::hang_up;
  if (end.kind == k::sighup && plan.line.hangup_ignored) end.kind = k::sigterm;
  if (end.kind == k::hang_up) end.keep_master = draw.percent(50);
  if (end.kind == k::quit_key) {
    // The quit key, maybe inside a paste: what comes after it sends nothing.
    user_event keys;
    const auto before = draw.between(0, 3), after = draw.between(0, 2);
    for (int64_t u = 0; u < before; ++u) add_unit(keys, draw_unit(draw));
    end.key = keys.bytes + (draw.percent(50) ? "q" : "Q");
    for (int64_t u = 0; u < after; ++u) end.key += draw_unit(draw).bytes;
    end.key_commands = keys.commands;
    return end;
  }
  if (end.kind == k::sigint || end.kind == k::sigterm || end.kind == k::sighup) {
    const auto timing = draw.below(100);
    end.timing = timing < 40   ? session_end::after_gap
                 : timing < 70 ? session_end::with_key
                               : session_end::after_reply;
    end.jitter = microseconds(draw.between(0, 300));
    end.replies = static_cast<int>(draw.between(1, 3));
    const char key = action_keys[draw.below(std::strlen(action_keys))];
    if (end.timing == session_end::with_key) {
      end.key = std::string(1, key);
      end.key_commands = {command_of(key)};
    }
  }
  return end;
}

// A stalled reader never follows another at once: the harness fills the
// terminal's buffer through a second open of it, and two fills in a row on a
// busy machine once left the pseudo-terminal taking no byte although nothing
// was queued in it (the kernel's, not the panel's, doing).  The later one
// stops the output by Ctrl-S instead.
void space_out_stalled_readers(session_plan &plan) {
  bool after_stall = false;
  for (user_event &event : plan.events) {
    const bool stall = event.kind == user_event::freeze && event.stall;
    if (stall && after_stall) event.stall = false;
    after_stall = stall;
  }
  if (after_stall && plan.end.kind == session_end::frozen) plan.end.stall_reader = false;
}

// True when the plan stops the panel and needs a shell to continue it.
bool needs_job_control(const session_plan &plan) {
  const bool stops =
      std::any_of(plan.events.begin(), plan.events.end(), [](const user_event &event) {
        return event.kind == user_event::suspend || event.kind == user_event::stop_fg ||
               event.kind == user_event::background;
      });
  return stops || plan.end.kind == session_end::kill_job ||
         plan.end.kind == session_end::flood_stop ||
         plan.end.kind == session_end::held_suspension ||
         plan.end.kind == session_end::background_kill;
}

}  // namespace

std::string command_of(char key) {
  switch (key) {
    case 'P':
    case 'p':
      return "PLAY";
    case 'S':
    case 's':
      return "STOP";
    case ' ':
      return "PAUSE";
    case 'E':
    case 'e':
      return "EJECT";
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      return "NEXT";
    case 'R':
    case 'r':
      return "PREVIOUS";
    case '+':
      return "VOLUME +10";
    case '-':
      return "VOLUME -10";
    default:
      return "";
  }
}

bool is_quit_key(char key) {
  return key == 'q' || key == 'Q';
}

std::string signal_name(int sig) {
  static const std::pair<int, const char *> names[] = {
      {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
      {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
      {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGKILL, "SIGKILL"},
      {SIGSTOP, "SIGSTOP"}, {SIGCONT, "SIGCONT"}};
  for (const auto &[number, name] : names) {
    if (number == sig) return name;
  }
  return "signal " + std::to_string(sig);
}

namespace {

// What the daemon does as a peer that can't be trusted, from a generator of
// its own so that the other draws of a seed stay as they were: now and then
// a STATUS reply without end, an error line with control characters, or
// standard error closed, so that the control socket could take its place.
void draw_hostile_peer(uint64_t seed, session_plan &plan) {
  chance draw(seed ^ 0x7065657273ULL);
  if (draw.percent(10)) plan.temper.flood = static_cast<unsigned>(draw.between(5, 30));
  bool changed = false;
  for (device_answer &answer : plan.line.answers) {
    if (answer.kind == device_answer::error && draw.percent(40)) {
      answer.error_line = hostile_error;
      changed = true;
    }
  }
  if (changed) {
    plan.line.device_lines.clear();
    predict(plan.line);
  }
  if (draw.percent(10)) {
    plan.line.stderr_closed = true;
    plan.line.message.clear();  // nothing the program prints can be seen
  }
}

// Ends that a stop signal must meet wherever the panel is: a daemon that
// floods faster than the panel reads, Ctrl-L on a frozen terminal, a
// suspension held up by a reader that stopped, a start in the background.
// From a generator of their own, so that the other draws of a seed stay as
// they were.
void draw_stop_anywhere(uint64_t seed, session_plan &plan) {
  chance draw(seed ^ 0x73746f7073ULL);
  if (!draw.percent(10)) return;
  static const std::vector<int> stops = {SIGINT, SIGTERM, SIGHUP};
  session_end end;
  end.gap = draw_gap(draw);
  end.sig = draw.pick(stops);
  if (end.sig == SIGHUP && plan.line.hangup_ignored) end.sig = SIGTERM;
  switch (draw.below(4)) {
    case 0:
      end.kind = session_end::flood_stop;
      end.by_key = draw.percent(25);
      end.suspend_first = draw.percent(30);
      end.digits = draw.percent(50);
      break;
    case 1:
      end.kind = session_end::frozen;
      end.provoke = true;
      end.redraw_key = true;
      end.stall_reader = draw.percent(40);
      break;
    case 2:
      end.kind = session_end::held_suspension;
      end.hold = milliseconds(draw.between(0, 300));
      // Not a stalled reader right after another (see below): the event
      // before stops the output by Ctrl-S instead.
      if (!plan.events.empty() && plan.events.back().kind == user_event::freeze) {
        plan.events.back().stall = false;
      }
      break;
    default:
      end.kind = session_end::background_kill;
      plan.line.background_start = true;
      plan.events.clear();
      break;
  }
  plan.end = end;
}

}  // namespace

session_plan draw_session(uint64_t seed) {
  session_plan plan;
  plan.seed = seed;
  chance draw(seed);
  plan.line = draw_command_line(draw);
  plan.daemon_seed = draw.fork();
  plan.temper = draw_temper(draw);
  draw_hostile_peer(seed, plan);
  if (!plan.line.panel()) {
    // A signal while a device selection waits for its answer.
    if (!plan.line.device_lines.empty() && draw.percent(20)) {
      plan.end = draw_startup_end(draw, plan.line);
    }
    return plan;
  }
  if (draw.percent(8)) {
    plan.end = draw_startup_end(draw, plan.line);
    plan.line.job_control = draw.percent(30);
    if (plan.line.job_control) plan.line.stderr_closed = false;
    return plan;
  }
  if (draw.percent(15)) plan.line.ignored_signals = {draw.pick(ending_signals)};
  const auto roll = draw.below(100);
  const auto events = roll < 10 ? 0 : roll < 80 ? draw.between(1, 6) : draw.between(7, 15);
  for (int64_t e = 0; e < events; ++e) plan.events.push_back(draw_event(draw, plan));
  plan.end = draw_end(draw, plan);
  draw_stop_anywhere(seed, plan);
  space_out_stalled_readers(plan);
  // The suspend key needs a shell to stop for; other sessions run under one
  // now and then too, where the shell, not the terminal, passes on a hang-up.
  plan.line.job_control = draw.percent(30) || needs_job_control(plan);
  // The job-control shell keeps its own standard error.
  if (plan.line.job_control) plan.line.stderr_closed = false;
  return plan;
}

namespace {

// An informational line of any bytes but a line end that can't be taken for
// a final line; without "<" where it comes before the status fields.
std::string draw_noise_line(chance &draw, const daemon_temper &temper, bool allow_angle) {
  static const std::vector<std::string> pieces = {"\x1b[2J",
                                                  "\x1b[31m",
                                                  "\r",
                                                  "\t",
                                                  "\x7f",
                                                  std::string(1, '\0'),
                                                  "\xff\xfe",
                                                  "\xc3",
                                                  "\xc3\xbc",
                                                  "\xe2\x82\xac",
                                                  "\xf0\x9d\x84\x9e",
                                                  "OK",
                                                  "ERROR:",
                                                  " = ",
                                                  ",",
                                                  ":",
                                                  ".",
                                                  ">",
                                                  "<",
                                                  "track",
                                                  "volume 50"};
  std::string line;
  const bool long_line = draw.below(1000) < temper.long_line;
  const auto size = long_line ? draw.between(1000, 65536) : draw.between(0, 60);
  while (static_cast<int64_t>(line.size()) < size) {
    if (draw.percent(30)) {
      line += draw.pick(pieces);
    } else {
      line += static_cast<char>(draw.between(1, 255));
    }
  }
  for (char &c : line) {
    if (c == '\n' || (!allow_angle && c == '<')) c = '#';
  }
  if (line == "OK" || line.compare(0, 7, "ERROR: ") == 0) line.insert(0, "~");
  return line;
}

std::string draw_state_word(chance &draw) {
  static const std::vector<std::string> words = {"playing",
                                                 "paused",
                                                 "stopped",
                                                 "no disc",
                                                 "",
                                                 "a-state-word-far-too-long-for-the-panel",
                                                 "\x1b[31mred\x1b[0m",
                                                 "\xff\xfe",
                                                 "\xc3\xbcnic\xc3\xb6"
                                                 "de",
                                                 "\t\x01\x7f"};
  return draw.pick(words);
}

std::string draw_number(chance &draw) {
  static const std::vector<std::string> odd = {"12abc", "-3", "99999999999", "", " 7", "+4"};
  if (draw.percent(15)) return draw.pick(odd);
  // A track or time that grows past two digits, and with the next reply
  // most likely shrinks again: the field runs over the box and its labels,
  // and the frame must stand again where it ran.
  if (draw.percent(10))
    return std::to_string(draw.percent(50) ? draw.between(100, 999999) : -draw.between(10, 99999));
  return std::to_string(draw.between(0, 99));
}

// The informational lines of a STATUS reply that reads.
std::vector<std::string> draw_status_lines(chance &draw) {
  const std::string state = draw_state_word(draw);
  const std::string track = draw_number(draw), minutes = draw_number(draw),
                    seconds = draw_number(draw);
  const auto form = draw.below(100);
  if (form < 10) return {"no disc in the drive"};
  if (form < 25) {
    return {"<" + state + ">", " track = " + track + ",",
            " time = " + minutes + ":" + seconds + "." + draw_number(draw)};
  }
  return {"<" + state + "> track = " + track + ", time = " + minutes + ":" + seconds + "." +
          draw_number(draw)};
}

// A STATUS text with a marker missing after its "<".
std::string draw_garbled_status(chance &draw) {
  static const std::vector<std::string> texts = {
      "<playing track 3 time 1:02", "<playing> track = 3", "<playing> track = 3, time = 1:02",
      "<playing> track 3, time = 1:02.5", "<"};
  return draw.pick(texts);
}

std::string join_lines(const std::vector<std::string> &lines) {
  std::string bytes;
  for (const auto &line : lines) bytes += line + "\n";
  return bytes;
}

}  // namespace

reply_plan draw_reply(chance &draw, const daemon_temper &temper, const std::string &command,
                      bool after_stop) {
  reply_plan reply;
  const bool status = command == "STATUS";
  auto per_mille = [&](unsigned chance_in_1000) { return draw.below(1000) < chance_in_1000; };
  std::vector<std::string> lines;
  const bool noisy = per_mille(temper.noise);
  auto add_noise = [&](bool allow_angle) {
    if (!noisy) return;
    const auto n = draw.between(0, 3);
    for (int64_t i = 0; i < n; ++i) lines.push_back(draw_noise_line(draw, temper, allow_angle));
  };
  if (status) {
    add_noise(false);
    // A text without "<" reads as no disc only while no "<" follows it.
    bool fields = true;
    if (per_mille(temper.garbled)) {
      lines.push_back(draw_garbled_status(draw));
      reply.ends_panel = true;
    } else {
      const std::vector<std::string> status_lines = draw_status_lines(draw);
      fields = status_lines.front().find('<') != std::string::npos;
      lines.insert(lines.end(), status_lines.begin(), status_lines.end());
    }
    add_noise(fields);
  } else {
    add_noise(true);
  }
  if (per_mille(temper.error)) {
    lines.emplace_back(draw.percent(50) ? "ERROR: drive not ready" : "ERROR: ");
    if (status) reply.ends_panel = true;
  } else {
    lines.emplace_back("OK");
  }
  reply.bytes = join_lines(lines);
  if (per_mille(temper.split)) {
    const auto cuts = draw.between(1, 5);
    for (int64_t c = 0; c < cuts; ++c) reply.cuts.push_back(1 + draw.below(reply.bytes.size()));
    std::sort(reply.cuts.begin(), reply.cuts.end());
    reply.cut_pause = milliseconds(draw.percent(30) ? 0 : draw.between(1, 30));
  }
  if (per_mille(temper.delay)) {
    reply.delay = per_mille(temper.long_delay) ? milliseconds(draw.between(1000, 3000))
                                               : milliseconds(draw.between(1, 300));
  }
  if (per_mille(temper.close)) {
    reply.close_at = draw.below(reply.bytes.size() + 1);
    if (status && *reply.close_at < reply.bytes.size()) reply.ends_panel = true;
  }
  if (per_mille(temper.silence)) reply.silent = true;
  // Only a flooding temper draws, so that the others' replies stay as they were.
  if (status && temper.flood && per_mille(temper.flood)) {
    reply.silent = true;
    reply.flood = true;
  }
  if (after_stop && temper.slow_after_stop) {
    if (draw.percent(50)) {
      reply.silent = true;
    } else {
      reply.delay = milliseconds(2500);
    }
  }
  return reply;
}

std::string printable(const std::string &bytes, size_t limit) {
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == 0x1b) {
      text += "\\e";
    } else if (c < 0x20 || c >= 0x7f || c == '"') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    } else {
      text += static_cast<char>(c);
    }
  }
  if (bytes.size() > limit) text += "...(" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

namespace {

std::string describe(const user_event &e) {
  const std::string at = "+" + std::to_string(e.gap.count()) + "ms ";
  switch (e.kind) {
    case user_event::keys:
      return at + "keys \"" + printable(e.bytes) + "\"";
    case user_event::lone_escape:
      return at + "ESC, " + std::to_string(e.pause.count()) + "ms, \"" + printable(e.bytes) + "\"";
    case user_event::resize:
      return at + "resize " + std::to_string(e.cols) + "x" + std::to_string(e.rows);
    case user_event::suspend:
      return at + "ctrl-z, fg after " + std::to_string(e.pause.count()) + "ms";
    case user_event::hangup:
      return at + "SIGHUP (ignored)";
    case user_event::ignored_signal:
      return at + signal_name(e.sig) + " (ignored)";
    case user_event::freeze:
      return at + (e.stall ? "reader stalls, reads again after " : "ctrl-s, ctrl-q after ") +
             std::to_string(e.pause.count()) + "ms";
    case user_event::stop_fg:
      return at + "SIGSTOP, fg after " + std::to_string(e.pause.count()) + "ms";
    case user_event::background:
      return at + "ctrl-z, bg, fg after " + std::to_string(e.pause.count()) + "ms";
  }
  return at;
}

// The end kinds of the signals and job-control moves, described.
std::string describe_signal_end(const session_end &end, size_t devices) {
  const auto line = static_cast<size_t>(end.start_line);
  switch (end.kind) {
    case session_end::startup_signal:
      return (end.sig == 0 ? std::string("hang-up") : signal_name(end.sig)) + " " +
             std::to_string(end.jitter.count()) + "us after " +
             (line == 0 || (devices == 0 && line == 1) ? std::string("the connection")
              : line > devices                         ? std::string("the last device reply")
                                                       : "device line " + std::to_string(line));
    case session_end::frozen:
      return std::string(end.stall_reader ? "reader stalls" : "ctrl-s") +
             (end.provoke ? (end.redraw_key ? ", ctrl-l" : ", a resize") : "") + ", then " +
             signal_name(end.sig) + " after " + std::to_string(end.gap.count()) + "ms";
    case session_end::flood_stop:
      return std::string("a STATUS flood of ") + (end.digits ? "digits" : "lines") + ", then " +
             (end.suspend_first ? "ctrl-z, fg, " : "") +
             (end.by_key ? std::string("the interrupt key") : signal_name(end.sig)) + " after " +
             std::to_string(end.gap.count()) + "ms";
    case session_end::held_suspension:
      return "reader stalls, SIGTSTP, " + signal_name(end.sig) + " " +
             std::to_string(end.hold.count()) + "ms later, after " +
             std::to_string(end.gap.count()) + "ms";
    case session_end::background_kill:
      return "stopped in the background, kill";
    case session_end::sigkill:
      return "SIGKILL after " + std::to_string(end.gap.count()) + "ms";
    case session_end::fatal_signal:
      return (end.by_key ? "the quit key" : signal_name(end.sig)) + " after " +
             std::to_string(end.gap.count()) + "ms";
    case session_end::kill_job:
      return std::string("ctrl-z, ") + (end.background ? "bg, " : "") + "kill after " +
             std::to_string(end.gap.count()) + "ms";
    default:
      return "while the daemon withholds a reply";
  }
}

std::string describe(const session_end &end, size_t devices) {
  if (end.kind > session_end::hang_up) return describe_signal_end(end, devices);
  static const char *kinds[] = {"quit key", "SIGINT", "interrupt key",
                                "SIGTERM",  "SIGHUP", "hang-up"};
  std::string text = kinds[end.kind];
  if (end.keep_master) text += " (the master kept)";
  if (end.timing == session_end::during_silence) {
    return text + " " + describe_signal_end(end, devices);
  }
  if (end.kind == session_end::quit_key) text += " in \"" + printable(end.key) + "\"";
  switch (end.timing) {
    case session_end::after_gap:
      text += " after " + std::to_string(end.gap.count()) + "ms";
      break;
    case session_end::with_key:
      text += " " + std::to_string(end.jitter.count()) + "us after key \"" + printable(end.key) +
              "\" (+" + std::to_string(end.gap.count()) + "ms)";
      break;
    case session_end::after_reply:
      text += " " + std::to_string(end.jitter.count()) + "us after reply " +
              std::to_string(end.replies) + " from +" + std::to_string(end.gap.count()) + "ms";
      break;
    case session_end::during_silence:
      break;
  }
  return text;
}

}  // namespace

std::string describe(const session_plan &plan) {
  std::string text = "args [";
  for (size_t i = 0; i < plan.line.args.size(); ++i) {
    text += (i ? " \"" : "\"") + printable(plan.line.args[i]) + "\"";
  }
  text += "]";
  if (plan.line.hangup_ignored) text += " SIGHUP ignored";
  for (const int sig : plan.line.ignored_signals) text += " " + signal_name(sig) + " ignored";
  if (plan.line.job_control) text += " under a job-control shell";
  if (plan.line.background_start) text += ", started in the background";
  if (plan.line.stderr_closed) text += " standard error closed";
  for (size_t i = 0; i < plan.line.answers.size(); ++i) {
    static const char *kinds[] = {"OK", "error", "close"};
    text += std::string(i ? ", " : "; device replies: ") + kinds[plan.line.answers[i].kind];
    if (plan.line.answers[i].delay.count()) {
      text += " after " + std::to_string(plan.line.answers[i].delay.count()) + "ms";
    }
    if (plan.line.answers[i].error_line == hostile_error) text += " with control characters";
  }
  if (!plan.line.panel()) {
    text += "; expect exit " + std::to_string(plan.line.status);
    if (plan.end.kind == session_end::startup_signal) {
      text += "; " + describe(plan.end, plan.line.device_lines.size());
    }
    return text;
  }
  const daemon_temper &t = plan.temper;
  text += "; daemon per mille: split " + std::to_string(t.split) + " delay " +
          std::to_string(t.delay) + " (long " + std::to_string(t.long_delay) + ") noise " +
          std::to_string(t.noise) + " (long " + std::to_string(t.long_line) + ") error " +
          std::to_string(t.error) + " garbled " + std::to_string(t.garbled) + " close " +
          std::to_string(t.close) + " silence " + std::to_string(t.silence) +
          (t.slow_after_stop ? ", slow after a stop" : "");
  if (t.flood) text += "; STATUS floods per mille " + std::to_string(t.flood);
  text += "; user:";
  for (const auto &event : plan.events) text += " " + describe(event) + ";";
  return text + " end: " + describe(plan.end, plan.line.device_lines.size());
}

}  // namespace soak
