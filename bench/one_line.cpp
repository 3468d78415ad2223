// The baseline of memory and start-up: curses set up on the terminal the
// way the panel sets it up, one line drawn, then a wait for any key.  The
// line is a std::string so that the program loads the C++ library too, as
// the panel does.
#include <curses.h>

#include <clocale>
#include <cstdio>
#include <string>

int main() {
  std::setlocale(LC_CTYPE, "");
  SCREEN *screen = newterm(nullptr, stdout, stdin);
  if (!screen) return 69;
  cbreak();
  noecho();
  const std::string line = "one line drawn by a program that links what the panel links";
  mvwprintw(stdscr, 0, 0, "%s", line.c_str());
  wrefresh(stdscr);
  wgetch(stdscr);
  endwin();
  delscreen(screen);
  return 0;
}
