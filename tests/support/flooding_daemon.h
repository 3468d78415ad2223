// A daemon whose reply never ends: a socket that never runs dry, for a panel
// that must stay responsive however fast the daemon sends.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "deadline.h"
#include "temp_dir.h"

namespace support {

// Answers its first command lines (none unless answer_first says) whole,
// and the next one with a reply that never ends: head, then unit over and
// over, until the client goes.  It sends from a socket with a large send
// buffer, so that the client finds bytes waiting at every read, and counts
// what the client has taken in.
class flooding_daemon {
 public:
  flooding_daemon(std::string head, const std::string &unit);
  ~flooding_daemon();
  flooding_daemon(const flooding_daemon &) = delete;
  flooding_daemon &operator=(const flooding_daemon &) = delete;

  // Answers the first lines command lines with reply, whole; call it before
  // start.
  void answer_first(int lines, std::string reply);
  // Listens in a directory of its own and starts serving; 0 or -1.
  int start();
  const std::string &socket_path() const { return path_; }
  // The bytes of the flood that the client has taken in.
  size_t sent() const { return sent_; }
  // True once the client has taken in bytes of the flood, false when it
  // went first or the deadline passed.
  bool wait_for_sent(size_t bytes, deadline until) const;

 private:
  bool ready(int fd, short events) const;
  bool read_line(int client);
  void serve();
  void flood(int client);

  temp_dir dir_;
  std::string path_;
  std::string head_;
  std::string block_;
  int answered_lines_ = 0;
  std::string answer_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> gone_{false};
  std::atomic<size_t> sent_{0};
};

}  // namespace support
