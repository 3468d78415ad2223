/*
 * Reads the terminal modes of a short-lived pseudo-terminal and describes, field by field, how two
 * sets of modes differ.
 */
#include "terminal_modes.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <sstream>

#include "pty_open.h"

namespace support {

std::optional<termios> new_terminal_modes() {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (open_pty(master, slave, size) < 0) return std::nullopt;
  termios modes{};
  // The outcome is kept so that both descriptors are closed whether or not the read succeeded.
  const bool read = tcgetattr(master, &modes) == 0;
  close(master);
  close(slave);
  if (!read) return std::nullopt;
  return modes;
}

std::string modes_difference(const termios &want, const termios &got) {
  std::ostringstream out;
  // Flags print in octal, the value found first: want 8 and got 10 in c_lflag give " c_lflag 12
  // not 10".
  out << std::oct;
  if (want.c_iflag != got.c_iflag) out << "c_iflag " << got.c_iflag << " not " << want.c_iflag;
  if (want.c_oflag != got.c_oflag) out << " c_oflag " << got.c_oflag << " not " << want.c_oflag;
  if (want.c_cflag != got.c_cflag) out << " c_cflag " << got.c_cflag << " not " << want.c_cflag;
  if (want.c_lflag != got.c_lflag) out << " c_lflag " << got.c_lflag << " not " << want.c_lflag;
  out << std::dec;
  for (size_t i = 0; i < NCCS; ++i) {
    if (want.c_cc[i] != got.c_cc[i]) {
      // The unary plus promotes the character-sized cc_t to int, so 3 prints as "3" and not as a
      // control character.
      out << " c_cc[" << i << "] " << +got.c_cc[i] << " not " << +want.c_cc[i];
    }
  }
  return out.str();
}

}  // namespace support
