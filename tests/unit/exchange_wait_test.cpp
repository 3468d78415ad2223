// Exchanges that wait with ppoll for a caller that keeps its stop signals
// blocked.  A test of its own, since the setting holds for the rest of the
// process.  SIGUSR1 plays a stop signal, SIGUSR2 any other signal.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "control/control.h"
#include "late_signals.h"

namespace {

using support::ppoll_handling_on_return;
using support::signal_on_return;

volatile sig_atomic_t keep_running = 1;
std::atomic<int> interruptions{0};

void on_stop(int) {
  keep_running = 0;
}

void on_other(int) {}

void count_interruption() {
  ++interruptions;
}

// Both signals blocked, their handlers installed, and the exchanges set to
// let them in while they wait.  Every wait of a test is bounded by an alarm,
// whose default action ends the process.
struct exchange_wait : ::testing::Test {
  sigset_t wait_mask{};
  int client = -1, daemon = -1;

  void SetUp() override {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop;
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    action.sa_handler = on_other;
    ASSERT_EQ(sigaction(SIGUSR2, &action, nullptr), 0);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigaddset(&held, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &held, &wait_mask), 0);
    set_exchange_wait(wait_mask, keep_running, count_interruption);
    replace_signal_wait(::ppoll);
    keep_running = 1;
    interruptions = 0;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    client = ends[0];
    daemon = ends[1];
    alarm(10);
  }
  void TearDown() override {
    alarm(0);
    replace_signal_wait(::ppoll);
    sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    close(client);
    close(daemon);
  }
};

// The stop signal came before the exchange began to wait, while it was
// blocked: the wait takes it at once, though the daemon never answers.
TEST_F(exchange_wait, AStopSignalThatCameBeforeTheWaitEndsTheExchange) {
  raise(SIGUSR1);
  std::optional<std::string> reply;
  errno = 0;
  EXPECT_EQ(send_command(client, "STATUS", reply), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_FALSE(reply);
  char line[16] = {};
  EXPECT_EQ(recv(daemon, line, sizeof line, MSG_DONTWAIT), 7) << "the command was not written";
}

// The stop signal was handled before the exchange began, so that none is
// left to end its wait: the cleared flag alone ends it at once, though the
// daemon never answers.
TEST_F(exchange_wait, AStopSignalHandledBeforeTheExchangeEndsItAtOnce) {
  keep_running = 0;
  std::atomic<bool> done{false}, rescued{false};
  std::thread peer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An exchange that waits for the reply: answer, so that it ends.
    if (!done) {
      rescued = true;
      send(daemon, "playing\nOK\n", 11, MSG_NOSIGNAL);
    }
  });
  std::optional<std::string> reply;
  errno = 0;
  const int result = send_command(client, "STATUS", reply);
  const int error = errno;
  done = true;
  peer.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_FALSE(rescued) << "the exchange waited for the daemon";
}

// Any other signal is handed to the caller's hook, and the exchange waits on
// for the reply, which the daemon sends only once the hook has run.
TEST_F(exchange_wait, AnotherSignalLetsTheExchangeWaitOnForItsReply) {
  std::thread peer([this] {
    char line[16];
    if (recv(daemon, line, sizeof line, 0) <= 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (interruptions == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    send(daemon, "playing\nOK\n", 11, MSG_NOSIGNAL);
  });
  raise(SIGUSR2);
  std::optional<std::string> reply;
  EXPECT_EQ(send_command(client, "STATUS", reply), 0);
  EXPECT_EQ(reply, std::optional<std::string>("playing"));
  EXPECT_GE(interruptions, 1);  // after the signal, and maybe after the reply came
  peer.join();
}

// The time the calling thread has run on a processor.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Sends to fd without waiting until its socket's buffer is full.
void fill_socket(int fd) {
  const std::string filler(65536, 'f');
  while (send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

// Reads fd until a line end has come, or the deadline has passed.
std::string read_line(int fd, std::chrono::steady_clock::time_point until) {
  std::string bytes;
  char buffer[65536];
  while (bytes.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return bytes;
}

// Takes in whatever waits in fd, without waiting for more.
void drain(int fd) {
  char buffer[65536];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// A command longer than the socket's buffer takes several sends, each as
// the daemon makes room: the whole line goes out before the reply is read.
TEST_F(exchange_wait, ACommandLongerThanTheSocketsBufferGoesOutWhole) {
  const std::string command = "device " + std::string(1 << 20, 'd');
  std::atomic<bool> done{false};
  std::string received;
  std::thread peer([&] {
    received = read_line(daemon, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    send(daemon, "OK\n", 3, MSG_NOSIGNAL);
    // Takes in whatever comes late, so that a failing exchange still ends.
    while (!done) drain(daemon);
  });
  std::optional<std::string> reply;
  EXPECT_EQ(send_command(client, command, reply), 0);
  done = true;
  peer.join();
  EXPECT_EQ(received.size(), command.size() + 1);
  EXPECT_TRUE(received == command + "\n") << "the daemon got a cut command";
}

// A daemon that reads nothing fills the socket: the exchange waits for room
// asleep, and a stop signal ends the wait at once, the command unsent.
TEST_F(exchange_wait, AFullSocketIsWaitedForAsleepUntilAStopSignal) {
  fill_socket(client);
  const pthread_t waiting = pthread_self();
  std::atomic<bool> started{false}, done{false}, rescued{false};
  std::thread peer([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Time for a waiting exchange to show whether it sleeps or spins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(waiting, SIGUSR1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An exchange that missed the signal: make room, so that it ends.
    while (!done) {
      rescued = true;
      drain(daemon);
    }
  });
  std::optional<std::string> reply;
  const auto wall_before = std::chrono::steady_clock::now();
  const auto cpu_before = thread_cpu_time();
  started = true;
  errno = 0;
  const int result = send_command(client, "STATUS", reply);
  const int error = errno;
  const auto cpu = thread_cpu_time() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  done = true;
  peer.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_FALSE(rescued) << "the stop signal did not end the wait";
  EXPECT_LT(cpu, wall / 2) << "the exchange spun while the socket was full";
}

// A signal handled as the wait returns with the reply ready, as FreeBSD
// handles it: a stop signal ends the exchange though the reply is there, and
// any other one reaches the hook.
struct return_case {
  const char *name;
  int sig;
  int result;         // what send_command returns
  bool hook_ran;      // whether the caller's hook ran
  const char *reply;  // the reply text, or null for none
};

void PrintTo(const return_case &c, std::ostream *out) {
  *out << c.name;
}

class exchange_wait_on_return : public exchange_wait,
                                public ::testing::WithParamInterface<return_case> {};

TEST_P(exchange_wait_on_return, acts_on_the_signal_whatever_the_wait_returned) {
  const return_case &c = GetParam();
  ASSERT_EQ(send(daemon, "playing\nOK\n", 11, MSG_NOSIGNAL), 11);
  replace_signal_wait(ppoll_handling_on_return);
  signal_on_return = c.sig;
  std::optional<std::string> reply;
  errno = 0;
  EXPECT_EQ(send_command(client, "STATUS", reply), c.result);
  if (c.result < 0) {
    EXPECT_EQ(errno, EINTR);
  }
  EXPECT_EQ(interruptions > 0, c.hook_ran);
  EXPECT_EQ(reply, c.reply ? std::optional<std::string>(c.reply) : std::nullopt);
}

const return_case return_cases[] = {
    {"stop_signal", SIGUSR1, -1, false, nullptr},
    {"other_signal", SIGUSR2, 0, true, "playing"},
};

INSTANTIATE_TEST_SUITE_P(cases, exchange_wait_on_return, ::testing::ValuesIn(return_cases),
                         [](const ::testing::TestParamInfo<return_case> &each) {
                           return std::string(each.param.name);
                         });

// A watched terminal that hangs up while the daemon is silent ends the
// exchange, which would otherwise wait for good.
TEST_F(exchange_wait, AWatchedTerminalThatHangsUpEndsTheExchange) {
  int terminal[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, terminal), 0);
  set_exchange_wait(wait_mask, keep_running, count_interruption, terminal[0]);
  std::thread hang_up([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(terminal[1]);
  });
  std::optional<std::string> reply;
  errno = 0;
  EXPECT_EQ(send_command(client, "STATUS", reply), -1);
  EXPECT_EQ(errno, EIO);
  hang_up.join();
  // The reply is still to come: no later command may be written before it.
  errno = 0;
  EXPECT_EQ(send_command(client, "PLAY", reply), -1);
  EXPECT_EQ(errno, EIO);
  char line[16] = {};
  EXPECT_EQ(recv(daemon, line, sizeof line, MSG_DONTWAIT), 7) << "only the first command arrived";
  close(terminal[0]);
}

}  // namespace
