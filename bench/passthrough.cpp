// The least a front panel can do, the baseline of the latency figures: each
// byte from the terminal, read in character-at-a-time mode without echo,
// becomes a command line on the control socket, and whatever the socket
// brings is written to the terminal as it stands.  Ends on "q", or when the
// terminal or the socket ends.  Usage: bench_passthrough SOCKET
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "baseline.h"

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  const int daemon = baseline::connect_to(argv[1]);
  if (daemon < 0) return 69;
  baseline::set_cbreak(STDIN_FILENO);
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
