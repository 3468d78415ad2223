/*
 * Runs a socket server on its own thread and records when each command line was read and answered.
 * start binds the socket and launches serve, which hands one client at a time to serve_client;
 * that splits the bytes into lines for answer. The caller's thread and the server share the
 * position fields and the log under lock, while stopping is atomic and polled by both loops.
 * Nothing sets stopping back to false, so an object serves for one start only.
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
  // 7 gives 8, and 99 gives 0 + 1 = 1.
  return track % 99 + 1;
}

}  // namespace

int fake_daemon::start() {
  char name[] = "/tmp/tondrik-bench.XXXXXX";
  if (!mkdtemp(name)) return -1;
  directory = name;
  socket_path = directory + "/quorin";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listen_fd < 0) return -1;
  if (bind(listen_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 ||
      listen(listen_fd, 4) < 0) {
    // What was made so far stays in the members, and stop, which the destructor calls, removes it.
    return -1;
  }
  // The socket already listens here, so a client may connect as soon as start returns.
  server = std::thread([this] { serve(); });
  return 0;
}

void fake_daemon::stop() {
  stopping = true;
  // Joined before the close, because the thread still polls listen_fd; an idle loop notices the
  // flag within stop_check_ms.
  if (server.joinable()) server.join();
  if (listen_fd >= 0) close(listen_fd);
  listen_fd = -1;
  if (!socket_path.empty()) unlink(socket_path.c_str());
  if (!directory.empty()) rmdir(directory.c_str());
  // Cleared so that a second stop, as from the destructor, removes nothing again.
  socket_path.clear();
  directory.clear();
}

void fake_daemon::set_position(int new_track, int new_minutes, int new_seconds) {
  std::lock_guard<std::mutex> hold(lock);
  track = new_track;
  minutes = new_minutes;
  seconds = new_seconds;
  clock_start = bench_clock::now();
}

void fake_daemon::set_clock_running(bool on) {
  std::lock_guard<std::mutex> hold(lock);
  clock_running = on;
  // Elapsed time is not folded into the fields: switching the clock off shows the stored position
  // again.
  clock_start = bench_clock::now();
}

bool fake_daemon::wait_for_lines(size_t count, bench_clock::duration limit) {
  std::unique_lock<std::mutex> hold(lock);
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
    pollfd waiting{listen_fd, POLLIN, 0};
    if (poll(&waiting, 1, stop_check_ms) <= 0) continue;
    const int client = accept(listen_fd, nullptr, nullptr);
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
    // Taken before any parsing; lines that came in one read share this time.
    const auto read_at = bench_clock::now();
    if (got <= 0) return;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      // An unfinished line stays in pending until a later read brings its newline.
      pending.erase(0, end + 1);
      answer(fd, line, read_at);
    }
  }
}

// The STATUS reply for the fields held now, in the stand-in daemon's shape.
std::string fake_daemon::status_reply(int &carried_track) {
  // The caller must hold lock. With 1:59 stored and 2 s elapsed, total is 121, shown as 2:01.
  int shown_seconds = seconds, shown_minutes = minutes;
  if (clock_running) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(bench_clock::now() - clock_start);
    const long total = minutes * 60L + seconds + static_cast<long>(elapsed.count());
    shown_minutes = static_cast<int>(total / 60);
    shown_seconds = static_cast<int>(total % 60);
  }
  carried_track = track;
  char text[160];
  std::snprintf(text, sizeof text,
                "<playing>\ntrack = %d, position = %d:%02d.00\nvolume 50, device /dev/cd0, "
                "tracks 99\nOK\n",
                track, shown_minutes, shown_seconds);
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
  // Stamped before the write, so no reaction of the client can precede it.
  event.replied_at = bench_clock::now();
  const bool sent = write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
  {
    std::lock_guard<std::mutex> hold(lock);
    // Logged only after the write, so wait_for_lines returning means those replies were already
    // attempted.
    log.push_back(event);
  }
  arrived.notify_all();
  if (!sent) stopping = true;
}
