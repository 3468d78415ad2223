// Judging, from two looks at the terminal's output, whether it still takes
// the panel's output.  Pure, so that a test can stand in for the output
// queue's size, which a Linux pseudo-terminal always reads as 0.
#pragma once

// One look at the terminal's output: whether it has room for more, and how
// many bytes written wait in its output queue (where output that is stopped
// or slow waits, on systems that queue it).
struct output_look {
  bool room = true;
  int queued = 0;
};

// True when the look shows output held back: no room, or bytes queued.  A
// healthy slow line (9600 baud takes a byte a millisecond) holds some back
// at almost every look.
constexpr bool holds_output_back(const output_look &look) {
  return !look.room || look.queued > 0;
}

// True when the terminal takes no output: both looks found output held back
// and the queue the same.  A slow line drains its queue between two looks,
// and one whose queue grew took more of the panel's output into it; a
// stopped one, or one whose reader stalled, does neither.
constexpr bool takes_no_output(const output_look &before, const output_look &now) {
  return holds_output_back(before) && holds_output_back(now) && now.queued == before.queued;
}
