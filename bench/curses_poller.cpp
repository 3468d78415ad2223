// The least a curses panel can do, the second baseline of the idle figures:
// the panel's loop with nothing of its own, a STATUS exchange, the time
// field written and brought to the terminal, and the key wait of a second.
// Ends on "q", or when the socket ends.
//   Usage: bench_curses_poller SOCKET
#include <curses.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <clocale>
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
  std::setlocale(LC_CTYPE, "");
  SCREEN *screen = newterm(nullptr, stdout, stdin);
  if (!screen) return 69;
  cbreak();
  noecho();
  wtimeout(stdscr, 1000);
  for (int second = 0;; ++second) {
    if (exchange_status(daemon) < 0) break;
    mvwprintw(stdscr, 5, 5, "%02i %02i:%02i", 7, 1, second % 60);
    wmove(stdscr, 0, 0);
    wnoutrefresh(stdscr);
    doupdate();
    if (wgetch(stdscr) == 'q') break;
  }
  endwin();
  delscreen(screen);
  return 0;
}
