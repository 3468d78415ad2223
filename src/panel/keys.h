// The panel's key table: which key sends which daemon command.
#pragma once

#include <cstddef>
#include <cwchar>

enum class key_action { command, quit, redraw };

struct key_binding {
  int key;
  key_action action;
  const char *command;  // the daemon command, for key_action::command
};

// One entry per key, in the order the panel's labels name them, and then
// Ctrl-L, which paints the screen again as in most full-screen programs.
inline constexpr key_binding key_table[] = {
    {'P', key_action::command, "PLAY"},       {'p', key_action::command, "PLAY"},
    {'S', key_action::command, "STOP"},       {'s', key_action::command, "STOP"},
    {' ', key_action::command, "PAUSE"},      {'E', key_action::command, "EJECT"},
    {'e', key_action::command, "EJECT"},      {'+', key_action::command, "VOLUME +10"},
    {'-', key_action::command, "VOLUME -10"}, {'R', key_action::command, "PREVIOUS"},
    {'r', key_action::command, "PREVIOUS"},   {'F', key_action::command, "NEXT"},
    {'f', key_action::command, "NEXT"},       {'N', key_action::command, "NEXT"},
    {'n', key_action::command, "NEXT"},       {'Q', key_action::quit, nullptr},
    {'q', key_action::quit, nullptr},         {0x0c, key_action::redraw, nullptr},
};

// The binding of key, or nullptr for a key with no action.
const key_binding *find_key(int key);

// The byte that starts an escape sequence.
inline constexpr int escape_key = 0x1b;

// The C1 controls that a terminal set to send 8-bit controls sends in place
// of ESC O and ESC [.
inline constexpr int single_shift_three = 0x8f;
inline constexpr int control_sequence_introducer = 0x9b;

// Follows the bytes of a key that sends an escape sequence (a function key,
// a cursor or keypad key, a key with Alt), so that none of its bytes is
// looked up in the key table: F1 sends ESC O P in xterm and would play.
// Knows the sequences by their shape, not by the terminal's description:
// ESC [ parameters intermediates final (CSI), ESC O parameters final (SS3)
// and the Linux console's ESC [ [ letter.  ESC before any other byte is a
// key of its own, and so is that byte.
//
// A terminal that sends 8-bit controls begins a sequence with the single
// byte SS3 (0x8f) or CSI (0x9b) instead.  Such a byte can also be part of a
// character of the locale (LC_CTYPE): in UTF-8 "\xc4\x8f" is one letter.  So
// the recognizer follows the locale's characters through every byte that is
// no part of a sequence, and takes 0x8f or 0x9b for an introducer only where
// it is no part of a character, or where the character it ends is that C1
// control itself.  One recognizer serves the whole run.
//
// ESC [ M with no parameters (or CSI M) begins a mouse report, which a
// terminal sends while an earlier program left its mouse tracking on: three
// fields follow, button, column and row, each one byte (the value plus 32,
// or 0 past the last position), or in a UTF-8 locale a two-byte UTF-8
// character (xterm's mode 1005, from column or row 96 on).  There a two-byte
// lead followed by a continuation byte is one field; so in the plain mode a
// click at column 162 or more and row 96 or more takes one byte more than it
// sent.  A lead followed by any other byte was a field of its own.  ESC is
// no field in any mode: it breaks the report off and begins a sequence.
// Where ESC [ M is a key of the terminal's own (F1 of cons25 and scoansi),
// the sequence ends at M.
struct escape_sequence {
  enum class stage { none, escape, control_start, control, console_key, shift_three, mouse_report };
  stage at = stage::none;
  std::mbstate_t character{};  // the locale's character that the keys are in
  // Set once the terminal is known: ESC [ M is one of its keys, no report.
  bool escape_m_is_key = false;

  // Takes the next byte of input; true when it belongs to a sequence, false
  // when it is a key of its own (and ends any sequence it broke off).
  bool take(int byte);
  // True while the bytes taken so far begin a sequence that has not ended.
  bool unfinished() const { return at != stage::none; }
  // Ends the sequence begun, for a sequence that no further byte completes.
  void cut_off() { at = stage::none; }

 private:
  // The stage that byte, a key of its own so far, begins.
  stage opening(int byte);
  // Takes the next byte of a mouse report.
  bool take_report_byte(int byte);

  int report_fields_left = 0;        // the fields of the report not begun
  bool report_lead_pending = false;  // a field's byte may be a two-byte lead
};
