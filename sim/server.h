// The socket side of quorin-sim: the listening socket at its path and the
// poll loop that serves every client from one thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "disc.h"

// The listening socket and the file it made; closing it removes the file,
// unless another program has put its own socket at the path since.
class listener {
 public:
  listener() = default;
  listener(const listener &) = delete;
  listener &operator=(const listener &) = delete;
  ~listener() { close_and_remove(); }

  // Listens at path, first removing a socket file that no daemon answers
  // at.  Returns 0, or -1 with errno: EADDRINUSE when a daemon answers
  // there, EEXIST when the path is some other kind of file, ENAMETOOLONG
  // when it does not fit a socket address, else the failing call's cause.
  int open(const std::string &path);

  void close_and_remove();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Serves the clients that connect to listen_fd until SIGINT or SIGTERM,
// each command line through handle_command on the one disc.  With verbose,
// every command and reply line goes to standard error.  Returns 0 after a
// signal, or -1 with errno when the loop itself fails.
int serve(int listen_fd, disc_state &disc, bool verbose);
