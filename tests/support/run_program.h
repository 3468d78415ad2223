// Running a program without a terminal: standard input from /dev/null,
// standard output and standard error captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "deadline.h"
#include "process.h"

namespace support {

// What a program printed and how it ended.
struct program_result {
  exit_status status;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct run_options {
  std::vector<env_change> env;
  // Start with the standard error pipe full, so that the program's first
  // write to it blocks until finish() reads.  A test can then look at what
  // the program had done before it printed its first message.
  bool stall_stderr = false;
};

// A program started without a terminal; finish() collects its output.
class child_program {
 public:
  child_program() = default;
  ~child_program();
  child_program(const child_program &) = delete;
  child_program &operator=(const child_program &) = delete;

  // Starts argv[0] with argv; returns 0, or -1 with errno set.
  int start(const std::vector<std::string> &argv, const run_options &options = {});
  // Reads the program's output until it closes both streams and reaps it;
  // kills it once the deadline has passed.
  program_result finish(deadline until);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  size_t stall_bytes_ = 0;  // filler at the start of standard error
};

// Starts argv and finishes it within the deadline.
program_result run_program(const std::vector<std::string> &argv, deadline until,
                           const run_options &options = {});

}  // namespace support
