#include "front/front.h"

#include <fcntl.h>
#include <libgen.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "control/control.h"
#include "front/report.h"
#include "panel/panel.h"
#include "panel/status.h"

namespace {

// The options.  GNU getopt takes options from anywhere on the command line
// unless the string begins with "+"; BSD getopt stops at the first operand,
// and so does tondrik on every platform: nothing after a stray argument is
// acted on before the usage text.
#ifdef __GLIBC__
constexpr const char *option_letters = "+hd:s:";
#else
constexpr const char *option_letters = "hd:s:";
#endif

// The last path component of the name the program was run by.
std::string invoked_name(const char *argv0) {
  std::string name = argv0 ? argv0 : program_name;
  return basename(name.data());  // may write into its argument: a copy
}

// Why a device selection got no confirmation from the daemon.
const char *unconfirmed_reason(reply_ending ending) {
  return ending == reply_ending::closed_by_daemon ? "connection closed by daemon"
                                                  : std::strerror(errno);
}

// Opens the connection if need be and asks the daemon to use device; exits
// with EX_UNAVAILABLE unless the daemon answers "OK", and with EX_USAGE for a
// name that can't go in one command line.
void select_device(const char *device) {
  if (std::strchr(device, '\n')) {
    // A line end would end the command early and run the rest of the name
    // as a command of its own.
    report("Could not select device: the name contains a line end\n");
    std::exit(EX_USAGE);
  }
  if (control_connection() < 0) set_control_connection(connect_or_exit());
  const std::string command = std::string("device ") + device;
  std::optional<std::string> error_line;  // the reply's text is not used
  reply_ending ending = reply_ending::failed;
  const int result = send_command(control_connection(), command, reply_sink(), error_line, &ending);
  if (ending == reply_ending::final_line) {
    if (result == 0) return;
    // The daemon's error line, in a form that can't drive the terminal.
    report("%s\n", visible_text(error_line.value_or("")).c_str());
  } else {
    report("Could not select device %s: %s\n", device, unconfirmed_reason(ending));
  }
  std::exit(EX_UNAVAILABLE);
}

// Opens each of standard input, output and error that is closed on
// /dev/null, so that no descriptor the program opens later takes its number
// and receives what is meant for the user.  Exits with EX_OSERR when
// /dev/null can't be opened.
void open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, since those below it are open.
    const int null = open("/dev/null", O_RDWR);
    if (null == fd) continue;
    if (null >= 0) close(null);
    report("Could not open /dev/null: %s\n", std::strerror(errno));
    std::exit(EX_OSERR);
  }
}

// Options, device selection, then panel mode.
int run_options_and_panel(int argc, char **argv) {
  int option;
  while ((option = getopt(argc, argv, option_letters)) != -1) {
    switch (option) {
      case 's':
        set_socket_path(optarg);
        break;
      case 'd':
        select_device(optarg);
        break;
      default:
        usage(argv);
    }
  }
  if (control_connection() < 0) set_control_connection(connect_or_exit());
  if (optind < argc) {
    close_control_connection();
    usage(argv);
  }
  return run_panel();
}

}  // namespace

void usage(char **argv) {
  report(
      "%s\nUsage: %s [-h] [-d device] [-s socket]\n"
      "  -h\t\t- this help\n"
      "  -d device\t- device\n"
      "  -s socket\t- path to a control socket\n",
      banner(), invoked_name(argv[0]).c_str());
  std::exit(EX_USAGE);
}

int connect_or_exit() {
  const int fd = connect_daemon();
  if (fd < 0) {
    report("Could not connect to daemon: %s\n", std::strerror(errno));
    std::exit(EX_UNAVAILABLE);
  }
  return fd;
}

int run_front(int argc, char **argv) {
  open_closed_standard_descriptors();
  // The user's character set, in which the daemon's text is shown: the
  // error line here, and by curses in the panel, as characters where it can
  // and in a visible form where it can't.
  std::setlocale(LC_CTYPE, "");
  try {
    return run_options_and_panel(argc, argv);
  } catch (const std::bad_alloc &) {
    report("Out of memory\n");
    return EX_OSERR;
  }
}
