// The control channel: the daemon's socket path, the one control connection
// of a run, and command exchanges on it.  Operations return 0 or -1 (the
// connect operation the descriptor or -1) and leave the cause in errno.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>

#include "control/reply.h"

// The built-in socket path, used until set_socket_path replaces it.
inline constexpr const char *default_socket_path = "/tmp/quorin";

// Stores a copy of path as the socket path for connections opened later.
void set_socket_path(std::string_view path);

// The socket path that the next connect_daemon will use.
const std::string &socket_path();

// Opens a local stream connection to the socket path.  Returns the
// descriptor, or -1 with errno set: ENOENT for an empty path, which names no
// socket, ENAMETOOLONG for a path that does not fit the address with its
// terminating NUL, and ENOTSOCK for a path that is there but no socket.
int connect_daemon();

// How the last exchange's reply ended.
enum class reply_ending { final_line, closed_by_daemon, failed };

// One command exchange on fd: writes command and "\n", however many sends
// that takes, then reads reply lines until "OK" (returns 0, reply holds the
// informational lines or none) or an "ERROR: " line (returns -1, reply holds
// that line).  A failed write or read returns -1; the end of the stream
// returns 0.  An empty command returns 0 at once and leaves reply as it was.
// When ending is given, it tells which of these ended the exchange.  The
// reply is gathered whole: for a daemon's replies of any length, use the
// form with a sink below.  Memory that runs out fails the exchange with
// ENOMEM.
int send_command(int fd, std::string_view command, std::optional<std::string> &reply,
                 reply_ending *ending = nullptr);

// The same exchange keeping none of the reply text: it goes to text as it
// arrives (an empty sink drops it), and only an error line is kept, up to
// error_line_limit bytes, in error_line (none after any other ending).  Its
// memory stays bounded whatever the daemon sends.
int send_command(int fd, std::string_view command, const reply_sink &text,
                 std::optional<std::string> &error_line, reply_ending *ending = nullptr);

// For a caller that keeps its stop signals blocked: from now on every
// exchange waits for its socket with ppoll and wait_mask, in which the stop
// signals are unblocked, so that one arriving at any instant of the exchange
// ends it at once.  An exchange whose wait returns, for whatever reason, while
// keep_running reads 0 returns -1 with errno EINTR; otherwise it calls
// interrupted (when given) after every return of the wait, so that it may act
// on a signal that came, and waits on.  When watched is a descriptor, a
// hang-up or error on it (a terminal that has gone) ends the exchange too:
// -1 with errno EIO, and every later one fails in the same way before it
// writes, since the cut-off reply is still to come.  Exchanges still wait
// for the daemon as long as it takes.
void set_exchange_wait(const sigset_t &wait_mask, const volatile sig_atomic_t &keep_running,
                       void (*interrupted)() = nullptr, int watched = -1);

// The one wait of the program: ppoll (or a stand-in that a test puts in its
// place) on fds with mask's signals let in, which also lets them in when it
// returns ready at once.  FreeBSD's ppoll runs the handlers of the signals
// that the mask lets in as it returns, whatever it returns; Linux's only when
// it sleeps, so after a few ready returns in a row (a daemon that floods, a
// terminal that streams keys) this wait lets in the pending ones itself.
// Every caller looks at its flags after each return, whatever it returned.
using signal_wait_call = int (*)(pollfd *fds, nfds_t count, const timespec *timeout,
                                 const sigset_t *mask);
int wait_letting_signals_in(pollfd *fds, nfds_t count, const timespec *timeout,
                            const sigset_t *mask);
// For tests only: puts call in place of ppoll for every later wait.
void replace_signal_wait(signal_wait_call call);

// The control connection of the run: -1 while none is open.
int control_connection();
void set_control_connection(int fd);
// Closes the control connection, if one is open.
void close_control_connection();
