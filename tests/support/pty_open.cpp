/*
 * Wraps the pseudo-terminal calls, turning the platforms' differences into one set of functions
 * that report failure through their return value.
 */
#include "pty_open.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#if defined(__FreeBSD__)
#include <libutil.h>
#else
#include <pty.h>
#include <utmp.h>
#endif

namespace support {

int open_pty(int &master, int &slave, const winsize &size) {
  winsize wanted = size;
  if (openpty(&master, &slave, nullptr, nullptr, &wanted) < 0) return -1;
  // An exec'd child that kept the master open would stop the terminal from hanging up when the
  // parent closes its own copy.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  return 0;
}

std::string slave_name(int master) {
  char name[128];
  const int failed = ptsname_r(master, name, sizeof name);
  if (failed != 0) {
    errno = failed;
    return "";
  }
  return name;
}

int become_pty_child(int slave) {
  // login_tty dups slave onto 0, 1 and 2, which clears close-on-exec there.
  return login_tty(slave);
}

int hang_up_keeping_master(int master) {
#if defined(TIOCVHANGUP)
  const std::string name = slave_name(master);
  if (name.empty()) return -1;
  // Without O_NOCTTY, a session leader that has no controlling terminal could acquire this one
  // here and be hit by its hangup.
  const int slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return -1;
  const int result = ioctl(slave, TIOCVHANGUP);
  // close may overwrite errno, so the ioctl's value is put back afterwards.
  const int saved = errno;
  close(slave);
  errno = saved;
  return result < 0 ? -1 : 0;
#else
  (void)master;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace support
