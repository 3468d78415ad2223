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

}  // namespace

bool escape_sequence::take(int byte) {
  switch (at) {
    case stage::none:
      if (byte != escape_key) return false;
      at = stage::escape;
      return true;
    case stage::escape:
      if (byte == '[') {
        at = stage::control_start;
      } else if (byte == 'O') {
        at = stage::shift_three;
      } else if (byte != escape_key) {
        // ESC was a key of its own, and so is this byte.
        at = stage::none;
        return false;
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
      // Any other byte breaks the sequence off and counts on its own.
      at = stage::none;
      return byte == escape_key && take(byte);
  }
  return false;
}
