// A listening local stream socket at "quorin" in a fresh private directory,
// for the benchmark's stand-ins; closed and removed with its directory by
// close_and_remove or at scope exit.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

struct private_listener {
  std::string directory, path;
  int fd = -1;

  private_listener() = default;
  private_listener(const private_listener &) = delete;
  private_listener &operator=(const private_listener &) = delete;
  ~private_listener() { close_and_remove(); }

  // Returns 0, or -1 with errno.
  int open() {
    char name[] = "/tmp/tondrik-bench.XXXXXX";
    if (!mkdtemp(name)) return -1;
    directory = name;
    path = directory + "/quorin";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 4) < 0) {
      return -1;
    }
    return 0;
  }

  void close_and_remove() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (!path.empty()) unlink(path.c_str());
    if (!directory.empty()) rmdir(directory.c_str());
    path.clear();
    directory.clear();
  }
};
