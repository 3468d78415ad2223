// What the system counts for a running process: CPU time, context switches
// and peak resident memory.  Read from Linux's /proc; elsewhere (FreeBSD
// without linprocfs) each answers NAN.
#pragma once

#include <sys/types.h>

// User and system CPU time so far, in seconds, to the nanosecond where the
// scheduler's own account can be read.
double cpu_seconds(pid_t pid);

// Context switches so far: voluntary (the process waited) and involuntary
// (it was preempted).
double voluntary_switches(pid_t pid);
double involuntary_switches(pid_t pid);

// Peak resident set size (VmHWM), in kilobytes.
double peak_resident_kb(pid_t pid);
