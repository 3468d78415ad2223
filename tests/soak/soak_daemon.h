// The soak's daemon: it answers one client as the session's temper draws,
// misbehaving at random, and keeps an ordered record of every line it
// received and every reply it wrote, for the checks.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "plan.h"

namespace soak {

using support::clock;
using support::deadline;

// A reply without end writes this much at the most, well past what the
// panel may hold, and then falls silent, so that it costs the machine little.
inline constexpr size_t flood_limit = size_t{80} << 20;

// One thing that happened on the daemon's side, in order.
struct daemon_event {
  enum kind_type {
    connected,         // the client connected
    extra_connection,  // a second connection, refused
    line,              // a command line arrived
    replied,           // a reply's final line was written in full
    closed,            // the daemon closed the connection
    client_eof,        // the client closed its side (or the connection broke)
    partial_line,      // bytes without a line end when the client closed
  } kind;
  clock::time_point at;
  std::string text;         // line: the command; replied, closed: the command answered
  bool early = false;       // line: arrived before the previous reply's final line
  bool mid_reply = false;   // closed: before the reply's final line was written
  bool ends_panel = false;  // replied: a STATUS reply the panel can't read
};

struct daemon_record {
  std::vector<daemon_event> events;
  // The daemon did something that may end the panel early: a close, a
  // silence, or a STATUS reply that can't be read.
  bool troubled = false;
  // The most bytes of one reply without end that the client took in.
  size_t flooded = 0;
  // The command lines received, in order.
  std::vector<std::string> lines() const;
};

class soak_daemon {
 public:
  explicit soak_daemon(const session_plan &plan);
  ~soak_daemon();
  soak_daemon(const soak_daemon &) = delete;
  soak_daemon &operator=(const soak_daemon &) = delete;

  // Listens at path and starts serving.  Returns 0, or -1 with errno.
  int start(const std::string &path);
  void stop();

  // Sends sig to pid a jitter after the final line of the n-th reply that it
  // writes from now on.
  void arm_signal(pid_t pid, int sig, int replies, microseconds jitter);
  // When the armed signal went out; none while it has not.
  std::optional<clock::time_point> signal_sent() const;
  // Does act (a signal, a hang-up) a jitter after the connection (line 0),
  // after the n-th device line, or after the reply to the last of n device
  // lines (line n + 1); at once when that has passed already.  signal_sent
  // tells when it was done.
  void arm_start_action(std::function<void()> act, int line, microseconds jitter);
  // True from the moment the start-up action begins until signal_sent tells
  // it was done: a program it ended may be seen gone in between.
  bool start_action_under_way() const;
  // The next reply begun is never written, until release.
  void withhold_next_reply();
  // True once a reply that withhold_next_reply asked for has begun.
  bool withholding() const;
  // The next STATUS reply begun is one without end (of digits, or of
  // lines), until release or the client's close; so is a silent reply
  // begun already, which the client would wait on for ever, never sending
  // STATUS again.
  void flood_next_status(bool digits);
  // A stop reached the client: replies begun from now on follow the temper's
  // slow_after_stop.
  void note_stop();
  // The user is done: a reply held back in silence ends with a close after
  // the given time, so that a client waiting for it can end.
  void release(milliseconds after);

  // Waits until pred holds for the record (checked after every change) or
  // the deadline passes; returns pred's last value.
  bool wait_until(const std::function<bool(const daemon_record &)> &pred, deadline until) const;
  daemon_record record() const;

 private:
  struct reply_in_progress;

  void serve();
  void accept_client();
  void read_client();
  void take_line(const std::string &line);
  void begin_reply();
  void write_reply();
  void finish_reply();
  void flood(reply_in_progress &r);
  // Makes r, silent with nothing of it written, the flood that
  // flood_next_status asked for, if it asked.
  void flood_instead_of_silence(reply_in_progress &r);
  void close_client(bool mid_reply, const std::string &command);
  void fire_signal_if_due();
  void start_action_if_due(int line);
  int poll_timeout() const;
  void note(daemon_event event);

  const session_plan &plan_;
  chance draw_;
  size_t device_answers_used_ = 0;
  int device_lines_seen_ = 0;
  std::string path_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::string pending_;             // bytes of a line without its end yet
  std::vector<std::string> queue_;  // lines waiting for their reply
  std::unique_ptr<reply_in_progress> reply_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_cv_;
  unsigned long version_ = 0;
  daemon_record record_;
  bool stopping_ = false;
  bool stop_noted_ = false;
  std::optional<clock::time_point> release_at_;
  pid_t signal_pid_ = -1;
  int signal_ = 0;
  int signal_countdown_ = 0;
  microseconds signal_jitter_{0};
  std::optional<clock::time_point> signal_sent_;
  // The start-up action, the line it waits for, how far the daemon has come
  // (-1 before the connection), and the jitter.
  std::function<void()> start_action_;
  int start_line_ = 0;
  int start_reached_ = -1;
  microseconds start_jitter_{0};
  bool start_acting_ = false;
  bool withhold_next_ = false;
  bool withholding_ = false;
  std::optional<bool> flood_next_;  // digits or not
};

}  // namespace soak
