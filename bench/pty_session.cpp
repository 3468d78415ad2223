#include "pty_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pty_open.h"

namespace {

// How long end waits for the child to leave after SIGTERM.
constexpr auto exit_grace = std::chrono::seconds(2);

// Waits for pid until limit; true once it has been reaped.
bool reap_within(pid_t pid, bench_clock::duration limit) {
  const auto deadline = bench_clock::now() + limit;
  while (bench_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    usleep(5000);
  }
  return false;
}

// Reads the time that a child wrote just before its exec; the exec closes
// the pipe's far end, so the read ends at once.  Returns fallback when the
// child wrote nothing.
bench_clock::time_point read_exec_time(int from, bench_clock::time_point fallback) {
  bench_clock::rep ticks = 0;
  ssize_t got;
  do {
    got = read(from, &ticks, sizeof ticks);
  } while (got < 0 && errno == EINTR);
  close(from);
  if (got != static_cast<ssize_t>(sizeof ticks)) return fallback;
  return bench_clock::time_point(bench_clock::duration(ticks));
}

}  // namespace

int pty_session::start(const std::vector<std::string> &argv) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  std::vector<char *> args;
  for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  int slave = -1;
  if (support::open_pty(master, slave, size) < 0) return -1;
  // The child sends the moment of its exec through this pipe; the steady
  // clock is the same in every process.
  int exec_time[2];
  if (pipe2(exec_time, O_CLOEXEC) < 0) {
    close(slave);
    return -1;
  }
  started = bench_clock::now();
  child = fork();
  if (child < 0) {
    close(slave);
    close(exec_time[0]);
    close(exec_time[1]);
    return -1;
  }
  if (child == 0) {
    if (support::become_pty_child(slave) < 0) _exit(127);
    setenv("TERM", "xterm", 1);
    const bench_clock::rep now = bench_clock::now().time_since_epoch().count();
    if (write(exec_time[1], &now, sizeof now) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  close(slave);
  close(exec_time[1]);
  started = read_exec_time(exec_time[0], started);
  reader = std::thread([this] { read_output(); });
  return 0;
}

void pty_session::end() {
  if (child > 0) {
    kill(child, SIGTERM);
    if (!reap_within(child, exit_grace)) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    child = -1;
  }
  // With the child gone the master reads end of file or EIO.
  if (reader.joinable()) reader.join();
  if (master >= 0) close(master);
  master = -1;
}

bool pty_session::running() const {
  if (child <= 0) return false;
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

bench_clock::time_point pty_session::type(char key) {
  const auto at = bench_clock::now();
  if (write(master, &key, 1) != 1) return bench_clock::time_point{};
  return at;
}

void pty_session::read_output() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    const auto at = bench_clock::now();
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    {
      std::lock_guard<std::mutex> hold(lock);
      output.push_back({at, std::string(buffer, static_cast<size_t>(got))});
    }
    grown.notify_all();
  }
}

std::vector<terminal_chunk> pty_session::chunks() {
  std::lock_guard<std::mutex> hold(lock);
  return output;
}

size_t pty_session::bytes_between(bench_clock::time_point from, bench_clock::time_point to) {
  std::lock_guard<std::mutex> hold(lock);
  size_t total = 0;
  for (const auto &chunk : output) {
    if (chunk.at >= from && chunk.at < to) total += chunk.bytes.size();
  }
  return total;
}

bool pty_session::wait_for_output_after(bench_clock::time_point from, bench_clock::duration limit,
                                        bench_clock::time_point &arrived_at) {
  std::unique_lock<std::mutex> hold(lock);
  const auto found = [&] {
    for (auto chunk = output.rbegin(); chunk != output.rend(); ++chunk) {
      if (chunk->at < from) break;
      arrived_at = chunk->at;  // keeps the earliest such chunk
    }
    return !output.empty() && output.back().at >= from;
  };
  return grown.wait_for(hold, limit, found);
}

bench_clock::time_point pty_session::wait_until_quiet(bench_clock::duration quiet,
                                                      bench_clock::duration limit) {
  const auto deadline = bench_clock::now() + limit;
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    const auto last = output.empty() ? started : output.back().at;
    const auto now = bench_clock::now();
    if (now - last >= quiet || now >= deadline) return last;
    grown.wait_until(hold, std::min(last + quiet, deadline));
  }
}
