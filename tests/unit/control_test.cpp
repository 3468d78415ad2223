// The control channel against a peer that plays the daemon's end.
#include "control/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A connected pair: the client's end and the daemon's end.  Each message the
// daemon's end sends arrives as exactly one read, so tests decide where the
// reads of a reply begin and end.
struct channel_pair : ::testing::Test {
  int client = -1, daemon = -1;

  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    client = ends[0];
    daemon = ends[1];
  }
  void TearDown() override {
    if (client >= 0) close(client);
    if (daemon >= 0) close(daemon);
  }

  void reply_with(const std::vector<std::string> &reads, bool then_close) {
    for (const auto &bytes : reads) {
      ASSERT_EQ(send(daemon, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    if (then_close) shutdown(daemon, SHUT_WR);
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
  reply_with({"OK\n"}, false);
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

struct exchange_case {
  const char *name;
  std::vector<std::string> reads;
  bool close_after;
  int result;
  std::optional<std::string> reply;
  reply_ending ending;
};

TEST_F(channel_pair, ReadsRepliesAsTheDaemonFramesThem) {
  const exchange_case cases[] = {
      {"single OK", {"OK\n"}, false, 0, std::nullopt, reply_ending::final_line},
      {"empty line counts", {"a\n\nb\nOK\n"}, false, 0, "a\n\nb", reply_ending::final_line},
      {"error on second line",
       {"a\nERROR: no disc\n"},
       false,
       -1,
       "ERROR: no disc",
       reply_ending::final_line},
      {"lines after OK dropped", {"a\nOK\nb\nc\n"}, false, 0, "a", reply_ending::final_line},
      {"closed after one line", {"a\n"}, true, 0, "a", reply_ending::closed_by_daemon},
      {"closed at once", {}, true, 0, std::nullopt, reply_ending::closed_by_daemon},
      {"OK in two reads", {"a\nO", "K\n"}, false, 0, "a", reply_ending::final_line},
      {"error in two reads",
       {"ERROR: no", " disc\n"},
       false,
       -1,
       "ERROR: no disc",
       reply_ending::final_line},
      {"line over three reads",
       {"<pl", "ay", "ing>\n", "OK\n"},
       false,
       0,
       "<playing>",
       reply_ending::final_line},
      {"look-alikes",
       {"OK \nok\nERROR:x\nOK\r\nOK\n"},
       false,
       0,
       "OK \nok\nERROR:x\nOK\r",
       reply_ending::final_line},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    reply_with(c.reads, c.close_after);
    std::optional<std::string> reply = "stale";
    reply_ending ending = reply_ending::failed;
    EXPECT_EQ(send_command(client, "STATUS", reply, &ending), c.result);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(ending, c.ending);
    EXPECT_EQ(received(), "STATUS\n");
  }
}

TEST_F(channel_pair, ReplyLongerThanManyReadsArrivesWhole) {
  const std::string text(100000, 'x');
  std::vector<std::string> reads;
  for (size_t at = 0; at < text.size(); at += 8191) reads.push_back(text.substr(at, 8191));
  reads.push_back("\nOK\n");
  reply_with(reads, false);
  std::optional<std::string> reply;
  EXPECT_EQ(send_command(client, "STATUS", reply), 0);
  EXPECT_EQ(reply, text);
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
  reply_with({"a\n"}, false);
  std::optional<std::string> reply;
  reply_ending ending = reply_ending::final_line;
  EXPECT_EQ(send_command(client, "STATUS", reply, &ending), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  EXPECT_EQ(reply, "a");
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
  struct failure {
    std::string path;
    int error;
  };
  const failure cases[] = {
      {dir + "/absent", ENOENT},
      {"", ENOENT},
      {dir + "/stale", ECONNREFUSED},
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
  char byte;
  EXPECT_EQ(read(ends[1], &byte, 1), 0) << "the daemon's end should see the close";
  close_control_connection();  // a second close does nothing
  close(ends[1]);
}

}  // namespace
