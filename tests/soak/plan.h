// What one soak session draws from its seed: the command line, the daemon's
// temper, and what the user does and when.  Pure: the driver carries a plan
// out, the checks judge what came of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "random.h"

namespace soak {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The command-line arguments name the session's files by these tokens, which
// the driver replaces with paths in the session's directory.
inline constexpr const char *socket_token = "{socket}";
inline constexpr const char *missing_token = "{missing}";

// How the daemon answers one "device" line of the command line.
struct device_answer {
  enum kind_type { ok, error, close } kind = ok;
  milliseconds delay{0};
  // error: the daemon's error line, which may carry control characters.
  std::string error_line = "ERROR: no such device";
};

struct command_line {
  std::vector<std::string> args;  // after the program name, with tokens
  bool hangup_ignored = false;    // started with SIGHUP ignored, as under nohup
  bool job_control = false;       // run as a job of a shell with job control
  bool background_start = false;  // under that shell, started in the background ("tondrik &")
  bool stderr_closed = false;     // started with standard error closed
  // Signals that end a process, started ignored as a caller may leave them;
  // each must stay ignored.
  std::vector<int> ignored_signals;
  std::vector<device_answer> answers;  // for the "device" lines, in order
  // What the manual promises for it.
  int status = 0;                         // 0: the panel runs; 64 or 69: it ends before
  std::string message;                    // text it must print, "" for none
  std::vector<std::string> device_lines;  // what the daemon receives before the panel
  bool panel() const { return status == 0; }
};

// The daemon's temper for the session: chances per thousand replies.
struct daemon_temper {
  unsigned split = 0;       // written in pieces cut at random bytes
  unsigned delay = 0;       // a pause before the first byte
  unsigned long_delay = 0;  // of those pauses, the ones of seconds
  unsigned noise = 0;       // informational lines of any bytes
  unsigned long_line = 0;   // of those lines, the ones of kilobytes
  unsigned error = 0;       // an error line in place of "OK"
  unsigned garbled = 0;     // a STATUS text that does not parse
  unsigned close = 0;       // the connection closed at a random byte
  unsigned silence = 0;     // no answer at all
  unsigned flood = 0;       // of STATUS replies, ones that never end, sent as fast as read
  // Replies begun after a stop signal was sent are slow or never come, so
  // that a panel that missed the signal is seen waiting.
  bool slow_after_stop = false;
};

// How the daemon answers one command of the panel.
struct reply_plan {
  std::string bytes;               // every byte of the reply, final line included
  std::vector<size_t> cuts;        // offsets where a pause splits the writing
  milliseconds cut_pause{0};       // the pause at each cut
  milliseconds delay{0};           // before the first byte
  std::optional<size_t> close_at;  // close the connection after this many bytes
  bool silent = false;             // never answer
  bool flood = false;              // silent, but writing bytes without end meanwhile
  // flood: never falls silent, until the client or the release ends it, and
  // from a socket with a send buffer big enough to stay ready at every read.
  bool without_end = false;
  bool digits = false;      // flood: a track number without end, not lines
  bool ends_panel = false;  // a STATUS reply that the panel can't read
};

// Draws the daemon's answer to command, given its temper.
reply_plan draw_reply(chance &draw, const daemon_temper &temper, const std::string &command,
                      bool after_stop);

// One thing the user does.
struct user_event {
  enum kind_type {
    keys,         // bytes typed at once: one key, or a paste
    lone_escape,  // ESC by itself
    resize,       // the window changes size
    suspend,      // Ctrl-Z, stopped for a while, then fg
    hangup,       // SIGHUP, which the session ignores
    // Signals and job control beyond the suspend key:
    ignored_signal,  // a signal of ignored_signals, sent to the panel
    freeze,          // Ctrl-S, a pause, then Ctrl-Q
    stop_fg,         // SIGSTOP from outside, stopped for a while, then fg
    background,      // Ctrl-Z, bg with the shell in its raw mode, a pause, then fg
  } kind = keys;
  milliseconds gap{0};                // after the event before
  std::string bytes;                  // keys: what is typed
  std::vector<std::string> commands;  // keys: the commands they ask for, in order
  bool quits = false;                 // keys: they hold the quit key
  int cols = 0, rows = 0;             // resize
  milliseconds pause{0};              // suspend, stop_fg, background, freeze: how long
  int sig = 0;                        // ignored_signal
  bool stall = false;                 // freeze: a reader that stops reading, not Ctrl-S
};

// How the session is ended by the user, if the daemon does not end it first.
struct session_end {
  enum kind_type {
    quit_key,
    sigint,
    interrupt_key,
    sigterm,
    sighup,
    hang_up,
    // A stop signal (sig), or the terminal's hang-up (sig 0), at an instant
    // of the start-up: jitter after the connection, after a device line
    // (start_line), or after the last device reply.
    startup_signal,
    frozen,        // Ctrl-S, maybe a write provoked, then a stop signal (sig)
    sigkill,       // SIGKILL: nothing to restore but what the kernel keeps
    fatal_signal,  // a signal that ends the program by itself (sig), maybe the quit key
    kill_job,      // Ctrl-Z, maybe bg, then the shell's kill (SIGTERM, SIGCONT)
    // A STATUS reply without end, written faster than the panel reads, then a
    // stop signal (sig) or the interrupt key (by_key), maybe after Ctrl-Z
    // and fg during the flood (suspend_first).
    flood_stop,
    // A reader that stops reading, SIGTSTP from outside, whose suspension's
    // leaving of the screen then blocks, and a stop signal (sig) after hold.
    held_suspension,
    // Started in the background, stopped before it touched the terminal,
    // then the shell's kill (SIGTERM, SIGCONT).
    background_kill,
  } kind = quit_key;
  // When: after a gap; right after typing a key; right after the daemon
  // writes the final line of one of its next replies; or (hang_up) while the
  // daemon withholds a reply.
  enum timing_type { after_gap, with_key, after_reply, during_silence } timing = after_gap;
  milliseconds gap{0};
  // with_key and quit_key: the bytes typed, and the commands they ask for
  // (for the quit key, those of the keys before it).
  std::string key;
  std::vector<std::string> key_commands;
  int replies = 1;         // after_reply: which of the daemon's next replies
  microseconds jitter{0};  // with_key, after_reply, startup_signal: the wait before the signal
  int sig = 0;             // startup_signal, frozen, fatal_signal
  // startup_signal: 0 for the connection, n for the n-th device line, one
  // more than the device lines for the last device reply.
  int start_line = 0;
  bool by_key = false;         // fatal_signal: SIGQUIT by the quit key (Ctrl-\)
  bool provoke = false;        // frozen: a resize before the signal, whose redraw blocks
  bool redraw_key = false;     // frozen: Ctrl-L, whose repaint blocks, in place of the resize
  bool suspend_first = false;  // flood_stop: Ctrl-Z and fg during the flood first
  bool digits = false;         // flood_stop: the flood is a track number without end
  milliseconds hold{0};        // held_suspension: from SIGTSTP to the stop signal
  bool stall_reader = false;   // frozen: a reader that stops reading, not Ctrl-S
  bool background = false;     // kill_job: bg before the kill
  // hang_up: the terminal is hung up but its master kept, where the system
  // allows, so that its modes can be read after the end.
  bool keep_master = false;
  bool stop_signal() const { return kind != quit_key; }
};

struct session_plan {
  uint64_t seed = 0;
  command_line line;
  uint64_t daemon_seed = 0;
  daemon_temper temper;
  std::vector<user_event> events;
  session_end end;
};

session_plan draw_session(uint64_t seed);

// The plan in one line, for a failing session's report.
std::string describe(const session_plan &plan);

// The bytes as C-style escapes, for reports.
std::string printable(const std::string &bytes, size_t limit = 40);

// The key table as the manual gives it: the command of a key, "" for none.
std::string command_of(char key);
bool is_quit_key(char key);

// "SIGINT", "SIGQUIT" and so on, for reports.
std::string signal_name(int sig);

}  // namespace soak
