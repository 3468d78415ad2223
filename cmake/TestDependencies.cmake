# What the tests need beyond the program: GoogleTest, libvterm (found through
# pkg-config) and mandoc.  They are looked for once, for the whole tree and
# before any part of it, so that a machine lacking some gets one error that
# names every package to install, as script/bootstrap names them.  A build
# with -DBUILD_TESTING=OFF includes none of this and needs none of them.

set(tondrik_missing_names "")
set(tondrik_missing_debian "")
set(tondrik_missing_freebsd "")

# tondrik_missing(NAME DEBIAN_PACKAGES FREEBSD_PACKAGES): NAME was not found.
macro(tondrik_missing name debian freebsd)
  list(APPEND tondrik_missing_names "${name}")
  list(APPEND tondrik_missing_debian ${debian})
  list(APPEND tondrik_missing_freebsd ${freebsd})
endmacro()

find_package(GTest QUIET)
if(NOT GTest_FOUND)
  tondrik_missing(GoogleTest "libgtest-dev;libgmock-dev" googletest)
endif()

# Without pkg-config libvterm cannot be found either, so both are named.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(VTERM QUIET IMPORTED_TARGET vterm)
else()
  tondrik_missing(pkg-config pkg-config pkgconf)
endif()
if(NOT VTERM_FOUND)
  tondrik_missing(libvterm libvterm-dev libvterm)
endif()

find_program(MANDOC mandoc)
if(NOT MANDOC)
  tondrik_missing(mandoc mandoc mandoc)
endif()

if(tondrik_missing_names)
  list(JOIN tondrik_missing_names ", " names)
  list(JOIN tondrik_missing_debian " " debian)
  list(JOIN tondrik_missing_freebsd " " freebsd)
  if(CMAKE_HOST_SYSTEM_NAME STREQUAL "FreeBSD")
    set(install "as root run:\n  pkg install ${freebsd}\n")
  elseif(EXISTS /etc/debian_version)
    set(install "as root run:\n  apt-get install ${debian}\n")
  else()
    set(install "install them (Debian: apt-get install ${debian}; FreeBSD: pkg install ${freebsd})\n")
  endif()
  message(FATAL_ERROR
    "The tests need what this machine lacks (${names}); ${install}"
    "or configure with -DBUILD_TESTING=OFF to build tondrik without its tests.")
endif()
