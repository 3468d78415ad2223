// Running a program in a new pseudo-terminal whose output drives a terminal
// emulator (libvterm), so that a test reads the screen as a user would.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deadline.h"
#include "process.h"

struct VTerm;
struct VTermScreen;

namespace support {

struct pty_options {
  int cols = 80;
  int rows = 24;
  // Applied after the default TERM=xterm-256color; {"TERM", std::nullopt}
  // starts the program with no TERM at all.
  std::vector<env_change> env;
  // Where standard input and output go: the terminal, or /dev/null (for a
  // program that must refuse a stream that is not a terminal).  Standard
  // error always goes to the terminal.
  enum class stream { terminal, null };
  stream input = stream::terminal;
  stream output = stream::terminal;
  // A limit on the program's address space (RLIMIT_AS, as ulimit -v sets
  // it), in KiB; none for the limit the test runs under.
  std::optional<unsigned long> address_space_kib;
};

struct screen_position {
  int row = 0;
  int col = 0;
};

class pty_terminal {
 public:
  pty_terminal();
  ~pty_terminal();
  pty_terminal(const pty_terminal &) = delete;
  pty_terminal &operator=(const pty_terminal &) = delete;

  // Starts argv[0] with argv on a new terminal.  Returns 0, or -1 with errno.
  int start(const std::vector<std::string> &argv, const pty_options &options = {});
  pid_t pid() const { return pid_; }

  // The screen as it stands (row 0 is the top row).
  // The row's cells as UTF-8; trailing blanks removed unless trim is false.
  std::string row_text(int row, bool trim = true) const;
  // len cells from (row, col), blanks kept.
  std::string text_at(int row, int col, int len) const;
  // Every row, trimmed, each followed by "\n": for failure messages.
  std::string screen_text() const;
  screen_position cursor() const;
  // Every byte the program wrote to the terminal.
  std::string raw_output() const;
  // True once the program's side of the terminal is closed: it has ended.
  bool output_ended() const;
  size_t raw_size() const;

  // Waits until text stands at (row, col), or the deadline passes.
  bool wait_for_text(int row, int col, const std::string &text, deadline until) const;
  // Waits until the screen's first rows are exactly rows (each trimmed), or
  // the deadline passes.
  bool wait_for_rows(const std::vector<std::string> &rows, deadline until) const;
  // Waits until pred holds (checked after every output), or the deadline
  // passes; returns pred's last value.  pred may call the readers above.
  bool wait_for_screen(const std::function<bool()> &pred, deadline until) const;

  // Types bytes on the keyboard.  Returns 0 or -1.
  int send(std::string_view bytes);
  // Types unit over and over on a thread of its own, as fast as the
  // terminal takes it (a key held down, a paste without end), until
  // stop_typing.  Meanwhile send waits for room in the terminal as before.
  void start_typing(std::string unit);
  // How many bytes start_typing has typed so far.
  size_t typed() const { return typed_; }
  // Has start_typing's thread type bytes next, in the stream, and waits
  // until they are typed or the deadline passes; true once typed.  A send
  // beside the thread could wait for room that the thread takes first.
  bool type_in_stream(std::string bytes, deadline until);
  // Ends start_typing's thread.
  void stop_typing();
  // Shows bytes on the screen as another program writing to the same
  // terminal would (a background job, a write(1) message); the program
  // under test sees nothing of it.
  void scribble(std::string_view bytes);
  // Writes bytes to the terminal itself, as another program on it does:
  // they come through the terminal's output processing and reach the
  // screen in order with the program's own output.  The program reads none
  // of them.  Returns 0, or -1 with errno.
  int write_beside(std::string_view bytes);
  // Changes the window size; the kernel tells the program with SIGWINCH.
  int resize(int cols, int rows);
  // Sends sig to the program.
  int signal(int sig);
  // Closes the terminal's master side: the program sees a hang-up.
  void hang_up();
  // Hangs the terminal up but keeps reading it, so that its modes can be
  // read after the program's end (see hang_up_keeping_master).  Returns 0,
  // or -1 with errno set where that is not possible.
  int hang_up_keeping_master();
  // Stops reading the program's output, as a reader that stalls does, and
  // fills the terminal's output buffer, so that the program's next write to
  // the terminal blocks.  wait_exit reads again.  Returns 0 or -1.
  int stall_output();
  // Reads the program's output again after stall_output, as the reader that
  // stalled comes back.
  void resume_output();
  // True when a write to the terminal would not block now: its output is
  // not stopped (Ctrl-S) and its buffer has room.
  bool takes_output() const;
  // True when bytes typed wait on the terminal for the program to read.
  bool has_unread_input() const;

  // Waits for the program to end (killing it after the deadline), then
  // reads what it left on the terminal.
  exit_status wait_exit(deadline until);
  // The terminal's modes as the program left them (also after it ended),
  // or none when they can't be read.
  std::optional<termios> terminal_modes() const;

 private:
  void read_output();
  void take_output(const char *bytes, size_t len);  // caller holds mutex_
  void stop_reader();
  void wake_reader(char why);
  static void write_back(const char *bytes, size_t len, void *self);

  pid_t pid_ = -1;
  int master_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::thread typist_;
  std::atomic<bool> typing_{false};
  std::atomic<size_t> typed_{0};
  std::string to_type_in_stream_;  // guarded by mutex_; typed before the unit
  std::optional<exit_status> status_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_cv_;
  unsigned long version_ = 0;
  bool reader_done_ = false;
  bool stalled_ = false;         // the reader is to leave the output unread
  bool reader_stalled_ = false;  // and has stopped reading
  VTerm *vt_ = nullptr;
  VTermScreen *screen_ = nullptr;
  std::string raw_;
};

}  // namespace support
