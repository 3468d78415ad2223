/*
 * Forks a child whose standard output and error run into two pipes, and collects both in the
 * parent until each ends or the deadline passes. start() keeps the read ends; finish() drains and
 * closes them, reaps the child through wait_child and sets pid_ back to -1, so that a later
 * finish() or the destructor finds nothing left to do.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace support {

namespace {

// Fills the pipe through fd until a write would block, and returns the
// number of bytes written; fd is left blocking.
size_t fill_pipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  size_t total = 0;
  const std::string filler(4096, '#');
  // A pipe takes a write of up to PIPE_BUF bytes (4096 on Linux) whole or not at all, so single
  // bytes then fill any room too small for a full chunk.
  for (size_t chunk : {filler.size(), size_t{1}}) {
    for (;;) {
      const ssize_t wrote = write(fd, filler.data(), chunk);
      if (wrote <= 0) break;
      total += static_cast<size_t>(wrote);
    }
  }
  // The flag belongs to the open file that the child will share: left non-blocking, its write
  // would fail with EAGAIN instead of blocking.
  fcntl(fd, F_SETFL, flags);
  return total;
}

// Reads what is there from fd into text; returns false at end of stream.
bool read_some(int fd, std::string &text) {
  char buffer[65536];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  text.append(buffer, static_cast<size_t>(got));
  return true;
}

}  // namespace

child_program::~child_program() {
  if (pid_ > 0) finish(clock::now());
}

int child_program::start(const std::vector<std::string> &argv, const run_options &options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) < 0) return -1;
  if (pipe2(err, O_CLOEXEC) < 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  stall_bytes_ = options.stall_stderr ? fill_pipe(err[1]) : 0;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = make_environment(options.env);
  std::vector<char *> arg_pointers = c_strings(args);
  std::vector<char *> env_pointers = c_strings(env);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    reset_signals_in_child();
    dup2(null_fd, STDIN_FILENO);
    // The copies dup2 makes lose close-on-exec and survive execve; the original pipe ends close
    // there.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    _exit(127);
  }
  const int saved = errno;
  close(null_fd);
  // While the parent held a write end, its reads would never see end of stream.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  errno = saved;
  return pid_ < 0 ? -1 : 0;
}

program_result child_program::finish(deadline until) {
  program_result result;
  if (pid_ <= 0) return result;
  pollfd streams[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string *texts[2] = {&result.out, &result.err};
  // Both pipes are drained together, since a program blocked on a full one would never close the
  // other. poll skips an entry whose fd is -1.
  while ((streams[0].fd >= 0 || streams[1].fd >= 0) && clock::now() < until) {
    if (poll(streams, 2, milliseconds_until(until)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || !streams[i].revents) continue;
      if (!read_some(streams[i].fd, *texts[i])) {
        close(streams[i].fd);
        streams[i].fd = -1;
      }
    }
  }
  for (auto &stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  out_fd_ = err_fd_ = -1;
  result.status = wait_child(pid_, until);
  pid_ = -1;
  // The filler went in before the fork, so it comes first: 65536 filler bytes and "message" leave
  // "message".
  result.err.erase(0, stall_bytes_);
  return result;
}

program_result run_program(const std::vector<std::string> &argv, deadline until,
                           const run_options &options) {
  child_program program;
  if (program.start(argv, options) < 0) return {};
  return program.finish(until);
}

}  // namespace support
