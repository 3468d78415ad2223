// Reply framing: how lines are judged and how a reply is gathered from reads.
#include "control/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// What the assembler made of a reply after the stream was fed and finished.
struct outcome {
  reply_state state;
  std::optional<std::string> text;
  bool operator==(const outcome &other) const { return state == other.state && text == other.text; }
};

outcome assemble(const std::vector<std::string> &reads) {
  reply_assembler assembler;
  for (const auto &bytes : reads) {
    if (assembler.feed(bytes) != reply_state::open) break;
  }
  assembler.finish();
  return {assembler.state, assembler.text};
}

struct assemble_case {
  const char *name;
  std::vector<std::string> reads;
  outcome expected;
};

TEST(ReplyAssembler, GathersOneReply) {
  const assemble_case cases[] = {
      {"single OK", {"OK\n"}, {reply_state::ok, std::nullopt}},
      {"empty line counts", {"a\n\nb\nOK\n"}, {reply_state::ok, "a\n\nb"}},
      {"error replaces text", {"first\nERROR: no disc\n"}, {reply_state::error, "ERROR: no disc"}},
      {"lines after OK dropped", {"a\nOK\nb\nOK\n"}, {reply_state::ok, "a"}},
      {"end of stream keeps text", {"a\n"}, {reply_state::open, "a"}},
      {"end of stream with nothing", {}, {reply_state::open, std::nullopt}},
      {"look-alikes are informational",
       {"OK \nok\nERROR:x\nOK\r\nOK\n"},
       {reply_state::ok, "OK \nok\nERROR:x\nOK\r"}},
      {"OK cut across reads", {"O", "K\n"}, {reply_state::ok, std::nullopt}},
      {"error cut across reads", {"ERROR: no", " disc\n"}, {reply_state::error, "ERROR: no disc"}},
      {"line in three reads", {"<pla", "yi", "ng>\nOK\n"}, {reply_state::ok, "<playing>"}},
      {"piece at end of stream is a line", {"a\nOK"}, {reply_state::ok, "a"}},
      {"error piece at end of stream", {"ERROR: gone"}, {reply_state::error, "ERROR: gone"}},
      {"NUL bytes kept", {std::string("a\0b\nOK\n", 7)}, {reply_state::ok, std::string("a\0b", 3)}},
  };
  for (const auto &c : cases) EXPECT_EQ(assemble(c.reads), c.expected) << c.name;
}

TEST(ReplyAssembler, EverySplitOfAReplyReadsTheSame) {
  const std::string reply = "<playing>\ntrack = 3, position = 1:02.45\n\nOK\nafter\n";
  const outcome whole = assemble({reply});
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    EXPECT_EQ(assemble({reply.substr(0, cut), reply.substr(cut)}), whole) << "cut at " << cut;
  }
}

TEST(ReplyAssembler, ManyLinesAreJoinedInOrder) {
  std::string reply, expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string line = "line " + std::to_string(i);
    reply += line + "\n";
    expected += (i ? "\n" : "") + line;
  }
  reply += "OK\n";
  std::vector<std::string> reads;
  for (size_t at = 0; at < reply.size(); at += 8191) reads.push_back(reply.substr(at, 8191));
  EXPECT_EQ(assemble(reads), (outcome{reply_state::ok, expected}));
}

}  // namespace
