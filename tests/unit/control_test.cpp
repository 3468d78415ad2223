// The control channel against a peer that plays the daemon's end.
#include "control/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reply_cases.h"

namespace {

// How long a read of the client's end waits before it fails: a reply whose
// end the channel misses fails the test instead of hanging it.
constexpr timeval read_deadline = {10, 0};

// Bytes that wait in fd to be read.
int unread_bytes(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) < 0 ? -1 : count;
}

// Plays the daemon's end of one exchange from a thread of its own: writes
// each piece once the client has read all before it, so that each arrives
// in a read of its own, then shuts the end for writing if the case closes.
// Stops writing when destroyed, should the exchange end early.
class daemon_writer {
 public:
  daemon_writer(int daemon, int client, const framing::reply_case &c)
      : thread_([this, daemon, client, &c] { write_all(daemon, client, c); }) {}
  daemon_writer(const daemon_writer &) = delete;
  daemon_writer &operator=(const daemon_writer &) = delete;
  ~daemon_writer() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Waits until the client has read everything sent so far; false when the
  // exchange has ended first.
  bool drained(int client) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(read_deadline.tv_sec);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (unread_bytes(client) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void write_all(int daemon, int client, const framing::reply_case &c) {
    for (const std::string &piece : c.pieces) {
      if (!drained(client)) return;
      if (send(daemon, piece.data(), piece.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(piece.size())) {
        return;
      }
    }
    if (c.then_close) shutdown(daemon, SHUT_WR);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connected stream pair, the kind of socket the program uses: the
// client's end, whose reads give up after read_deadline, and the daemon's.
struct channel_pair : ::testing::Test {
  int client = -1, daemon = -1;

  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    client = ends[0];
    daemon = ends[1];
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &read_deadline, sizeof read_deadline), 0);
  }
  void TearDown() override {
    if (client >= 0) close(client);
    if (daemon >= 0) close(daemon);
  }

  // Writes the reply before the exchange begins, to be read in any reads.
  void reply_with(const std::string &bytes) {
    ASSERT_EQ(send(daemon, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  // Everything the client has written so far.
  std::string received() {
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(daemon, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) bytes.append(buffer, got);
    return bytes;
  }
};

TEST_F(channel_pair, WritesTheCommandAndOneLineEnd) {
  reply_with("OK\n");
  std::optional<std::string> reply;
  EXPECT_EQ(send_command(client, "VOLUME +10", reply), 0);
  EXPECT_EQ(received(), "VOLUME +10\n");
}

TEST_F(channel_pair, EmptyCommandWritesNothingAndKeepsTheReply) {
  std::optional<std::string> reply = "kept";
  EXPECT_EQ(send_command(client, "", reply), 0);
  EXPECT_EQ(reply, "kept");
  EXPECT_EQ(received(), "");
}

TEST_F(channel_pair, ReadsEachReplyAsTheDaemonFramesIt) {
  for (const framing::reply_case &c : framing::reply_cases()) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::optional<std::string> reply = "stale";
    reply_ending ending = reply_ending::failed;
    int result;
    {
      const daemon_writer writer(daemon, client, c);
      result = send_command(client, "STATUS", reply, &ending);
    }
    // No case fails the exchange; one that does may have waited out the
    // read deadline, and the next would too.
    ASSERT_NE(ending, reply_ending::failed) << std::strerror(errno);
    EXPECT_EQ(result, c.end == framing::ending::error ? -1 : 0);
    EXPECT_EQ(reply, c.text);
    EXPECT_EQ(ending, c.end == framing::ending::closed ? reply_ending::closed_by_daemon
                                                       : reply_ending::final_line);
    EXPECT_EQ(received(), "STATUS\n");
  }
}

TEST_F(channel_pair, Reads8191BytesAtATime) {
  // A reply whose "OK" ends at byte 8191 and a line after it, all waiting
  // before the exchange: reads of 8191 bytes end right after the "OK" and
  // leave the line in the socket; reads of any other size but 1 (8191 is
  // prime) end inside the line, and the exchange drops what it took of it.
  const std::string line(8187, 'a');
  reply_with(line + "\nOK\nafter\n");
  std::optional<std::string> reply;
  EXPECT_EQ(send_command(client, "STATUS", reply), 0);
  EXPECT_EQ(reply, line);
  EXPECT_EQ(unread_bytes(client), 6) << "\"after\\n\" should wait unread";
}

TEST_F(channel_pair, WriteToAClosedConnectionFailsWithoutASignal) {
  close(daemon);
  daemon = -1;
  std::optional<std::string> reply = "stale";
  reply_ending ending = reply_ending::final_line;
  errno = 0;
  EXPECT_EQ(send_command(client, "PLAY", reply, &ending), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(reply, std::nullopt);
  EXPECT_EQ(ending, reply_ending::failed);
}

TEST_F(channel_pair, FailedReadKeepsWhatWasGathered) {
  timeval wait{0, 1000};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  reply_with("a\n");
  std::optional<std::string> reply;
  reply_ending ending = reply_ending::final_line;
  EXPECT_EQ(send_command(client, "STATUS", reply, &ending), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  EXPECT_EQ(reply, "a");
  EXPECT_EQ(ending, reply_ending::failed);
}

// A daemon's replies that no exchange could gather: the reply text goes to
// the sink as it arrives, and the exchange keeps only an error line, cut at
// its limit.
TEST_F(channel_pair, KeepsNoneOfTheTextWithASink) {
  const std::string line(1 << 20, 'x');
  std::thread peer([this, &line] {
    char command[16];
    if (recv(daemon, command, sizeof command, 0) <= 0) return;
    for (int i = 0; i < 8; ++i) {
      if (send(daemon, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
    }
    const std::string refusal = "\nERROR: " + line + "\n";
    send(daemon, refusal.data(), refusal.size(), MSG_NOSIGNAL);
  });
  size_t handed = 0;
  std::optional<std::string> error_line = "stale";
  reply_ending ending = reply_ending::failed;
  EXPECT_EQ(send_command(
                client, "STATUS", [&](std::string_view piece) { handed += piece.size(); },
                error_line, &ending),
            -1);
  peer.join();
  EXPECT_EQ(ending, reply_ending::final_line);
  EXPECT_EQ(handed, 8 * line.size());
  EXPECT_EQ(error_line, "ERROR: " + line.substr(0, error_line_limit - 7));
}

TEST_F(channel_pair, AnEmptySinkDropsTheText) {
  reply_with("a\nb\nOK\n");
  std::optional<std::string> error_line = "stale";
  EXPECT_EQ(send_command(client, "PLAY", reply_sink(), error_line), 0);
  EXPECT_EQ(error_line, std::nullopt);
  EXPECT_EQ(received(), "PLAY\n");
}

// Memory that runs out while the reply arrives fails the exchange, and no
// exception leaves the channel.
TEST_F(channel_pair, MemoryThatRunsOutFailsTheExchange) {
  reply_with("<playing>\nOK\n");
  std::optional<std::string> error_line;
  reply_ending ending = reply_ending::final_line;
  errno = 0;
  EXPECT_EQ(
      send_command(
          client, "STATUS", [](std::string_view) { throw std::bad_alloc(); }, error_line, &ending),
      -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(ending, reply_ending::failed);
}

// A fresh directory for sockets, removed with what it holds.
struct socket_dir : ::testing::Test {
  std::string dir;
  std::vector<std::string> sockets;

  void SetUp() override {
    char name[] = "/tmp/tondrik-control-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    for (const auto &path : sockets) unlink(path.c_str());
    rmdir(dir.c_str());
    set_socket_path(default_socket_path);
  }

  // Binds a socket at dir/name; listening or, when !listening, left stale.
  int bind_at(const std::string &name, bool listening) {
    const std::string path = dir + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    sockets.push_back(path);
    if (listening) {
      EXPECT_EQ(listen(fd, 4), 0);
      return fd;
    }
    close(fd);
    return -1;
  }
};

// The lowest free descriptor number: a leaked descriptor raises it.
int lowest_free_descriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

TEST(SocketPath, StartsAtTheDaemonsDocumentedPath) {
  EXPECT_STREQ(default_socket_path, "/tmp/quorin");
  EXPECT_EQ(socket_path(), "/tmp/quorin");
}

TEST_F(socket_dir, ConnectsToThePathSetLast) {
  const int listener = bind_at("second", true);
  set_socket_path(dir + "/first");
  set_socket_path(dir + "/second");
  EXPECT_EQ(socket_path(), dir + "/second");
  const int fd = connect_daemon();
  EXPECT_GE(fd, 0);
  close(fd);
  close(listener);
}

TEST_F(socket_dir, ConnectFailuresLeaveTheCauseInErrno) {
  bind_at("stale", false);
  // Paths that are there but no socket, one of each kind.
  const std::string file = dir + "/file", fifo = dir + "/fifo";
  const int made = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  sockets.insert(sockets.end(), {file, fifo});
  struct failure {
    std::string path;
    int error;
  };
  const failure cases[] = {
      {dir + "/absent", ENOENT},
      {"", ENOENT},
      {dir + "/stale", ECONNREFUSED},
      {dir, ENOTSOCK},
      {file, ENOTSOCK},
      {fifo, ENOTSOCK},
      {"/" + std::string(sizeof(sockaddr_un{}.sun_path) - 1, 'a'), ENAMETOOLONG},
      {"/" + std::string(sizeof(sockaddr_un{}.sun_path) - 2, 'a'), ENOENT},
  };
  const int free_before = lowest_free_descriptor();
  for (const auto &c : cases) {
    set_socket_path(c.path);
    errno = 0;
    EXPECT_EQ(connect_daemon(), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  EXPECT_EQ(lowest_free_descriptor(), free_before) << "a failed connect left its socket open";
}

#ifdef __linux__
// On Linux an address whose path begins with NUL names an abstract socket,
// one that any local program may listen on; the empty path must not become
// the abstract socket with the empty name.
TEST(EmptySocketPath, NeverReachesTheAbstractSocket) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1);
  if (bind(listener, reinterpret_cast<const sockaddr *>(&addr), length) < 0) {
    close(listener);
    GTEST_SKIP() << "the abstract socket with the empty name is taken: " << std::strerror(errno);
  }
  ASSERT_EQ(listen(listener, 1), 0);
  set_socket_path("");
  errno = 0;
  const int fd = connect_daemon();
  const int error = errno;
  if (fd >= 0) close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the empty path reached the listener";
  close(listener);
}
#endif

TEST(ControlConnection, ClosingForgetsTheDescriptor) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  set_control_connection(ends[0]);
  EXPECT_EQ(control_connection(), ends[0]);
  close_control_connection();
  EXPECT_EQ(control_connection(), -1);
  pollfd closed = {ends[1], POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, read_deadline.tv_sec * 1000), 1) << "the daemon's end saw nothing";
  char byte;
  EXPECT_EQ(read(ends[1], &byte, 1), 0) << "the daemon's end should see the close";
  close_control_connection();  // a second close does nothing
  close(ends[1]);
}

}  // namespace
