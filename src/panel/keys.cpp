#include "panel/keys.h"

const key_binding *find_key(int key) {
  for (const key_binding &binding : key_table) {
    if (binding.key == key) return &binding;
  }
  return nullptr;
}

namespace {

// The byte ranges of a control sequence after its introducer.
bool is_parameter_or_intermediate(int byte) {
  return byte >= 0x20 && byte <= 0x3f;
}

bool is_final(int byte) {
  return byte >= 0x40 && byte <= 0x7e;
}

// The sequence that the C1 control with this code begins, if any.
escape_sequence::stage introduced_by(long code) {
  if (code == single_shift_three) return escape_sequence::stage::shift_three;
  if (code == control_sequence_introducer) return escape_sequence::stage::control_start;
  return escape_sequence::stage::none;
}

}  // namespace

escape_sequence::stage escape_sequence::opening(int byte) {
  if (byte == escape_key || byte < 0 || byte > 0xff) {
    character = std::mbstate_t{};
    return byte == escape_key ? stage::escape : stage::none;
  }
  const bool in_character = !std::mbsinit(&character);
  const char c = static_cast<char>(byte);
  wchar_t wc = 0;
  const size_t length = std::mbrtowc(&wc, &c, 1, &character);
  if (length == static_cast<size_t>(-2)) return stage::none;  // a character goes on
  // A whole character begins a sequence only when it is the C1 control.
  if (length != static_cast<size_t>(-1)) return introduced_by(static_cast<long>(wc));
  // No character of the locale: a character broken off leaves this byte to
  // begin one of its own.
  character = std::mbstate_t{};
  return in_character ? opening(byte) : introduced_by(byte);
}

bool escape_sequence::take(int byte) {
  switch (at) {
    case stage::none:
      at = opening(byte);
      return at != stage::none;
    case stage::escape:
      if (byte == '[') {
        at = stage::control_start;
      } else if (byte == 'O') {
        at = stage::shift_three;
      } else {
        // ESC was a key of its own, and so is this byte, unless it begins a
        // sequence itself.
        at = opening(byte);
        return at != stage::none;
      }
      return true;
    case stage::console_key:
      at = stage::none;
      return true;
    case stage::control_start:
      if (byte == '[') {
        at = stage::console_key;
        return true;
      }
      [[fallthrough]];
    case stage::control:
    case stage::shift_three:
      if (is_parameter_or_intermediate(byte)) {
        at = at == stage::shift_three ? stage::shift_three : stage::control;
        return true;
      }
      if (is_final(byte)) {
        at = stage::none;
        return true;
      }
      // Any other byte breaks the sequence off and counts on its own,
      // unless it begins a sequence itself.
      at = opening(byte);
      return at != stage::none;
  }
  return false;
}
