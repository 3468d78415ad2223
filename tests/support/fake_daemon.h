// A scripted stand-in for the playback daemon: it listens on a local socket,
// answers each command line by a rule, and records everything it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "temp_dir.h"

namespace support {

using std::chrono::milliseconds;

// What the daemon does when a command line arrives: write bytes (in one or
// more chunks, each after a pause), then maybe close the connection.
struct daemon_reply {
  struct chunk {
    milliseconds pause{0};  // wait before writing the chunk
    std::string bytes;      // raw: partial lines, NUL bytes and huge texts are fine
  };
  std::vector<chunk> chunks;
  bool close_after = false;  // close the connection after the last chunk
  // Stop receiving before answering, so the client's next write fails with
  // a broken pipe while the reply still reaches it.
  bool shut_read = false;
  // Write nothing until the test calls release(): a client in the middle
  // of that exchange waits exactly as long as the test wants.
  bool until_released = false;

  // bytes at once, e.g. "OK\n" or "ERROR: no such device\n".
  static daemon_reply text(std::string bytes);
  // bytes after a pause.
  static daemon_reply after(milliseconds pause, std::string bytes);
  // Each part as its own write, with the pause in front of every part but the first.
  static daemon_reply pieces(std::vector<std::string> parts, milliseconds pause);
  // No answer at all; the connection stays open.
  static daemon_reply never();
  // Close the connection without answering.
  static daemon_reply closing();
  // This reply, then close the connection.
  daemon_reply then_close() const;
  // This reply, with the receiving side shut down first.
  daemon_reply then_refuse_commands() const;
  // This reply, held back until release().
  daemon_reply held_until_released() const;
};

// One thing that happened on the daemon's side, in order.  held follows
// the line event of a command whose reply the script withholds (never),
// delays (a pause before its first write) or holds until release(): from
// then on the daemon waits, and so does a client in the middle of that
// exchange.
struct daemon_event {
  enum kind_type { connected, line, held, replied, client_eof, closed } kind;
  int connection;        // 1 for the first connection accepted, and so on
  std::string text;      // the command line, for line, held and replied
  clock::time_point at;  // when the daemon took note of it
};

// Binds a local socket at path and closes it without listening, so that a
// connect there is refused.  Returns 0 or -1.
int make_refusing_socket(const std::string &path);

class fake_daemon {
 public:
  fake_daemon();
  ~fake_daemon();
  fake_daemon(const fake_daemon &) = delete;
  fake_daemon &operator=(const fake_daemon &) = delete;

  // Listens at "quorin" in a temporary directory of its own, or at path, and
  // starts serving.  Returns 0, or -1 with errno set.
  int start();
  int start(const std::string &path);
  // Stops serving and closes every connection; the destructor does it too.
  void stop();
  const std::string &socket_path() const { return path_; }

  // The script.  Rules may change while the daemon serves.
  // The informational lines of every STATUS reply (without the final "\n";
  // empty for none); "OK" follows them.
  void set_status(const std::string &text);
  // In place of that text, the lines that status makes from the moment each
  // STATUS line arrived (the time of its line event), for a daemon whose
  // clock runs.  status runs while the daemon holds its lock: it must call
  // none of the daemon's own functions.
  void set_status_clock(std::function<std::string(clock::time_point)> status);
  // The reply to every later line equal to command.
  void on(const std::string &command, daemon_reply reply);
  // The reply to the next line equal to command only; queued ones go first.
  void once(const std::string &command, daemon_reply reply);
  // The reply to any line without a rule of its own; "OK\n" at start.
  void otherwise(daemon_reply reply);
  // Close every connection right after accepting it.
  void close_on_accept(bool close);
  // Lets every reply held until release() whose line has arrived go.
  void release();

  // What was received and done.
  std::string received() const;              // every byte, all connections
  std::vector<std::string> lines() const;    // complete lines, without "\n"
  int count(const std::string &line) const;  // how often that line arrived
  int connections() const;                   // connections accepted
  bool client_closed() const;                // EOF seen on the latest connection
  std::vector<daemon_event> events() const;
  // The index of the first event of that kind (and text, when given), or -1.
  int event_index(daemon_event::kind_type kind, const std::string &text = "") const;
  // How many events of that kind (and text, when given) there are.
  int event_count(daemon_event::kind_type kind, const std::string &text = "") const;

  // Waits until pred holds (it is checked after every change), or the
  // deadline passes; returns pred's last value.  pred may call the
  // accessors above.
  bool wait_until(const std::function<bool()> &pred, deadline until) const;
  bool wait_for_line(const std::string &line, deadline until, int times = 1) const;
  bool wait_for_connections(int n, deadline until) const;
  bool wait_for_client_close(deadline until) const;
  // Waits until the daemon has taken in everything that reached its socket
  // so far: connections, bytes and end of stream.  Call it once the client
  // has ended, before reading the record.  False when the deadline passed
  // first.
  bool settle(deadline until);

 private:
  struct step;
  struct connection;

  void serve();
  bool accept_client();                  // false when none was waiting
  bool read_client(connection &client);  // false when nothing more is there now
  void take_line(connection &client, const std::string &line);
  daemon_reply reply_for(const std::string &line);
  void write_client(connection &client);
  void close_client(connection &client);
  // Appends an event stamped with the time; the caller holds mutex_.
  void record(daemon_event::kind_type kind, int client_id, const std::string &text = "");
  int poll_timeout() const;
  void open_gates(unsigned long releases);
  void changed();  // caller holds mutex_

  std::unique_ptr<temp_dir> dir_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_cv_;
  unsigned long version_ = 0;
  bool stopping_ = false;
  unsigned long settle_requests_ = 0;
  unsigned long settled_ = 0;
  unsigned long releases_ = 0;  // release() calls so far

  // The script, under mutex_.
  std::string status_text_;
  std::function<std::string(clock::time_point)> status_clock_;
  std::map<std::string, daemon_reply> rules_;
  std::map<std::string, std::deque<daemon_reply>> once_rules_;
  daemon_reply default_reply_;
  bool close_on_accept_ = false;

  // The record, under mutex_.
  std::string received_;
  std::vector<std::string> lines_;
  std::map<std::string, int> counts_;
  std::vector<daemon_event> events_;
  int connections_ = 0;
  bool latest_eof_ = false;

  // The serving thread's own state.
  std::vector<std::unique_ptr<connection>> clients_;
};

}  // namespace support
