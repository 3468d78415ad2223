// The reply framing cases that the reply assembler, the control channel and
// the command line are each tried on: a daemon's reply in the writes it
// makes of it, and how the exchange must end.  One table, so that the three
// hold to the same rules.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace framing {

// How an exchange ends.
enum class ending {
  ok,      // a final "OK" line
  error,   // a final "ERROR: " line, which becomes the reply
  closed,  // the daemon closed the connection before a final line
};

struct reply_case {
  const char *name;
  std::vector<std::string> pieces;  // the reply, one write of the daemon each
  bool then_close;                  // the daemon closes after the last piece
  ending end;
  std::optional<std::string> text;  // the reply text, or the error line
};

// GoogleTest names a case by it in its messages, rather than by its bytes.
inline void PrintTo(const reply_case &c,
                    std::ostream *out) {  // NOLINT(readability-identifier-naming)
  *out << c.name;
}

// text cut into pieces of at most size bytes.
inline std::vector<std::string> cut(const std::string &text, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

// One line far longer than a read, in pieces of a read's 8191 bytes.
inline reply_case one_line_over_many_reads() {
  const std::string line(100000, 'x');
  return {"one_line_over_many_reads", cut(line + "\nOK\n", 8191), false, ending::ok, line};
}

// Ten thousand lines in pieces of 8191 bytes, most of them cut in two.
inline reply_case many_lines_over_many_reads() {
  std::string reply, text;
  for (int i = 0; i < 10000; ++i) {
    const std::string line = "line " + std::to_string(i);
    reply += line + "\n";
    text += (i ? "\n" : "") + line;
  }
  return {"many_lines_over_many_reads", cut(reply + "OK\n", 8191), false, ending::ok, text};
}

inline const std::vector<reply_case> &reply_cases() {
  static const std::vector<reply_case> cases = {
      {"single_ok", {"OK\n"}, false, ending::ok, std::nullopt},
      {"empty_line_is_informational", {"a\n\nb\nOK\n"}, false, ending::ok, "a\n\nb"},
      {"error_line_alone",
       {"ERROR: no such device\n"},
       false,
       ending::error,
       "ERROR: no such device"},
      {"error_line_replaces_the_text",
       {"first\nERROR: no disc\n"},
       false,
       ending::error,
       "ERROR: no disc"},
      {"error_after_a_line_that_only_looks_final",
       {"looking\nOK?\nERROR: no such device\n"},
       false,
       ending::error,
       "ERROR: no such device"},
      {"lines_after_ok_are_dropped", {"a\nOK\nb\nERROR: late\n"}, false, ending::ok, "a"},
      {"look_alikes_are_informational",
       {"OKAY\nOK \nok\n ERROR: no\nERROR:x\nOK\r\nOK\n"},
       false,
       ending::ok,
       "OKAY\nOK \nok\n ERROR: no\nERROR:x\nOK\r"},
      {"nul_bytes_are_kept",
       {std::string("a\0b\nOK\n", 7)},
       false,
       ending::ok,
       std::string("a\0b", 3)},
      {"ok_in_three_reads", {"O", "K", "\n"}, false, ending::ok, std::nullopt},
      {"ok_cut_after_a_line", {"a\nO", "K\n"}, false, ending::ok, "a"},
      {"error_in_three_reads",
       {"ERROR: no", " such ", "device\n"},
       false,
       ending::error,
       "ERROR: no such device"},
      {"line_over_three_reads", {"<pl", "ay", "ing>\n", "OK\n"}, false, ending::ok, "<playing>"},
      one_line_over_many_reads(),
      many_lines_over_many_reads(),
      {"closed_at_once", {}, true, ending::closed, std::nullopt},
      {"closed_after_lines",
       {"working\nstill working\n"},
       true,
       ending::closed,
       "working\nstill working"},
      {"ok_without_line_end_before_close", {"a\nOK"}, true, ending::ok, "a"},
      {"error_without_line_end_before_close", {"ERROR: gone"}, true, ending::error, "ERROR: gone"},
  };
  return cases;
}

}  // namespace framing
