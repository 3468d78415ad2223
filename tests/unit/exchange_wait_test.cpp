// Exchanges that wait with ppoll for a caller that keeps its stop signals
// blocked.  A test of its own, since the setting holds for the rest of the
// process.  SIGUSR1 plays a stop signal, SIGUSR2 any other signal.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "control/control.h"

namespace {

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
  EXPECT_EQ(interruptions, 1);
  peer.join();
}

}  // namespace
