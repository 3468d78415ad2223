// The STATUS replies that the reply assembly figures feed to the framing,
// and the size of the reads they come in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Each read of an exchange takes at most this many bytes.
constexpr size_t read_size = 8191;

// A STATUS reply of lines informational lines in the daemon's shape, then "OK".
inline std::string status_reply(int64_t lines) {
  std::string reply;
  const char *const shapes[] = {"<playing>", "track = 7, position = 1:02.45",
                                "volume 50, device /dev/cd0, tracks 12"};
  for (int64_t i = 0; i < lines; ++i) {
    reply.append(shapes[i % 3]);
    reply.push_back('\n');
  }
  reply.append("OK\n");
  return reply;
}
