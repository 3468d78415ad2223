// Reply framing: how lines are judged and how a reply is gathered from reads.
#include "control/reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "reply_cases.h"

namespace {

struct classify_case {
  const char *line;
  line_kind kind;
};

TEST(ClassifyLine, FinalLinesAreExactAndCaseSensitive) {
  const classify_case cases[] = {
      {"OK", line_kind::final_ok},
      {"ERROR: no disc", line_kind::final_error},
      {"ERROR: ", line_kind::final_error},
      {"OK ", line_kind::info},
      {"OK\r", line_kind::info},
      {"ok", line_kind::info},
      {"OKAY", line_kind::info},
      {"ERROR:no blank", line_kind::info},
      {"ERROR", line_kind::info},
      {" ERROR: indented", line_kind::info},
      {"", line_kind::info},
  };
  for (const auto &c : cases) EXPECT_EQ(classify_line(c.line), c.kind) << '"' << c.line << '"';
}

// What the assembler made of a reply.
struct outcome {
  reply_state state;
  std::optional<std::string> text;
  bool operator==(const outcome &other) const { return state == other.state && text == other.text; }
};

// Feeds the reads to an assembler, and ends the stream when it closes.
outcome assemble(const std::vector<std::string> &reads, bool then_close) {
  reply_assembler assembler;
  for (const auto &bytes : reads) {
    if (assembler.feed(bytes) != reply_state::open) break;
  }
  if (then_close) assembler.finish();
  return {assembler.state, assembler.text};
}

// The state an exchange that ends so leaves the assembler in.
reply_state state_after(framing::ending end) {
  switch (end) {
    case framing::ending::ok:
      return reply_state::ok;
    case framing::ending::error:
      return reply_state::error;
    case framing::ending::closed:
      break;
  }
  return reply_state::open;
}

TEST(ReplyAssembler, GathersEachReplyAsTheDaemonFramesIt) {
  for (const framing::reply_case &c : framing::reply_cases()) {
    EXPECT_EQ(assemble(c.pieces, c.then_close), (outcome{state_after(c.end), c.text})) << c.name;
  }
}

TEST(ReplyAssembler, EverySplitOfAReplyReadsTheSame) {
  const std::string reply = "<playing>\ntrack = 3, position = 1:02.45\n\nOK\nafter\n";
  const outcome whole = assemble({reply}, true);
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    EXPECT_EQ(assemble({reply.substr(0, cut), reply.substr(cut)}, true), whole) << "cut at " << cut;
  }
}

// What the framer handed to its sink, and what it kept.
struct streamed {
  std::vector<std::string> pieces;
  size_t held_back = 0;  // the most bytes fed but not yet handed on
};

// Feeds bytes to a framer in reads of read_size, noting after each how many
// of the bytes fed are neither handed on nor part of a final line.
streamed stream_through(reply_framer &framer, const std::string &bytes, size_t read_size) {
  streamed out;
  size_t handed = 0;
  const reply_sink sink = [&](std::string_view piece) {
    out.pieces.emplace_back(piece);
    handed += piece.size();
  };
  for (size_t at = 0; at < bytes.size(); at += read_size) {
    framer.feed(std::string_view(bytes).substr(at, read_size), sink);
    const size_t fed = std::min(bytes.size(), at + read_size);
    out.held_back = std::max(out.held_back, fed - std::min(fed, handed));
  }
  framer.finish(sink);
  return out;
}

TEST(ReplyFramer, HandsTheTextOnAsItArrives) {
  // Lines of any length, none of them final: only the first bytes of the
  // line in progress, which may yet begin "ERROR: ", wait to be judged.
  const std::string line(1 << 20, 'x');
  for (const std::string &reply : {line, line + "\n" + line, std::string(100000, '\n')}) {
    reply_framer framer;
    const streamed out = stream_through(framer, reply, 8191);
    std::string joined;
    for (const auto &piece : out.pieces) joined += piece;
    EXPECT_EQ(joined, reply.substr(0, reply.size() - (reply.back() == '\n')));
    EXPECT_LE(out.held_back, 8u) << "the framer gathers what it should hand on";
    EXPECT_EQ(framer.state, reply_state::open);
  }
}

TEST(ReplyFramer, GivesEachReplysTextAndTellsAnEmptyLineFromNone) {
  for (const auto &c : framing::reply_cases()) {
    reply_framer framer;
    std::optional<std::string> text;
    const reply_sink sink = [&](std::string_view piece) {
      text = text.value_or("") + std::string(piece);
    };
    for (const auto &piece : c.pieces) framer.feed(piece, sink);
    if (c.then_close) framer.finish(sink);
    if (c.end != framing::ending::error) {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
  reply_framer framer;
  int calls = 0;
  framer.feed("\nOK\n", [&](std::string_view piece) { calls += piece.empty() ? 1 : 100; });
  EXPECT_EQ(calls, 1);
}

TEST(ReplyFramer, KeepsAnErrorLineUpToItsLimitAndReadsItToItsEnd) {
  const std::string line = "ERROR: " + std::string(3 * error_line_limit, 'e');
  reply_framer framer;
  stream_through(framer, "info\n" + line + "\nOK\n", 8191);
  EXPECT_EQ(framer.state, reply_state::error);
  EXPECT_EQ(framer.error_line, line.substr(0, error_line_limit));
  reply_assembler assembler;
  assembler.feed(line + "\nOK\n");
  EXPECT_EQ(assembler.text, line.substr(0, error_line_limit));
}

}  // namespace
