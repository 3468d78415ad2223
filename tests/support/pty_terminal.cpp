/*
 * Runs a program on a pseudo-terminal and turns its output into a screen that can be queried.
 * start() forks the program and launches a reader thread, which passes what it reads through
 * take_output() into raw_ and the libvterm emulator. mutex_ guards both, and a rise in version_
 * with a notify on changed_cv_ tells waiting callers to look again. Input goes the other way
 * through master_, from send(), from a typing thread or from the emulator's own answers. Both
 * threads use master_, so they have to be joined before it is closed.
 */
#include "pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdlib>

#include "pty_open.h"
#include "wait.h"

namespace support {

namespace {

// Appends code point c to text as UTF-8.
void append_utf8(std::string &text, uint32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    // For é, 0xE9, this gives 0xC0 | 3 = 0xC3, and the next line gives 0x80 | 0x29 = 0xA9.
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Writes all of bytes to fd, waiting for room where fd does not block;
// 0 or -1.
int write_all(int fd, const char *bytes, size_t len) {
  while (len > 0) {
    const ssize_t wrote = write(fd, bytes, len);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      // EAGAIN comes up on the master while start_typing() has it in non-blocking mode; waiting
      // for room here keeps send() whole in that case too.
      if (errno != EAGAIN) return -1;
      pollfd room{fd, POLLOUT, 0};
      if (poll(&room, 1, -1) < 0 && errno != EINTR) return -1;
      continue;
    }
    bytes += wrote;
    len -= static_cast<size_t>(wrote);
  }
  return 0;
}

// The cells of one row from col on, at most len of them, as UTF-8; "" for a
// row off the screen.
std::string cells_text(VTermScreen *screen, int rows, int cols, int row, int col, int len) {
  std::string text;
  if (row < 0 || row >= rows) return text;
  for (int c = col; c < cols && c < col + len;) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row, c}, &cell);
    // A cell nothing was written to holds no character; it becomes a blank so that later text
    // keeps its column.
    if (cell.chars[0] == 0) text += ' ';
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      if (cell.chars[i] != static_cast<uint32_t>(-1)) append_utf8(text, cell.chars[i]);
    }
    // A double-width character fills two cells, so the step skips its second half. col and len
    // therefore count cells, not characters or bytes.
    c += cell.width > 1 ? cell.width : 1;
  }
  return text;
}

// The terminal's slave side opened beside the program, as another program
// on the same terminal has it (flags give the access mode); -1 with errno.
int open_slave_beside(int master, int flags) {
  const std::string name = slave_name(master);
  return name.empty() ? -1 : open(name.c_str(), O_NOCTTY | O_CLOEXEC | flags);
}

// Writes to the terminal's slave side, beside the program, until the output
// buffer towards the master takes no more.  Returns 0 or -1.
int fill_output_buffer(int master) {
  const int fd = open_slave_beside(master, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  // These dots are real terminal output: once the reader resumes, they reach raw_ and the screen
  // like anything the program printed.
  const std::string filler(4096, '.');
  for (;;) {
    const ssize_t wrote = write(fd, filler.data(), filler.size());
    if (wrote > 0 || (wrote < 0 && errno == EINTR)) continue;
    if (wrote < 0 && errno != EAGAIN) break;
    // Full for now; the kernel may still be moving bytes on towards the
    // master's own buffer, which makes room once more.
    pollfd room{fd, POLLOUT, 0};
    // Only 100 ms without any room counts as full. If room appears sooner, the loop goes back to
    // writing.
    if (poll(&room, 1, 100) == 0) {
      close(fd);
      return 0;
    }
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

pty_terminal::pty_terminal() = default;

// The typing thread goes first because it writes to master_. A program still running is given a
// deadline of now, and the reader is joined before the descriptor and the emulator it uses are
// released. After wait_exit() the second stop_reader() finds nothing to join and returns.
pty_terminal::~pty_terminal() {
  stop_typing();
  if (pid_ > 0 && !status_) wait_exit(clock::now());
  stop_reader();
  if (master_ >= 0) close(master_);
  if (vt_) vterm_free(vt_);
}

int pty_terminal::start(const std::vector<std::string> &argv, const pty_options &options) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.cols);
  int slave = -1;
  if (open_pty(master_, slave, size) < 0) return -1;
  if (pipe2(wake_, O_CLOEXEC) < 0) return -1;

  vt_ = vterm_new(options.rows, options.cols);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &pty_terminal::write_back, this);
  screen_ = vterm_obtain_screen(vt_);
  // Without this libvterm ignores a switch to the alternate screen, and full-screen programs would
  // draw over the normal one.
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);

  std::vector<env_change> changes{{"TERM", std::string("xterm-256color")}};
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env = make_environment(changes);
  std::vector<std::string> args = argv;
  // The pointer arrays are built before fork(): a child forked from a process with several threads
  // may make only async-signal-safe calls until execve(), and building strings allocates memory.
  // The pointers refer into args and env, which must outlive them.
  std::vector<char *> arg_pointers = c_strings(args);
  std::vector<char *> env_pointers = c_strings(env);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);

  pid_ = fork();
  if (pid_ == 0) {
    reset_signals_in_child();
    close(master_);
    if (become_pty_child(slave) < 0) _exit(126);
    if (options.input == pty_options::stream::null) dup2(null_fd, STDIN_FILENO);
    if (options.output == pty_options::stream::null) dup2(null_fd, STDOUT_FILENO);
    if (options.address_space_kib) {
      // setrlimit() counts bytes: 65536 KiB becomes 67108864. The limit is set just before
      // execve(), which carries it over to the program.
      const rlim_t bytes = static_cast<rlim_t>(*options.address_space_kib) * 1024;
      const rlimit limit{bytes, bytes};
      if (setrlimit(RLIMIT_AS, &limit) < 0) _exit(126);
    }
    execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    // _exit() skips the exit handlers and stdio buffers copied from the test process. start()
    // still returns 0 when execve() fails; the failure shows up as exit status 127 from
    // wait_exit().
    _exit(127);
  }
  const int saved = errno;
  close(null_fd);
  close(slave);  // the program's end of the terminal is its own alone
  if (pid_ < 0) {
    errno = saved;
    return -1;
  }
  // Started last, since the thread uses master_, wake_ and the emulator from its first round on.
  reader_ = std::thread([this] { read_output(); });
  return 0;
}

// What a byte on the wake-up pipe asks of the reader.
constexpr char wake_to_stop = 1;
constexpr char wake_to_look_again = 2;  // at whether the output is stalled

// The reader thread: feeds the program's output to the emulator until the
// terminal's other side is gone or stop_reader() wakes it; while the output
// is stalled it waits for the wake-up pipe alone.
void pty_terminal::read_output() {
  char buffer[4096];
  for (;;) {
    bool stalled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taking the request and acknowledging it under one lock lets stall_output() rely on
      // reader_stalled_: once it is true, this thread does not read the master until it has gone
      // round the loop again.
      stalled = reader_stalled_ = stalled_;
      changed_cv_.notify_all();
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
    // The wake-up pipe stands first in the array, so a count of 1 leaves the master out while
    // stalled.
    if (poll(fds, stalled ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      // Starting from wake_to_stop means that a failed read of the pipe ends the loop as well. The
      // pipe is looked at before the master, so a stop does not wait for pending output to run
      // dry.
      char why = wake_to_stop;
      if (read(wake_[0], &why, 1) == 1 && why == wake_to_look_again) continue;
      break;
    }
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;  // EAGAIN: while typing
    if (got <= 0) break;  // EIO on Linux, 0 on FreeBSD: every slave closed
    std::lock_guard<std::mutex> lock(mutex_);
    take_output(buffer, static_cast<size_t>(got));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  reader_done_ = true;
  // The end of output counts as a change too, so that a waiter is woken for it and not just for
  // new bytes.
  ++version_;
  changed_cv_.notify_all();
}

void pty_terminal::take_output(const char *bytes, size_t len) {
  raw_.append(bytes, len);
  // The emulator may call write_back() from inside this call, while mutex_ is held.
  vterm_input_write(vt_, bytes, len);
  ++version_;
  changed_cv_.notify_all();
}

// The emulator's answers to the program's queries go back as input.
void pty_terminal::write_back(const char *bytes, size_t len, void *self) {
  auto *terminal = static_cast<pty_terminal *>(self);
  // Must not lock mutex_, which the caller of take_output() already holds. The check covers
  // scribble() after hang_up(), when the emulator can still answer a query but there is no
  // terminal to answer to.
  if (terminal->master_ >= 0) write_all(terminal->master_, bytes, len);
}

void pty_terminal::wake_reader(char why) {
  (void)!write(wake_[1], &why, 1);
}

void pty_terminal::stop_reader() {
  // A second call returns here, which lets hang_up(), wait_exit() and the destructor all call this
  // in any order. The caller must not hold mutex_, because the reader locks it on its way out and
  // the join would never return.
  if (!reader_.joinable()) return;
  wake_reader(wake_to_stop);
  reader_.join();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

std::string pty_terminal::row_text(int row, bool trim) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int rows = 0, cols = 0;
  // The size is asked of the emulator every time, because resize() may have changed it since the
  // start.
  vterm_get_size(vt_, &rows, &cols);
  std::string text = cells_text(screen_, rows, cols, row, 0, cols);
  // On a blank row find_last_not_of() gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  if (trim) text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string pty_terminal::text_at(int row, int col, int len) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int rows = 0, cols = 0;
  vterm_get_size(vt_, &rows, &cols);
  return cells_text(screen_, rows, cols, row, col, len);
}

std::string pty_terminal::screen_text() const {
  int rows = 0, cols = 0;
  {
    // The lock is dropped before the loop because row_text() takes it again and mutex_ is not
    // recursive. Output may thus arrive between two rows.
    std::lock_guard<std::mutex> lock(mutex_);
    vterm_get_size(vt_, &rows, &cols);
  }
  std::string text;
  for (int row = 0; row < rows; ++row) text += row_text(row) + "\n";
  return text;
}

screen_position pty_terminal::cursor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row, pos.col};
}

std::string pty_terminal::raw_output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}

bool pty_terminal::output_ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reader_done_;
}

size_t pty_terminal::raw_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_.size();
}

bool pty_terminal::wait_for_text(int row, int col, const std::string &text, deadline until) const {
  // One cell per character: count the bytes that start a UTF-8 sequence.
  int len = 0;
  // "helloé" has 7 bytes but counts as 6: 0xA9, the second byte of é, masks to 0x80 and is left
  // out.
  for (const char byte : text) len += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return wait_for_screen([&] { return text_at(row, col, len) == text; }, until);
}

bool pty_terminal::wait_for_rows(const std::vector<std::string> &rows, deadline until) const {
  return wait_for_screen(
      [&] {
        // Rows below the given ones are not compared. A given row beyond the screen reads as "".
        for (size_t row = 0; row < rows.size(); ++row) {
          if (row_text(static_cast<int>(row)) != rows[row]) return false;
        }
        return true;
      },
      until);
}

bool pty_terminal::wait_for_screen(const std::function<bool()> &pred, deadline until) const {
  // pred has to run without mutex_ held, since the readers it may call, such as text_at(), lock it
  // themselves.
  return wait_for_change(mutex_, changed_cv_, version_, pred, until);
}

int pty_terminal::send(std::string_view bytes) {
  return write_all(master_, bytes.data(), bytes.size());
}

void pty_terminal::start_typing(std::string unit) {
  // An empty unit must be turned away, or the loop that fills block would never end.
  if (typist_.joinable() || unit.empty() || master_ < 0) return;
  // Non-blocking while typing, so that the thread's writes never wait for
  // the program to read and stop_typing always ends it.
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) < 0) return;
  // The block holds whole units, so going from its end back to its start keeps the stream
  // unbroken. A 3-byte unit is repeated 1366 times, to 4098 bytes.
  std::string block;
  while (block.size() < 4096) block += unit;
  // Set before the thread exists; otherwise its loop could find false and end at once.
  typing_ = true;
  typist_ = std::thread([this, block = std::move(block)] {
    std::string extra;  // bytes to type in the stream before the unit goes on
    for (size_t next = 0; typing_;) {
      if (extra.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        extra = to_type_in_stream_;
      }
      const bool of_extra = !extra.empty();
      const ssize_t wrote = of_extra ? write(master_, extra.data(), extra.size())
                                     : write(master_, block.data() + next, block.size() - next);
      if (wrote > 0 && of_extra) {
        extra.erase(0, static_cast<size_t>(wrote));
        if (extra.empty()) {
          // Cleared only after the last extra byte is written, because the empty string is what
          // type_in_stream() waits for.
          std::lock_guard<std::mutex> lock(mutex_);
          to_type_in_stream_.clear();
          changed_cv_.notify_all();
        }
        continue;
      }
      if (wrote > 0) {
        typed_ += static_cast<size_t>(wrote);
        // A write may take part of the block; next remembers where to go on. With a block of 4098
        // bytes, 98 bytes written from 4000 bring it back to 0. Bytes from extra are not counted
        // in typed_.
        next = (next + static_cast<size_t>(wrote)) % block.size();
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) return;  // the program's side closed
      pollfd room{master_, POLLOUT, 0};
      // The wait is short so that a cleared typing_, or new bytes from type_in_stream(), are
      // noticed even while the program reads nothing.
      poll(&room, 1, 10);
    }
  });
}

bool pty_terminal::type_in_stream(std::string bytes, deadline until) {
  if (!typist_.joinable()) return send(bytes) == 0;
  std::unique_lock<std::mutex> lock(mutex_);
  to_type_in_stream_ = std::move(bytes);
  // The wait releases mutex_, which the typing thread needs to pick the bytes up. After a timeout
  // they stay queued and may still be typed later.
  return changed_cv_.wait_until(lock, until, [&] { return to_type_in_stream_.empty(); });
}

void pty_terminal::stop_typing() {
  typing_ = false;
  if (!typist_.joinable()) return;
  // Blocking mode comes back only after the join, so the thread cannot get stuck in a write that
  // waits for the program.
  typist_.join();
  const int flags = fcntl(master_, F_GETFL);
  if (flags >= 0) fcntl(master_, F_SETFL, flags & ~O_NONBLOCK);
}

void pty_terminal::scribble(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Goes straight to the emulator, past the kernel's terminal, so no newline translation applies;
  // the bytes also land in raw_.
  take_output(bytes.data(), bytes.size());
}

int pty_terminal::write_beside(std::string_view bytes) {
  const int fd = master_ >= 0 ? open_slave_beside(master_, O_WRONLY) : -1;
  if (fd < 0) return -1;
  const int result = write_all(fd, bytes.data(), bytes.size());
  const int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

int pty_terminal::resize(int cols, int rows) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The emulator changes size before the kernel does, so that what the program redraws on
    // SIGWINCH meets a screen of the new size.
    vterm_set_size(vt_, rows, cols);
  }
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  return ioctl(master_, TIOCSWINSZ, &size);
}

int pty_terminal::signal(int sig) {
  // Once status_ is set the program has been reaped and its pid may belong to another process, so
  // nothing is sent.
  return pid_ > 0 && !status_ ? kill(pid_, sig) : -1;
}

void pty_terminal::hang_up() {
  stop_typing();
  stop_reader();
  if (master_ >= 0) close(master_);
  // The value -1 makes later calls such as write_beside() and terminal_modes() fail cleanly
  // instead of using a descriptor number that may be reused.
  master_ = -1;
}

int pty_terminal::hang_up_keeping_master() {
  // The qualifier is needed: inside the class the plain name means this method, which would hide
  // the free function.
  return master_ >= 0 ? support::hang_up_keeping_master(master_) : -1;
}

int pty_terminal::stall_output() {
  if (!reader_.joinable()) return -1;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stalled_ = true;
    wake_reader(wake_to_look_again);
    // The buffer may be filled only after the reader has stopped, or it would drain the filler.
    // reader_done_ ends the wait when the reader has already finished and can no longer
    // acknowledge.
    changed_cv_.wait(lock, [&] { return reader_stalled_ || reader_done_; });
  }
  return fill_output_buffer(master_);
}

bool pty_terminal::takes_output() const {
  const int fd = master_ >= 0 ? open_slave_beside(master_, O_WRONLY | O_NONBLOCK) : -1;
  if (fd < 0) return false;
  pollfd room{fd, POLLOUT, 0};
  const bool ready = poll(&room, 1, 0) > 0 && (room.revents & POLLOUT) != 0;
  close(fd);
  return ready;
}

bool pty_terminal::has_unread_input() const {
  // Typed bytes wait on the slave side, so it is the slave that is asked; on the master FIONREAD
  // would concern the program's output.
  const int fd = master_ >= 0 ? open_slave_beside(master_, O_RDONLY | O_NONBLOCK) : -1;
  if (fd < 0) return false;
  int unread = 0;
  const bool known = ioctl(fd, FIONREAD, &unread) == 0;
  close(fd);
  return known && unread > 0;
}

void pty_terminal::resume_output() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stalled_) return;
  stalled_ = false;
  // A stalled reader polls nothing but the pipe, so clearing the flag alone would not wake it.
  wake_reader(wake_to_look_again);
}

exit_status pty_terminal::wait_exit(deadline until) {
  // A child can be reaped once, so later calls return the stored status.
  if (status_) return *status_;
  status_ = wait_child(pid_, until);
  resume_output();
  // The program has ended; the reader meets the end of its output soon after.
  const deadline drained = std::max(until, clock::now() + std::chrono::seconds(2));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Even with a deadline already past, the reader gets up to two seconds for the remaining
    // output. The bound matters when a background process keeps the slave open and the end does
    // not come.
    changed_cv_.wait_until(lock, drained, [&] { return reader_done_; });
  }
  stop_reader();
  return *status_;
}

std::optional<termios> pty_terminal::terminal_modes() const {
  termios modes{};
  // The master stays open after wait_exit(), which is why the modes can still be read then; after
  // hang_up() there are none.
  if (master_ < 0 || tcgetattr(master_, &modes) < 0) return std::nullopt;
  return modes;
}

}  // namespace support
