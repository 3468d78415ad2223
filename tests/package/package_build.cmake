# One package build of the source tree, in a fresh build directory:
#   cmake -DCASE=NAME -DSOURCE_DIR=DIR -DWORK_DIR=DIR -DCXX_COMPILER=PATH
#         -DGENERATOR=NAME -P package_build.cmake
#
# program_alone               tests off, CXXFLAGS and LDFLAGS in the
#   environment, then a build and a staged install as ports make them: no
#   test dependency is looked for, the environment's flags reach the compile
#   and link lines, warnings are not errors, curses adds no definitions, and
#   the stage holds the two programs and their manual pages, nothing else.
# program_without_pkg_config  tests off and pkg-config hidden, so that curses
#   is found by CMake's Curses module as on a FreeBSD without ncursesw.pc:
#   the program builds and curses still adds no definitions.
# missing_test_dependency     tests on and GoogleTest hidden: the configure
#   step fails with one error that names the package to install.
# optimised_build             tests off and warnings as errors, optimised as
#   CMake's Release builds (-O3) and as ports build (CXXFLAGS -O2, the
#   Release flags only -DNDEBUG): both programs build without a warning.

set(build ${WORK_DIR}/build)
set(stage ${WORK_DIR}/stage)
set(cxxflags_mark -DTONDRIK_CXXFLAGS_FROM_ENVIRONMENT)
set(ldflags_mark -L${WORK_DIR}/ldflags-from-environment)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/ldflags-from-environment)

function(fail text)
  message(FATAL_ERROR "${CASE}: ${text}")
endfunction()

# run(RESULT OUTPUT COMMAND...): runs COMMAND, both streams into OUTPUT.
function(run result_var output_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

# run_or_fail(COMMAND...): runs COMMAND and fails the case, showing its
# output, unless it succeeds.
function(run_or_fail)
  run(result output ${ARGN})
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    fail("`${command}` failed (${result}):\n${output}")
  endif()
endfunction()

# A fresh configure step as a package build runs it, with CXXFLAGS and
# LDFLAGS in the environment; each case adds its own -D options.
set(configure ${CMAKE_COMMAND} -E env CXXFLAGS=${cxxflags_mark} LDFLAGS=${ldflags_mark}
    ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release)

# compile_command(OUT SOURCE): the compile command of SOURCE (relative to
# the source tree) from compile_commands.json.
function(compile_command out source)
  file(STRINGS ${build}/compile_commands.json commands REGEX "\"command\": ")
  foreach(command IN LISTS commands)
    string(FIND "${command}" " ${SOURCE_DIR}/${source}\"" at)
    if(NOT at EQUAL -1)
      set(${out} "${command}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  fail("no compile command for ${source}")
endfunction()

# The definitions on a curses user's compile line are those of a source
# that does not use curses: curses brings none of its own.
function(check_curses_adds_no_definitions)
  compile_command(panel src/panel/panel.cpp)
  compile_command(front src/front/front.cpp)
  string(REGEX MATCHALL "-D[^ ]+" panel_definitions "${panel}")
  string(REGEX MATCHALL "-D[^ ]+" front_definitions "${front}")
  if(NOT panel_definitions STREQUAL front_definitions)
    fail("curses adds definitions: the panel has \"${panel_definitions}\", "
         "the entry \"${front_definitions}\"")
  endif()
endfunction()

function(check_no_test_dependency_looked_for)
  file(STRINGS ${build}/CMakeCache.txt looked_for
       REGEX "^(GTest_DIR|MANDOC|benchmark_DIR|[A-Za-z_]*VTERM[A-Za-z_]*):")
  if(looked_for)
    list(TRANSFORM looked_for REPLACE ":.*" "")
    fail("a build without tests looked for test dependencies: ${looked_for}")
  endif()
endfunction()

function(check_environment_flags_and_warnings)
  file(STRINGS ${build}/compile_commands.json commands REGEX "\"command\": ")
  foreach(command IN LISTS commands)
    string(FIND "${command}" "${cxxflags_mark}" at)
    if(at EQUAL -1)
      fail("CXXFLAGS from the environment missing in ${command}")
    endif()
    if(command MATCHES "-Werror")
      fail("warnings are errors without TONDRIK_WERROR: ${command}")
    endif()
  endforeach()
  # The link line: link.txt for makefiles, build.ninja for Ninja.
  set(link_rules ${build}/src/CMakeFiles/tondrik.dir/link.txt)
  if(NOT EXISTS ${link_rules})
    set(link_rules ${build}/build.ninja)
  endif()
  file(READ ${link_rules} link)
  string(FIND "${link}" "${ldflags_mark}" at)
  if(at EQUAL -1)
    fail("LDFLAGS from the environment missing in ${link_rules}")
  endif()
endfunction()

function(check_staged_install)
  run_or_fail(${CMAKE_COMMAND} -E env DESTDIR=${stage}
              ${CMAKE_COMMAND} --install ${build} --prefix /usr/local)
  set(expected usr/local/bin/quorin-sim usr/local/bin/tondrik
               usr/local/share/man/man1/quorin-sim.1 usr/local/share/man/man1/tondrik.1)
  file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
  list(SORT staged)
  if(NOT staged STREQUAL expected)
    fail("the stage holds \"${staged}\", not \"${expected}\"")
  endif()
  # The manifest names every file installed, without DESTDIR: the same
  # four, so nothing went elsewhere.
  file(STRINGS ${build}/install_manifest.txt installed)
  list(SORT installed)
  list(TRANSFORM expected PREPEND /)
  if(NOT installed STREQUAL expected)
    fail("installed \"${installed}\", not \"${expected}\"")
  endif()
endfunction()

if(CASE STREQUAL "program_alone")
  run_or_fail(${configure} -DBUILD_TESTING=OFF)
  check_no_test_dependency_looked_for()
  run_or_fail(${CMAKE_COMMAND} --build ${build} --parallel 4)
  check_environment_flags_and_warnings()
  check_curses_adds_no_definitions()
  check_staged_install()
elseif(CASE STREQUAL "program_without_pkg_config")
  run_or_fail(${configure} -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON)
  file(STRINGS ${build}/CMakeCache.txt curses_module REGEX "^CURSES_INCLUDE_PATH:")
  if(NOT curses_module)
    fail("curses was not found by CMake's Curses module")
  endif()
  run_or_fail(${CMAKE_COMMAND} --build ${build} --parallel 4 --target tondrik)
  check_curses_adds_no_definitions()
elseif(CASE STREQUAL "missing_test_dependency")
  run(result output ${configure} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
  if(result EQUAL 0)
    fail("the configure step succeeded without GoogleTest")
  endif()
  string(REGEX MATCHALL "CMake Error" errors "${output}")
  list(LENGTH errors error_count)
  # The package as script/bootstrap names it, on Debian, FreeBSD or both.
  set(package "(apt-get|pkg) install (libgtest-dev libgmock-dev|googletest)")
  string(FIND "${output}" "-DBUILD_TESTING=OFF" way_out_at)
  if(NOT error_count EQUAL 1 OR NOT output MATCHES "${package}" OR way_out_at EQUAL -1)
    fail("expected one error naming GoogleTest's package and -DBUILD_TESTING=OFF:\n${output}")
  endif()
elseif(CASE STREQUAL "optimised_build")
  foreach(level O3 O2)
    set(build ${WORK_DIR}/${level})
    if(level STREQUAL "O2")
      set(flags -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG)
      set(environment CXXFLAGS=-O2\ -pipe)
    else()
      set(flags)
      set(environment CXXFLAGS=)
    endif()
    run_or_fail(${CMAKE_COMMAND} -E env ${environment}
                ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
                -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
                -DBUILD_TESTING=OFF -DTONDRIK_WERROR=ON ${flags})
    foreach(source src/front/main.cpp sim/server.cpp)
      compile_command(command ${source})
      if(NOT command MATCHES " -${level} " OR NOT command MATCHES " -Werror ")
        fail("${source} is not built with -${level} and -Werror: ${command}")
      endif()
    endforeach()
    run_or_fail(${CMAKE_COMMAND} --build ${build} --parallel 4)
  endforeach()
else()
  fail("unknown case")
endif()
