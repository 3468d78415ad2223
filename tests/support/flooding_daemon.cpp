#include "flooding_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

namespace support {

namespace {

// The send buffer of the flood: far more than one read of the client's
// takes, so that the socket holds bytes whenever the client looks, also
// while the daemon's thread waits to be scheduled.
constexpr int flood_buffer = 4 << 20;

// Gives fd the flood's send buffer: beyond the system's limit where the
// caller may (Linux's SO_SNDBUFFORCE, for root), else as far as the limit.
void enlarge_send_buffer(int fd) {
#ifdef SO_SNDBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &flood_buffer, sizeof flood_buffer) == 0) return;
#endif
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &flood_buffer, sizeof flood_buffer);
}

}  // namespace

flooding_daemon::flooding_daemon(std::string head, const std::string &unit)
    : head_(std::move(head)) {
  while (block_.size() < (1 << 20)) block_ += unit;
}

flooding_daemon::~flooding_daemon() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void flooding_daemon::answer_first(int lines, std::string reply) {
  answered_lines_ = lines;
  answer_ = std::move(reply);
}

int flooding_daemon::start() {
  path_ = dir_.path("quorin");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
      listen(listen_fd_, 1) < 0) {
    return -1;
  }
  thread_ = std::thread([this] { serve(); });
  return 0;
}

bool flooding_daemon::wait_for_sent(size_t bytes, deadline until) const {
  while (sent_ < bytes && !gone_ && clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sent_ >= bytes;
}

// Waits for fd to be ready for events; false once the test is stopping.
bool flooding_daemon::ready(int fd, short events) const {
  pollfd wait{fd, events, 0};
  while (!stopping_) {
    if (poll(&wait, 1, 20) > 0) return true;
  }
  return false;
}

// Reads one command line; false when the client went first.
bool flooding_daemon::read_line(int client) {
  char byte = 0;
  while (byte != '\n') {
    if (!ready(client, POLLIN) || read(client, &byte, 1) != 1) return false;
  }
  return true;
}

void flooding_daemon::serve() {
  if (!ready(listen_fd_, POLLIN)) return;
  const int client = accept(listen_fd_, nullptr, nullptr);
  if (client < 0) return;
  bool reading = true;
  for (int answered = 0; reading && answered < answered_lines_; ++answered) {
    reading = read_line(client) && send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(answer_.size());
  }
  if (reading && read_line(client)) {
    enlarge_send_buffer(client);
    flood(client);
  }
  gone_ = true;
  close(client);
}

// Writes head, then the block over and over, until the client goes.
void flooding_daemon::flood(int client) {
  std::string_view rest = head_;
  for (;;) {
    if (rest.empty()) rest = block_;
    if (!ready(client, POLLOUT)) return;
    const ssize_t wrote = send(client, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0 && errno != EAGAIN) return;
    if (wrote <= 0) continue;
    rest.remove_prefix(static_cast<size_t>(wrote));
    sent_ += static_cast<size_t>(wrote);
  }
}

}  // namespace support
