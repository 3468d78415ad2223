// A program run on a pseudo-terminal for the panel figures: the child on
// the terminal's slave side, and a thread that reads everything the child
// writes from the master side and keeps each piece with its arrival time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using bench_clock = std::chrono::steady_clock;

// One read from the master side.
struct terminal_chunk {
  bench_clock::time_point at;
  std::string bytes;
};

struct pty_session {
  pty_session() = default;
  pty_session(const pty_session &) = delete;
  pty_session &operator=(const pty_session &) = delete;
  ~pty_session() { end(); }

  // Runs argv on a fresh 80x24 terminal of type TERM xterm and starts
  // reading its output.  Returns 0, or -1 with errno.
  int start(const std::vector<std::string> &argv);
  // Ends the child (SIGTERM, then SIGKILL) and the reading thread.
  void end();

  // Writes one key byte to the terminal, as typed; returns the time just
  // before the write.
  bench_clock::time_point type(char key);

  // The output so far, and its size in bytes.
  std::vector<terminal_chunk> chunks();
  size_t bytes_between(bench_clock::time_point from, bench_clock::time_point to);
  // The arrival time of the first chunk at or after from; false at the deadline.
  bool wait_for_output_after(bench_clock::time_point from, bench_clock::duration limit,
                             bench_clock::time_point &arrived_at);
  // Waits until no output has come for quiet; returns the arrival time of
  // the last chunk (the time of start when none came).
  bench_clock::time_point wait_until_quiet(bench_clock::duration quiet,
                                           bench_clock::duration limit);

  // True while the child has not ended; leaves an ended child to end.
  bool running() const;

  pid_t pid() const { return child; }
  // The moment just before the child's exec.
  bench_clock::time_point started_at() const { return started; }

 private:
  void read_output();

  pid_t child = -1;
  int master = -1;
  bench_clock::time_point started;
  std::thread reader;
  std::mutex lock;
  std::condition_variable grown;
  std::vector<terminal_chunk> output;
};
