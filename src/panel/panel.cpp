#include "panel/panel.h"

#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <sysexits.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "control/control.h"
#include "front/report.h"
#include "panel/keys.h"
#include "panel/status.h"
#include "panel/terminfo.h"

namespace {

// The panel's frame, with "%s" where the program name goes.
constexpr const char *panel_frame =
    "  _____________________________________\n"
    " |                                     |\n"
    " | %s -                      Quit |\n"
    " |  __________                         |\n"
    " | |          |  Play      Stop        |\n"
    " | |          |  SPC pause Eject   +/- |\n"
    " | |__________|  Rew       Forward     |\n"
    " |_____________________________________|\n";

// Cleared by the quit key and by the stop signals.
volatile sig_atomic_t running = 1;

// Set by SIGTSTP (the suspend key); the panel stops itself at its next wait.
volatile sig_atomic_t suspend_requested = 0;

// Where the status readout writes its fields.
constexpr int state_row = 2, state_col = 13;
constexpr int time_row = 5, time_col = 5;

// The key wait's time-out, which paces the status polling.
constexpr std::chrono::milliseconds key_wait{1000};

// How long the bytes of one escape sequence may lie apart: long enough for a
// sequence split across reads, short enough that ESC alone holds the next
// poll back by a blink only.
constexpr std::chrono::milliseconds escape_wait{50};

// The signals that the panel keeps blocked outside its waits, so that each
// arrives only inside a ppoll, which sets the mask and waits in one step: a
// stop signal can't slip in between the check of `running` and a wait, and
// no handler (curses' own for SIGWINCH among them) cuts into curses' work.
constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP};

// The masks the waits take: the key wait lets in every signal the panel
// started with unblocked; an exchange holds SIGWINCH back as well, so that a
// resize waits for the key wait, where curses reports it.
sigset_t key_wait_mask;
sigset_t exchange_wait_mask;

// The fields as the readout last wrote them, so that a poll that changes
// nothing touches neither curses nor the terminal.  Cleared whenever the
// frame is drawn.
struct shown_fields {
  std::string state;
  std::string time;
};
std::optional<shown_fields> shown;

// The curses session on the program's terminal; ends it at scope exit.
struct curses_session {
  SCREEN *screen = nullptr;

  curses_session() = default;
  curses_session(const curses_session &) = delete;
  curses_session &operator=(const curses_session &) = delete;
  ~curses_session() { close(); }

  // Starts curses on standard input and output; -1 with errno set when they
  // are no terminal, or no terminal that can show the panel.
  int open();
  // Leaves the screen cleared and the terminal's modes as they were.
  void close();
};

int curses_session::open() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    errno = ENOTTY;
    return -1;
  }
  if (check_terminal(STDOUT_FILENO) < 0) return -1;
  // newterm, unlike initscr, returns on failure instead of exiting.
  errno = 0;
  screen = newterm(nullptr, stdout, stdin);
  if (!screen) {
    if (errno == 0) errno = ENOENT;
    return -1;
  }
  return 0;
}

void curses_session::close() {
  if (!screen) return;
  wclear(stdscr);
  wrefresh(stdscr);
  endwin();
  delscreen(screen);
  screen = nullptr;
}

// True when sig is at its default action: SIGHUP and SIGTSTP are the
// panel's to handle only then, so that a caller's ignored SIGHUP (nohup) or
// SIGTSTP (a shell without job control) stays ignored.
bool at_default(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

// Sets the action of sig: a handler, SIG_DFL or SIG_IGN; no SA_RESTART, as
// ppoll never restarts anyway.
void handle(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(sig, &action, nullptr);
}

void on_suspend(int) {
  suspend_requested = 1;
}

// Takes the suspend key from curses before it starts: with SIGTSTP ignored
// at that moment curses installs no handler of its own, which would end
// curses from inside a signal handler and set SIGTSTP aside around every
// update.  Returns true when the panel is to suspend itself.
bool take_over_suspend() {
  if (!at_default(SIGTSTP)) return false;
  handle(SIGTSTP, SIG_IGN);
  return true;
}

// Stops the panel as the suspend key asks, after leaving curses, and brings
// it back whole once it is continued (fg).  Called only in a wait, so that
// curses is in the middle of nothing.
void suspend_if_asked() {
  if (!suspend_requested) return;
  suspend_requested = 0;
  endwin();
  handle(SIGTSTP, SIG_DFL);
  sigset_t suspend_key, held;
  sigemptyset(&suspend_key);
  sigaddset(&suspend_key, SIGTSTP);
  raise(SIGTSTP);  // pending while blocked; stops the process once let in
  sigprocmask(SIG_UNBLOCK, &suspend_key, &held);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  handle(SIGTSTP, on_suspend);
  // The shell may have changed the terminal's modes meanwhile; they are the
  // ones to restore at the end.
  def_shell_mode();
  wrefresh(curscr);
}

// Makes a read of the terminal return at once when it holds no key (VMIN and
// VTIME 0) and has curses keep that mode: the interrupt key discards what
// was typed as it sends SIGINT, and a discard that falls between the wait
// that saw a key and curses' read of it must not leave the panel blocked in
// that read with the stop signals held back.
void never_wait_in_reads() {
  termios modes{};
  if (tcgetattr(STDIN_FILENO, &modes) < 0) return;
  modes.c_cc[VMIN] = 0;
  modes.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) == 0) def_prog_mode();
}

// Installs on_signal for the stop signals (and on_suspend for SIGTSTP when
// the panel takes it over), blocks the held signals and prepares the masks
// of the waits.
void install_stop_handlers(bool stop_on_hangup, bool suspend_on_key) {
  handle(SIGINT, on_signal);
  handle(SIGTERM, on_signal);
  if (stop_on_hangup) handle(SIGHUP, on_signal);
  if (suspend_on_key) handle(SIGTSTP, on_suspend);

  sigset_t held;
  sigemptyset(&held);
  for (const int sig : held_signals) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &key_wait_mask);
  exchange_wait_mask = key_wait_mask;
  sigaddset(&exchange_wait_mask, SIGWINCH);
  set_exchange_wait(exchange_wait_mask, running, suspend_if_asked);
}

// The time from now until a steady-clock deadline, as ppoll takes it.
timespec time_until(std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  const auto left = std::max(until - steady_clock::now(), steady_clock::duration::zero());
  const auto whole = duration_cast<seconds>(left);
  return {static_cast<time_t>(whole.count()),
          static_cast<long>(duration_cast<nanoseconds>(left - whole).count())};
}

// What one wait for input ended with: a key to act on; none (a time-out, a
// stop signal, a suspension, an escape sequence); or a terminal that is gone.
enum class input_kind { key, none, terminal_gone };

struct input {
  input_kind kind = input_kind::none;
  int key = ERR;  // for input_kind::key: the byte, or KEY_RESIZE
};

// Waits up to wait for one key from curses, asked only once the terminal has
// input or a signal came (curses reports a window resize as a key).  A stop
// signal ends the wait at once; so does a terminal that is gone, which
// reports a hang-up or input that reads as nothing.
input next_key(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  int empty_reads = 0;
  for (;;) {
    pollfd terminal{STDIN_FILENO, POLLIN, 0};
    const timespec left = time_until(until);
    const int ready = ppoll(&terminal, 1, &left, &key_wait_mask);
    if (ready == 0) return {};
    if (ready < 0 && errno != EINTR) return {input_kind::terminal_gone};
    if (!running) return {};
    if (suspend_requested) {
      // Back from a suspension: the status may have moved on meanwhile.
      suspend_if_asked();
      return {};
    }
    const int key = wgetch(stdscr);
    if (key != ERR) return {input_kind::key, key};
    const bool hung_up = terminal.revents & (POLLHUP | POLLERR | POLLNVAL);
    if (ready > 0 && (hung_up || ++empty_reads > 1)) return {input_kind::terminal_gone};
  }
}

// A key read after an escape sequence that it broke off; the next key wait
// returns it at once.
std::optional<int> key_after_sequence;

// Waits up to a second for a key.  The bytes of an escape sequence, read
// whole as long as each follows the one before within escape_wait, come back
// as one input with no action; so does ESC alone.
input wait_for_key() {
  input first;
  if (key_after_sequence) {
    first = {input_kind::key, *key_after_sequence};
    key_after_sequence.reset();
  } else {
    first = next_key(key_wait);
  }
  escape_sequence sequence;
  if (first.kind != input_kind::key || !sequence.take(first.key)) return first;
  while (sequence.unfinished()) {
    const input next = next_key(escape_wait);
    if (next.kind == input_kind::none) break;
    if (next.kind != input_kind::key || next.key == KEY_RESIZE) return next;
    if (!sequence.take(next.key)) {
      key_after_sequence = next.key;
      break;
    }
  }
  return {};
}

// The track and time as the panel shows them: "07 01:02".
std::string time_text(const status_fields &fields) {
  char text[48];
  std::snprintf(text, sizeof text, "%02i %02i:%02i", fields.track, fields.minutes, fields.seconds);
  return text;
}

// Writes the fields that changed into the frame and brings the terminal up
// to date; does nothing when none changed.  The state word stops at the
// terminal's right edge, so that it never runs into the rows below.
void show_status(const status_fields &fields) {
  const int columns = std::max(getmaxx(stdscr) - state_col, 0);
  shown_fields now{padded_state(fields.state, static_cast<size_t>(columns)), time_text(fields)};
  const bool state_changed = !shown || shown->state != now.state;
  const bool time_changed = !shown || shown->time != now.time;
  if (!state_changed && !time_changed) return;
  if (state_changed) mvwaddstr(stdscr, state_row, state_col, now.state.c_str());
  if (time_changed) mvwaddstr(stdscr, time_row, time_col, now.time.c_str());
  shown = std::move(now);
  wmove(stdscr, 0, 0);
  wnoutrefresh(stdscr);
  doupdate();
}

// Sends the key's command, or leaves the panel for the quit key; other keys
// do nothing.  A window resize draws the frame anew: curses keeps only what
// fitted the smaller window, and the readout that follows fills the fields.
void dispatch_key(int key) {
  if (key == KEY_RESIZE) {
    draw_panel();
    return;
  }
  const key_binding *binding = find_key(key);
  if (!binding) return;
  if (binding->action == key_action::quit) {
    running = 0;
    return;
  }
  std::optional<std::string> reply;  // neither outcome nor reply is shown
  send_command(control_connection(), binding->command, reply);
}

// Polls the status and turns keys into commands until the panel must end.
void run_loop() {
  while (running) {
    if (refresh_status() < 0) break;
    const input got = wait_for_key();
    if (got.kind == input_kind::terminal_gone) break;
    if (got.kind == input_kind::key) dispatch_key(got.key);
  }
}

}  // namespace

void on_signal(int) {
  running = 0;
}

void draw_panel() {
  wclear(stdscr);
  // Each row goes to its own terminal row: a row printed with its line end
  // on a terminal just as wide as the frame would wrap first and leave a
  // blank row after every row of the frame.
  std::string frame = panel_frame;
  frame.replace(frame.find("%s"), 2, program_name);
  int row = 0;
  for (size_t at = 0, end; (end = frame.find('\n', at)) != std::string::npos; at = end + 1) {
    mvwaddnstr(stdscr, row++, 0, frame.data() + at, static_cast<int>(end - at));
  }
  shown.reset();
  wnoutrefresh(stdscr);
  doupdate();
}

int refresh_status() {
  std::optional<std::string> reply;
  reply_ending ending = reply_ending::failed;
  // A reply that the daemon cut off by closing describes no drive at all.
  if (send_command(control_connection(), "STATUS", reply, &ending) < 0 ||
      ending != reply_ending::final_line) {
    return -1;
  }
  const auto fields = parse_status(reply);
  if (!fields) return -1;
  show_status(*fields);
  return 0;
}

int run_panel() {
  // The terminal's character set, so that curses shows the daemon's text as
  // characters where it can and in a visible form where it can't.
  std::setlocale(LC_CTYPE, "");
  const bool stop_on_hangup = at_default(SIGHUP);
  const bool suspend_on_key = take_over_suspend();
  curses_session session;
  if (session.open() < 0) {
    report("initscr() failed: %s\n", std::strerror(errno));
    if (suspend_on_key) handle(SIGTSTP, SIG_DFL);
    close_control_connection();
    return EX_UNAVAILABLE;
  }
  cbreak();
  noecho();
  // The panel waits for keys itself and asks curses only once one is there.
  nodelay(stdscr, TRUE);
  never_wait_in_reads();
  // An update is a few bytes: no need for curses to look for typeahead in it.
  typeahead(-1);
  install_stop_handlers(stop_on_hangup, suspend_on_key);
  draw_panel();
  run_loop();
  session.close();
  close_control_connection();
  return 0;
}
