// The reply framing and the command exchange under Google Benchmark: time
// per byte of assembling STATUS replies of growing size (with the fit of its
// growth), and one STATUS exchange beside a raw write and read of the same
// bytes.  The figures go to standard output as records (figure.h); Google
// Benchmark's own table goes to standard error.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/control.h"
#include "control/reply.h"
#include "figure.h"
#include "status_replies.h"

namespace {

// The reply of lines lines, built once per size.
const std::string &cached_reply(int64_t lines) {
  static std::map<int64_t, std::string> replies;
  auto found = replies.find(lines);
  if (found == replies.end()) found = replies.emplace(lines, status_reply(lines)).first;
  return found->second;
}

// Feeds the reply to the real framing code in reads of read_size bytes.
void reply_assembly(benchmark::State &state) {
  const std::string &reply = cached_reply(state.range(0));
  for (auto _ : state) {
    reply_assembler assembler;
    const std::string_view bytes = reply;
    for (size_t at = 0; at < bytes.size(); at += read_size) {
      assembler.feed(bytes.substr(at, read_size));
    }
    benchmark::DoNotOptimize(assembler.text);
    if (assembler.state != reply_state::ok) state.SkipWithError("reply did not end in OK");
  }
  state.SetComplexityN(static_cast<int64_t>(reply.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}

// The baseline: the same reads copied into one string, the least that
// gathering the text costs.
void reply_copy(benchmark::State &state) {
  const std::string &reply = cached_reply(state.range(0));
  for (auto _ : state) {
    std::string text;
    const std::string_view bytes = reply;
    for (size_t at = 0; at < bytes.size(); at += read_size)
      text.append(bytes.substr(at, read_size));
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(static_cast<int64_t>(reply.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}

// The reply of one STATUS exchange, as the stand-in daemon words it.
const std::string exchange_reply =
    "<playing>\ntrack = 7, position = 1:02.45\nvolume 50, device /dev/cd0, tracks 12\nOK\n";

// The daemon's side: answers every line on fd with exchange_reply until the
// other end closes.
void answer_lines(int fd) {
  char buffer[512];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    if (std::find(buffer, buffer + got, '\n') == buffer + got) continue;
    if (write(fd, exchange_reply.data(), exchange_reply.size()) < 0) return;
  }
}

// A socketpair with a peer thread answering on one end; the other end is
// the client's.
struct answered_pair {
  int client = -1;
  int daemon = -1;
  std::thread peer;

  answered_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) return;
    client = fds[0];
    daemon = fds[1];
    peer = std::thread(answer_lines, daemon);
  }
  answered_pair(const answered_pair &) = delete;
  answered_pair &operator=(const answered_pair &) = delete;
  ~answered_pair() {
    if (client >= 0) shutdown(client, SHUT_RDWR);
    if (peer.joinable()) peer.join();
    if (client >= 0) close(client);
    if (daemon >= 0) close(daemon);
  }
};

// One STATUS exchange through send_command; -1 when it failed.
int exchange_once(int fd, std::optional<std::string> &reply) {
  return send_command(fd, "STATUS", reply);
}

// The baseline: the same command bytes written and the same reply bytes
// read; -1 when either failed.
int raw_exchange_once(int fd, char *buffer, size_t size) {
  if (write(fd, "STATUS\n", 7) != 7) return -1;
  size_t have = 0;
  while (have < exchange_reply.size()) {
    const ssize_t got = read(fd, buffer, size);
    if (got <= 0) return -1;
    have += static_cast<size_t>(got);
  }
  return 0;
}

void exchange_send_command(benchmark::State &state) {
  answered_pair pair;
  std::optional<std::string> reply;
  for (auto _ : state) {
    if (exchange_once(pair.client, reply) < 0) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(reply);
  }
}

void exchange_raw(benchmark::State &state) {
  answered_pair pair;
  char buffer[read_size];
  for (auto _ : state) {
    if (raw_exchange_once(pair.client, buffer, sizeof buffer) < 0) {
      state.SkipWithError("raw exchange failed");
    }
    benchmark::DoNotOptimize(buffer);
  }
}

// Both exchanges timed in alternating batches on one socketpair, so that
// each batch of one has a batch of the other at nearly the same moment.
// Each batch is timed twice: in real time, which is mostly the wake-up of
// the peer thread and swings between about 4 and 80 us with the machine's
// state, and in the CPU time of the calling thread, which is the work the
// client does for an exchange (its code and its system calls).
struct paired_times {
  std::vector<double> exchange_ns, raw_ns, ratios;              // real time
  std::vector<double> exchange_cpu_ns, raw_cpu_ns, cpu_ratios;  // caller's CPU time
};

// The calling thread's CPU time in nanoseconds.
double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

paired_times time_paired_batches(int rounds, int batch) {
  using clock = std::chrono::steady_clock;
  answered_pair pair;
  std::optional<std::string> reply;
  char buffer[read_size];
  paired_times times;
  // The real and CPU time of one exchange, averaged over a batch.
  const auto time_batch = [&](bool through_send_command, double &cpu_ns) {
    const double cpu_start = thread_cpu_ns();
    const auto start = clock::now();
    for (int i = 0; i < batch; ++i) {
      if (through_send_command) {
        exchange_once(pair.client, reply);
      } else {
        raw_exchange_once(pair.client, buffer, sizeof buffer);
      }
    }
    cpu_ns = (thread_cpu_ns() - cpu_start) / batch;
    return std::chrono::duration<double, std::nano>(clock::now() - start).count() / batch;
  };
  for (int round = 0; round < rounds; ++round) {
    // Which goes first changes every round.
    const bool first = round % 2 == 0;
    double cpu_a = 0, cpu_b = 0;
    const double a = time_batch(first, cpu_a), b = time_batch(!first, cpu_b);
    const double through = first ? a : b, raw = first ? b : a;
    const double through_cpu = first ? cpu_a : cpu_b, raw_cpu = first ? cpu_b : cpu_a;
    times.exchange_ns.push_back(through);
    times.raw_ns.push_back(raw);
    times.ratios.push_back(through / raw);
    times.exchange_cpu_ns.push_back(through_cpu);
    times.raw_cpu_ns.push_back(raw_cpu);
    times.cpu_ratios.push_back(through_cpu / raw_cpu);
  }
  return times;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

constexpr int repetitions = 7;

BENCHMARK(reply_assembly)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();
BENCHMARK(reply_copy)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();
BENCHMARK(exchange_send_command)->UseRealTime()->Repetitions(repetitions);
BENCHMARK(exchange_raw)->UseRealTime()->Repetitions(repetitions);

// Google Benchmark's console table, keeping every run for the figures.
struct keeping_reporter : benchmark::ConsoleReporter {
  std::vector<Run> runs;

  void ReportRuns(const std::vector<Run> &report) override {
    runs.insert(runs.end(), report.begin(), report.end());
    ConsoleReporter::ReportRuns(report);
  }
};

// Real time per iteration in nanoseconds.
double nanoseconds(const benchmark::BenchmarkReporter::Run &run) {
  const double per_second = benchmark::GetTimeUnitMultiplier(run.time_unit);
  return run.GetAdjustedRealTime() / per_second * 1e9;
}

// The name of a complexity fit, as Google Benchmark prints it.
std::string fit_name(benchmark::BigO fit) {
  switch (fit) {
    case benchmark::o1:
      return "O(1)";
    case benchmark::oN:
      return "O(N)";
    case benchmark::oNSquared:
      return "O(N^2)";
    case benchmark::oNCubed:
      return "O(N^3)";
    case benchmark::oLogN:
      return "O(lgN)";
    case benchmark::oNLogN:
      return "O(NlgN)";
    default:
      return "?";
  }
}

// The runs gathered, sorted into what the figures need.
struct gathered {
  std::map<std::string, std::map<int64_t, double>> ns_per_byte;  // family, lines
  std::map<std::string, benchmark::BigO> fit;
  std::map<std::string, double> median_ns;
};

gathered gather(const std::vector<benchmark::BenchmarkReporter::Run> &runs) {
  gathered out;
  for (const auto &run : runs) {
    if (run.error_occurred) continue;
    const std::string family = run.run_name.function_name;
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) {
      if (run.aggregate_name == "median") out.median_ns[family] = nanoseconds(run);
      if (run.aggregate_name == "BigO") out.fit[family] = run.complexity;
      continue;
    }
    if (run.complexity_n > 0) {
      const int64_t lines = std::stoll(run.run_name.args);
      out.ns_per_byte[family][lines] = nanoseconds(run) / static_cast<double>(run.complexity_n);
    }
  }
  return out;
}

// The value at key in table, NAN when it is not there.
template <typename Table, typename Key>
double value_or_nan(const Table &table, const Key &key) {
  const auto found = table.find(key);
  return found == table.end() ? NAN : static_cast<double>(found->second);
}

// Time per byte of reply assembly at each size, beside the plain copy.
void print_per_byte(const gathered &runs) {
  const auto assembly = runs.ns_per_byte.find("reply_assembly");
  const auto copy = runs.ns_per_byte.find("reply_copy");
  if (assembly == runs.ns_per_byte.end()) return;
  for (const auto &[lines, ns] : assembly->second) {
    auto f = make_figure("reply_ns_per_byte_" + std::to_string(lines),
                         "reply assembly, " + std::to_string(lines) + " lines", "ns/byte", ns);
    if (copy != runs.ns_per_byte.end()) f.baseline = value_or_nan(copy->second, lines);
    print_figure(f);
  }
}

// The growth fit of reply assembly, beside that of the plain copy.
void print_growth(const gathered &runs) {
  const auto fit = runs.fit.find("reply_assembly");
  if (fit == runs.fit.end()) return;
  const auto copy_fit = runs.fit.find("reply_copy");
  auto growth = make_figure("reply_growth", "reply assembly, growth fit", "", NAN);
  growth.note = fit_name(fit->second);
  growth.target = "O(N)";
  growth.judged = growth.note == "O(N)" ? verdict::met : verdict::missed;
  if (copy_fit != runs.fit.end()) growth.label += " (copy: " + fit_name(copy_fit->second) + ")";
  print_figure(growth);
}

// One STATUS exchange beside the raw write and read, from paired batches:
// the caller's CPU time, judged, and the real time.
void print_exchange() {
  const paired_times times = time_paired_batches(101, 200);
  auto cpu =
      make_figure("exchange_cpu_ns", "one STATUS exchange, caller's CPU", "ns",
                  median_of(times.exchange_cpu_ns), median_of(times.raw_cpu_ns), "ratio <= 1.2");
  cpu.paired_ratio = median_of(times.cpu_ratios);
  cpu.judged = at_most(figure_ratio(cpu), 1.2);
  auto real = make_figure("exchange_ns", "one STATUS exchange, real time", "ns",
                          median_of(times.exchange_ns), median_of(times.raw_ns));
  real.paired_ratio = median_of(times.ratios);
  print_figure(cpu);
  print_figure(real);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  keeping_reporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const gathered runs = gather(reporter.runs);
  print_per_byte(runs);
  print_growth(runs);
  // The exchange figure comes from its own paired batches, after Google
  // Benchmark's runs of the two (whose table goes to the log).
  if (runs.median_ns.count("exchange_send_command") != 0) print_exchange();
  return 0;
}
