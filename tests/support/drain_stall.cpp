// Loaded with LD_PRELOAD into tondrik: a terminal whose output drains only
// once the panel has given it up, as a FreeBSD terminal or a serial line
// with its output stopped behaves.  While the file named by
// TONDRIK_DRAIN_STALL exists, a change of a terminal's modes that waits for
// the output to drain (TCSADRAIN, TCSAFLUSH, as curses makes them) waits
// until a signal comes and then fails with EINTR, as the system's wait does;
// and the terminal's output queue (TIOCOUTQ) holds bytes that never drain.
// A descriptor that is no terminal (the panel's output once given up to
// /dev/null) is left alone.  A Linux pseudo-terminal never waits so.
#include <dlfcn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

// The bytes the stalled terminal's output queue holds.
constexpr int stalled_queue = 64;

bool stalled(int fd) {
  const char *flag = std::getenv("TONDRIK_DRAIN_STALL");
  return flag && *flag && access(flag, F_OK) == 0 && isatty(fd);
}

template <typename Call>
Call next_definition(const char *name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int tcsetattr(int fd, int action, const struct termios *modes) {
  using call = int (*)(int, int, const struct termios *);
  static const call real = next_definition<call>("tcsetattr");
  if (action != TCSANOW && stalled(fd)) {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    sigsuspend(&mask);
    errno = EINTR;
    return -1;
  }
  return real(fd, action, modes);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *argument = va_arg(args, void *);
  va_end(args);
  using call = int (*)(int, unsigned long, ...);
  static const call real = next_definition<call>("ioctl");
  if (request == TIOCOUTQ && stalled(fd)) {
    *static_cast<int *>(argument) = stalled_queue;
    return 0;
  }
  return real(fd, request, argument);
}
