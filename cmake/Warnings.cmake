# Strict warnings for every target of the project, filtered by what the
# compiler in use supports.  TONDRIK_WERROR turns them into errors.
include(CheckCXXCompilerFlag)

option(TONDRIK_WERROR "Treat compiler warnings as errors" OFF)

add_library(tondrik_warnings INTERFACE)
foreach(flag -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2
             -Wmissing-declarations -Wnull-dereference -Wimplicit-fallthrough
             -Wundef -Wvla)
  string(MAKE_C_IDENTIFIER "HAVE${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag})
  if(${have_flag})
    target_compile_options(tondrik_warnings INTERFACE ${flag})
  endif()
endforeach()
if(TONDRIK_WERROR)
  target_compile_options(tondrik_warnings INTERFACE -Werror)
endif()
