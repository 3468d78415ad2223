/*
 * Plays a scripted daemon on a local socket, so that a test decides what a client reads and when.
 * Test threads set rules and query the record under mutex_, while one serving thread owns the
 * connections. That thread records a received line, picks its reply by rule and queues the reply
 * as timed steps, carried out in order as they fall due. Calls that need the loop's attention
 * change a flag or counter first, then write to the wake pipe.
 */
#include "fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "wait.h"

namespace support {

// One write (or the close, or the shut-down of the receiving side) that the
// daemon owes a client; due once its pause after the previous step is over.
struct fake_daemon::step {
  milliseconds pause{0};
  std::string bytes;
  // Kept across passes, so that a send cut short by a full socket resumes where it stopped.
  size_t written = 0;
  bool close = false;
  bool shut_read = false;
  std::optional<std::string> replied_to;  // the command line this step completes
  // Empty while the step waits behind others, since its pause counts from the end of the step
  // before it.
  std::optional<clock::time_point> due;
  // Held until the release() calls outnumber this; none for a step that
  // is not held.
  std::optional<unsigned long> gate;

  // The step may be carried out now (a step whose due time is not set yet
  // falls due once it is at the front).
  bool ready(clock::time_point now) const { return !gate && due.value_or(now) <= now; }
};

// fd turns -1 on closing, but the object stays in clients_ until serve() sweeps it out at the end
// of the pass, so references to it hold until then.
struct fake_daemon::connection {
  int fd = -1;
  int id = 0;
  std::string pending;  // a line whose "\n" has not arrived yet
  std::deque<step> steps;
  bool reading = true;
};

daemon_reply daemon_reply::text(std::string bytes) {
  return after(milliseconds(0), std::move(bytes));
}

daemon_reply daemon_reply::after(milliseconds pause, std::string bytes) {
  daemon_reply reply;
  reply.chunks.push_back({pause, std::move(bytes)});
  return reply;
}

// The first part goes without a pause: three parts with a pause of 20 ms get pauses of 0, 20 and
// 20, so the last leaves 40 ms after the first at the earliest.
daemon_reply daemon_reply::pieces(std::vector<std::string> parts, milliseconds pause) {
  daemon_reply reply;
  for (auto &part : parts) {
    reply.chunks.push_back({reply.chunks.empty() ? milliseconds(0) : pause, std::move(part)});
  }
  return reply;
}

// Without chunks or a close, take_line queues no step; later commands on the connection are still
// answered.
daemon_reply daemon_reply::never() {
  return {};
}

daemon_reply daemon_reply::closing() {
  daemon_reply reply;
  reply.close_after = true;
  return reply;
}

// Works on a copy, as the other modifiers do, so they can be chained and a shared reply stays as
// it was.
daemon_reply daemon_reply::then_close() const {
  daemon_reply reply = *this;
  reply.close_after = true;
  return reply;
}

daemon_reply daemon_reply::then_refuse_commands() const {
  daemon_reply reply = *this;
  reply.shut_read = true;
  return reply;
}

daemon_reply daemon_reply::held_until_released() const {
  daemon_reply reply = *this;
  reply.until_released = true;
  return reply;
}

namespace {

// Fills addr with path; -1 with ENAMETOOLONG when it does not fit.
int local_address(const std::string &path, sockaddr_un &addr) {
  std::memset(&addr, 0, sizeof addr);
  // The terminating null must fit too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return 0;
}

// A local stream socket bound to path, or -1.
int bound_socket(const std::string &path) {
  sockaddr_un addr;
  if (local_address(path, addr) < 0) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
    // close may overwrite errno, and the caller needs the reason bind failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

// Closing the bound socket leaves its file behind with no listener, so a connect finds the path
// but is refused.
int make_refusing_socket(const std::string &path) {
  const int fd = bound_socket(path);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

fake_daemon::fake_daemon() : default_reply_(daemon_reply::text("OK\n")) {}

fake_daemon::~fake_daemon() {
  stop();
}

int fake_daemon::start() {
  dir_ = std::make_unique<temp_dir>();
  if (dir_->path().empty()) return -1;
  return start(dir_->path("quorin"));
}

int fake_daemon::start(const std::string &path) {
  path_ = path;
  listen_fd_ = bound_socket(path);
  if (listen_fd_ < 0) return -1;
  // Both pipe ends are non-blocking: the loop can drain the pipe until it is empty, and a waking
  // thread can't hang on a full one.
  if (listen(listen_fd_, 16) < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
    const int saved = errno;
    close(listen_fd_);
    listen_fd_ = -1;
    errno = saved;
    return -1;
  }
  // Started last, because the loop uses listen_fd_ and wake_ from its first pass.
  thread_ = std::thread([this] { serve(); });
  return 0;
}

// Does nothing before a start or after an earlier stop, so the destructor may call it regardless.
void fake_daemon::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const char wake = 1;
  (void)!write(wake_[1], &wake, 1);
  thread_.join();
  // With the thread joined, clients_ can be touched from here. These closes are not recorded as
  // events.
  for (auto &client : clients_) {
    if (client->fd >= 0) close(client->fd);
  }
  clients_.clear();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
  unlink(path_.c_str());
}

void fake_daemon::set_status(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_text_ = text;
}

// While a function is set it takes precedence over the text of set_status; an empty one brings
// that text back.
void fake_daemon::set_status_clock(std::function<std::string(clock::time_point)> status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_clock_ = std::move(status);
}

void fake_daemon::on(const std::string &command, daemon_reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[command] = std::move(reply);
}

// Replies for the same command queue up, are used in order, one for each arrival, and come before
// the rule set by on().
void fake_daemon::once(const std::string &command, daemon_reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  once_rules_[command].push_back(std::move(reply));
}

void fake_daemon::otherwise(daemon_reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_reply_ = std::move(reply);
}

void fake_daemon::close_on_accept(bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_on_accept_ = close;
}

void fake_daemon::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted rather than flagged: one call frees the steps held so far, and a line that arrives
    // later is held anew.
    ++releases_;
  }
  const char wake = 1;
  (void)!write(wake_[1], &wake, 1);
}

std::string fake_daemon::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> fake_daemon::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int fake_daemon::count(const std::string &line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(line);
  return found == counts_.end() ? 0 : found->second;
}

int fake_daemon::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool fake_daemon::client_closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_eof_;
}

std::vector<daemon_event> fake_daemon::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// An empty text matches events of that kind whatever their text; the result is the first match,
// counted from 0.
int fake_daemon::event_index(daemon_event::kind_type kind, const std::string &text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].kind == kind && (text.empty() || events_[i].text == text)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int fake_daemon::event_count(daemon_event::kind_type kind, const std::string &text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const auto &event) {
    return event.kind == kind && (text.empty() || event.text == text);
  }));
}

// The predicates below lock mutex_ themselves, so they have to run while it is free.
bool fake_daemon::wait_until(const std::function<bool()> &pred, deadline until) const {
  return wait_for_change(mutex_, changed_cv_, version_, pred, until);
}

bool fake_daemon::wait_for_line(const std::string &line, deadline until, int times) const {
  return wait_until([&] { return count(line) >= times; }, until);
}

bool fake_daemon::wait_for_connections(int n, deadline until) const {
  return wait_until([&] { return connections() >= n; }, until);
}

bool fake_daemon::wait_for_client_close(deadline until) const {
  return wait_until([&] { return client_closed(); }, until);
}

// The caller holds mutex_, which guards version_.
void fake_daemon::changed() {
  ++version_;
  changed_cv_.notify_all();
}

// The serving loop: accepts clients, reads their lines, and writes the
// replies as they fall due, until stop() wakes it.  Every pass takes all that
// the kernel holds for it, so that a pass begun after settle() was called
// leaves a complete record.
void fake_daemon::serve() {
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (auto &client : clients_) {
      short events = client->reading ? POLLIN : 0;
      if (!client->steps.empty() && client->steps.front().ready(clock::now())) events |= POLLOUT;
      // A client that is no longer read from would report its hang-up at
      // once on every poll; leave it out until a write falls due.
      fds.push_back({events ? client->fd : -1, events, 0});
    }
    // Only a sleep: the results are not looked at, since the descriptors are non-blocking and each
    // pass tries them.
    poll(fds.data(), fds.size(), poll_timeout());
    char wake[64];
    // Drained before the flags are read. The other way round, a request made between the two would
    // lose its wake-up byte and wait for some later event.
    while (read(wake_[0], wake, sizeof wake) > 0) {
    }
    unsigned long request, releases;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      // Noted before reading the sockets, so that bytes sent before the settle() call are taken in
      // by the pass that answers it.
      request = settle_requests_;
      releases = releases_;
    }
    open_gates(releases);
    while (accept_client()) {
    }
    for (size_t i = 0; i < clients_.size(); ++i) {
      connection &client = *clients_[i];
      while (client.reading && client.fd >= 0 && read_client(client)) {
      }
      if (client.fd >= 0) write_client(client);
    }
    // Removal waits until here because the loop above goes by index.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const auto &client) { return client->fd < 0; }),
                   clients_.end());
    std::lock_guard<std::mutex> lock(mutex_);
    settled_ = request;
    changed();
  }
}

bool fake_daemon::settle(deadline until) {
  if (!thread_.joinable()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  // Requests are numbered so that one pass can answer several: if it noted 6, callers waiting for
  // 5 and 6 both return.
  const unsigned long wanted = ++settle_requests_;
  const char wake = 1;
  (void)!write(wake_[1], &wake, 1);
  return changed_cv_.wait_until(lock, until, [&] { return settled_ >= wanted || stopping_; });
}

// Lets the steps held until release() go, as many releases as there were.
void fake_daemon::open_gates(unsigned long releases) {
  for (auto &client : clients_) {
    for (auto &each : client->steps) {
      // A step queued when releases_ was 2 has gate 2 and opens once the count reaches 3.
      if (each.gate && *each.gate < releases) each.gate.reset();
    }
  }
}

// Milliseconds until the next step falls due; -1 when none is waiting, or
// only a held one.
int fake_daemon::poll_timeout() const {
  std::optional<clock::time_point> next;
  for (const auto &client : clients_) {
    if (client->steps.empty() || client->steps.front().gate) continue;
    // A step without a due time counts as due now, which makes the time-out 0.
    const auto due = client->steps.front().due.value_or(clock::now());
    if (!next || due < *next) next = due;
  }
  return next ? milliseconds_until(*next) : -1;
}

bool fake_daemon::accept_client() {
  // Fails when no connection is waiting, which ends the caller's loop.
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const int id = ++connections_;
  // The end of stream that client_closed() reports belongs to the newest connection, so a new one
  // clears it.
  latest_eof_ = false;
  record(daemon_event::connected, id);
  // Such a connection is counted and recorded but never enters clients_.
  if (close_on_accept_) {
    close(fd);
    record(daemon_event::closed, id);
  } else {
    auto client = std::make_unique<connection>();
    client->fd = fd;
    client->id = id;
    clients_.push_back(std::move(client));
  }
  changed();
  return true;
}

// Returns true when another read is worth trying, false when the socket is empty or finished.
bool fake_daemon::read_client(connection &client) {
  char buffer[65536];
  const ssize_t got = read(client.fd, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  if (got < 0 && errno == EAGAIN) return false;
  // A client that closes with a reply still unread resets the connection
  // (Linux): that is its end of stream all the same.
  const bool ended = got == 0 || (got < 0 && errno == ECONNRESET);
  if (got < 0 && !ended) {
    close_client(client);
    return false;
  }
  if (ended) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client.reading = false;
      // An older connection ending late must not pass for the newest one's close; ids are the
      // connection count at accept.
      if (client.id == connections_) latest_eof_ = true;
      record(daemon_event::client_eof, client.id);
      changed();
    }
    // The client is gone; what it is still owed fails on its own.
    if (client.steps.empty()) close_client(client);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(buffer, static_cast<size_t>(got));
    changed();
  }
  client.pending.append(buffer, static_cast<size_t>(got));
  size_t end;
  // With "STATUS\nVO" pending, STATUS is taken as a line and "VO" waits for the rest. Several
  // lines from one read are handled in order.
  while (client.fd >= 0 && (end = client.pending.find('\n')) != std::string::npos) {
    const std::string line = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    take_line(client, line);
  }
  return true;
}

// Records one command line and queues the steps of its reply.
void fake_daemon::take_line(connection &client, const std::string &line) {
  daemon_reply reply;
  std::optional<unsigned long> gate;
  {
    // One lock covers the record and the choice of reply, so a waiter that sees the line also sees
    // its count and its held event.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    ++counts_[line];
    record(daemon_event::line, client.id, line);
    reply = reply_for(line);
    // Only the first chunk counts here; pauses between later pieces do not make a reply held.
    const bool delayed = !reply.chunks.empty() && reply.chunks.front().pause > milliseconds(0);
    if (delayed || reply.until_released || (reply.chunks.empty() && !reply.close_after)) {
      record(daemon_event::held, client.id, line);
    }
    // Read under the same lock as the line's event, so a release() made after a test sees the line
    // does free this reply.
    if (reply.until_released) gate = releases_;
    changed();
  }
  std::deque<step> steps;
  if (reply.shut_read) steps.push_back(step{milliseconds(0), "", 0, false, true, {}, {}, {}});
  for (auto &chunk : reply.chunks) {
    steps.push_back(step{chunk.pause, std::move(chunk.bytes), 0, false, false, {}, {}, {}});
  }
  if (reply.close_after) steps.push_back(step{milliseconds(0), "", 0, true, false, {}, {}, {}});
  if (steps.empty()) return;  // never answered
  // Set on the last step, so replied is recorded once, when the whole reply is out.
  steps.back().replied_to = line;
  // Holding the first step is enough, as the ones behind it wait their turn.
  steps.front().gate = gate;
  // Behind an earlier reply the pause starts later: if that reply ends at 200 ms, a 100 ms pause
  // falls due at 300 ms, even for a line that came at 50 ms.
  if (client.steps.empty()) steps.front().due = clock::now() + steps.front().pause;
  for (auto &each : steps) client.steps.push_back(std::move(each));
}

// The rule for line; the caller holds mutex_.
daemon_reply fake_daemon::reply_for(const std::string &line) {
  // Order of choice: a queued once() reply, the on() rule, the built-in STATUS answer, then the
  // default.
  auto queued = once_rules_.find(line);
  if (queued != once_rules_.end() && !queued->second.empty()) {
    daemon_reply reply = std::move(queued->second.front());
    queued->second.pop_front();
    return reply;
  }
  const auto rule = rules_.find(line);
  if (rule != rules_.end()) return rule->second;
  if (line == "STATUS") {
    // The last event is the line just recorded by take_line, so the function gets its arrival
    // time. It runs with mutex_ held and must not call methods that lock it.
    const std::string text = status_clock_ ? status_clock_(events_.back().at) : status_text_;
    return daemon_reply::text(text.empty() ? "OK\n" : text + "\nOK\n");
  }
  return default_reply_;
}

// Carries out the steps that are due, as far as the socket takes them.
void fake_daemon::write_client(connection &client) {
  while (client.fd >= 0 && !client.steps.empty()) {
    step &next = client.steps.front();
    if (next.gate) return;
    const auto now = clock::now();
    if (!next.due) next.due = now + next.pause;
    if (*next.due > now) return;
    if (next.shut_read) {
      shutdown(client.fd, SHUT_RD);
      // Reading on would see an end of stream and record a client_eof that the client did not
      // cause.
      client.reading = false;
    }
    while (next.written < next.bytes.size()) {
      const ssize_t wrote = send(client.fd, next.bytes.data() + next.written,
                                 next.bytes.size() - next.written, MSG_NOSIGNAL);
      if (wrote < 0) {
        if (errno != EAGAIN && errno != EINTR) close_client(client);
        // Returns at once, because close_client has cleared the steps and next would dangle; on a
        // full socket the step stays in front for the next pass.
        return;
      }
      next.written += static_cast<size_t>(wrote);
    }
    // Copied because pop_front destroys the step before the flag is used.
    const bool close_now = next.close;
    if (next.replied_to) {
      std::lock_guard<std::mutex> lock(mutex_);
      record(daemon_event::replied, client.id, *next.replied_to);
      changed();
    }
    client.steps.pop_front();
    if (close_now) close_client(client);
  }
}

// The caller holds mutex_, which keeps the events in one order across connections.
void fake_daemon::record(daemon_event::kind_type kind, int client_id, const std::string &text) {
  events_.push_back({kind, client_id, text, clock::now()});
}

// Locks mutex_ itself, so it must be called without it. Unwritten steps are dropped and get no
// replied event.
void fake_daemon::close_client(connection &client) {
  close(client.fd);
  client.fd = -1;
  client.steps.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  record(daemon_event::closed, client.id);
  changed();
}

}  // namespace support
