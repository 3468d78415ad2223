/*
 * One flag, set by open_system_log and never cleared, picks where vreport sends its messages and
 * report's.
 */
#include "front/report.h"

#include <syslog.h>

#include <cstdio>
#include <string>

namespace {

// 0: messages go to standard error; 1: to the system log.
int syslog_mode = 0;

}  // namespace

void vreport(const char *format, va_list args) {
  if (syslog_mode) {
    vsyslog(LOG_ERR, format, args);
  } else {
    std::vfprintf(stderr, format, args);
  }
}

void report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vreport(format, args);
  va_end(args);
}

void open_system_log(const char *ident) {
  // openlog may keep this pointer, so ident must outlive every later report.
  openlog(ident, LOG_PID, LOG_DAEMON);
  syslog_mode = 1;
}

const char *banner() {
  static const std::string text = std::string(program_name) + " 3.02.12b";
  // The string is static, so the pointer stays valid after return.
  return text.c_str();
}
