# Renders tondrik's manual page and looks in the text a reader sees for an
# entry of every diagnostic the program prints, naming the reasons it gives,
# for the usage text as the program prints it, and for every option; and
# checks that each diagnostic in the program's sources is one this file
# knows.  A word that mdoc reads as a macro ("No" at the start of a macro's
# text) vanishes from the rendering, which a lint does not notice.
#
#   cmake -DMANDOC=mandoc -DPAGE=tondrik.1 -DPROGRAM=tondrik -DSOURCES=src -P tondrik_page_test.cmake

# The diagnostics, three items each: the report() format in the sources (the
# first string literal of the call); the head of its entry in the page's
# DIAGNOSTICS, "%s" standing for one word that names what is filled in
# ("reason", "device"); and the reasons that entry names, as the system or
# the program words them, "|" between them, "-" for none.  A new diagnostic
# is one more line here and its entry in the page.
set(diagnostics
  "Could not connect to daemon: %s\\n"
      "Could not connect to daemon: %s"
      "No such file or directory|Connection refused|File name too long"
  "%s\\n"
      "ERROR: %s"
      "-"
  "Could not select device %s: %s\\n"
      "Could not select device %s: %s"
      "connection closed by daemon"
  "Could not select device: the name contains a line end\\n"
      "Could not select device: the name contains a line end"
      "-"
  "initscr() failed: %s\\n"
      "initscr() failed: %s"
      "Inappropriate ioctl for device|Operation not supported|No such file or directory"
  "Could not open /dev/null: %s\\n"
      "Could not open /dev/null: %s"
      "-"
  "Out of memory\\n"
      "Out of memory"
      "-"
  # The usage text, whose whole text is checked against the program's below.
  "%s\\nUsage: %s [-h] [-d device] [-s socket]\\n"
      "-"
      "-"
)

foreach(variable MANDOC PAGE PROGRAM SOURCES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "tondrik_page_test.cmake needs -D${variable}=...")
  endif()
endforeach()

set(failures "")
function(fail text)
  set(failures "${failures}  ${text}\n" PARENT_SCOPE)
endfunction()

# Text as a reader sees it: no overstrikes, white space of any kind as one
# blank, so that a line break inside a sentence does not count.
function(plain_text out text)
  string(ASCII 8 backspace)
  string(REGEX REPLACE ".${backspace}" "" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A regular expression that matches text literally, with "%s" as one word.
function(pattern_of out text)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" text "${text}")
  string(REPLACE "%s" "[^ ]+" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${MANDOC} -Tascii ${PAGE}
  RESULT_VARIABLE rendered OUTPUT_VARIABLE raw_page ERROR_VARIABLE errors TIMEOUT 20)
if(NOT rendered EQUAL 0)
  message(FATAL_ERROR "mandoc could not render ${PAGE}: ${errors}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" page_lines "${raw_page}")
plain_text(page "${raw_page}")

# The page's DIAGNOSTICS section as rendered, up to the next section.
if(NOT page_lines MATCHES "\nDIAGNOSTICS\n(.*)")
  message(FATAL_ERROR "${PAGE} has no DIAGNOSTICS section")
endif()
string(REGEX REPLACE "\n[A-Z][A-Z ]*\n.*" "\n" diagnostics_section "\n${CMAKE_MATCH_1}")

# Every diagnostic has an entry there, which names each of its reasons.
list(LENGTH diagnostics count)
math(EXPR last "${count} - 1")
set(known_formats "")
foreach(at RANGE 0 ${last} 3)
  math(EXPR head_at "${at} + 1")
  math(EXPR reasons_at "${at} + 2")
  list(GET diagnostics ${at} format)
  list(GET diagnostics ${head_at} head)
  list(GET diagnostics ${reasons_at} reasons)
  list(APPEND known_formats "${format}")
  if(head STREQUAL "-")
    continue()
  endif()
  # The entry: its head at the list's indent, then the lines indented
  # further, and blank ones.
  pattern_of(pattern "${head}")
  if(NOT diagnostics_section MATCHES "\n     ${pattern}\n((      +[^\n]*)?\n)*")
    fail("DIAGNOSTICS has no entry \"${head}\"")
    continue()
  endif()
  plain_text(entry "${CMAKE_MATCH_0}")
  string(REPLACE "|" ";" reasons "${reasons}")
  foreach(reason ${reasons})
    if(reason STREQUAL "-")
      continue()
    endif()
    pattern_of(pattern "${reason}")
    if(NOT entry MATCHES "${pattern}")
      fail("the entry \"${head}\" does not name \"${reason}\"")
    endif()
  endforeach()
endforeach()

# The usage text, as the program prints it.
execute_process(COMMAND ${PROGRAM} -h
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE usage TIMEOUT 10)
if(NOT status EQUAL 64 OR usage STREQUAL "")
  fail("tondrik -h printed no usage text with status 64 (status ${status})")
else()
  plain_text(usage "${usage}")
  string(STRIP "${usage}" usage)
  string(FIND "${page}" "${usage}" usage_at)
  if(usage_at EQUAL -1)
    fail("the usage text \"${usage}\" is not in the page")
  endif()
  # Every option of the usage text: in the synopsis as "[-d device]", and
  # with an entry of its own at the start of a line of the options' list.
  string(REGEX MATCHALL "-[a-z]( [a-z]+)? -" options "${usage}")
  if(NOT options)
    fail("no option found in the usage text \"${usage}\"")
  endif()
  foreach(option ${options})
    string(REGEX REPLACE " -$" "" option "${option}")
    pattern_of(pattern "[${option}]")
    if(NOT page MATCHES "SYNOPSIS tondrik [^A-Z]*${pattern}")
      fail("the synopsis lacks [${option}]")
    endif()
    pattern_of(pattern "${option}")
    if(NOT page_lines MATCHES "\n     ${pattern}( |\n)")
      fail("the option ${option} has no entry of its own")
    endif()
  endforeach()
endif()

# Every diagnostic of the sources is one of the table's.
file(GLOB_RECURSE sources ${SOURCES}/*.cpp)
foreach(source ${sources})
  file(READ ${source} code)
  string(REGEX MATCHALL "report\\([ \t\r\n]*\"([^\"\\\\]|\\\\.)*\"" calls "${code}")
  foreach(call ${calls})
    string(REGEX REPLACE "^report\\([ \t\r\n]*\"(.*)\"$" "\\1" format "${call}")
    list(FIND known_formats "${format}" known)
    if(known EQUAL -1)
      fail("${source}: report(\"${format}\") is no diagnostic of this test's table; add it there and to the page")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "${PAGE}:\n${failures}")
endif()
message(STATUS "${PAGE}: every diagnostic, reason and option is in it")
