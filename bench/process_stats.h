// What the system counts for a running process: CPU time, context switches
// and peak resident memory.  Read from Linux's /proc; elsewhere (FreeBSD
// without linprocfs) each answers NAN.
#pragma once

#include <sys/types.h>

// User and system CPU time so far, in seconds, to the nanosecond where the
// scheduler's own account can be read.
double cpu_seconds(pid_t pid);

// Voluntary and involuntary context switches so far.
double context_switches(pid_t pid);

// Peak resident set size (VmHWM), in kilobytes.
double peak_resident_kb(pid_t pid);
