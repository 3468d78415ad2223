// Fuzzes the reply framing: the same bytes fed to reply_assembler in one
// read and in reads cut at points taken from the input, and streamed
// through reply_framer to a sink, must give the same reply, and all must
// match a plain reading of the line framing.
//
// Input: one byte n, then n % 16 bytes that are the lengths of the reads
// (used in turn, over and over; 0 is an empty read), then the reply bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/reply.h"
#include "fuzz_check.h"

namespace {

// What came of a reply: after the last read, and after the end of stream.
struct outcome {
  reply_state fed = reply_state::open;
  reply_state state = reply_state::open;
  std::optional<std::string> text;
  bool operator==(const outcome &other) const {
    return fed == other.fed && state == other.state && text == other.text;
  }
};

// A line ends the reply when it is exactly "OK" or begins with "ERROR: ".
line_kind reference_kind(std::string_view line) {
  if (line == "OK") return line_kind::final_ok;
  if (line.size() >= 7 && line.compare(0, 7, "ERROR: ") == 0) return line_kind::final_error;
  return line_kind::info;
}

// The reply read as lines: every "\n" ends a line, each line is judged in
// order up to the first final one, and the piece after the last "\n" is a
// last line only once the stream has ended.
outcome reference_reply(std::string_view bytes) {
  outcome result;
  auto take = [&result](std::string_view line) {
    switch (reference_kind(line)) {
      case line_kind::final_ok:
        result.state = reply_state::ok;
        break;
      case line_kind::final_error:
        result.state = reply_state::error;
        result.text = std::string(line.substr(0, error_line_limit));
        break;
      case line_kind::info:
        if (result.text) {
          *result.text += '\n';
          *result.text += line;
        } else {
          result.text.emplace(line);
        }
        break;
    }
  };
  size_t end;
  while (result.state == reply_state::open && (end = bytes.find('\n')) != bytes.npos) {
    take(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  result.fed = result.state;
  if (result.state == reply_state::open && !bytes.empty()) take(bytes);
  return result;
}

outcome finished(reply_assembler &assembler, reply_state fed) {
  const reply_state state = assembler.finish();
  FUZZ_CHECK(state == assembler.state);
  return {fed, assembler.state, assembler.text};
}

// The framer that keeps none of the text, handing it to a sink instead, in
// the reads cut as in_reads does: the sink's pieces joined are the reply
// text, and only the error line is kept, within its limit.
outcome streamed(std::string_view bytes, const std::vector<size_t> &lengths) {
  reply_framer framer;
  std::optional<std::string> text;
  const reply_sink gather = [&text](std::string_view piece) {
    if (text) {
      text->append(piece);
    } else {
      text.emplace(piece);
    }
  };
  outcome result;
  for (size_t turn = 0; !bytes.empty(); ++turn) {
    const size_t length =
        lengths.empty() ? bytes.size() : std::max<size_t>(lengths[turn % lengths.size()], 1);
    result.fed = framer.feed(bytes.substr(0, length), gather);
    bytes.remove_prefix(std::min(length, bytes.size()));
  }
  result.state = framer.finish(gather);
  FUZZ_CHECK(framer.error_line.size() <= error_line_limit);
  result.text = result.state == reply_state::error ? std::optional(framer.error_line) : text;
  return result;
}

outcome in_one_read(std::string_view bytes) {
  reply_assembler assembler;
  const reply_state fed = assembler.feed(bytes);
  return finished(assembler, fed);
}

// Feeds every read, even after the final line (the bytes are then dropped);
// a final state, once reached, never changes.
outcome in_reads(std::string_view bytes, const std::vector<size_t> &lengths) {
  reply_assembler assembler;
  reply_state fed = reply_state::open;
  size_t empty_reads = 0;
  for (size_t turn = 0; !bytes.empty(); ++turn) {
    size_t length = lengths.empty() ? bytes.size() : lengths[turn % lengths.size()];
    // A whole round of empty reads: take the rest at once.
    if (length == 0 && ++empty_reads > lengths.size()) length = bytes.size();
    if (length != 0) empty_reads = 0;
    const reply_state before = fed;
    fed = assembler.feed(bytes.substr(0, length));
    FUZZ_CHECK(before == reply_state::open || fed == before);
    bytes.remove_prefix(std::min(length, bytes.size()));
  }
  return finished(assembler, fed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char *>(data), size);
  FUZZ_CHECK(classify_line(all) == reference_kind(all));
  const size_t count = std::min<size_t>(data[0] % 16, size - 1);
  const std::vector<size_t> lengths(data + 1, data + 1 + count);
  const std::string_view bytes(reinterpret_cast<const char *>(data + 1 + count), size - 1 - count);
  const outcome whole = in_one_read(bytes);
  FUZZ_CHECK(whole == reference_reply(bytes));
  FUZZ_CHECK(in_reads(bytes, lengths) == whole);
  FUZZ_CHECK(streamed(bytes, lengths) == whole);
  // Every split in two reads, for short replies.
  if (bytes.size() <= 64) {
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      FUZZ_CHECK(in_reads(bytes, {cut, bytes.size()}) == whole);
    }
  }
  return 0;
}
