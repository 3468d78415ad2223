// quorin-sim: a stand-in playback daemon that plays a simulated disc, so
// that tondrik can be shown and tested where no real daemon runs.
#include <getopt.h>
#include <sysexits.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "disc.h"
#include "log.h"
#include "server.h"

namespace {

// Turns the arguments into an options value, opens the listening socket, and serves one simulated
// disc until a stop signal arrives. The option helpers either store a checked value or print the
// reason and exit, so main only goes on with values that passed. Stop signals are blocked before
// the socket is opened and let through again inside serve, which makes the order of calls in main
// matter. Failures end in a sysexits status chosen from errno.
const char *const program = "quorin-sim";
const char *const default_socket_path = "/tmp/quorin";
const char *const default_device = "/dev/cd0";

struct options {
  std::string socket_path = default_socket_path;
  // Stays empty until -d is seen, so that given names replace the default instead of joining it;
  // parse_options fills in the default at the end.
  std::vector<std::string> devices;
  std::vector<int> track_seconds = default_track_seconds();
  double speed = 1;
  bool verbose = false;
};

void print_usage(FILE *to) {
  std::fprintf(to,
               "Usage: %s [-hv] [--help] [-d device] [-s socket] [--speed factor] [--tracks list]\n"
               "  -d device\t- a device name the daemon accepts (repeatable; default %s)\n"
               "  -h, --help\t- this help\n"
               "  -s socket\t- path of the control socket (default %s)\n"
               "  -v\t\t- log each client, command and reply line to standard error\n"
               "  --speed factor\t- run the disc clock this many times faster\n"
               "  --tracks list\t- track lengths, comma-separated, in seconds or M:SS\n",
               program, default_device, default_socket_path);
}

[[noreturn]] void usage_error() {
  print_usage(stderr);
  std::exit(EX_USAGE);
}

// A device name must fit on one line of the protocol and hold no "<", which
// would read as a state in the status text of an empty drive.
bool acceptable_device(const char *name) {
  if (*name == '\0') return false;
  for (const char *c = name; *c; ++c) {
    // Where plain char is signed, a byte such as 0xC3 would be negative and count as below 0x20;
    // the cast keeps names with bytes from 0x80 up acceptable.
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7f || *c == '<') return false;
  }
  return true;
}

void take_device(options &chosen, const char *name) {
  if (!acceptable_device(name)) {
    std::fprintf(stderr,
                 "%s: unusable device name \"%s\": empty, or a control character or \"<\"\n",
                 program, name);
    usage_error();
  }
  chosen.devices.emplace_back(name);
}

void take_speed(options &chosen, const char *text) {
  // The result goes straight into the options; a failure never returns from usage_error, so a
  // rejected value is not used.
  if (parse_speed(text, chosen.speed) < 0) {
    std::fprintf(stderr, "%s: --speed wants a number above 0 and up to %g, not \"%s\"\n", program,
                 max_speed, text);
    usage_error();
  }
}

void take_tracks(options &chosen, const char *text) {
  if (parse_track_list(text, chosen.track_seconds) < 0) {
    std::fprintf(stderr,
                 "%s: --tracks wants 1 to %d lengths like 185 or 3:05, separated by commas, "
                 "not \"%s\"\n",
                 program, max_tracks, text);
    usage_error();
  }
}

options parse_options(int argc, char **argv) {
  // Starts above any single-byte character code, so the long-only options cannot collide with the
  // letters in the switch below.
  enum { speed_option = 256, tracks_option };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"speed", required_argument, nullptr, speed_option},
      {"tracks", required_argument, nullptr, tracks_option},
      {nullptr, 0, nullptr, 0},
  };
  options chosen;
  int letter;
  while ((letter = getopt_long(argc, argv, "d:hs:v", long_options, nullptr)) != -1) {
    switch (letter) {
      case 'd':
        take_device(chosen, optarg);
        break;
      case 'h':
        print_usage(stdout);
        std::exit(EX_OK);
      case 's':
        chosen.socket_path = optarg;
        break;
      case 'v':
        chosen.verbose = true;
        break;
      case speed_option:
        take_speed(chosen, optarg);
        break;
      case tracks_option:
        take_tracks(chosen, optarg);
        break;
      // getopt_long has already printed what was wrong with the option, so only the usage text is
      // added.
      default:
        usage_error();
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument \"%s\"\n", program, argv[optind]);
    usage_error();
  }
  if (chosen.devices.empty()) chosen.devices.emplace_back(default_device);
  return chosen;
}

// The exit status for a listening socket that could not be set up.
int listen_failure_status(int error) {
  switch (error) {
    case EADDRINUSE:
      return EX_UNAVAILABLE;
    case ENAMETOOLONG:
      return EX_USAGE;
    case EEXIST:
    case EISDIR:
    // Opening the lock file with O_NOFOLLOW fails on a symbolic link with ELOOP on Linux and
    // EMLINK on FreeBSD.
    case ELOOP:
    case EMLINK:
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case EROFS:
      return EX_CANTCREAT;
    default:
      return EX_OSERR;
  }
}

// Relies on errno as listener::open left it, so nothing that may change errno can come between the
// two.
int report_listen_failure(const listener &socket, const std::string &path) {
  const int error = errno;
  // Tested first because the same errno would otherwise be blamed on the socket path. A lock held
  // by another process does not set this flag: it arrives as EADDRINUSE and is reported below as a
  // running daemon.
  if (socket.lock_failed()) {
    std::fprintf(stderr, "%s: cannot lock %s: %s\n", program, socket.lock_path().c_str(),
                 std::strerror(error));
  } else if (error == EADDRINUSE) {
    std::fprintf(stderr, "%s: another daemon already answers at %s\n", program, path.c_str());
  } else if (error == EEXIST) {
    std::fprintf(stderr, "%s: %s exists and is not a socket\n", program, path.c_str());
  } else {
    std::fprintf(stderr, "%s: cannot listen at %s: %s\n", program, path.c_str(),
                 std::strerror(error));
  }
  return listen_failure_status(error);
}

}  // namespace

int main(int argc, char **argv) {
  options chosen = parse_options(argc, argv);
  // Has to precede open: a signal with its default action would end the process there and could
  // leave the lock and socket files behind. One that arrives meanwhile stays pending until serve
  // has its handlers in place.
  hold_stop_signals();
  listener socket;
  if (socket.open(chosen.socket_path) < 0) return report_listen_failure(socket, chosen.socket_path);
  if (chosen.verbose) log_printf("%s: listening at %s", program, chosen.socket_path.c_str());
  // Made after the socket is open, so the disc clock does not include the setup; the moved-from
  // track and device lists in chosen must not be read afterwards.
  disc_state disc = make_disc(std::move(chosen.track_seconds), std::move(chosen.devices),
                              chosen.speed, sim_clock::now());
  if (serve(socket.fd(), disc, chosen.verbose) < 0) {
    std::fprintf(stderr, "%s: poll: %s\n", program, std::strerror(errno));
    return EX_OSERR;
  }
  if (chosen.verbose) log_printf("%s: stopped by a signal", program);
  return EX_OK;
}
