// The soak's job-control shell passes a hang-up on as a shell does: SIGHUP
// to the job, and SIGCONT only to a job that is stopped.  A SIGCONT to a
// running job that is ending can cut short the stop in which a leak
// checker's tracer holds it, and hang its exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "process.h"
#include "pty_terminal.h"
#include "temp_dir.h"

#ifdef __linux__
#include <sys/syscall.h>

#include "trace_stop.h"
#endif

namespace soak {
namespace {

using support::patient;
using support::within;

std::string read_file(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[256];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// A job that notes each SIGCONT in a file, says on the terminal that it is
// ready, and ends with 0 at SIGHUP or SIGTERM: a signal pending with that
// one is taken with it, before the job ends.
struct noting_job {
  support::temp_dir dir;
  support::pty_terminal terminal;

  static constexpr const char *script =
      "trap 'echo continued >> \"$0\"' CONT; trap 'hup=1' HUP TERM; "
      "echo ready; while [ -z \"$hup\" ]; do sleep 0.02; done; exit 0";

  int start() {
    return terminal.start(
        {TONDRIK_SOAK_SHELL, dir.path("job.pid"), "/bin/sh", "-c", script, dir.path("notes")});
  }
  // Starts the shell stopped, before it has taken any signal over: it runs
  // once sent SIGCONT.
  int start_stopped() {
    const int started =
        terminal.start({"/bin/sh", "-c", "kill -STOP $$; exec \"$0\" \"$@\"", TONDRIK_SOAK_SHELL,
                        dir.path("job.pid"), "/bin/sh", "-c", script, dir.path("notes")});
    if (started < 0) return -1;
    const support::deadline until = within(patient);
    while (!support::is_stopped(terminal.pid())) {
      if (support::clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }
  bool ready() {
    return terminal.wait_for_screen(
        [&] { return terminal.raw_output().find("ready") != std::string::npos; }, within(patient));
  }
  // The job's process id, once the shell has named it (it may do so only
  // after the job has begun).
  pid_t job() const {
    const support::deadline until = within(patient);
    for (;;) {
      const auto pid = static_cast<pid_t>(std::atoi(read_file(dir.path("job.pid")).c_str()));
      if (pid > 0 || support::clock::now() >= until) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string notes() const { return read_file(dir.path("notes")); }
  bool says(const std::string &notice) {
    return terminal.wait_for_screen(
        [&] { return terminal.raw_output().find(notice) != std::string::npos; }, within(patient));
  }
  // Stops the job from outside; true once the shell says that it stopped.
  bool stop() {
    const pid_t pid = job();
    return pid > 0 && kill(pid, SIGSTOP) == 0 && says("[job stopped]");
  }
};

TEST(job_shell, passes_a_hang_up_to_a_running_job_without_continuing_it) {
  noting_job job;
  ASSERT_EQ(job.start(), 0);
  ASSERT_TRUE(job.ready());
  job.terminal.hang_up();
  const support::exit_status status = job.terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
  EXPECT_EQ(job.notes(), "");
}

#ifdef __linux__
bool is_rename(const support::traced_call &call) {
  return call.number == SYS_rename || call.number == SYS_renameat || call.number == SYS_renameat2;
}
#endif

// The hang-up comes after the shell has started its job and before it has
// begun to wait for it: as the shell names the job, the last thing it does
// before it waits.  The shell is held there with the system's tracing calls,
// so that the instant is hit every time.
TEST(job_shell, passes_on_a_hang_up_that_comes_before_it_waits_for_its_job) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's tracing calls";
#else
  noting_job job;
  ASSERT_EQ(job.start_stopped(), 0);
  bool ready = false;
  const int held = support::hold_after_next_call(
      job.terminal.pid(), [&] { kill(job.terminal.pid(), SIGCONT); },
      [&] {
        ready = job.ready();
        job.terminal.hang_up();
      },
      is_rename);
  ASSERT_EQ(held, 0) << std::strerror(errno);
  ASSERT_TRUE(ready);
  const support::exit_status status = job.terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
  EXPECT_EQ(job.notes(), "");
#endif
}

TEST(job_shell, continues_a_stopped_job_on_a_hang_up) {
  noting_job job;
  ASSERT_EQ(job.start(), 0);
  ASSERT_TRUE(job.ready());
  ASSERT_TRUE(job.stop());
  job.terminal.hang_up();
  const support::exit_status status = job.terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
  EXPECT_EQ(job.notes(), "continued\n");
}

// bash's "kill %1" continues the job after SIGTERM only when it is stopped.
TEST(job_shell, kills_a_job_in_the_background_without_continuing_it) {
  noting_job job;
  ASSERT_EQ(job.start(), 0);
  ASSERT_TRUE(job.ready());
  ASSERT_TRUE(job.stop());
  ASSERT_EQ(job.terminal.send("bg\n"), 0);
  ASSERT_TRUE(job.says("[job continued in the background]"));
  // The job has taken bg's SIGCONT, with which another would merge.
  const support::deadline until = within(patient);
  while (job.notes().empty() && support::clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(job.terminal.send("kill\n"), 0);
  const support::exit_status status = job.terminal.wait_exit(within(patient));
  EXPECT_EQ(status, 0) << support::describe(status);
  EXPECT_EQ(job.notes(), "continued\n");  // by bg alone
}

}  // namespace
}  // namespace soak
