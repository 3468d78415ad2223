// A stand-in daemon for the panel figures, in a thread of the benchmark: it
// listens in a private directory, serves one client, answers STATUS with the
// fields it holds and every other command with "OK", and keeps the time at
// which each line arrived and each reply left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_listener.h"

using bench_clock = std::chrono::steady_clock;

// One command line as the daemon saw it.
struct daemon_event {
  bench_clock::time_point read_at;
  bench_clock::time_point replied_at;  // just before the reply's write
  std::string line;
  int track = 0;  // the track that a STATUS reply carried
};

struct fake_daemon {
  fake_daemon() = default;
  fake_daemon(const fake_daemon &) = delete;
  fake_daemon &operator=(const fake_daemon &) = delete;
  ~fake_daemon() { stop(); }

  // Listens at a fresh path in a private directory and starts serving;
  // -1 with errno on failure.
  int start();
  void stop();
  const std::string &path() const { return listener.path; }

  // The fields that the next STATUS replies carry.  With a running clock
  // the position advances with real time, rate times as fast, and carries
  // its hundredths.
  void set_position(int track, int minutes, int seconds);
  void set_clock_running(bool on, double rate = 1);
  // When the running clock reaches the whole second second (minutes times
  // 60 and seconds), from the position it started at.
  bench_clock::time_point second_begins(long long second);

  // Waits until at least count lines have arrived; false at the deadline.
  bool wait_for_lines(size_t count, bench_clock::duration limit);
  std::vector<daemon_event> events();
  size_t line_count();

 private:
  void serve();
  void serve_client(int fd);
  std::string status_reply(int &track);
  void answer(int fd, const std::string &line, bench_clock::time_point read_at);

  private_listener listener;
  std::atomic<bool> stopping{false};
  std::thread server;

  std::mutex lock;
  std::condition_variable arrived;
  std::vector<daemon_event> log;
  int track = 7, minutes = 1, seconds = 2;
  bool clock_running = false;
  double clock_rate = 1;
  bench_clock::time_point clock_start = bench_clock::now();
};
