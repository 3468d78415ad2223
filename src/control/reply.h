// Reply framing for the daemon's line protocol: cutting received bytes into
// lines and judging each line.  Pure functions and small state machines; no
// I/O, so that the framing can be tested and fuzzed without a socket.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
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

// Takes the reply text as it arrives: the informational lines joined by
// "\n", in pieces, in order.  The start of every informational line is
// handed over, as an empty piece for the first line when it is empty, so
// that a receiver can tell an empty line from none.  An empty sink drops
// the text.
using reply_sink = std::function<void(std::string_view piece)>;

// A sink that gathers the whole text into text: none until the first piece
// comes, then every piece appended.  Its memory grows with the reply.
reply_sink gather_into(std::optional<std::string> &text);

// The most of an error line that an exchange keeps: the rest of a longer
// line is read and dropped.
inline constexpr size_t error_line_limit = 65536;

// Follows one reply through the bytes of any number of reads and hands its
// text to a sink as it arrives.  It keeps only the first bytes of the line
// in progress, as many as judging it takes, and the error line up to
// error_line_limit, so that its memory stays bounded however long the
// reply or its lines are.  A line is judged once its "\n" has arrived or
// its first bytes settle it; at the end of the stream a line in progress
// counts as a last line.
struct reply_framer {
  reply_state state = reply_state::open;
  // The error line, once the state is error.
  std::string error_line;

  // Takes the bytes of one read.  Bytes after the final line are dropped.
  reply_state feed(std::string_view bytes, const reply_sink &sink);
  // The stream ended: a line in progress counts as a last line.
  reply_state finish(const reply_sink &sink);

 private:
  // How far the line in progress has been judged.
  enum class line_start { unknown, info, error };

  void take_whole_line(std::string_view bytes, size_t at, size_t end, const reply_sink &sink);
  void take_part(std::string_view part, const reply_sink &sink);
  void end_line(const reply_sink &sink);
  void start_info(const reply_sink &sink);

  line_start current = line_start::unknown;
  // "\n" and then the first bytes of the line in progress, as long as its
  // kind is unknown: the "\n" joins it to the line before.
  std::array<char, 8> head{'\n'};
  size_t head_size = 0;
  bool passed_info = false;  // an informational line has gone to the sink
};

// Gathers one whole reply from the bytes of any number of reads, for callers
// that want its text in one string.  Gathering is linear in the reply's
// size, and so is its memory.
struct reply_assembler {
  reply_state state = reply_state::open;
  // The informational lines joined by "\n", or the error line once the
  // state is error; none while no informational line has arrived.
  std::optional<std::string> text;

  // Takes the bytes of one read.  Bytes after the final line are dropped.
  reply_state feed(std::string_view bytes);
  // The stream ended: a line in progress counts as a last line.
  reply_state finish();

 private:
  reply_state settle();

  reply_framer framer;
};
