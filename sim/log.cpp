#include "log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace {

// Standard error stays blocking: its open file is shared with the shell,
// the terminal or the reader's pipe.  Each write instead waits for a look
// that finds room; a pipe with room takes PIPE_BUF bytes whole, and a
// terminal stopped by Ctrl-S shows none.
log_sink standard_error = {STDERR_FILENO, {}, 0};

// True when fd has room for a write of up to PIPE_BUF bytes now.
bool has_room(int fd) {
  pollfd ready = {fd, POLLOUT, 0};
  int found = 0;
  do {
    found = poll(&ready, 1, 0);
  } while (found < 0 && errno == EINTR);
  return found > 0 && (ready.revents & POLLOUT);
}

// Writes text to fd while it has room, PIPE_BUF bytes at a time; returns
// how many bytes it took.
size_t write_while_room(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size() && has_room(fd)) {
    const size_t piece = std::min(text.size() - done, size_t{PIPE_BUF});
    const ssize_t wrote = write(fd, text.data() + done, piece);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  return done;
}

}  // namespace

std::string lost_lines_notice(unsigned long lost) {
  return "quorin-sim: " + std::to_string(lost) + (lost == 1 ? " log line" : " log lines") +
         " dropped";
}

void log_write(log_sink &sink, const std::string &line) {
  const int saved = errno;
  if (!sink.unwritten.empty()) sink.unwritten.erase(0, write_while_room(sink.fd, sink.unwritten));
  if (!sink.unwritten.empty()) {
    ++sink.lost;
    errno = saved;
    return;
  }
  std::string text;
  if (sink.lost > 0) text = lost_lines_notice(sink.lost) + "\n";
  text += line;
  text += '\n';
  const size_t done = write_while_room(sink.fd, text);
  if (done == 0) {
    ++sink.lost;
  } else {
    sink.lost = 0;
    sink.unwritten = text.substr(done);
  }
  errno = saved;
}

void log_printf(const char *format, ...) {
  const int saved = errno;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (length > 0) {
    line.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<size_t>(length));
  }
  va_end(again);
  errno = saved;
  log_write(standard_error, line);
}
