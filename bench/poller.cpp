// The least a polling panel can do, the baseline of the idle figures: wait
// up to a second for a key on the terminal, then send STATUS and read its
// reply up to "OK", and write a seconds tick's worth of bytes to the
// terminal.  Ends on "q", or when the terminal or the socket ends.
//   Usage: bench_poller SOCKET
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

int connect_to(const char *path) {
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
int exchange_status(int fd) {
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

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  const int daemon = connect_to(argv[1]);
  if (daemon < 0) return 69;
  termios modes{};
  if (tcgetattr(STDIN_FILENO, &modes) == 0) {
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  }
  static const char tick[] = "\033[6;13H7\033[H";
  for (;;) {
    if (exchange_status(daemon) < 0) return 1;
    if (write(STDOUT_FILENO, tick, sizeof tick - 1) < 0) return 1;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 1000);
    if (ready < 0) return 1;
    if (ready > 0) {
      char key = 0;
      if (read(STDIN_FILENO, &key, 1) != 1 || key == 'q') return 0;
    }
  }
}
