// The log of -v on a pipe whose reader stops reading: no line waits for
// room, each comes out whole or not at all, and the lines dropped are
// counted in the next one that gets through.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "log.h"

namespace {

// A pipe with a log sink on its write end; the test reads the other end
// without waiting.  A sink that waited for room would hang its test.
struct log_pipe {
  int read_end = -1;
  log_sink sink;

  log_pipe() {
    int ends[2];
    if (pipe(ends) < 0) return;
    read_end = ends[0];
    sink.fd = ends[1];
    fcntl(read_end, F_SETFL, O_NONBLOCK);
  }
  ~log_pipe() {
    close(read_end);
    close(sink.fd);
  }

  // Reads up to most bytes of what the pipe holds now.
  std::string take(size_t most = size_t{1} << 30) {
    std::string text;
    char buffer[4096];
    while (text.size() < most) {
      const ssize_t got = read(read_end, buffer, std::min(sizeof buffer, most - text.size()));
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  // Logs lines until one is dropped, the pipe then full; returns how many
  // got in.  None is dropped when the pipe never fills.
  size_t fill() {
    for (size_t i = 0; i < 1000000; ++i) {
      log_write(sink, "line " + std::to_string(i));
      if (sink.lost > 0) return i;
    }
    return 0;
  }
};

std::string lines_from(size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(log_write, DropsWhatAFullPipeCannotTakeAndCountsItInTheNextLine) {
  log_pipe log;
  ASSERT_GE(log.read_end, 0);
  const size_t taken = log.fill();
  ASSERT_GT(taken, 0u) << "the pipe never filled";
  for (int i = 0; i < 99; ++i) log_write(log.sink, "also dropped");
  EXPECT_EQ(log.take(), lines_from(0, taken));
  log_write(log.sink, "after");
  log_write(log.sink, "and on");
  EXPECT_EQ(log.take(), "quorin-sim: 100 log lines dropped\nafter\nand on\n");
  EXPECT_EQ(lost_lines_notice(1), "quorin-sim: 1 log line dropped");
}

TEST(log_write, WritesALineLongerThanPipeBufWhole) {
  log_pipe log;
  ASSERT_GE(log.read_end, 0);
  const std::string line = std::string(3 * PIPE_BUF + 100, 'x') + "end";
  log_write(log.sink, line);
  log_write(log.sink, "next");
  EXPECT_EQ(log.take(), line + "\nnext\n");
}

TEST(log_write, FinishesALinePartlyTakenBeforeTheNext) {
  log_pipe log;
  ASSERT_GE(log.read_end, 0);
  const size_t taken = log.fill();
  ASSERT_GT(taken, 0u) << "the pipe never filled";
  // Room for a piece of the long line, not for all of it.
  std::string text = log.take(PIPE_BUF);
  const std::string line = std::string(4 * PIPE_BUF, 'x') + "end";
  log_write(log.sink, line);
  log_write(log.sink, "dropped: the long line's tail still waits");
  text += log.take();
  log_write(log.sink, "next");
  text += log.take();
  EXPECT_EQ(text, lines_from(0, taken) + "quorin-sim: 1 log line dropped\n" + line +
                      "\nquorin-sim: 1 log line dropped\nnext\n");
}

}  // namespace
