// The least a front panel can do, the baseline of the latency figures: each
// byte from the terminal, read in character-at-a-time mode without echo,
// becomes a command line on the control socket, and whatever the socket
// brings is written to the terminal as it stands.  Ends on "q", or when the
// terminal or the socket ends.  Usage: bench_passthrough SOCKET
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace {

// Connects to the local stream socket at path; -1 on failure.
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

// Character-at-a-time input without echo, as curses' cbreak and noecho.
void set_cbreak(int fd) {
  termios modes{};
  if (tcgetattr(fd, &modes) < 0) return;
  modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &modes);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  const int daemon = connect_to(argv[1]);
  if (daemon < 0) return 69;
  set_cbreak(STDIN_FILENO);
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {daemon, POLLIN, 0}};
  char buffer[8192];
  for (;;) {
    if (poll(watched, 2, -1) < 0) return 1;
    if (watched[0].revents) {
      char key = 0;
      if (read(STDIN_FILENO, &key, 1) != 1 || key == 'q') return 0;
      if (write(daemon, "PLAY\n", 5) != 5) return 1;
    }
    if (watched[1].revents) {
      const ssize_t got = read(daemon, buffer, sizeof buffer);
      if (got <= 0) return 0;
      if (write(STDOUT_FILENO, buffer, static_cast<size_t>(got)) != got) return 1;
    }
  }
}
