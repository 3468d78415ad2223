// The least a polling panel can do, the baseline of the idle figures: wait
// up to a second for a key on the terminal, then send STATUS and read its
// reply up to "OK", and write a seconds tick's worth of bytes to the
// terminal.  Ends on "q", or when the terminal or the socket ends.
//   Usage: bench_poller SOCKET
#include <poll.h>
#include <unistd.h>

#include "baseline.h"

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  const int daemon = baseline::connect_to(argv[1]);
  if (daemon < 0) return 69;
  baseline::set_cbreak(STDIN_FILENO);
  static const char tick[] = "\033[6;13H7\033[H";
  for (;;) {
    if (baseline::exchange_status(daemon) < 0) return 1;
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
