#include "control/reply.h"

namespace {

constexpr std::string_view ok_line = "OK";
constexpr std::string_view error_prefix = "ERROR: ";

}  // namespace

line_kind classify_line(std::string_view line) {
  if (line == ok_line) return line_kind::final_ok;
  if (line.substr(0, error_prefix.size()) == error_prefix) return line_kind::final_error;
  return line_kind::info;
}

reply_state reply_assembler::take_line(std::string_view line) {
  switch (classify_line(line)) {
    case line_kind::final_ok:
      state = reply_state::ok;
      break;
    case line_kind::final_error:
      state = reply_state::error;
      text.emplace(line);
      break;
    case line_kind::info:
      if (text) {
        text->push_back('\n');
        text->append(line);
      } else {
        text.emplace(line);
      }
      break;
  }
  return state;
}

reply_state reply_assembler::feed(std::string_view bytes) {
  while (state == reply_state::open) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      pending.append(bytes);
      break;
    }
    if (pending.empty()) {
      take_line(bytes.substr(0, end));
    } else {
      // The line began in an earlier read.
      pending.append(bytes.substr(0, end));
      take_line(pending);
      pending.clear();
    }
    bytes.remove_prefix(end + 1);
  }
  if (state != reply_state::open) pending.clear();
  return state;
}

reply_state reply_assembler::finish() {
  if (state == reply_state::open && !pending.empty()) {
    const std::string last = std::move(pending);
    pending.clear();
    take_line(last);
  }
  return state;
}
