// The program entry: options in order, device selection, then panel mode.
#pragma once

// Runs tondrik with its command line and returns the exit status (or exits
// with EX_USAGE or EX_UNAVAILABLE).  First opens each closed standard
// descriptor on /dev/null.  Memory that runs out is reported and ends the
// run with EX_OSERR.
int run_front(int argc, char **argv);

// Prints the usage text with the program name as typed, then exits with
// EX_USAGE.
[[noreturn]] void usage(char **argv);

// Opens the control connection, or reports why it can't and exits with
// EX_UNAVAILABLE.
int connect_or_exit();
