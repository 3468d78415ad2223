// What the baseline programs share: a connection to the daemon, the
// least STATUS exchange, and the terminal's cbreak modes, each done the
// plainest way, with nothing of tondrik's own code.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace baseline {

// Connects to the local stream socket at path; -1 on failure.
inline int connect_to(const char *path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends STATUS and reads until the reply's "OK" line; -1 on failure.
inline int exchange_status(int fd) {
  if (send(fd, "STATUS\n", 7, MSG_NOSIGNAL) != 7) return -1;
  std::string reply;
  char buffer[8191];
  while (reply.find("\nOK\n") == std::string::npos && reply.compare(0, 3, "OK\n") != 0) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return -1;
    reply.append(buffer, static_cast<size_t>(got));
  }
  return 0;
}

// Character-at-a-time input without echo, as curses' cbreak and noecho.
inline void set_cbreak(int fd) {
  termios modes{};
  if (tcgetattr(fd, &modes) < 0) return;
  modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &modes);
}

}  // namespace baseline
