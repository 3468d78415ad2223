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

// The fields of a mouse report: button, column and row.
constexpr int report_fields = 3;

// True in a locale whose characters are UTF-8.
bool locale_is_utf8() {
  std::mbstate_t state{};
  wchar_t wc = 0;
  return std::mbrtowc(&wc, "\xc2\x80", 2, &state) == 2 && wc == 0x80;
}

// The first and the further bytes of a two-byte UTF-8 character.
bool is_two_byte_lead(int byte) {
  return byte >= 0xc2 && byte <= 0xdf;
}

bool is_continuation(int byte) {
  return byte >= 0x80 && byte <= 0xbf;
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
    case stage::mouse_report:
      return take_report_byte(byte);
    case stage::control_start:
      if (byte == '[') {
        at = stage::console_key;
        return true;
      }
      if (byte == 'M' && !escape_m_is_key) {
        at = stage::mouse_report;
        report_fields_left = report_fields;
        report_lead_pending = false;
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

bool escape_sequence::take_report_byte(int byte) {
  // No field is ESC: a report cut short, or one that took a byte too many.
  if (byte == escape_key) {
    at = opening(byte);
    return true;
  }
  if (report_lead_pending) {
    report_lead_pending = false;
    if (is_continuation(byte)) {
      if (report_fields_left == 0) at = stage::none;
      return true;
    }
    // The lead was a field of its own; this byte begins the next one, or
    // follows the report.
    if (report_fields_left == 0) {
      at = opening(byte);
      return at != stage::none;
    }
  }
  --report_fields_left;
  if (is_two_byte_lead(byte) && locale_is_utf8()) {
    report_lead_pending = true;
  } else if (report_fields_left == 0) {
    at = stage::none;
  }
  return true;
}
