# The wide-character ncurses.  Linux distributions ship ncursesw.pc; FreeBSD's
# base system has the library but no .pc file and its header as <curses.h>,
# which CMake's Curses module finds.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(NCURSESW QUIET IMPORTED_TARGET ncursesw)
endif()

add_library(tondrik_curses INTERFACE)
if(NCURSESW_FOUND)
  target_link_libraries(tondrik_curses INTERFACE PkgConfig::NCURSESW)
else()
  set(CURSES_NEED_NCURSES TRUE)
  set(CURSES_NEED_WIDE TRUE)
  find_package(Curses REQUIRED)
  target_include_directories(tondrik_curses INTERFACE ${CURSES_INCLUDE_DIRS})
  target_link_libraries(tondrik_curses INTERFACE ${CURSES_LIBRARIES})
endif()
