// A pass-through between the panel and its daemon for the clock figures: it
// listens at a path of its own, carries one client's bytes to the daemon's
// socket and back unchanged, and keeps for each STATUS the moment it went
// on to the daemon, the moment the whole reply went back, and the position
// the reply carried.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_listener.h"

using bench_clock = std::chrono::steady_clock;

// One STATUS exchange as the proxy carried it.
struct status_exchange {
  bench_clock::time_point asked_at;     // the command written to the daemon
  bench_clock::time_point answered_at;  // the reply's final line written to the client
  long long position_ms = -1;           // minutes, seconds and hundredths; -1 for none read
};

// The position "M:SS.hh" after "position = " in a STATUS reply, in
// milliseconds; -1 where there is none.
long long reply_position_ms(const std::string &reply);

struct status_proxy {
  status_proxy() = default;
  status_proxy(const status_proxy &) = delete;
  status_proxy &operator=(const status_proxy &) = delete;
  ~status_proxy() { stop(); }

  // Listens at a fresh path in a private directory and carries its client's
  // bytes to daemon_path; -1 with errno on failure.
  int start(const std::string &daemon_path);
  void stop();
  const std::string &path() const { return listener.path; }

  std::vector<status_exchange> exchanges();

 private:
  void serve();
  void carry(int client, int daemon);
  void take_command_bytes(const char *bytes, size_t count, bench_clock::time_point at);
  void take_reply_bytes(const char *bytes, size_t count, bench_clock::time_point at);

  private_listener listener;
  std::string target;
  std::atomic<bool> stopping{false};
  std::thread server;

  std::string command_line, reply_line, reply_text;
  bool status_open = false;

  std::mutex lock;
  std::vector<status_exchange> log;
};
