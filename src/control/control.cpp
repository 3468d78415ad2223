#include "control/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "control/reply.h"

namespace {

// The path that connect_daemon uses; set_socket_path replaces it.
std::string socket_path_setting = default_socket_path;

// The one control connection of the run.
int control_fd = -1;

// Each read takes at most this many bytes.
constexpr size_t read_size = 8191;

// How exchanges wait, once set_exchange_wait has been called.
const sigset_t *wait_mask = nullptr;
const volatile sig_atomic_t *keep_running = nullptr;
void (*after_signal)() = nullptr;
int watched_fd = -1;
// Set once the watched descriptor has gone: an exchange that it cut off
// leaves its reply unread, so no later command may be written.
bool watched_lost = false;

// The call that every wait goes through.
signal_wait_call signal_wait = ::ppoll;

// How many waits in a row have returned ready.  Linux's ppoll lets the
// signals of its mask in only while it sleeps: one that finds a descriptor
// ready returns at once and leaves a pending signal blocked.  A daemon that
// floods, or a terminal that streams keys, keeps a descriptor ready at every
// call, so after a few such returns each wait also looks for the signals it
// was to let in.  A reply that comes in one read never gets that far, and
// costs no system call more.
int ready_in_a_row = 0;
constexpr int ready_before_looking = 3;

// True when a signal that mask lets in is pending, held back by the mask the
// caller keeps.
bool let_in_signal_pending(const sigset_t &mask) {
  sigset_t pending;
  if (sigpending(&pending) < 0) return false;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&pending, sig) == 1 && sigismember(&mask, sig) == 0) return true;
  }
  return false;
}

// Runs the handlers of the pending signals that mask lets in: a brief
// unblock, after which the caller's mask is back.
void let_pending_signals_in(const sigset_t &mask) {
  sigset_t held;
  sigprocmask(SIG_SETMASK, &mask, &held);
  sigprocmask(SIG_SETMASK, &held, nullptr);
}

// True when the watched descriptor reports a hang-up or an error.
bool watched_gone(const pollfd &watched) {
  return watched.fd >= 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Waits until fd is ready for events, with the wait mask's signals let in.
// Returns 0, or -1 with EINTR once a signal has cleared keep_running, or with
// EIO once the watched descriptor has gone.  The flags are looked at after
// every return: the signals may have been handled with any result.
int wait_ready(int fd, short events) {
  pollfd watch[2] = {{fd, events, 0}, {watched_fd, 0, 0}};
  const nfds_t count = watched_fd >= 0 ? 2 : 1;
  for (;;) {
    if (!*keep_running) {
      errno = EINTR;
      return -1;
    }
    const int ready = wait_letting_signals_in(watch, count, nullptr, wait_mask);
    const int saved = errno;
    if (*keep_running && after_signal) after_signal();
    if (!*keep_running) {
      errno = EINTR;
      return -1;
    }
    if (ready < 0 && saved != EINTR) {
      errno = saved;
      return -1;
    }
    if (ready > 0 && watched_gone(watch[1])) {
      watched_lost = true;
      errno = EIO;
      return -1;
    }
    // Readiness, a hang-up or an error: the write or read that follows
    // tells which.
    if (ready > 0 && watch[0].revents != 0) return 0;
  }
}

// Fills addr for path; -1 with ENAMETOOLONG when the path and its NUL don't
// fit, since a cut path would name a different socket.
int fill_address(sockaddr_un &addr, socklen_t &length, const std::string &path) {
  if (path.empty()) {
    // An empty path would name an abstract socket on Linux, one that any
    // program may listen on.
    errno = ENOENT;
    return -1;
  }
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The fields in front of the path, the path, and its terminating NUL.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
#ifdef HAVE_SOCKADDR_SUN_LEN
  addr.sun_len = static_cast<decltype(addr.sun_len)>(length);
#endif
  return 0;
}

// Sends bytes whole, however many sends that takes.  MSG_NOSIGNAL turns a
// send to a connection the daemon has closed into EPIPE instead of a fatal
// SIGPIPE.  With a wait mask the calls do not block: a full socket is
// waited for with ppoll, so that a stop signal can end the wait.
int send_all(int fd, std::string_view bytes) {
  const int flags = wait_mask ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), flags);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (!wait_mask || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    if (wait_ready(fd, POLLOUT) < 0) return -1;
  }
  return 0;
}

// Writes the command line.
int write_command(int fd, std::string_view command) {
  std::string line(command);
  line.push_back('\n');
  // An exchange that a hang-up cut off left its reply unread.
  if (watched_lost) {
    errno = EIO;
    return -1;
  }
  return send_all(fd, line);
}

// Reads from fd into framer until the reply's final line or the end of the
// stream, and tells which ended it.
reply_ending read_reply(int fd, reply_framer &framer, const reply_sink &sink) {
  char buffer[read_size];
  for (;;) {
    if (wait_mask && wait_ready(fd, POLLIN) < 0) return reply_ending::failed;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) return reply_ending::failed;
    if (got == 0) {
      const bool ended = framer.finish(sink) != reply_state::open;
      return ended ? reply_ending::final_line : reply_ending::closed_by_daemon;
    }
    if (framer.feed({buffer, static_cast<size_t>(got)}, sink) != reply_state::open) {
      return reply_ending::final_line;
    }
  }
}

// One exchange through framer: the command out, the reply in.  Memory that
// runs out on the way fails it with ENOMEM, so that no allocation's failure
// leaves the channel as an exception.
reply_ending exchange(int fd, std::string_view command, reply_framer &framer,
                      const reply_sink &sink) {
  try {
    if (write_command(fd, command) < 0) return reply_ending::failed;
    return read_reply(fd, framer, sink);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return reply_ending::failed;
  }
}

// The cause of a failed connect to path: ENOTSOCK where the path is there
// but no socket (a directory, a regular file, a FIFO), for which Linux
// answers ECONNREFUSED, as for a socket that nothing listens on, and
// FreeBSD ENOTSOCK; else the connect's own error.
int connect_error(const std::string &path, int error) {
  struct stat found {};
  if (error == ECONNREFUSED && stat(path.c_str(), &found) == 0 && !S_ISSOCK(found.st_mode)) {
    return ENOTSOCK;
  }
  return error;
}

}  // namespace

void set_socket_path(std::string_view path) {
  socket_path_setting.assign(path);
}

const std::string &socket_path() {
  return socket_path_setting;
}

int connect_daemon() {
  sockaddr_un addr{};
  socklen_t length = 0;
  if (fill_address(addr, length, socket_path_setting) < 0) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), length) < 0) {
    const int saved = connect_error(socket_path_setting, errno);
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int send_command(int fd, std::string_view command, std::optional<std::string> &reply,
                 reply_ending *ending) {
  if (command.empty()) return 0;
  reply.reset();
  std::optional<std::string> error_line;
  const int result = send_command(fd, command, gather_into(reply), error_line, ending);
  if (error_line) reply = std::move(error_line);
  return result;
}

int send_command(int fd, std::string_view command, const reply_sink &text,
                 std::optional<std::string> &error_line, reply_ending *ending) {
  if (command.empty()) return 0;
  error_line.reset();
  reply_framer framer;
  const reply_ending how = exchange(fd, command, framer, text);
  const int saved = errno;
  if (framer.state == reply_state::error) error_line = std::move(framer.error_line);
  if (ending) *ending = how;
  errno = saved;
  return how == reply_ending::failed || framer.state == reply_state::error ? -1 : 0;
}

void set_exchange_wait(const sigset_t &mask, const volatile sig_atomic_t &running,
                       void (*interrupted)(), int watched) {
  wait_mask = &mask;
  keep_running = &running;
  after_signal = interrupted;
  watched_fd = watched;
  watched_lost = false;
}

int wait_letting_signals_in(pollfd *fds, nfds_t count, const timespec *timeout,
                            const sigset_t *mask) {
  const int ready = signal_wait(fds, count, timeout, mask);
  if (ready <= 0 || !mask) {
    ready_in_a_row = 0;
    return ready;
  }
  if (++ready_in_a_row > ready_before_looking && let_in_signal_pending(*mask)) {
    let_pending_signals_in(*mask);
  }
  return ready;
}

void replace_signal_wait(signal_wait_call call) {
  signal_wait = call;
}

int control_connection() {
  return control_fd;
}

void set_control_connection(int fd) {
  control_fd = fd;
}

void close_control_connection() {
  if (control_fd < 0) return;
  close(control_fd);
  control_fd = -1;
}
