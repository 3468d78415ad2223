#include "control/reply.h"

#include <algorithm>

namespace {

constexpr std::string_view ok_line = "OK";
constexpr std::string_view error_prefix = "ERROR: ";

// The first bytes of a line that settle its kind: no line of more is "OK",
// and these tell whether it begins with "ERROR: ".
constexpr size_t judging_size = error_prefix.size();

}  // namespace

line_kind classify_line(std::string_view line) {
  if (line == ok_line) return line_kind::final_ok;
  if (line.substr(0, error_prefix.size()) == error_prefix) return line_kind::final_error;
  return line_kind::info;
}

// Hands the start of an informational line to the sink, joined to the line
// before by its "\n".
void reply_framer::start_info(const reply_sink &sink) {
  current = line_start::info;
  const std::string_view joined(head.data(), head_size + 1);
  if (sink) sink(passed_info ? joined : joined.substr(1));
  passed_info = true;
}

// Takes bytes of the line in progress, none of them its "\n".
void reply_framer::take_part(std::string_view part, const reply_sink &sink) {
  if (current == line_start::unknown) {
    const size_t wanted = std::min(part.size(), judging_size - head_size);
    part.copy(head.data() + 1 + head_size, wanted);
    head_size += wanted;
    part.remove_prefix(wanted);
    if (head_size < judging_size) return;
    if (classify_line({head.data() + 1, head_size}) == line_kind::final_error) {
      current = line_start::error;
      error_line.assign(head.data() + 1, head_size);
    } else {
      start_info(sink);
    }
  }
  if (part.empty()) return;
  if (current == line_start::info) {
    if (sink) sink(part);
  } else if (error_line.size() < error_line_limit) {
    error_line.append(part.substr(0, error_line_limit - error_line.size()));
  }
}

// The line in progress has ended: judges it, if its first bytes have not.
void reply_framer::end_line(const reply_sink &sink) {
  if (current == line_start::unknown) {
    switch (classify_line({head.data() + 1, head_size})) {
      case line_kind::final_ok:
        state = reply_state::ok;
        break;
      case line_kind::final_error:  // only a line of judging_size bytes is one
        break;
      case line_kind::info:
        start_info(sink);
        break;
    }
  } else if (current == line_start::error) {
    state = reply_state::error;
  }
  current = line_start::unknown;
  head_size = 0;
}

// Judges a line that lies whole in bytes, from at to its "\n" at end, and
// hands it on in one piece with the "\n" before it when it is informational.
void reply_framer::take_whole_line(std::string_view bytes, size_t at, size_t end,
                                   const reply_sink &sink) {
  const std::string_view line = bytes.substr(at, end - at);
  switch (classify_line(line)) {
    case line_kind::final_ok:
      state = reply_state::ok;
      return;
    case line_kind::final_error:
      state = reply_state::error;
      error_line.assign(line.substr(0, error_line_limit));
      return;
    case line_kind::info:
      break;
  }
  if (sink) {
    if (!passed_info) {
      sink(line);
    } else if (at > 0) {
      sink(bytes.substr(at - 1, end - at + 1));  // the line before ended in bytes
    } else {
      sink("\n");
      sink(line);
    }
  }
  passed_info = true;
}

reply_state reply_framer::feed(std::string_view bytes, const reply_sink &sink) {
  for (size_t at = 0; state == reply_state::open && at < bytes.size();) {
    const size_t end = bytes.find('\n', at);
    if (end != std::string_view::npos && current == line_start::unknown && head_size == 0) {
      take_whole_line(bytes, at, end, sink);
    } else {
      // A line that began in an earlier read, or that goes on in the next.
      take_part(bytes.substr(at, end - at), sink);
      if (end == std::string_view::npos) break;
      end_line(sink);
    }
    at = end + 1;
  }
  return state;
}

reply_state reply_framer::finish(const reply_sink &sink) {
  if (state == reply_state::open && (current != line_start::unknown || head_size != 0)) {
    end_line(sink);
  }
  return state;
}

reply_sink gather_into(std::optional<std::string> &text) {
  return [&text](std::string_view piece) {
    if (text) {
      text->append(piece);
    } else {
      text.emplace(piece);
    }
  };
}

// Takes the framer's state; an error line replaces the text.
reply_state reply_assembler::settle() {
  state = framer.state;
  if (state == reply_state::error) text = framer.error_line;
  return state;
}

reply_state reply_assembler::feed(std::string_view bytes) {
  if (state != reply_state::open) return state;
  framer.feed(bytes, gather_into(text));
  return settle();
}

reply_state reply_assembler::finish() {
  if (state != reply_state::open) return state;
  framer.finish(gather_into(text));
  return settle();
}
