// The quorin-sim program itself, on a socket in a fresh temporary
// directory: several clients, clients that misbehave, starting beside a
// live or a dead daemon, stopping by signal, and its options.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using deadline_clock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(10);

// A private directory, removed with what the daemon left in it.
struct temp_dir {
  std::string path;

  temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorin-sim.XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~temp_dir() {
    for (const char *name : {"socket", "socket.lock", "stdout", "stderr", "target"}) {
      const std::string entry = path + "/" + name;
      if (unlink(entry.c_str()) < 0) rmdir(entry.c_str());
    }
    rmdir(path.c_str());
  }
  std::string file(const char *name) const { return path + "/" + name; }
};

bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A local stream socket that join (bind or connect) ties to path, or -1.
int local_socket(const std::string &path, int (*join)(int, const sockaddr *, socklen_t)) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (join(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// A local stream socket bound at path, or -1.
int bound_socket(const std::string &path) {
  return local_socket(path, bind);
}

int connect_to(const std::string &path) {
  return local_socket(path, connect);
}

// Connects to path without waiting, until the listener's queue is full;
// the connections are added to held.  False when it never filled.
bool fill_queue(const std::string &path, std::vector<int> &held) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) < 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
      close(fd);
      return true;
    }
    held.push_back(fd);
  }
  return false;
}

void close_all(const std::vector<int> &fds) {
  for (const int fd : fds) close(fd);
}

// How a run of quorin-sim starts, besides its arguments.
struct run_setup {
  rlim_t max_files = 0;        // a lower limit on its descriptors, when not 0
  bool ignore_hangup = false;  // started with SIGHUP ignored, as nohup does
  int stderr_fd = -1;          // its standard error in place of the file, when set
};

// One run of quorin-sim with its output in files of the directory; killed
// and reaped if a test leaves it running.
struct daemon_run {
  pid_t pid = -1;
  std::optional<int> status;  // the wait status once it has ended
  rusage usage = {};          // what it used, once it has ended

  daemon_run(const temp_dir &dir, std::vector<std::string> args, run_setup setup = {}) {
    args.insert(args.begin(), QUORIN_SIM_PATH);
    pid = fork();
    if (pid != 0) return;
    const int out = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(setup.stderr_fd >= 0 ? setup.stderr_fd : err, 2);
    // Only the three standard descriptors go along, so that a limit on
    // descriptors counts the daemon's own.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (setup.max_files > 0) {
      const rlimit limit = {setup.max_files, setup.max_files};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (setup.ignore_hangup) signal(SIGHUP, SIG_IGN);
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ~daemon_run() {
    if (status || pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  // Waits for the program to end; false when it is still running at the
  // deadline.
  bool wait_exit() {
    const auto deadline = deadline_clock::now() + patience;
    while (!status && deadline_clock::now() < deadline) {
      int raw = 0;
      if (wait4(pid, &raw, WNOHANG, &usage) == pid) {
        status = raw;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status.has_value();
  }

  int exit_status() { return wait_exit() && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }

  // Stops the program with SIGTERM; true when it ends with status 0.
  bool stop() { return kill(pid, SIGTERM) == 0 && exit_status() == 0; }

  // The processor time it used, once it has ended.
  std::chrono::microseconds cpu_time() const {
    const auto micros = [](const timeval &t) {
      return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
  }
};

// A client connection that talks the line protocol with deadlines.
struct connection {
  int fd = -1;
  std::string pending;  // bytes read past the last reply

  explicit connection(int connected) : fd(connected) {}
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;
  ~connection() { close_now(); }

  void close_now() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  bool send_bytes(const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // True when the daemon writes something within the wait.
  bool answered_within(std::chrono::milliseconds wait) {
    pollfd ready = {fd, POLLIN, 0};
    return !pending.empty() || poll(&ready, 1, static_cast<int>(wait.count())) > 0;
  }

  // True when the daemon has closed its end, not only ended its stream:
  // poll reports a hang-up only then.
  bool closed_by_daemon() {
    pollfd ready = {fd, 0, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & POLLHUP);
  }

  // Waits until the daemon has closed its end; false at the deadline.
  bool wait_closed(deadline_clock::time_point deadline) {
    while (!closed_by_daemon()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deadline_clock::now());
      pollfd ready = {fd, 0, 0};
      if (left.count() <= 0 ||
          (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
        return false;
      }
    }
    return true;
  }

  // The next line from the daemon, or none at the deadline or end of stream.
  std::optional<std::string> read_line() {
    const auto deadline = deadline_clock::now() + patience;
    while (pending.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deadline_clock::now());
      pollfd ready = {fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[4096];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) return {};
      pending.append(buffer, static_cast<size_t>(got));
    }
    const size_t end = pending.find('\n');
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
  }

  // The lines of one reply, its final "OK" or "ERROR: " line included.
  std::vector<std::string> read_reply() {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = read_line()) {
      lines.push_back(*line);
      if (*line == "OK" || line->rfind("ERROR: ", 0) == 0) break;
    }
    return lines;
  }

  std::vector<std::string> exchange(const std::string &command) {
    if (!send_bytes(command + "\n")) return {};
    return read_reply();
  }
};

// A daemon of a short disc started on the directory's socket.
class daemon_fixture : public testing::Test {
 protected:
  temp_dir dir;
  std::string socket_path = dir.file("socket");
  std::string lock_path = dir.file("socket.lock");

  // Starts quorin-sim with args and the socket, and waits until it answers.
  std::unique_ptr<daemon_run> start(std::vector<std::string> args = {}, run_setup setup = {}) {
    args.insert(args.end(), {"-s", socket_path});
    auto run = std::make_unique<daemon_run>(dir, args, setup);
    const auto deadline = deadline_clock::now() + patience;
    while (deadline_clock::now() < deadline) {
      const int fd = connect_to(socket_path);
      if (fd >= 0) {
        close(fd);
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "quorin-sim did not answer at " << socket_path << ": "
                  << file_text(dir.file("stderr"));
    return run;
  }

  std::unique_ptr<connection> client() {
    return std::make_unique<connection>(connect_to(socket_path));
  }

  // Connects 64 clients, each served, so that the next one is turned away.
  std::vector<std::unique_ptr<connection>> take_every_place() {
    std::vector<std::unique_ptr<connection>> served;
    for (int i = 0; i < 64; ++i) {
      served.push_back(client());
      EXPECT_EQ(served.back()->exchange("STOP"), std::vector<std::string>{"OK"})
          << "client " << i + 1;
    }
    return served;
  }

  // Starts a second quorin-sim at the socket's path and expects it to refuse
  // to start, leaving the socket file that is there as it was.
  void expect_second_daemon_refused() {
    struct stat before;
    ASSERT_EQ(lstat(socket_path.c_str(), &before), 0);
    daemon_run second(dir, {"-s", socket_path});
    EXPECT_EQ(second.exit_status(), EX_UNAVAILABLE);
    EXPECT_NE(
        file_text(dir.file("stderr")).find("another daemon already answers at " + socket_path),
        std::string::npos);
    struct stat after;
    ASSERT_EQ(lstat(socket_path.c_str(), &after), 0) << "the live daemon's socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
};

const std::vector<std::string> ok = {"OK"};

TEST_F(daemon_fixture, TwoClientsShareTheDiscWithALineBufferEach) {
  auto daemon = start();
  auto a = client();
  auto b = client();
  ASSERT_TRUE(a->send_bytes("PL"));
  EXPECT_EQ(b->exchange("NEXT"), ok);
  ASSERT_TRUE(a->send_bytes("AY\n"));
  EXPECT_EQ(a->read_reply(), ok);
  const std::vector<std::string> status = b->exchange("STATUS");
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[0], "<playing>");
  EXPECT_EQ(status[1].rfind("track = 2, position = ", 0), 0u);
  EXPECT_EQ(status[3], "OK");
}

TEST_F(daemon_fixture, CommandsSentTogetherAreAnsweredInOrder) {
  auto daemon = start();
  auto a = client();
  ASSERT_TRUE(a->send_bytes("PLAY\nFROB\nEJECT\nSTATUS\n"));
  EXPECT_EQ(a->read_reply(), ok);
  EXPECT_EQ(a->read_reply(), std::vector<std::string>{"ERROR: unknown command \"FROB\""});
  EXPECT_EQ(a->read_reply(), ok);
  const std::vector<std::string> status = a->read_reply();
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.front(), "no disc");
  EXPECT_EQ(status.back(), "OK");
}

struct misbehaviour {
  const char *name;
  std::string bytes;
  bool then_close;
  std::vector<std::string> reply;  // what the misbehaving client is told
};

TEST_F(daemon_fixture, AMisbehavingClientHarmsNoOther) {
  const misbehaviour cases[] = {
      {"garbage",
       std::string("\x00\xff\x1b[2J\x7f\n", 8),
       false,
       {"ERROR: unknown command \"?\xff?[2J?\""}},
      {"over-long line",
       std::string(100000, 'P') + "\n",
       false,
       {"ERROR: line too long (at most 4096 bytes)"}},
      {"close mid-line", "PLA", true, {}},
      {"close mid-line after a long piece", std::string(10000, 'x'), true, {}},
  };
  auto daemon = start();
  auto good = client();
  for (const misbehaviour &c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = client();
    ASSERT_TRUE(good->send_bytes("STA"));
    ASSERT_TRUE(bad->send_bytes(c.bytes));
    if (c.then_close) {
      bad->close_now();
    } else {
      EXPECT_EQ(bad->read_reply(), c.reply);
      EXPECT_EQ(bad->exchange("STOP"), ok);
    }
    ASSERT_TRUE(good->send_bytes("TUS\n"));
    const std::vector<std::string> status = good->read_reply();
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.front(), "<stopped>");
    EXPECT_EQ(status.back(), "OK");
  }
}

TEST_F(daemon_fixture, ClientsThatCloseBeforeTheirReplyHarmNoOther) {
  auto daemon = start();
  auto good = client();
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("client " + std::to_string(i + 1));
    {
      auto gone = client();
      ASSERT_TRUE(gone->send_bytes("STATUS\n"));
    }  // closed with the reply unread: writing it meets a closed peer
    const std::vector<std::string> status = good->exchange("STATUS");
    ASSERT_FALSE(status.empty());
    ASSERT_EQ(status.back(), "OK");
  }
  EXPECT_EQ(waitpid(daemon->pid, nullptr, WNOHANG), 0) << "quorin-sim has ended";
}

const std::vector<std::string> no_room = {"ERROR: too many clients (at most 64)"};

TEST_F(daemon_fixture, TurnsAwayClientsBeyondThe64thWithAnErrorLine) {
  auto daemon = start();
  std::vector<std::unique_ptr<connection>> served = take_every_place();
  ASSERT_FALSE(HasFailure());
  // One that sends a command gets the error line as its reply; one that
  // only reads gets it too.  Both then meet the end of the stream, the one
  // that only reads while the daemon still holds the connection, within
  // its two seconds.
  auto talker = client();
  EXPECT_EQ(talker->exchange("STOP"), no_room);
  EXPECT_EQ(talker->read_line(), std::nullopt);
  auto listener = client();
  EXPECT_EQ(listener->read_reply(), no_room);
  EXPECT_EQ(listener->read_line(), std::nullopt);
  EXPECT_FALSE(listener->closed_by_daemon()) << "the end of the stream came only with the close";
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(client()->exchange("STATUS"), no_room) << "client " << i + 67;
  }
  EXPECT_EQ(served.back()->exchange("STOP"), ok);
  served.front()->close_now();
  EXPECT_EQ(client()->exchange("STOP"), ok);
}

TEST_F(daemon_fixture, SilentRefusedClientsAreEachClosedTwoSecondsAfterTheyCame) {
  auto daemon = start();
  std::vector<std::unique_ptr<connection>> served = take_every_place();
  ASSERT_FALSE(HasFailure());
  const auto first_came = deadline_clock::now();
  auto first = client();
  EXPECT_EQ(first->read_reply(), no_room);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto second_came = deadline_clock::now();
  auto second = client();
  EXPECT_EQ(second->read_reply(), no_room);
  // Each is closed no sooner than two seconds after it came, and well
  // within several times that; the second about a second after the first,
  // not with it.
  constexpr auto grace = std::chrono::seconds(2);
  constexpr auto bound = 4 * grace;
  ASSERT_TRUE(first->wait_closed(first_came + bound)) << "the first was not closed in time";
  const auto first_closed = deadline_clock::now();
  EXPECT_GE(first_closed - first_came, grace);
  ASSERT_TRUE(second->wait_closed(second_came + bound)) << "the second was not closed in time";
  const auto second_closed = deadline_clock::now();
  EXPECT_GE(second_closed - second_came, grace);
  EXPECT_GE(second_closed - first_closed, std::chrono::milliseconds(500))
      << "the second was closed with the first";
}

// The descriptors quorin-sim holds of its own: the three standard ones, the
// lock, the listener and the two ends of its wake-up pipe.
constexpr rlim_t own_descriptors = 7;

TEST_F(daemon_fixture, ARefusedClientsLineClosesItAtOnceSoThatTalkersNeverUseUpTheDescriptors) {
  auto daemon = start({}, run_setup{own_descriptors + 64 + 16});
  std::vector<std::unique_ptr<connection>> served = take_every_place();
  ASSERT_FALSE(HasFailure());
  // A silent one first, whose two seconds run while three times as many
  // talkers as there are spare descriptors come, each kept connected here.
  auto silent = client();
  ASSERT_EQ(silent->read_reply(), no_room);
  std::vector<std::unique_ptr<connection>> talkers;
  for (int i = 0; i < 48; ++i) {
    talkers.push_back(client());
    ASSERT_EQ(talkers.back()->exchange("STATUS"), no_room) << "talker " << i + 1;
  }
  for (size_t i = 0; i < talkers.size(); ++i) {
    ASSERT_TRUE(talkers[i]->wait_closed(deadline_clock::now() + patience)) << "talker " << i + 1;
  }
  EXPECT_FALSE(silent->closed_by_daemon()) << "a talker was closed only when its time was up";
}

// True once the daemon has taken fresh's connection and answered the
// command it sent: three exchanges on probe, each at least a turn of the
// daemon's loop, leave it time to accept the connection and then to answer.
bool accepted(connection &probe, connection &fresh) {
  for (int i = 0; i < 3; ++i) {
    if (probe.exchange("STATUS").empty()) return false;
  }
  return fresh.answered_within(std::chrono::milliseconds(0));
}

TEST_F(daemon_fixture, AConnectionThatClosesEndsTheRestAtOnce) {
  auto daemon = start({}, run_setup{16});
  std::vector<std::unique_ptr<connection>> clients;
  clients.push_back(client());
  ASSERT_EQ(clients.front()->exchange("STOP"), ok);
  // Clients come until one finds no descriptor: the daemon's rest of a
  // second begins then.
  while (clients.size() < 16) {
    clients.push_back(client());
    ASSERT_TRUE(clients.back()->send_bytes("STOP\n"));
    if (!accepted(*clients.front(), *clients.back())) break;
    ASSERT_EQ(clients.back()->read_reply(), ok);
  }
  ASSERT_LT(clients.size(), 16u) << "no client waited for a descriptor";
  ASSERT_GE(clients.size(), 3u);
  clients[1]->close_now();
  EXPECT_TRUE(clients.back()->answered_within(std::chrono::milliseconds(500)))
      << "the waiting client was not answered before the rest would have ended";
  EXPECT_EQ(clients.back()->read_reply(), ok);
}

TEST_F(daemon_fixture, RestsWhenDescriptorsRunOutAndAcceptsWhenOneIsFree) {
  const auto began = deadline_clock::now();
  auto daemon = start({}, run_setup{16});
  std::vector<std::unique_ptr<connection>> clients;
  for (int i = 0; i < 14; ++i) {
    clients.push_back(client());
    ASSERT_TRUE(clients.back()->send_bytes("STOP\n")) << "client " << i + 1;
  }
  ASSERT_EQ(clients.front()->read_reply(), ok);
  // The daemon has no descriptor for the last few, which wait unaccepted
  // while it idles; a daemon that polled its listener regardless would spin.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(clients.back()->answered_within(std::chrono::milliseconds(0)))
      << "14 clients were served with 16 descriptors";
  for (size_t i = 0; i + 1 < clients.size(); ++i) clients[i]->close_now();
  EXPECT_EQ(clients.back()->read_reply(), ok);
  ASSERT_TRUE(daemon->stop());
  const auto wall =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline_clock::now() - began);
  EXPECT_LT(daemon->cpu_time().count(), wall.count() / 4) << "microseconds of processor time";
}

TEST_F(daemon_fixture, AClientThatEndsItsStreamFreesItsPlace) {
  auto daemon = start();
  for (int i = 0; i < 70; ++i) {
    ASSERT_EQ(client()->exchange("STOP"), ok) << "client " << i + 1;
  }
  EXPECT_EQ(client()->exchange("STOP"), ok);
}

TEST_F(daemon_fixture, StopsReadingAClientThatLeavesItsRepliesUnread) {
  auto daemon = start();
  auto hoarder = client();
  // A send blocks once the daemon has stopped reading; give up on it then.
  timeval wait = {0, 200 * 1000};
  ASSERT_EQ(setsockopt(hoarder->fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "STATUS\n";
  constexpr size_t most = size_t{4} << 20;  // far beyond the socket buffers
  size_t sent = 0;
  bool held_back = false;
  while (sent < most && !held_back) {
    const ssize_t wrote = send(hoarder->fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    held_back = wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (wrote > 0) sent += static_cast<size_t>(wrote);
    ASSERT_TRUE(wrote > 0 || held_back) << std::strerror(errno);
  }
  EXPECT_TRUE(held_back) << "the daemon took " << sent << " bytes of commands unanswered";
  EXPECT_EQ(client()->exchange("STOP"), ok);
}

TEST_F(daemon_fixture, AClientThatFillsItsOutboxAndThenOnlyReadsGetsEveryReply) {
  auto daemon = start();
  auto hoarder = client();
  // Commands until the daemon stops reading them, as a send that waits
  // tells; what was sent of a last line unfinished is no command.
  timeval wait = {0, 200 * 1000};
  ASSERT_EQ(setsockopt(hoarder->fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
  const std::string command = "STATUS\n";
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += command;
  size_t sent = 0;
  while (sent < (size_t{4} << 20)) {
    const ssize_t wrote = send(hoarder->fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ASSERT_GT(wrote, 0) << std::strerror(errno);
    sent += static_cast<size_t>(wrote);
  }
  const size_t commands = sent / command.size();
  for (size_t i = 0; i < commands; ++i) {
    const std::vector<std::string> reply = hoarder->read_reply();
    ASSERT_EQ(reply.size(), 4u) << "reply " << i + 1 << " of " << commands;
    ASSERT_EQ(reply.back(), "OK");
  }
  EXPECT_FALSE(hoarder->answered_within(std::chrono::milliseconds(0)));
}

TEST_F(daemon_fixture, AStoppingDaemonLeavesANewerDaemonsLockFileAlone) {
  auto older = start();
  // Its files are taken from under it, and a newer daemon starts there.
  ASSERT_EQ(unlink(socket_path.c_str()), 0);
  ASSERT_EQ(unlink(lock_path.c_str()), 0);
  auto newer = start();
  struct stat newer_lock;
  ASSERT_EQ(lstat(lock_path.c_str(), &newer_lock), 0);
  ASSERT_TRUE(older->stop());
  struct stat after;
  ASSERT_EQ(lstat(lock_path.c_str(), &after), 0) << "the newer daemon's lock file was removed";
  EXPECT_EQ(after.st_ino, newer_lock.st_ino);
  EXPECT_EQ(client()->exchange("PLAY"), ok);
  expect_second_daemon_refused();
  EXPECT_TRUE(newer->stop());
}

TEST_F(daemon_fixture, RefusesALockFileThatIsASymbolicLink) {
  const std::string target = dir.file("target");
  const struct {
    const char *name;
    const char *points_to;  // relative to the directory
    bool target_exists;
  } cases[] = {
      {"to a missing file", "target", false},
      {"to a file", "target", true},
      {"to itself", "socket.lock", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target_exists) std::ofstream(target) << "keep me\n";
    ASSERT_EQ(symlink(c.points_to, lock_path.c_str()), 0);
    daemon_run run(dir, {"-s", socket_path});
    EXPECT_EQ(run.exit_status(), EX_CANTCREAT);
    const std::string said = file_text(dir.file("stderr"));
    EXPECT_EQ(said.rfind("quorin-sim: cannot lock " + lock_path + ": ", 0), 0u) << said;
    EXPECT_FALSE(exists(socket_path));
    if (c.target_exists) {
      EXPECT_EQ(file_text(target), "keep me\n");
    } else {
      EXPECT_FALSE(exists(target));
    }
    char link[256] = {};
    EXPECT_EQ(readlink(lock_path.c_str(), link, sizeof link - 1),
              static_cast<ssize_t>(std::strlen(c.points_to)));
    EXPECT_STREQ(link, c.points_to);
    unlink(lock_path.c_str());
    unlink(target.c_str());
  }
}

TEST_F(daemon_fixture, RefusesToStartWhereADaemonAnswers) {
  auto first = start();
  daemon_run second(dir, {"-s", socket_path});
  EXPECT_EQ(second.exit_status(), EX_UNAVAILABLE);
  EXPECT_NE(file_text(dir.file("stderr")).find("another daemon already answers at " + socket_path),
            std::string::npos);
  EXPECT_EQ(client()->exchange("PLAY"), ok);
}

TEST_F(daemon_fixture, KeepsTheSocketOfAStoppedDaemonWhoseQueueIsFull) {
  auto first = start();
  ASSERT_EQ(kill(first->pid, SIGSTOP), 0);
  std::vector<int> queued;
  ASSERT_TRUE(fill_queue(socket_path, queued));
  expect_second_daemon_refused();
  ASSERT_EQ(kill(first->pid, SIGCONT), 0);
  close_all(queued);
  EXPECT_EQ(client()->exchange("PLAY"), ok);
}

TEST_F(daemon_fixture, KeepsTheSocketOfAnotherProgramWhoseQueueIsFull) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux tells a full queue (EAGAIN) from a dead socket (ECONNREFUSED)";
#else
  const int other = bound_socket(socket_path);
  ASSERT_GE(other, 0);
  ASSERT_EQ(listen(other, 0), 0);
  std::vector<int> queued;
  ASSERT_TRUE(fill_queue(socket_path, queued));
  expect_second_daemon_refused();
  close_all(queued);
  close(other);
#endif
}

TEST_F(daemon_fixture, ALockHeldBesideTheSocketKeepsItEvenWhenNoOneAnswers) {
  const int stale = bound_socket(socket_path);
  ASSERT_GE(stale, 0);
  close(stale);
  const int lock = open(lock_path.c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  expect_second_daemon_refused();
  EXPECT_TRUE(exists(lock_path));
  close(lock);
}

TEST_F(daemon_fixture, ReplacesAStaleSocketAndLockFile) {
  const int stale = bound_socket(socket_path);
  ASSERT_GE(stale, 0);
  close(stale);
  ASSERT_TRUE(exists(socket_path));
  auto daemon = start();
  EXPECT_EQ(client()->exchange("PLAY"), ok);
  // Killed, it leaves both files behind, and the lock with it.
  ASSERT_EQ(kill(daemon->pid, SIGKILL), 0);
  EXPECT_EQ(daemon->exit_status(), -1);
  ASSERT_TRUE(exists(socket_path));
  ASSERT_TRUE(exists(lock_path));
  auto next = start();
  EXPECT_EQ(client()->exchange("STATUS").back(), "OK");
}

TEST_F(daemon_fixture, SaysWhenTheLockFileCannotBeMade) {
  ASSERT_EQ(mkdir(lock_path.c_str(), 0700), 0);
  daemon_run run(dir, {"-s", socket_path});
  EXPECT_EQ(run.exit_status(), EX_CANTCREAT);
  EXPECT_EQ(file_text(dir.file("stderr")).rfind("quorin-sim: cannot lock " + lock_path + ": ", 0),
            0u);
  EXPECT_FALSE(exists(socket_path));
}

TEST_F(daemon_fixture, LeavesAFileThatIsNoSocketAlone) {
  std::ofstream(socket_path) << "keep me\n";
  daemon_run run(dir, {"-s", socket_path});
  EXPECT_EQ(run.exit_status(), EX_CANTCREAT);
  EXPECT_EQ(file_text(socket_path), "keep me\n");
}

TEST_F(daemon_fixture, AStopSignalRemovesTheSocketAndEndsWithZero) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto daemon = start();
    auto a = client();
    EXPECT_EQ(a->exchange("PLAY"), ok);
    ASSERT_EQ(kill(daemon->pid, signal), 0);
    EXPECT_EQ(daemon->exit_status(), 0);
    EXPECT_FALSE(exists(socket_path));
    EXPECT_FALSE(exists(lock_path));
  }
}

TEST_F(daemon_fixture, AHangupIgnoredAtStartStaysIgnored) {
  run_setup under_nohup;
  under_nohup.ignore_hangup = true;
  auto daemon = start({}, under_nohup);
  ASSERT_EQ(kill(daemon->pid, SIGHUP), 0);
  EXPECT_EQ(client()->exchange("PLAY"), ok);
  EXPECT_TRUE(daemon->stop());
}

// A stop signal that comes as soon as the socket answers, before the daemon
// has begun to serve, still ends it by its orderly stop: status 0 and the
// socket removed.  Without the signals held that far, about one start in
// five died by SIGTERM, the socket left behind.
TEST_F(daemon_fixture, StopsInOrderAtASignalRightAfterItListens) {
  for (int start_number = 1; start_number <= 20; ++start_number) {
    // Not start(), which looks only every 10 ms: the signal must come as
    // soon as the socket answers.
    auto daemon =
        std::make_unique<daemon_run>(dir, std::vector<std::string>{"-s", socket_path}, run_setup{});
    const auto deadline = deadline_clock::now() + patience;
    int fd = -1;
    while ((fd = connect_to(socket_path)) < 0 && deadline_clock::now() < deadline) {
    }
    ASSERT_GE(fd, 0) << "quorin-sim did not answer, start " << start_number;
    close(fd);
    ASSERT_EQ(kill(daemon->pid, SIGTERM), 0);
    ASSERT_EQ(daemon->exit_status(), 0) << "start " << start_number;
    struct stat left;
    ASSERT_NE(lstat(socket_path.c_str(), &left), 0) << "start " << start_number;
  }
}

TEST_F(daemon_fixture, KeepsASocketThatAnotherProgramPutAtItsPath) {
  auto daemon = start();
  ASSERT_EQ(unlink(socket_path.c_str()), 0);
  const int other = bound_socket(socket_path);
  ASSERT_GE(other, 0);
  struct stat before;
  ASSERT_EQ(lstat(socket_path.c_str(), &before), 0);
  ASSERT_EQ(kill(daemon->pid, SIGTERM), 0);
  EXPECT_EQ(daemon->exit_status(), 0);
  struct stat after;
  ASSERT_EQ(lstat(socket_path.c_str(), &after), 0) << "the other program's socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);
  close(other);
}

TEST_F(daemon_fixture, TheDiscPlaysToItsEndInRealTime) {
  auto daemon = start({"--tracks", "1,0:01", "--speed", "4"});
  auto a = client();
  EXPECT_EQ(a->exchange("PLAY"), ok);
  const auto deadline = deadline_clock::now() + patience;
  std::vector<std::string> status;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = a->exchange("STATUS");
  } while (!status.empty() && status[0] == "<playing>" && deadline_clock::now() < deadline);
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[0], "<stopped>");
  EXPECT_EQ(status[1], "track = 1, position = 0:00.00");
  EXPECT_EQ(status[2], "volume 50, device /dev/cd0, tracks 2");
}

TEST_F(daemon_fixture, DeviceOptionsMakeTheDeviceList) {
  auto daemon = start({"-d", "/dev/cd1", "-d", "/dev/acd0"});
  auto a = client();
  EXPECT_EQ(a->exchange("device /dev/acd0"), ok);
  EXPECT_EQ(a->exchange("device /dev/cd1"), ok);
  EXPECT_EQ(a->exchange("device /dev/cd0"),
            std::vector<std::string>{"ERROR: no such device: \"/dev/cd0\""});
}

TEST_F(daemon_fixture, VerboseLogsClientsAndEveryCommandAndReplyLine) {
  auto daemon = start({"-v"});
  auto a = client();  // client 2: start() was the first, to see it answer
  EXPECT_EQ(a->exchange("FROB"), std::vector<std::string>{"ERROR: unknown command \"FROB\""});
  EXPECT_EQ(a->exchange("STATUS").size(), 4u);
  // A C1 control (CSI), ESC, a character in UTF-8 and a backslash.
  EXPECT_EQ(a->exchange("PLAY \x9b"
                        "2J\x1b\\x41\xc3\xa9")
                .back(),
            "ERROR: PLAY takes no argument");
  a->close_now();
  const auto deadline = deadline_clock::now() + patience;
  while (file_text(dir.file("stderr")).find("client 2 gone\n") == std::string::npos &&
         deadline_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(daemon->stop());
  const std::string log = file_text(dir.file("stderr"));
  for (const std::string &line : {
           "quorin-sim: listening at " + socket_path + "\n",
           std::string("client 2 connected\n"),
           std::string("client 2 < FROB\n"),
           std::string("client 2 > ERROR: unknown command \"FROB\"\n"),
           std::string("client 2 < STATUS\n"),
           std::string("client 2 > <stopped>\n"),
           std::string("client 2 > track = 1, position = 0:00.00\n"),
           std::string("client 2 > OK\n"),
           std::string("client 2 < PLAY \\x9b2J\\x1b\\\\x41\\xc3\\xa9\n"),
           std::string("client 2 gone\n"),
           std::string("quorin-sim: stopped by a signal\n"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  for (const char c : log) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7f))
        << "byte " << int{byte} << " in the log";
  }
}

// What a pipe's read end, set not to wait, holds now.
std::string readable_now(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// What a pipe's read end gives until its end, or until the deadline.
std::string read_to_end(int fd) {
  std::string text;
  const auto deadline = deadline_clock::now() + patience;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deadline_clock::now());
    pollfd ready = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

TEST_F(daemon_fixture, ALogNotReadHoldsUpNoExchangeAndCountsWhatItDropped) {
  int log[2];
  ASSERT_EQ(pipe(log), 0);
  ASSERT_EQ(fcntl(log[0], F_SETFL, O_NONBLOCK), 0);  // the read end's own open file
  run_setup unread_log;
  unread_log.stderr_fd = log[1];
  auto daemon = start({"-v"}, unread_log);
  close(log[1]);
  auto a = client();
  // Five lines of the log each, many times what the pipe holds.
  constexpr size_t exchanges = 1000;
  for (size_t i = 0; i < exchanges; ++i) {
    ASSERT_EQ(a->exchange("STATUS").size(), 4u) << "exchange " << i + 1;
  }
  const std::string before = readable_now(log[0]);
  EXPECT_EQ(a->exchange("STOP"), ok);
  ASSERT_TRUE(daemon->stop());
  const std::string after = read_to_end(log[0]);
  close(log[0]);
  // What got through before is whole lines; the first line after the reader
  // came back counts the rest.
  const std::regex line("(client [12] (connected|gone|[<>] [^\n]*)|quorin-sim: listening at .*)");
  std::istringstream lines(before);
  size_t written = 0;
  for (std::string text; std::getline(lines, text); ++written) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  EXPECT_EQ(before.back(), '\n');
  std::smatch dropped;
  ASSERT_TRUE(std::regex_match(after, dropped,
                               std::regex("quorin-sim: ([0-9]+) log lines dropped\n"
                                          "client 2 < STOP\nclient 2 > OK\n"
                                          "quorin-sim: stopped by a signal\n")))
      << after;
  // Listening, client 1 (the probe) and client 2 connected, and client 1 gone.
  EXPECT_EQ(written + std::stoul(dropped[1]), 4 + 5 * exchanges);
}

TEST_F(daemon_fixture, ReadsALineOf4096BytesAndRefusesALongerOne) {
  auto daemon = start();
  auto a = client();
  const std::string quoted = "\"" + std::string(40, 'x') + "...\"";
  const struct {
    size_t length;
    std::string reply;
  } cases[] = {
      {4096, "ERROR: no such device: " + quoted},
      {4097, "ERROR: line too long (at most 4096 bytes)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    const std::string line = "device " + std::string(c.length - 7, 'x');
    // In two pieces, so that the limit counts what came before.
    ASSERT_TRUE(a->send_bytes(line.substr(0, 3000)));
    EXPECT_EQ(a->exchange(line.substr(3000)), std::vector<std::string>{c.reply});
  }
  EXPECT_EQ(a->exchange("STOP"), ok);
}

TEST_F(daemon_fixture, ALineThatNeverEndsCostsBoundedMemory) {
  auto quiet = start();
  EXPECT_EQ(client()->exchange("STATUS").back(), "OK");
  ASSERT_TRUE(quiet->stop());
  auto daemon = start();
  auto flood = client();
  timeval wait = {static_cast<time_t>(patience.count()), 0};
  ASSERT_EQ(setsockopt(flood->fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
  const std::string mebibyte(size_t{1} << 20, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(flood->send_bytes(mebibyte)) << "MiB " << i + 1;
  EXPECT_EQ(flood->exchange(""),
            std::vector<std::string>{"ERROR: line too long (at most 4096 bytes)"});
  ASSERT_TRUE(daemon->stop());
  // Both figures are in kilobytes, on Linux and FreeBSD alike.
  EXPECT_LT(daemon->usage.ru_maxrss - quiet->usage.ru_maxrss, 16 * 1024)
      << "the daemon grew by this many kilobytes while 64 MiB of one line came in";
}

TEST_F(daemon_fixture, BadOptionsEndWithUsage) {
  const std::string usage = "Usage: quorin-sim [-hv] [--help] ";
  const struct {
    std::vector<std::string> args;
    std::string first_line;  // the start of it; empty for getopt's own
    bool with_usage;
  } cases[] = {
      {{"-x"}, "", true},
      {{"-s"}, "", true},
      {{"--speed"}, "", true},
      {{"stray", "more"}, "quorin-sim: unexpected argument \"stray\"\n", true},
      {{"--speed", "0"},
       "quorin-sim: --speed wants a number above 0 and up to 10000, not \"0\"\n",
       true},
      {{"--speed", "fast"}, "quorin-sim: --speed wants a number above 0", true},
      {{"--tracks", "3:5"},
       "quorin-sim: --tracks wants 1 to 99 lengths like 185 or 3:05, separated by commas, not "
       "\"3:5\"\n",
       true},
      {{"--tracks", ""}, "quorin-sim: --tracks wants", true},
      {{"-d", ""},
       "quorin-sim: unusable device name \"\": empty, or a control character or \"<\"\n",
       true},
      {{"-d", "a<b"}, "quorin-sim: unusable device name \"a<b\"", true},
      {{"-d",
        "a\x1f"
        "b"},
       "quorin-sim: unusable device name",
       true},
      {{"-d",
        "a\x7f"
        "b"},
       "quorin-sim: unusable device name",
       true},
      {{"-s", std::string(200, 'x')}, "quorin-sim: cannot listen at xxx", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A socket of its own first, so that a daemon that took a bad option
    // would not listen at the default path.
    std::vector<std::string> argv = {"-s", socket_path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    daemon_run run(dir, argv);
    EXPECT_EQ(run.exit_status(), EX_USAGE);
    const std::string said = file_text(dir.file("stderr"));
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(said.rfind(c.first_line, 0), 0u) << said;
    EXPECT_EQ(said.find("\n" + usage) != std::string::npos, c.with_usage) << said;
    EXPECT_FALSE(exists(socket_path));
  }
}

TEST_F(daemon_fixture, HelpPrintsUsageWithTheDefaultSocketAndEndsWithZero) {
  daemon_run run(dir, {"-s", socket_path, "-h"});
  EXPECT_EQ(run.exit_status(), 0);
  const std::string help = file_text(dir.file("stdout"));
  EXPECT_EQ(help.rfind("Usage: quorin-sim ", 0), 0u);
  EXPECT_NE(help.find("(default /tmp/quorin)"), std::string::npos) << help;
}

}  // namespace
