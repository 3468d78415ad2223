// Reply framing for the daemon's line protocol: cutting received bytes into
// lines and judging each line.  Pure functions and a small assembler; no I/O,
// so that the framing can be tested and fuzzed without a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What one reply line means to the exchange it belongs to.
enum class line_kind {
  final_ok,     // exactly "OK": the reply ended in success
  final_error,  // begins with "ERROR: ": the reply ended in failure
  info,         // anything else, an empty line included
};

// Judges one reply line (without its "\n").  Exact and case-sensitive.
line_kind classify_line(std::string_view line);

// Where an exchange stands after the bytes fed so far.
enum class reply_state { open, ok, error };

// Gathers one reply from the bytes of any number of reads.  A line is judged
// only once its "\n" has arrived; a piece after the last "\n" is carried over
// and joined with the next read.  Gathering is linear in the reply's size.
struct reply_assembler {
  reply_state state = reply_state::open;
  // The informational lines joined by "\n", or the error line once the
  // state is error; none while no informational line has arrived.
  std::optional<std::string> text;
  // The piece of a line whose "\n" has not arrived yet.
  std::string pending;

  // Takes the bytes of one read.  Bytes after the final line are dropped.
  reply_state feed(std::string_view bytes);
  // The stream ended: a pending piece counts as a last line.
  reply_state finish();

 private:
  reply_state take_line(std::string_view line);
};
