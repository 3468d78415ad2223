// The program's identity and its only way to print a message.
#pragma once

#include <cstdarg>

// The program's fixed name; it heads the banner and row 2 of the panel.
inline constexpr const char *program_name = "tondrik";

// Formats one diagnostic to standard error, or to the system log at LOG_ERR
// once open_system_log has been called.  The format carries its own line end.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vreport(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// Sends every later report to the system log under ident.
void open_system_log(const char *ident);

// "tondrik 3.02.12b", built on first use.
const char *banner();
