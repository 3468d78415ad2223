/*
 * Relays bytes between one client at a time and the daemon, and times the STATUS exchanges that
 * pass. start opens the listener and then the server thread, which connects to the daemon anew for
 * each client and carries bytes until either side ends or stop sets the flag. Bytes carried are
 * also cut into lines: a STATUS command opens a log entry, and the reply's final line completes
 * it. The lock guards only the log, since the line buffers and status_open are used by the server
 * thread alone.
 */
#include "status_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How often the serving loop looks at the stop flag.
constexpr int stop_check_ms = 100;

sockaddr_un address_of(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

bool write_all(int fd, const char *bytes, size_t count) {
  while (count > 0) {
    const ssize_t wrote = write(fd, bytes, count);
    if (wrote <= 0) return false;
    bytes += wrote;
    count -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

// "position = 1:02.45" gives (1 * 60 + 2) * 1000 + 45 * 10 = 62450. The scan also accepts a single
// digit after the point, so the length check turns "1:02.4" away rather than count it as 4
// hundredths.
long long reply_position_ms(const std::string &reply) {
  const size_t at = reply.find("position = ");
  if (at == std::string::npos) return -1;
  int minutes = 0, seconds = 0;
  char hundredths[3] = {};
  if (std::sscanf(reply.c_str() + at, "position = %d:%d.%2[0-9]", &minutes, &seconds, hundredths) !=
          3 ||
      std::strlen(hundredths) != 2) {
    return -1;
  }
  return (minutes * 60LL + seconds) * 1000 + std::atoi(hundredths) * 10;
}

int status_proxy::start(const std::string &daemon_path) {
  target = daemon_path;
  if (listener.open() < 0) return -1;
  server = std::thread([this] { serve(); });
  return 0;
}

// Joins before closing, because the server thread polls the listener's descriptor until it sees
// the flag.
void status_proxy::stop() {
  stopping = true;
  if (server.joinable()) server.join();
  listener.close_and_remove();
}

std::vector<status_exchange> status_proxy::exchanges() {
  std::lock_guard<std::mutex> hold(lock);
  return log;
}

// Carries one client at a time until stopped.
void status_proxy::serve() {
  while (!stopping) {
    pollfd waiting{listener.fd, POLLIN, 0};
    if (poll(&waiting, 1, stop_check_ms) <= 0) continue;
    const int client = accept(listener.fd, nullptr, nullptr);
    if (client < 0) continue;
    const int daemon = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = address_of(target);
    if (daemon >= 0 &&
        connect(daemon, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
      carry(client, daemon);
    }
    if (daemon >= 0) close(daemon);
    close(client);
  }
}

// Carries bytes both ways until either side ends.
void status_proxy::carry(int client, int daemon) {
  char buffer[4096];
  while (!stopping) {
    pollfd both[2] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}};
    if (poll(both, 2, stop_check_ms) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      // A hangup or error also sets revents; the read then returns 0 or less and ends the
      // carrying.
      if (!both[side].revents) continue;
      const ssize_t got = read(both[side].fd, buffer, sizeof buffer);
      if (got <= 0) return;
      const auto count = static_cast<size_t>(got);
      if (side == 0) {
        if (!write_all(daemon, buffer, count)) return;
        take_command_bytes(buffer, count, bench_clock::now());
      } else {
        // Stamped before the write, so that the panel's output comes after it.
        const auto at = bench_clock::now();
        take_reply_bytes(buffer, count, at);
        if (!write_all(client, buffer, count)) return;
      }
    }
  }
}

void status_proxy::take_command_bytes(const char *bytes, size_t count, bench_clock::time_point at) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != '\n') {
      command_line.push_back(bytes[i]);
      continue;
    }
    if (command_line == "STATUS") {
      std::lock_guard<std::mutex> hold(lock);
      // Until the final line comes, answered_at stays at the clock's epoch and position_ms at -1,
      // and exchanges can return the entry in that state.
      log.push_back({at, {}, -1});
      status_open = true;
      reply_text.clear();
    }
    command_line.clear();
  }
}

// reply_line outlasts the call, so a line split between two reads is still recognized. Final lines
// that come while status_open is false leave the log alone.
void status_proxy::take_reply_bytes(const char *bytes, size_t count, bench_clock::time_point at) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != '\n') {
      reply_line.push_back(bytes[i]);
      continue;
    }
    const bool final_line = reply_line == "OK" || reply_line.rfind("ERROR: ", 0) == 0;
    if (status_open && final_line) {
      std::lock_guard<std::mutex> hold(lock);
      log.back().answered_at = at;
      log.back().position_ms = reply_position_ms(reply_text);
      status_open = false;
    } else if (status_open) {
      reply_text += reply_line + "\n";
    }
    reply_line.clear();
  }
}
