// The one place where the pseudo-terminal calls differ by platform: Linux
// declares openpty and login_tty in <pty.h> and <utmp.h>, FreeBSD in
// <libutil.h>.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

namespace support {

// Opens a new pseudo-terminal of the given size; master and slave are
// close-on-exec.  Returns 0, or -1 with errno set.
int open_pty(int &master, int &slave, const winsize &size);

// In a freshly forked child: makes slave the controlling terminal of a new
// session and the standard input, output and error.  Returns 0 or -1.
int become_pty_child(int slave);

}  // namespace support
