// The soak: randomized sessions of tondrik, several at a time, each in a
// pseudo-terminal against a daemon that misbehaves at random, each checked
// against what the manual promises.
//
//   tondrik_soak [SESSIONS] [--seed N] [--jobs N] [--seconds S]
//                [--program PATH] [--verbose]
//
// Session i of a run from seed S draws everything from seed S + i, so that
// "tondrik_soak 1 --seed S+i" replays it.  One line per failing session;
// the last line is "N passed, N failed".
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plan.h"
#include "session.h"

namespace {

struct settings {
  uint64_t sessions = 100;
  bool sessions_given = false;
  uint64_t seed = 0;
  bool seed_given = false;
  unsigned jobs = 0;
  double seconds = 0;  // 0: no time limit
  soak::session_settings session{TONDRIK_PATH, false};
};

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr,
               "%s\nusage: tondrik_soak [SESSIONS] [--seed N] [--jobs N] [--seconds S] "
               "[--program PATH] [--verbose]\n",
               why);
  std::exit(64);
}

uint64_t number(const char *text, const char *what) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') usage(what);
  return value;
}

settings parse(int argc, char **argv) {
  settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--seed") {
      s.seed = number(value(), "--seed takes a number");
      s.seed_given = true;
    } else if (arg == "--jobs") {
      s.jobs = static_cast<unsigned>(number(value(), "--jobs takes a number"));
    } else if (arg == "--seconds") {
      s.seconds = static_cast<double>(number(value(), "--seconds takes a number"));
    } else if (arg == "--program") {
      s.session.program = value();
    } else if (arg == "--verbose") {
      s.session.verbose = true;
    } else if (!arg.empty() && arg[0] != '-' && !s.sessions_given) {
      s.sessions = number(arg.c_str(), "SESSIONS is a number");
      s.sessions_given = true;
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  if (s.seconds > 0 && !s.sessions_given) s.sessions = UINT64_MAX;
  if (!s.seed_given) s.seed = std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32);
  if (s.jobs == 0) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    s.jobs = cores > 4 ? static_cast<unsigned>(cores - 3) : 1;
  }
  return s;
}

// What the run measured besides passing and failing: how soon stops ended
// the panel, and the most CPU time a session used against its wall time.
struct summary {
  std::vector<std::chrono::steady_clock::duration> stops;
  std::vector<std::chrono::steady_clock::duration> closes;  // from a stop to the close
  double most_cpu_share = 0;

  void add(const soak::session_result &result) {
    if (result.stop_to_exit) stops.push_back(*result.stop_to_exit);
    if (result.stop_to_close) closes.push_back(*result.stop_to_close);
    const double wall = std::chrono::duration<double>(result.wall).count();
    const double cpu = std::chrono::duration<double>(result.cpu_time).count();
    if (wall > 0.5) most_cpu_share = std::max(most_cpu_share, cpu / wall);
  }

  // The median, 99th percentile and most of times, after what.
  static void print_spread(const char *what,
                           std::vector<std::chrono::steady_clock::duration> &times) {
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    auto ms = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    std::printf("%s over %zu stops: median %.0f ms, 99th percentile %.0f ms, most %.0f ms\n", what,
                times.size(), ms(times[times.size() / 2]), ms(times[times.size() * 99 / 100]),
                ms(times.back()));
  }

  void print() {
    print_spread("stop to end", stops);
    print_spread("stop to the connection's close", closes);
    std::printf("most CPU time against wall time in a session of over 0.5 s: %.0f %%\n",
                100 * most_cpu_share);
  }
};

}  // namespace

int main(int argc, char **argv) {
  const settings s = parse(argc, argv);
  // The quit key and SIGXCPU end sessions with a core dump where the limits
  // allow one: none, so that no cores pile up.
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }
  if (access(s.session.program.c_str(), X_OK) < 0) {
    std::fprintf(stderr, "tondrik_soak: %s: %s\n", s.session.program.c_str(), std::strerror(errno));
    return 69;
  }
  if (soak::learn_fresh_modes() < 0) {
    std::fprintf(stderr, "tondrik_soak: no pseudo-terminal: %s\n", std::strerror(errno));
    return 69;
  }
  std::printf("soak of %s from seed %llu, %u at a time\n", s.session.program.c_str(),
              static_cast<unsigned long long>(s.seed), s.jobs);
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  const auto time_up = [&] {
    return s.seconds > 0 &&
           std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(s.seconds);
  };
  std::atomic<uint64_t> next{0}, passed{0}, failed{0};
  std::mutex print_mutex;
  summary totals;  // under print_mutex
  auto worker = [&] {
    for (;;) {
      const uint64_t i = next.fetch_add(1);
      if (i >= s.sessions || time_up()) return;
      const uint64_t seed = s.seed + i;
      const soak::session_plan plan = soak::draw_session(seed);
      const soak::session_result result = soak::run_session(plan, s.session);
      {
        std::lock_guard<std::mutex> lock(print_mutex);
        totals.add(result);
      }
      if (s.session.verbose && result.failures.empty()) {
        std::lock_guard<std::mutex> lock(print_mutex);
        std::printf("session %llu:\n%s", static_cast<unsigned long long>(i),
                    result.details.c_str());
      }
      if (result.failures.empty()) {
        ++passed;
        continue;
      }
      ++failed;
      std::string line = "FAIL session " + std::to_string(i) + " seed " + std::to_string(seed) +
                         ": " + soak::describe(plan) + "\n  failed:";
      for (const auto &failure : result.failures) line += " " + failure + ";";
      std::lock_guard<std::mutex> lock(print_mutex);
      std::printf("%s\n%s", line.c_str(), result.details.c_str());
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < s.jobs; ++j) workers.emplace_back(worker);
  for (auto &w : workers) w.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  totals.print();
  std::printf("took %.1f s\n%llu passed, %llu failed\n", took,
              static_cast<unsigned long long>(passed.load()),
              static_cast<unsigned long long>(failed.load()));
  return failed.load() == 0 ? 0 : 1;
}
