#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "log.h"

namespace {

// A command line longer than this is refused once its end arrives; the
// bytes in between are dropped rather than kept.
constexpr size_t max_line_bytes = 4096;
// A client whose unread replies reach this is not read from until it has
// taken some of them, so one that never reads costs a bounded amount.
constexpr size_t max_outbox_bytes = size_t{64} * 1024;
// A client beyond this many is answered with an error line and closed.
constexpr size_t max_clients = 64;

using loop_clock = std::chrono::steady_clock;

// How long a client turned away has to send its first line.
constexpr auto refusal_grace = std::chrono::seconds(2);
// How long the listener rests at most after accept has failed for want of
// descriptors or memory; a connection that closes ends the rest sooner.
constexpr auto accept_rest = std::chrono::seconds(1);

// Linux and FreeBSD keep a write to a closed peer from raising SIGPIPE with
// this flag; elsewhere the ignored SIGPIPE does the same.
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

struct client {
  int fd = -1;
  unsigned id = 0;
  std::string line;       // the command line received so far
  bool overlong = false;  // the line passed max_line_bytes; its rest is dropped
  std::string outbox;     // reply bytes not yet written
};

// A client beyond max_clients: told so, and closed once it has sent its
// first line or its time is up.
struct turned_away {
  int fd = -1;
  unsigned id = 0;
  loop_clock::time_point close_by;
};

// The write end of the pipe that wakes the poll loop when a stop signal
// arrives; the handler only writes one byte into it.
volatile sig_atomic_t wake_fd = -1;

void on_stop_signal(int) {
  if (wake_fd < 0) return;
  const int saved = errno;
  const char byte = 's';
  if (write(wake_fd, &byte, 1) < 0) {
    // A full pipe already holds a wake-up.
  }
  errno = saved;
}

// Closes fd, keeping errno.
void close_keeping_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// Closes both ends of a pipe, keeping errno.
void close_pair(const int (&ends)[2]) {
  close_keeping_errno(ends[0]);
  close_keeping_errno(ends[1]);
}

// Fills addr for path; -1 with ENAMETOOLONG when the path does not fit.
int socket_address(const std::string &path, sockaddr_un &addr, socklen_t &length) {
  std::memset(&addr, 0, sizeof addr);
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
#ifdef HAVE_SOCKADDR_SUN_LEN
  addr.sun_len = static_cast<unsigned char>(length);
#endif
  return 0;
}

int set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// True when no daemon can be at addr: a connection attempt, made without
// waiting, is refused or finds no file.  A daemon that accepts, and one whose
// queue is full (Linux says EAGAIN), count as present, as does any other
// failure, so that nothing is removed on a doubt.  FreeBSD refuses a full
// queue like a dead socket; the lock beside the socket covers that for
// quorin-sim.
bool nothing_listens(const sockaddr_un &addr, socklen_t length) {
  const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
  if (probe < 0) return false;
  const bool refused = set_nonblocking(probe) == 0 &&
                       connect(probe, reinterpret_cast<const sockaddr *>(&addr), length) < 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
  close(probe);
  return refused;
}

// Makes room at the path: a socket that no daemon answers at is a stale one
// left by a daemon that died, and is removed.
int clear_stale_socket(const std::string &path, const sockaddr_un &addr, socklen_t length) {
  if (!nothing_listens(addr, length)) {
    errno = EADDRINUSE;
    return -1;
  }
  struct stat info;
  if (lstat(path.c_str(), &info) < 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISSOCK(info.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  return unlink(path.c_str());
}

// True when the file at path is still the one described by held.
bool same_file(const std::string &path, const struct stat &held) {
  struct stat named;
  return lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

// Opens the file at path, made if missing, and takes an exclusive lock on
// it without waiting.  Returns the descriptor, which holds the lock while it
// is open, or -1 with errno: EADDRINUSE when another process holds it.
int take_lock(const std::string &path, struct stat &held) {
  // A daemon that is leaving removes its lock file; a lock taken on the file
  // it removed guards nothing, so the file is opened again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // O_NONBLOCK: opening a FIFO put at the path must not wait for a writer.
    const int fd =
        open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0 || fstat(fd, &held) < 0) {
      if (errno == EWOULDBLOCK) errno = EADDRINUSE;
      close_keeping_errno(fd);
      return -1;
    }
    if (same_file(path, held)) return fd;
    close(fd);
  }
  errno = EADDRINUSE;
  return -1;
}

// Removes the lock file at path while the lock is still held, unless it
// has been replaced, and then lets the lock go.  Keeps errno.
void release_lock(const std::string &path, int fd, const struct stat &held) {
  const int saved = errno;
  if (same_file(path, held)) unlink(path.c_str());
  close(fd);
  errno = saved;
}

// Makes room at the path and listens there without blocking; returns the
// listening socket, or -1 with errno.
int listen_at(const std::string &path, const sockaddr_un &addr, socklen_t length) {
  if (clear_stale_socket(path, addr, length) < 0) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), length) < 0 || listen(fd, 16) < 0 ||
      set_nonblocking(fd) < 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

// The text of a line for the log in a visible form: a backslash, a control
// character and each byte from 0x80 up (a C1 control, or part of a character
// the log's terminal may read otherwise) are written as "\\" or "\xNN".
std::string visible(const std::string &text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void log_line(bool verbose, unsigned id, const char *direction, const std::string &text) {
  if (verbose) log_printf("client %u %s %s", id, direction, visible(text).c_str());
}

// Answers one complete command line into the client's outbox.
void answer_line(client &peer, disc_state &disc, bool verbose) {
  log_line(verbose, peer.id, "<", peer.line);
  const std::vector<std::string> reply =
      peer.overlong ? std::vector<std::string>{"ERROR: line too long (at most " +
                                               std::to_string(max_line_bytes) + " bytes)"}
                    : handle_command(disc, sim_clock::now(), peer.line);
  for (const std::string &line : reply) {
    log_line(verbose, peer.id, ">", line);
    peer.outbox += line;
    peer.outbox += '\n';
  }
  peer.line.clear();
  peer.overlong = false;
}

// Splits received bytes into command lines and answers each complete one;
// a line that grows past the limit stops being kept.
void take_bytes(client &peer, const char *bytes, size_t count, disc_state &disc, bool verbose) {
  while (count > 0) {
    const auto *end = static_cast<const char *>(std::memchr(bytes, '\n', count));
    const size_t piece = end ? static_cast<size_t>(end - bytes) : count;
    if (!peer.overlong && peer.line.size() + piece > max_line_bytes) {
      peer.overlong = true;
      peer.line.clear();
    }
    if (!peer.overlong) peer.line.append(bytes, piece);
    if (!end) return;
    answer_line(peer, disc, verbose);
    bytes += piece + 1;
    count -= piece + 1;
  }
}

// True when a failed read or write only has to be tried again later.
bool try_again(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Reads what the client sent; false when it has gone (end of stream or an
// error), whatever line it left unfinished.
bool read_client(client &peer, disc_state &disc, bool verbose) {
  char buffer[4096];
  const ssize_t got = read(peer.fd, buffer, sizeof buffer);
  if (got < 0) return try_again(errno);
  if (got == 0) return false;
  take_bytes(peer, buffer, static_cast<size_t>(got), disc, verbose);
  return true;
}

// Writes as much of the outbox as the socket takes; false when the client
// can no longer be written to.
bool flush_client(client &peer) {
  while (!peer.outbox.empty()) {
    const ssize_t sent = send(peer.fd, peer.outbox.data(), peer.outbox.size(), send_flags);
    if (sent < 0) return try_again(errno);
    peer.outbox.erase(0, static_cast<size_t>(sent));
  }
  return true;
}

// Everything the poll loop keeps between its turns.
struct server_state {
  int listen_fd = -1;
  bool verbose = false;
  std::vector<client> clients;       // those being served, at most max_clients
  std::vector<turned_away> refused;  // told there is no room, closed soon
  unsigned last_id = 0;
  // While resting, the listener is out of the poll set until rest_end:
  // accept found no descriptor (or memory) for a new connection, and would
  // fail again at once for as long as the listener stays readable.  (A flag
  // and a time, not an optional time: g++ 12 at -O2 takes an optional's
  // time for uninitialized.)
  bool resting = false;
  loop_clock::time_point rest_end;
};

void drop_connection(int fd, unsigned id, bool verbose) {
  if (verbose) log_printf("client %u gone", id);
  close(fd);
}

// Tells a client beyond the limit so, and keeps the connection until the
// client has sent its first line: a command written to a closed connection
// fails (EPIPE), and the client would never read the answer.  The daemon's
// side of the stream is ended at once, so that a client that only reads
// sees the line and then the end.
void turn_away(server_state &server, int fd, unsigned id) {
  const std::string line = "ERROR: too many clients (at most " + std::to_string(max_clients) + ")";
  log_line(server.verbose, id, ">", line);
  const std::string bytes = line + "\n";
  // A new connection's buffer takes so short a line whole.
  if (send(fd, bytes.data(), bytes.size(), send_flags) < 0 || shutdown(fd, SHUT_WR) < 0) {
    drop_connection(fd, id, server.verbose);
    return;
  }
  server.refused.push_back({fd, id, loop_clock::now() + refusal_grace});
}

// Accepts a waiting connection and serves it, or turns it away when
// max_clients are served already.
void accept_client(server_state &server) {
  const int fd = accept(server.listen_fd, nullptr, nullptr);
  if (fd < 0) {
    // The peer may have given up already; anything else is a want of
    // descriptors or memory that lasts until a connection closes.
    if (!try_again(errno) && errno != ECONNABORTED) {
      server.resting = true;
      server.rest_end = loop_clock::now() + accept_rest;
    }
    return;
  }
  if (set_nonblocking(fd) < 0) {
    close(fd);
    return;
  }
  const unsigned id = ++server.last_id;
  if (server.verbose) log_printf("client %u connected", id);
  if (server.clients.size() >= max_clients) {
    turn_away(server, fd, id);
    return;
  }
  client peer;
  peer.fd = fd;
  peer.id = id;
  server.clients.push_back(std::move(peer));
}

// The poll set: the wake-up pipe, the listening socket unless it rests,
// each client served, then each client turned away.
std::vector<pollfd> poll_set(int wake_read, const server_state &server) {
  std::vector<pollfd> set;
  set.push_back({wake_read, POLLIN, 0});
  set.push_back({server.resting ? -1 : server.listen_fd, POLLIN, 0});
  for (const client &peer : server.clients) {
    short events = 0;
    if (peer.outbox.size() < max_outbox_bytes) events |= POLLIN;
    if (!peer.outbox.empty()) events |= POLLOUT;
    set.push_back({peer.fd, events, 0});
  }
  for (const turned_away &peer : server.refused) set.push_back({peer.fd, POLLIN, 0});
  return set;
}

// How long poll may wait: until the first refused client is due to be
// closed or the listener's rest ends, else for ever.
int poll_timeout(const server_state &server) {
  std::optional<loop_clock::time_point> first;
  if (server.resting) first = server.rest_end;
  for (const turned_away &peer : server.refused) {
    if (!first || peer.close_by < *first) first = peer.close_by;
  }
  if (!first) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - loop_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Serves each client that poll found ready; false for one to drop.
bool serve_client(client &peer, short revents, disc_state &disc, bool verbose) {
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && !read_client(peer, disc, verbose)) return false;
  return flush_client(peer);
}

// True when a refused client is done: it has sent a line end, ended its
// stream, failed, or used up its time.  What it sent is dropped.
bool refusal_done(const turned_away &peer, short revents, loop_clock::time_point now) {
  if (now >= peer.close_by) return true;
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return false;
  char buffer[4096];
  const ssize_t got = read(peer.fd, buffer, sizeof buffer);
  if (got < 0) return !try_again(errno);
  return got == 0 || std::memchr(buffer, '\n', static_cast<size_t>(got)) != nullptr;
}

// Serves the clients poll found ready and closes those that have gone;
// true when any connection closed.
bool serve_ready(server_state &server, const std::vector<pollfd> &set, disc_state &disc) {
  const size_t served = server.clients.size();
  bool closed = false;
  for (size_t i = 0; i < served; ++i) {
    client &peer = server.clients[i];
    if (set[i + 2].revents && !serve_client(peer, set[i + 2].revents, disc, server.verbose)) {
      drop_connection(peer.fd, peer.id, server.verbose);
      peer.fd = -1;
      closed = true;
    }
  }
  const auto now = loop_clock::now();
  for (size_t i = 0; i < server.refused.size(); ++i) {
    turned_away &peer = server.refused[i];
    if (refusal_done(peer, set[served + i + 2].revents, now)) {
      drop_connection(peer.fd, peer.id, server.verbose);
      peer.fd = -1;
      closed = true;
    }
  }
  const auto gone = [](const auto &peer) { return peer.fd < 0; };
  server.clients.erase(std::remove_if(server.clients.begin(), server.clients.end(), gone),
                       server.clients.end());
  server.refused.erase(std::remove_if(server.refused.begin(), server.refused.end(), gone),
                       server.refused.end());
  return closed;
}

// Runs the poll loop until a byte arrives on the wake-up pipe.
int poll_loop(int wake_read, int listen_fd, disc_state &disc, bool verbose) {
  server_state server;
  server.listen_fd = listen_fd;
  server.verbose = verbose;
  int result = 0;
  while (true) {
    std::vector<pollfd> set = poll_set(wake_read, server);
    if (poll(set.data(), static_cast<nfds_t>(set.size()), poll_timeout(server)) < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    if (set[0].revents) break;
    const bool closed = serve_ready(server, set, disc);
    if (closed || loop_clock::now() >= server.rest_end) server.resting = false;
    if (set[1].revents & POLLIN) accept_client(server);
  }
  const int saved = errno;
  for (const client &peer : server.clients) close(peer.fd);
  for (const turned_away &peer : server.refused) close(peer.fd);
  errno = saved;
  return result;
}

}  // namespace

int listener::open(const std::string &path) {
  sockaddr_un addr;
  socklen_t length = 0;
  if (socket_address(path, addr, length) < 0) return -1;
  lock_path_ = path + ".lock";
  struct stat lock_info;
  const int lock = take_lock(lock_path_, lock_info);
  if (lock < 0) {
    lock_failed_ = errno != EADDRINUSE;
    return -1;
  }
  const int fd = listen_at(path, addr, length);
  struct stat info;
  if (fd < 0 || stat(path.c_str(), &info) < 0) {
    if (fd >= 0) close_keeping_errno(fd);
    release_lock(lock_path_, lock, lock_info);
    return -1;
  }
  fd_ = fd;
  path_ = path;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  lock_fd_ = lock;
  lock_info_ = lock_info;
  return 0;
}

void listener::close_and_remove() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  struct stat info;
  if (lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
    unlink(path_.c_str());
  }
  release_lock(lock_path_, lock_fd_, lock_info_);
  lock_fd_ = -1;
}

namespace {

// The signals that stop the daemon.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

int serve(int listen_fd, disc_state &disc, bool verbose) {
  int wake[2];
  if (pipe(wake) < 0) return -1;
  if (set_nonblocking(wake[0]) < 0 || set_nonblocking(wake[1]) < 0) {
    close_pair(wake);
    return -1;
  }
  wake_fd = wake[1];
  struct sigaction stop = {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // SIGHUP (the terminal closed) ends the daemon too, unless it was ignored
  // at start, as nohup leaves it.
  struct sigaction hangup = {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
    sigaction(SIGHUP, &stop, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  // One that came while the socket was set up is taken now.
  const sigset_t held = stop_signals();
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
  const int result = poll_loop(wake[0], listen_fd, disc, verbose);
  wake_fd = -1;
  close_pair(wake);
  return result;
}
