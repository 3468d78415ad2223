// The socket side of quorin-sim: the listening socket at its path and the
// poll loop that serves every client from one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "disc.h"

// The listening socket and the file it made, and the lock file beside it
// (the socket's path with ".lock") that marks the path as taken while the
// daemon lives.  Closing removes both files, unless another program has put
// its own at the path since.
class listener {
 public:
  listener() = default;
  listener(const listener &) = delete;
  listener &operator=(const listener &) = delete;
  ~listener() { close_and_remove(); }

  // Locks the path, then listens at it, first removing a socket file that
  // no daemon answers at.  Returns 0, or -1 with errno: EADDRINUSE when a
  // daemon answers there or holds the lock, EEXIST when the path is some
  // other kind of file, ENAMETOOLONG when it does not fit a socket address,
  // else the failing call's cause; lock_failed() then tells whether it was
  // the lock file that could not be made or locked.
  int open(const std::string &path);

  void close_and_remove();
  int fd() const { return fd_; }
  bool lock_failed() const { return lock_failed_; }
  const std::string &lock_path() const { return lock_path_; }

 private:
  int fd_ = -1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int lock_fd_ = -1;
  std::string lock_path_;
  struct stat lock_info_ = {};
  bool lock_failed_ = false;
};

// Holds SIGINT, SIGTERM and SIGHUP back until serve takes them, so that one
// that comes while the socket is being set up still ends the daemon by its
// orderly stop, with the socket and the lock removed.
void hold_stop_signals();

// Serves the clients that connect to listen_fd until SIGINT, SIGTERM or
// SIGHUP (an ignored SIGHUP stays ignored), each command line through
// handle_command on the one disc; a client beyond the 64th is answered with
// an error line and closed.  With verbose, connections, departures and every
// command and reply line go to standard error.  Returns 0 after a
// signal, or -1 with errno when the loop itself fails.
int serve(int listen_fd, disc_state &disc, bool verbose);
