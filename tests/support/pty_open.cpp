#include "pty_open.h"

#include <fcntl.h>
#include <unistd.h>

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
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  return 0;
}

int become_pty_child(int slave) {
  // login_tty dups slave onto 0, 1 and 2, which clears close-on-exec there.
  return login_tty(slave);
}

}  // namespace support
