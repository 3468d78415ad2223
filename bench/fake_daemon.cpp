/*
 * A single server thread accepts one client at a time, splits its bytes into lines and answers
 * each from the held track, position and clock. Each answered line is then appended to a log,
 * which the benchmark's thread waits on and copies. One mutex guards the fields and the log, while
 * the atomic stop flag is polled between waits, so an idle thread notices a stop within about 100
 * ms.
 */
#include "fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How often the serving loops look at the stop flag.
constexpr int stop_check_ms = 100;

// Next track after track, from 99 back to 1, so that it keeps two digits.
int next_track(int track) {
  // 98 gives 99, and 99 wraps to 1 since 99 % 99 is 0.
  return track % 99 + 1;
}

}  // namespace

int fake_daemon::start() {
  if (listener.open() < 0) return -1;
  server = std::thread([this] { serve(); });
  return 0;
}

void fake_daemon::stop() {
  stopping = true;
  // Not joinable when start failed or an earlier stop already joined it, so the destructor may
  // call this again.
  if (server.joinable()) server.join();
  listener.close_and_remove();
}

void fake_daemon::set_position(int new_track, int new_minutes, int new_seconds) {
  std::lock_guard<std::mutex> hold(lock);
  track = new_track;
  minutes = new_minutes;
  seconds = new_seconds;
  clock_start = bench_clock::now();
}

void fake_daemon::set_clock_running(bool on, double rate) {
  std::lock_guard<std::mutex> hold(lock);
  clock_running = on;
  clock_rate = rate;
  // Restarts from the stored position; time the clock had already run is not added to it.
  clock_start = bench_clock::now();
}

bench_clock::time_point fake_daemon::second_begins(long long second) {
  std::lock_guard<std::mutex> hold(lock);
  const double from_start_ms =
      static_cast<double>(second * 1000 - (minutes * 60LL + seconds) * 1000);
  // From 1:02 at rate 1.05, second 63 lies 1000 ms of position ahead, so it begins 1000 / 1.05,
  // about 952 ms, after clock_start.
  return clock_start + std::chrono::duration_cast<bench_clock::duration>(
                           std::chrono::duration<double, std::milli>(from_start_ms / clock_rate));
}

bool fake_daemon::wait_for_lines(size_t count, bench_clock::duration limit) {
  std::unique_lock<std::mutex> hold(lock);
  // The count is of the whole log, so callers add the lines they expect to an earlier line_count.
  return arrived.wait_for(hold, limit, [&] { return log.size() >= count; });
}

std::vector<daemon_event> fake_daemon::events() {
  std::lock_guard<std::mutex> hold(lock);
  return log;
}

size_t fake_daemon::line_count() {
  std::lock_guard<std::mutex> hold(lock);
  return log.size();
}

// Accepts clients one after the other until stopped.
void fake_daemon::serve() {
  while (!stopping) {
    pollfd waiting{listener.fd, POLLIN, 0};
    if (poll(&waiting, 1, stop_check_ms) <= 0) continue;
    const int client = accept(listener.fd, nullptr, nullptr);
    if (client < 0) continue;
    serve_client(client);
    close(client);
  }
}

// Reads command lines from fd and answers each until the client leaves.
void fake_daemon::serve_client(int fd) {
  std::string pending;
  char buffer[4096];
  while (!stopping) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, stop_check_ms) <= 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // Taken once per read, so lines arriving together share this time.
    const auto read_at = bench_clock::now();
    if (got <= 0) return;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      answer(fd, line, read_at);
    }
  }
}

// The STATUS reply for the fields held now, in the stand-in daemon's shape.
std::string fake_daemon::status_reply(int &carried_track) {
  // The caller must hold the lock. With 1:02 and 1.5 s elapsed at rate 1, 6200 + 150 = 6350
  // hundredths, printed as 1:03.50.
  long long hundredths = (minutes * 60LL + seconds) * 100;
  if (clock_running) {
    const double elapsed = std::chrono::duration<double>(bench_clock::now() - clock_start).count();
    hundredths += static_cast<long long>(elapsed * clock_rate * 100);
  }
  carried_track = track;
  char text[160];
  std::snprintf(text, sizeof text,
                "<playing>\ntrack = %d, position = %lld:%02lld.%02lld\nvolume 50, device /dev/cd0, "
                "tracks 99\nOK\n",
                track, hundredths / 6000, hundredths / 100 % 60, hundredths % 100);
  return text;
}

void fake_daemon::answer(int fd, const std::string &line, bench_clock::time_point read_at) {
  daemon_event event{read_at, {}, line, 0};
  std::string reply = "OK\n";
  {
    std::lock_guard<std::mutex> hold(lock);
    if (line == "NEXT") track = next_track(track);
    if (line == "STATUS") reply = status_reply(event.track);
  }
  // Stamped before the write, so nothing the client does on receiving the reply can precede it.
  event.replied_at = bench_clock::now();
  const bool sent = write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
  {
    std::lock_guard<std::mutex> hold(lock);
    // Logged only after the write, so a client may have its reply before the event is visible
    // here.
    log.push_back(event);
  }
  arrived.notify_all();
  // A failed or short write ends the whole server, not just this client.
  if (!sent) stopping = true;
}
