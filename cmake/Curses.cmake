# The wide-character ncurses.  Linux distributions ship ncursesw.pc; FreeBSD's
# base system may lack one and has its header as <curses.h>, which CMake's
# Curses module finds.
#
# Either way the build takes only the include directories and the libraries.
# A .pc file's other compile flags are left out: Debian's ncursesw.pc carries
# -D_XOPEN_SOURCE=600, which on FreeBSD hides SIGWINCH, MSG_NOSIGNAL, O_CLOEXEC
# and more of the interfaces the program uses, and the program must compile
# the same whichever way curses was found.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(NCURSESW QUIET ncursesw)
endif()

add_library(tondrik_curses INTERFACE)
if(NCURSESW_FOUND)
  target_include_directories(tondrik_curses INTERFACE ${NCURSESW_INCLUDE_DIRS})
  target_link_libraries(tondrik_curses INTERFACE ${NCURSESW_LINK_LIBRARIES})
else()
  set(CURSES_NEED_NCURSES TRUE)
  set(CURSES_NEED_WIDE TRUE)
  find_package(Curses REQUIRED)
  target_include_directories(tondrik_curses INTERFACE ${CURSES_INCLUDE_DIRS})
  # The module adds the form library too, which the panel does not use.
  set(curses_libraries ${CURSES_LIBRARIES})
  if(CURSES_FORM_LIBRARY)
    list(REMOVE_ITEM curses_libraries ${CURSES_FORM_LIBRARY})
  endif()
  target_link_libraries(tondrik_curses INTERFACE ${curses_libraries})
endif()
