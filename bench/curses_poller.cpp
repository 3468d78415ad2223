// The least a curses panel can do, the second baseline of the idle figures:
// the panel's loop with nothing of its own, a STATUS exchange, the time
// field written and brought to the terminal, and the key wait of a second.
// Ends on "q", or when the socket ends.
//   Usage: bench_curses_poller SOCKET
#include <curses.h>
#include <unistd.h>

#include <clocale>

#include "baseline.h"

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  const int daemon = baseline::connect_to(argv[1]);
  if (daemon < 0) return 69;
  std::setlocale(LC_CTYPE, "");
  SCREEN *screen = newterm(nullptr, stdout, stdin);
  if (!screen) return 69;
  cbreak();
  noecho();
  wtimeout(stdscr, 1000);
  for (int second = 0;; ++second) {
    if (baseline::exchange_status(daemon) < 0) break;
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
