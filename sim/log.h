// quorin-sim's log (-v): lines to standard error that never hold the daemon
// up when their reader stops reading.
#pragma once

#include <string>

// A descriptor that log lines go to, and what it is owed: the tail of a
// line it took only in part, and the lines dropped since one last got
// through.
struct log_sink {
  int fd = -1;
  std::string unwritten;
  unsigned long lost = 0;
};

// Writes line and a newline to the sink as far as it takes them without
// waiting, at most PIPE_BUF bytes at a time, each after a look for room.
// A tail left over goes out before the next line; a line that finds no
// room, or a tail still left, is dropped and counted, and the next line
// that gets through is preceded by one that says how many were dropped.
// Keeps errno.
void log_write(log_sink &sink, const std::string &line);

// The text of the line that says how many lines were dropped.
std::string lost_lines_notice(unsigned long lost);

// Formats one line, printf-style, into the log on standard error.
void log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
