// Fuzzes the escape sequence recognizer with mouse reports among any other
// bytes: every byte of a report belongs to a sequence, so that none reaches
// the key table, in the C and a UTF-8 locale.  Where each field is read as
// it was sent, the report also ends with its last byte, so that the key
// after it acts.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

#include "fuzz_check.h"
#include "panel/keys.h"

namespace {

// The fuzzer's bytes, taken from the front; 0 once they run out.
struct input_bytes {
  const uint8_t *data;
  size_t size;

  bool empty() const { return size == 0; }
  int next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

// One mouse report as a terminal sends it: ESC [ M or CSI M, then button,
// column and row.  Plain, each is a value up to 223 plus 32, or 0 for a
// position past the last; with utf8 (xterm's mode 1005), a value up to 2015
// plus 32, as a two-byte UTF-8 character from 128 on.
std::string mouse_report(input_bytes &in, bool eight_bit, bool utf8) {
  std::string report = eight_bit ? "\x9bM" : "\x1b[M";
  for (int field = 0; field < 3; ++field) {
    const int raw = in.next() << 8 | in.next();
    if (!utf8) {
      const int value = raw % 225;
      report.push_back(static_cast<char>(value == 224 ? 0 : value + 32));
      continue;
    }
    const int value = raw % 2016 + 32;
    if (value < 0x80) {
      report.push_back(static_cast<char>(value));
    } else {
      report.push_back(static_cast<char>(0xc0 | (value >> 6)));
      report.push_back(static_cast<char>(0x80 | (value & 0x3f)));
    }
  }
  return report;
}

// True when the recognizer, before a report, is where a terminal's report
// begins one: ESC begins a sequence from anywhere but the one byte after
// ESC [ [; CSI does only between characters, outside any sequence.
bool may_begin_report(const escape_sequence &sequence, bool eight_bit) {
  if (!eight_bit) return sequence.at != escape_sequence::stage::console_key;
  return sequence.at == escape_sequence::stage::none && std::mbsinit(&sequence.character);
}

void check_stream(input_bytes in, bool utf8_locale) {
  escape_sequence sequence;
  while (!in.empty()) {
    const int kind = in.next();
    if (kind % 4 != 0) {
      // Any bytes at all: keys, characters, sequences whole or cut off.
      for (int left = kind % 8; left > 0 && !in.empty(); --left) sequence.take(in.next());
      continue;
    }
    const bool eight_bit = kind & 0x10;
    const bool utf8 = utf8_locale && (kind & 0x20);
    const std::string report = mouse_report(in, eight_bit, utf8);
    if (!may_begin_report(sequence, eight_bit)) {
      for (const char c : report) sequence.take(static_cast<unsigned char>(c));
      continue;
    }
    for (const char c : report) FUZZ_CHECK(sequence.take(static_cast<unsigned char>(c)));
    // Plain in a UTF-8 locale, a field from 0xc2 on may be taken as a lead.
    if (utf8 || !utf8_locale) FUZZ_CHECK(!sequence.unfinished());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (const char *locale : {"C", "C.UTF-8"}) {
    if (!std::setlocale(LC_CTYPE, locale)) continue;
    check_stream({data, size}, locale[1] != '\0');
  }
  return 0;
}
