#include "panel/input.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "control/control.h"
#include "panel/keys.h"
#include "panel/session.h"
#include "panel/signals.h"
#include "panel/terminal.h"

namespace {

// How long the bytes of one escape sequence may lie apart: long enough for a
// sequence split across reads, short enough that ESC alone holds the next
// poll back by a blink only.
constexpr std::chrono::milliseconds escape_wait{50};

// A key read after an escape sequence that it broke off; the next key wait
// returns it at once.
std::optional<int> key_after_sequence;

// The recognizer of escape sequences, kept from one key to the next for the
// locale's characters whose bytes come as keys one by one.
escape_sequence sequence;

// A resize's signal came and curses has not yet said that it has nothing
// more to tell (ERR).  curses looks at a resize only once the terminal's
// input has run dry, so that one that came with keys waits behind them; and
// a KEY_RESIZE may be an earlier resize's, with the later one's taken in by
// the update that redraws for it.  So curses is asked again, before the next
// wait sleeps, until it answers ERR.
bool resize_unanswered = false;

// One key from curses, noting whether it has told all of a resize.
int ask_curses() {
  const int key = read_key();
  if (key == ERR) resize_unanswered = false;
  return key;
}

// The time from now until a steady-clock deadline, as ppoll takes it.
timespec time_until(std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  const auto left = std::max(until - steady_clock::now(), steady_clock::duration::zero());
  const auto whole = duration_cast<seconds>(left);
  return {static_cast<time_t>(whole.count()),
          static_cast<long>(duration_cast<nanoseconds>(left - whole).count())};
}

// Waits up to wait for one key from curses, asked only where the terminal
// has input or a resize is unanswered (curses reports a window resize as a
// key, also one whose signal came with the time-out).  A stop signal ends
// the wait at once; so does a terminal that is gone, which reports a hang-up
// or input that reads as nothing.  The flags are looked at before each wait
// and after every return, whatever ppoll returned: FreeBSD's runs the
// handlers as it returns, with a descriptor ready or the time-out as well.
input next_key(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  int empty_reads = 0;
  for (;;) {
    // A stop signal also comes in while curses writes, outside this wait.
    if (!panel_running()) return {};
    if (signal_to_act_on()) {
      // Back from a suspension: the status may have moved on meanwhile.
      act_on_signals();
      return {};
    }
    if (take_resize()) resize_unanswered = true;
    if (resize_unanswered) {
      const int key = ask_curses();
      if (key != ERR) return {input_kind::key, key};
    }
    pollfd terminal{key_input_fd(), POLLIN, 0};
    const timespec left = time_until(until);
    const int ready = wait_letting_signals_in(&terminal, 1, &left, &key_wait_mask());
    if (ready < 0 && errno != EINTR) return {input_kind::terminal_gone};
    if (!panel_running() || signal_to_act_on()) continue;
    // curses is asked only where it has something to tell: input, or a
    // resize, which it reports as a key.
    const bool has_input = ready > 0 && terminal.revents != 0;
    if (take_resize()) resize_unanswered = true;
    if (!has_input && !resize_unanswered) {
      if (ready == 0) return {};
      continue;
    }
    const int key = ask_curses();
    if (key != ERR) return {input_kind::key, key};
    if (ready == 0) return {};
    const bool hung_up = terminal.revents & (POLLHUP | POLLERR | POLLNVAL);
    if (ready > 0 && (hung_up || ++empty_reads > 1)) return {input_kind::terminal_gone};
  }
}

}  // namespace

void take_escape_m_as_key(bool is_key) {
  sequence.escape_m_is_key = is_key;
}

input wait_for_key(std::chrono::milliseconds wait) {
  if (key_after_sequence) {
    // The recognizer has judged it already: a key of its own.
    const input after{input_kind::key, *key_after_sequence};
    key_after_sequence.reset();
    return after;
  }
  const input first = next_key(wait);
  if (first.kind != input_kind::key || !sequence.take(first.key)) return first;
  while (sequence.unfinished()) {
    const input next = next_key(escape_wait);
    if (next.kind == input_kind::none) break;
    if (next.kind != input_kind::key || next.key == KEY_RESIZE) {
      sequence.cut_off();
      return next;
    }
    if (!sequence.take(next.key)) {
      key_after_sequence = next.key;
      break;
    }
  }
  sequence.cut_off();
  return {};
}
