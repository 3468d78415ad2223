/*
 * Plays the daemon's side of a session on a Unix stream socket, from a serving thread that answers
 * one client at a time. Bytes read become lines, the lines wait in a queue, and the front one gets
 * a reply plan whose bytes go out in pieces. A reply may also stay silent, flood or end in a
 * close, and a finished reply or a stage of the start-up can set off a signal or an action.
 * Callers steer the thread through fields under mutex_ and a wake pipe, and follow it through a
 * record and its version_. start comes first; stop joins the thread before it closes the
 * descriptors.
 */
#include "soak_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wait.h"

namespace soak {

std::vector<std::string> daemon_record::lines() const {
  std::vector<std::string> result;
  for (const auto &event : events) {
    if (event.kind == daemon_event::line) result.push_back(event.text);
  }
  return result;
}

// Progress of the one reply being answered. In a flood, written counts on past the plan's bytes
// and end is not looked at.
struct soak_daemon::reply_in_progress {
  std::string command;
  reply_plan plan;
  size_t written = 0;
  size_t end = 0;       // where the writing stops: the close or the last byte
  size_t next_cut = 0;  // the first cut not reached yet
  clock::time_point next_write;
};

namespace {

int set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What a flooding reply writes over and over: informational lines, short
// ones and one of 64 KiB, and never a final line.
const std::string &flood_block() {
  static const std::string block = [] {
    std::string text;
    while (text.size() < 65536) text += "a line of the daemon's own, then one without end\n";
    // The run of x has no newline, so when the block repeats, the next round's first short line is
    // what ends it. The text before it is 1338 lines of 49 bytes, 65562 in all, as the loop stops
    // only at or above 65536.
    return text + std::string(65536, 'x');
  }();
  return block;
}

// A flood of a track number without end: its head, then digits.
constexpr const char digits_head[] = "<playing> track = ";
const std::string &digits_block() {
  static const std::string block(65536, '7');
  return block;
}

// The send buffer of a connection that floods without end: large enough
// that the daemon, refilling it whenever it is a quarter full, keeps it
// ready at every read of the panel's.  Granted up to the system's limit,
// beyond it where the daemon may.
constexpr int flood_send_buffer = 4 << 20;

void enlarge_send_buffer(int fd) {
#ifdef SO_SNDBUFFORCE
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &flood_send_buffer, sizeof flood_send_buffer) ==
      0) {
    return;
  }
#endif
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &flood_send_buffer, sizeof flood_send_buffer);
}

// The answer to a "device" line, from the command line's plan.
reply_plan device_reply(const device_answer &answer) {
  reply_plan reply;
  reply.delay = answer.delay;
  switch (answer.kind) {
    case device_answer::ok:
      reply.bytes = "OK\n";
      break;
    case device_answer::error:
      reply.bytes = answer.error_line + "\n";
      break;
    case device_answer::close:
      reply.bytes = "OK\n";
      // With close_at 0 the reply's end is min(0, 3) = 0: no byte of the OK is sent, and the close
      // is recorded as one in the middle of a reply.
      reply.close_at = 0;
      break;
  }
  return reply;
}

}  // namespace

soak_daemon::soak_daemon(const session_plan &plan) : plan_(plan), draw_(plan.daemon_seed) {}

soak_daemon::~soak_daemon() {
  stop();
}

int soak_daemon::start(const std::string &path) {
  path_ = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >= and the copy of size() + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  // Listening begins before the thread does, so a client can connect as soon as start returns. The
  // pipe must not block: the serving thread drains it until a read fails, and a full pipe must not
  // hold up a caller that wakes it.
  if (bind(listen_fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 ||
      listen(listen_fd_, 4) < 0 || set_nonblocking(listen_fd_) < 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
    return -1;
  }
  thread_ = std::thread([this] { serve(); });
  return 0;
}

// The order matters: the flag is set first, then the byte ends a poll that may have no timeout,
// and the descriptors are closed only after the join, when the thread no longer uses them. A
// second call finds no thread, descriptors of -1 and an empty path, and does nothing.
void soak_daemon::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    const char wake = 1;
    (void)!write(wake_[1], &wake, 1);
    thread_.join();
  }
  for (int *fd : {&client_fd_, &listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

// Counts whole replies to commands other than device lines: with replies = 3 the signal follows
// the third. Zero or less arms nothing.
void soak_daemon::arm_signal(pid_t pid, int sig, int replies, microseconds jitter) {
  std::lock_guard<std::mutex> lock(mutex_);
  signal_pid_ = pid;
  signal_ = sig;
  signal_countdown_ = replies;
  signal_jitter_ = jitter;
}

std::optional<clock::time_point> soak_daemon::signal_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signal_sent_;
}

bool soak_daemon::start_action_under_way() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_acting_;
}

// The stages rise with the start-up. With two device lines, 0 is the connection, 1 and 2 the
// arrival of each line, and 3 the last planned answer sent whole. If the stage has already passed,
// the action runs here, on the caller's thread, before this returns.
void soak_daemon::arm_start_action(std::function<void()> act, int line, microseconds jitter) {
  int reached;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start_action_ = std::move(act);
    start_line_ = line;
    start_jitter_ = jitter;
    reached = start_reached_;
  }
  // Called without the lock, which start_action_if_due takes itself.
  if (reached >= 0) start_action_if_due(reached);
}

// Waits for the next reply that is drawn; planned answers to device lines go out as usual and
// leave the request standing.
void soak_daemon::withhold_next_reply() {
  std::lock_guard<std::mutex> lock(mutex_);
  withhold_next_ = true;
}

bool soak_daemon::withholding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return withholding_;
}

// Takes effect on the next STATUS, or on a reply already being withheld that has sent nothing. The
// wake byte is for the second case, where the thread may be asleep in poll.
void soak_daemon::flood_next_status(bool digits) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flood_next_ = digits;
  }
  const char wake = 1;
  (void)!write(wake_[1], &wake, 1);
}

void soak_daemon::note_stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_noted_ = true;
}

// The time stays set once given, so a silent reply begun after it has passed is closed straight
// away.
void soak_daemon::release(milliseconds after) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    release_at_ = clock::now() + after;
  }
  const char wake = 1;
  (void)!write(wake_[1], &wake, 1);
}

bool soak_daemon::wait_until(const std::function<bool(const daemon_record &)> &pred,
                             deadline until) const {
  // record() locks mutex_ itself, so the predicate has to be called with the mutex free. It judges
  // a copy, which the serving thread can't change under it.
  return support::wait_for_change(
      mutex_, changed_cv_, version_, [&] { return pred(record()); }, until);
}

daemon_record soak_daemon::record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

// Stamps the time under the lock, so events stand in the record in the order of their times. Must
// not be called with mutex_ held.
void soak_daemon::note(daemon_event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  event.at = clock::now();
  record_.events.push_back(std::move(event));
  ++version_;
  changed_cv_.notify_all();
}

// The serving thread: one client at a time, its lines answered in order,
// reading on while a reply is being written so that a line sent too early
// is seen as such.
void soak_daemon::serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    const bool writing =
        reply_ && !reply_->plan.silent && client_fd_ >= 0 && clock::now() >= reply_->next_write;
    // A flood that has reached its limit stops asking for POLLOUT; a writable socket would
    // otherwise end every poll at once.
    const bool flooding =
        reply_ && reply_->plan.flood && (reply_->plan.without_end || reply_->written < flood_limit);
    pollfd fds[3] = {
        {wake_[0], POLLIN, 0},
        {listen_fd_, POLLIN, 0},
        {client_fd_, static_cast<short>(POLLIN | (writing || flooding ? POLLOUT : 0)), 0}};
    if (poll(fds, client_fd_ >= 0 ? 3 : 2, writing ? 0 : poll_timeout()) < 0 && errno != EINTR) {
      return;
    }
    if (fds[0].revents) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    // A client accepted in this pass was not in the poll, so its revents are still zero and it is
    // first read in the next. Reading comes before replying, so lines that arrive during a reply
    // are seen as early.
    if (fds[1].revents) accept_client();
    if (client_fd_ >= 0 && fds[2].revents) read_client();
    if (!reply_) begin_reply();
    if (reply_) write_reply();
  }
}

int soak_daemon::poll_timeout() const {
  if (!reply_ || client_fd_ < 0) return -1;
  clock::time_point next = reply_->next_write;
  // Only release ends a silent reply, so without a release time the wait has no limit; release
  // writes to the wake pipe to have the new time taken up.
  if (reply_->plan.silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!release_at_) return -1;
    next = *release_at_;
  }
  return support::milliseconds_until(next) + 1;
}

void soak_daemon::accept_client() {
  // Close-on-exec from the start: the driver starts other sessions' programs
  // from other threads, and one of them holding this connection would keep
  // it open after the daemon closes it.
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // A second client is accepted and closed at once, so that it shows in the record instead of
  // waiting unseen in the backlog.
  if (client_fd_ >= 0) {
    close(fd);
    note({daemon_event::extra_connection, {}, {}});
    return;
  }
  client_fd_ = fd;
  note({daemon_event::connected, {}, {}});
  const int devices = static_cast<int>(plan_.line.device_lines.size());
  // Without device lines no answer will ever mark the end of the start-up, so connecting already
  // counts as stage 1, which is devices + 1.
  start_action_if_due(devices == 0 ? 1 : 0);
}

void soak_daemon::read_client() {
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(client_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of stream and a read error are treated alike. Complete lines have been taken out by
    // then, so what is left in pending_ is a line without its newline.
    if (got <= 0) {
      if (!pending_.empty()) note({daemon_event::partial_line, {}, pending_});
      pending_.clear();
      note({daemon_event::client_eof, {}, {}});
      close(client_fd_);
      client_fd_ = -1;
      reply_.reset();
      queue_.clear();
      return;
    }
    pending_.append(buffer, static_cast<size_t>(got));
    // One read may hold several lines or part of one: "STA" stays in pending_ until "TUS" and the
    // newline come.
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      take_line(line);
    }
  }
}

void soak_daemon::take_line(const std::string &line) {
  daemon_event event{daemon_event::line, {}, line};
  // Must be worked out before the line is queued, or it would count itself as one still
  // unanswered.
  event.early = reply_ != nullptr || !queue_.empty();
  note(std::move(event));
  queue_.push_back(line);
  // The action runs on this thread before begin_reply is reached, so it happens with the line
  // received and not yet answered.
  if (line.compare(0, 7, "device ") == 0) start_action_if_due(++device_lines_seen_);
}

void soak_daemon::begin_reply() {
  if (queue_.empty() || client_fd_ < 0) return;
  auto reply = std::make_unique<reply_in_progress>();
  reply->command = queue_.front();
  queue_.erase(queue_.begin());
  // Planned answers are used in order, one for each device line; a device line beyond them gets a
  // drawn reply like other commands.
  if (reply->command.compare(0, 7, "device ") == 0 &&
      device_answers_used_ < plan_.line.answers.size()) {
    reply->plan = device_reply(plan_.line.answers[device_answers_used_++]);
  } else {
    bool after_stop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      after_stop = stop_noted_;
    }
    reply->plan = draw_reply(draw_, plan_.temper, reply->command, after_stop);
    std::lock_guard<std::mutex> lock(mutex_);
    if (withhold_next_) {
      reply->plan.silent = true;
      withhold_next_ = false;
      withholding_ = true;
      ++version_;
      changed_cv_.notify_all();
    }
    if (flood_next_ && reply->command == "STATUS") {
      // Being silent as well sends the reply down the branch of write_reply that ends only by
      // release, never through finish_reply.
      reply->plan.silent = reply->plan.flood = reply->plan.without_end = true;
      reply->plan.digits = *flood_next_;
      flood_next_.reset();
      enlarge_send_buffer(client_fd_);
    }
  }
  const reply_plan &p = reply->plan;
  // For a reply of 10 bytes, close_at 4 stops after 4 and closes mid-reply, while close_at 50 is
  // cut to 10 and closes after the whole reply.
  reply->end = p.close_at ? std::min(*p.close_at, p.bytes.size()) : p.bytes.size();
  reply->next_write = clock::now() + p.delay;
  if (p.silent || p.close_at || p.ends_panel) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.troubled = true;
  }
  reply_ = std::move(reply);
}

void soak_daemon::write_reply() {
  reply_in_progress &r = *reply_;
  if (client_fd_ < 0) return;
  if (r.plan.silent) {
    if (!r.plan.flood && r.written == 0) flood_instead_of_silence(r);
    if (r.plan.flood) flood(r);
    std::optional<clock::time_point> release;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release = release_at_;
    }
    if (release && clock::now() >= *release) close_client(true, r.command);
    return;
  }
  // With 10 bytes and cuts at 4 and 7, this sends bytes 0 to 3, 4 to 6 and 7 to 9, with cut_pause
  // between them. After a short write it returns with next_write still in the past, so the next
  // pass goes on from written. An end of 0 sends nothing and finishes at once.
  while (clock::now() >= r.next_write) {
    while (r.next_cut < r.plan.cuts.size() && r.plan.cuts[r.next_cut] <= r.written) ++r.next_cut;
    size_t target = r.end;
    if (r.next_cut < r.plan.cuts.size()) target = std::min(target, r.plan.cuts[r.next_cut]);
    if (target > r.written) {
      const ssize_t wrote =
          send(client_fd_, r.plan.bytes.data() + r.written, target - r.written, MSG_NOSIGNAL);
      if (wrote < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        // The client is gone; its end of stream follows at the next read.
        return;
      }
      r.written += static_cast<size_t>(wrote);
      if (r.written < target) return;
    }
    if (r.written >= r.end) {
      finish_reply();
      return;
    }
    r.next_write = clock::now() + r.plan.cut_pause;
  }
}

// Writes what the client's socket takes of a reply without end, up to the
// flood's limit unless it has none, and notes the most written.
void soak_daemon::flood_instead_of_silence(reply_in_progress &r) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the request here uses it up, so the next STATUS is not flooded as well.
    if (!flood_next_) return;
    r.plan.digits = *flood_next_;
    flood_next_.reset();
  }
  r.plan.flood = r.plan.without_end = true;
  enlarge_send_buffer(client_fd_);
}

void soak_daemon::flood(reply_in_progress &r) {
  const std::string head = r.plan.digits ? digits_head : "";
  const std::string &block = r.plan.digits ? digits_block() : flood_block();
  while (r.plan.without_end || r.written < flood_limit) {
    const char *from = nullptr;
    size_t size = 0;
    if (r.written < head.size()) {
      from = head.data() + r.written;
      size = head.size() - r.written;
    } else {
      // The head is sent once and only the block repeats. The head has 18 bytes, so written = 18
      // and written = 18 + 65536 both start at the block's first byte, and a short write resumes
      // where it stopped.
      const size_t at = (r.written - head.size()) % block.size();
      from = block.data() + at;
      size = block.size() - at;
    }
    const ssize_t wrote = send(client_fd_, from, size, MSG_NOSIGNAL);
    if (wrote <= 0) return;
    r.written += static_cast<size_t>(wrote);
    std::lock_guard<std::mutex> lock(mutex_);
    record_.flooded = std::max(record_.flooded, r.written);
  }
}

void soak_daemon::finish_reply() {
  const reply_in_progress &r = *reply_;
  const bool whole = r.end == r.plan.bytes.size();
  if (whole) {
    daemon_event event{daemon_event::replied, {}, r.command};
    event.ends_panel = r.plan.ends_panel;
    note(std::move(event));
  }
  const bool closing = r.plan.close_at.has_value();
  const bool counts = r.command.compare(0, 7, "device ") != 0;
  // Copied because r refers into reply_, which the next line destroys.
  const std::string command = r.command;
  reply_.reset();
  if (closing) close_client(!whole, command);
  // The reply is in the record before the signal can go out, and a reply cut short by a close does
  // not count.
  if (whole && counts) fire_signal_if_due();
  const int devices = static_cast<int>(plan_.line.device_lines.size());
  if (whole && !counts && !closing && static_cast<int>(device_answers_used_) == devices) {
    start_action_if_due(devices + 1);
  }
}

void soak_daemon::close_client(bool mid_reply, const std::string &command) {
  // The event copies command first, since command may belong to reply_, which is reset below.
  // Noting it before the shutdown puts the close in the record before the client can see it.
  daemon_event event{daemon_event::closed, {}, command};
  event.mid_reply = mid_reply;
  note(std::move(event));
  shutdown(client_fd_, SHUT_RDWR);
  close(client_fd_);
  client_fd_ = -1;
  reply_.reset();
  queue_.clear();
  pending_.clear();
}

void soak_daemon::fire_signal_if_due() {
  pid_t pid;
  int sig;
  microseconds jitter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Armed with 3, the count goes to 2 and 1 and returns, then reaches 0 and fires. From then on
    // the first test stops it, so one arming gives one signal.
    if (signal_countdown_ <= 0 || --signal_countdown_ > 0) return;
    pid = signal_pid_;
    sig = signal_;
    jitter = signal_jitter_;
  }
  // A busy wait: a sleep would add far more than the jitter drawn.
  const clock::time_point due = clock::now() + jitter;
  while (clock::now() < due) {
  }
  kill(pid, sig);
  // The time is taken after kill, so it is never earlier than the signal itself.
  std::lock_guard<std::mutex> lock(mutex_);
  signal_sent_ = clock::now();
  stop_noted_ = true;
  ++version_;
  changed_cv_.notify_all();
}

// Notes that the daemon has come to line (see arm_start_action) and does the
// start-up action when that is the one it waits for.
void soak_daemon::start_action_if_due(int line) {
  std::function<void()> act;
  microseconds jitter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start_reached_ = std::max(start_reached_, line);
    // A stage past the awaited one also sets the action off. start_acting_ covers the time while
    // it runs and signal_sent_ the time after, so two threads arriving together run it once; a
    // signal already sent rules it out too.
    if (!start_action_ || signal_sent_ || start_acting_ || line < start_line_) return;
    act = start_action_;
    jitter = start_jitter_;
    start_acting_ = true;
  }
  const clock::time_point due = clock::now() + jitter;
  while (clock::now() < due) {
  }
  // Runs with the mutex free, so the action may take its time or call methods that lock it.
  act();
  std::lock_guard<std::mutex> lock(mutex_);
  signal_sent_ = clock::now();
  start_acting_ = false;
  stop_noted_ = true;
  ++version_;
  changed_cv_.notify_all();
}

}  // namespace soak
