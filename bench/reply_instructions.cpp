// The work of reply assembly for callgrind: feeds count STATUS replies of
// lines lines each to reply_assembler in reads of 8191 bytes, or, as the
// baseline, copies the same reads into one string per reply; then prints
// the bytes fed.  bench/reply-instructions counts the instructions of
// feed_replies alone, the building of the reply text left out.
//   Usage: bench_reply_instructions assemble|copy LINES COUNT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "control/reply.h"
#include "status_replies.h"

namespace {

// Not inlined, so that callgrind can count from its entry to its exit.
__attribute__((noinline)) size_t feed_replies(const std::string &reply, long count, bool assemble) {
  size_t kept = 0;
  for (long i = 0; i < count; ++i) {
    const std::string_view bytes = reply;
    if (assemble) {
      reply_assembler assembler;
      for (size_t at = 0; at < bytes.size(); at += read_size) {
        assembler.feed(bytes.substr(at, read_size));
      }
      if (assembler.state != reply_state::ok || !assembler.text) return 0;
      kept += assembler.text->size();
    } else {
      std::string text;
      for (size_t at = 0; at < bytes.size(); at += read_size) {
        text.append(bytes.substr(at, read_size));
      }
      kept += text.size();
    }
  }
  return kept;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 64;
  const bool assemble = std::strcmp(argv[1], "assemble") == 0;
  const long lines = std::atol(argv[2]), count = std::atol(argv[3]);
  if ((!assemble && std::strcmp(argv[1], "copy") != 0) || lines <= 0 || count <= 0) return 64;
  const std::string reply = status_reply(lines);
  if (feed_replies(reply, count, assemble) == 0) return 1;
  std::printf("%zu\n", reply.size() * static_cast<size_t>(count));
  return 0;
}
