#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A command line longer than this is refused once its end arrives; the
// bytes in between are dropped rather than kept.
constexpr size_t max_line_bytes = 4096;
// A client whose unread replies reach this is not read from until it has
// taken some of them, so one that never reads costs a bounded amount.
constexpr size_t max_outbox_bytes = size_t{64} * 1024;
constexpr size_t max_clients = 64;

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

// Closes both ends of a pipe, keeping errno.
void close_pair(const int (&ends)[2]) {
  const int saved = errno;
  close(ends[0]);
  close(ends[1]);
  errno = saved;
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

// True when a daemon accepts a connection at addr; otherwise errno holds
// why the connection failed.
bool daemon_answers(const sockaddr_un &addr, socklen_t length) {
  const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
  if (probe < 0) return false;
  const bool answered = connect(probe, reinterpret_cast<const sockaddr *>(&addr), length) == 0;
  const int saved = errno;
  close(probe);
  errno = saved;
  return answered;
}

// Makes room at the path: a socket that refused the probe connection is a
// stale one left by a daemon that died, and is removed.
int clear_stale_socket(const std::string &path, const sockaddr_un &addr, socklen_t length) {
  if (daemon_answers(addr, length)) {
    errno = EADDRINUSE;
    return -1;
  }
  const int refused = errno;
  struct stat info;
  if (lstat(path.c_str(), &info) < 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISSOCK(info.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  if (refused != ECONNREFUSED) {
    errno = refused;
    return -1;
  }
  return unlink(path.c_str());
}

int set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The text of a line with control characters shown as "?", for the log.
std::string printable(const std::string &text) {
  std::string out = text;
  for (char &c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

void log_line(bool verbose, unsigned id, const char *direction, const std::string &text) {
  if (verbose) std::fprintf(stderr, "client %u %s %s\n", id, direction, printable(text).c_str());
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

// Reads what the client sent; false when it has gone (end of stream or an
// error), whatever line it left unfinished.
bool read_client(client &peer, disc_state &disc, bool verbose) {
  char buffer[4096];
  const ssize_t got = read(peer.fd, buffer, sizeof buffer);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (got == 0) return false;
  take_bytes(peer, buffer, static_cast<size_t>(got), disc, verbose);
  return true;
}

// Writes as much of the outbox as the socket takes; false when the client
// can no longer be written to.
bool flush_client(client &peer) {
  while (!peer.outbox.empty()) {
    const ssize_t sent = send(peer.fd, peer.outbox.data(), peer.outbox.size(), send_flags);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    peer.outbox.erase(0, static_cast<size_t>(sent));
  }
  return true;
}

void accept_client(int listen_fd, std::vector<client> &clients, unsigned &last_id, bool verbose) {
  const int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return;  // the peer gave up already, or descriptors ran out for now
  if (set_nonblocking(fd) < 0) {
    close(fd);
    return;
  }
  client peer;
  peer.fd = fd;
  peer.id = ++last_id;
  if (verbose) std::fprintf(stderr, "client %u connected\n", peer.id);
  clients.push_back(std::move(peer));
}

void drop_client(client &peer, bool verbose) {
  if (verbose) std::fprintf(stderr, "client %u gone\n", peer.id);
  close(peer.fd);
  peer.fd = -1;
}

// The poll set: the wake-up pipe, the listening socket while there is room
// for another client, then each client.
std::vector<pollfd> poll_set(int wake_read, int listen_fd, const std::vector<client> &clients) {
  std::vector<pollfd> set;
  set.push_back({wake_read, POLLIN, 0});
  set.push_back({clients.size() < max_clients ? listen_fd : -1, POLLIN, 0});
  for (const client &peer : clients) {
    short events = 0;
    if (peer.outbox.size() < max_outbox_bytes) events |= POLLIN;
    if (!peer.outbox.empty()) events |= POLLOUT;
    set.push_back({peer.fd, events, 0});
  }
  return set;
}

// Serves each client that poll found ready; false for one to drop.
bool serve_client(client &peer, short revents, disc_state &disc, bool verbose) {
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && !read_client(peer, disc, verbose)) return false;
  return flush_client(peer);
}

// Runs the poll loop until a byte arrives on the wake-up pipe.
int poll_loop(int wake_read, int listen_fd, disc_state &disc, bool verbose) {
  std::vector<client> clients;
  unsigned last_id = 0;
  int result = 0;
  while (true) {
    std::vector<pollfd> set = poll_set(wake_read, listen_fd, clients);
    if (poll(set.data(), static_cast<nfds_t>(set.size()), -1) < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    if (set[0].revents) break;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (set[i + 2].revents && !serve_client(clients[i], set[i + 2].revents, disc, verbose)) {
        drop_client(clients[i], verbose);
      }
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](const client &peer) { return peer.fd < 0; }),
                  clients.end());
    if (set[1].revents & POLLIN) accept_client(listen_fd, clients, last_id, verbose);
  }
  const int saved = errno;
  for (client &peer : clients) close(peer.fd);
  errno = saved;
  return result;
}

}  // namespace

int listener::open(const std::string &path) {
  sockaddr_un addr;
  socklen_t length = 0;
  if (socket_address(path, addr, length) < 0 || clear_stale_socket(path, addr, length) < 0) {
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct stat info;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), length) < 0 || listen(fd, 16) < 0 ||
      set_nonblocking(fd) < 0 || stat(path.c_str(), &info) < 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  fd_ = fd;
  path_ = path;
  device_ = info.st_dev;
  inode_ = info.st_ino;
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
  std::signal(SIGPIPE, SIG_IGN);
  const int result = poll_loop(wake[0], listen_fd, disc, verbose);
  wake_fd = -1;
  close_pair(wake);
  return result;
}
