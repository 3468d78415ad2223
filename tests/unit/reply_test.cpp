// Reply framing: how lines are judged and how a reply is gathered from reads.
#include "control/reply.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
