// The one place where the pseudo-terminal calls differ by platform: Linux
// declares openpty and login_tty in <pty.h> and <utmp.h>, FreeBSD in
// <libutil.h>; Linux alone can hang the terminal up and keep its master.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <string>

namespace support {

// Opens a new pseudo-terminal of the given size; master and slave are
// close-on-exec.  Returns 0, or -1 with errno set.
int open_pty(int &master, int &slave, const winsize &size);

// The name of the slave side of the pseudo-terminal behind master, to open
// it again beside the program; "" with errno set on failure.  Safe while
// other threads do the same, unlike ptsname, whose one buffer a call in
// another thread overwrites with the name of another terminal.
std::string slave_name(int master);

// In a freshly forked child: makes slave the controlling terminal of a new
// session and the standard input, output and error.  Returns 0 or -1.
int become_pty_child(int slave);

// Hangs up the terminal behind master as a modem line's drop would (Linux's
// TIOCVHANGUP, for a privileged caller): every open of it reads end of file
// or fails, the kernel sends SIGHUP, and the terminal's modes are reset,
// while master stays open to read them.  Returns 0, or -1 with errno set
// (ENOSYS where the system has no such call).
int hang_up_keeping_master(int master);

}  // namespace support
