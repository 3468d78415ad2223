// The baseline of memory and start-up: curses set up on the terminal the
// way the panel sets it up, one line drawn, then a wait for any key.
#include <curses.h>

#include <clocale>
#include <cstdio>

int main() {
  std::setlocale(LC_CTYPE, "");
  SCREEN *screen = newterm(nullptr, stdout, stdin);
  if (!screen) return 69;
  cbreak();
  noecho();
  mvwprintw(stdscr, 0, 0, "%s", "one line");
  wrefresh(stdscr);
  wgetch(stdscr);
  endwin();
  delscreen(screen);
  return 0;
}
