// Fuzzes quorin-sim's command handling: a run of command lines on one disc,
// the clock moving between them, each reply checked against the framing
// tondrik reads it with and each STATUS reply against tondrik's parser.
//
// Input: a first line "TRACKS SPEED" for the disc (the --tracks and --speed
// texts; a part that does not parse leaves the default), then records of
// one byte, the time to the next command (the byte cubed, in milliseconds:
// up to about four and a half hours), and a command line ended by "\n".
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/reply.h"
#include "disc.h"
#include "fuzz_check.h"
#include "panel/status.h"

namespace {

// Cuts the next line off input; the last line needs no "\n".
std::string_view next_line(std::string_view &input) {
  const size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == input.npos ? input.size() : end + 1);
  return line;
}

// The disc of the first line, its clock at t0.
disc_state disc_from(std::string_view line, sim_clock::time_point t0) {
  const size_t blank = line.find(' ');
  std::vector<int> tracks = default_track_seconds();
  std::vector<int> parsed;
  if (parse_track_list(line.substr(0, blank), parsed) == 0) {
    FUZZ_CHECK(!parsed.empty() && parsed.size() <= static_cast<size_t>(max_tracks));
    for (const int length : parsed) FUZZ_CHECK(length > 0 && length <= max_track_seconds);
    tracks = parsed;
  }
  double speed = 1;
  if (blank != line.npos) {
    const std::string text(line.substr(blank + 1));
    double parsed_speed = 0;
    if (parse_speed(text.c_str(), parsed_speed) == 0) {
      FUZZ_CHECK(parsed_speed > 0 && parsed_speed <= max_speed);
      speed = parsed_speed;
    }
  }
  return make_disc(tracks, {"/dev/cd0", "/dev/cd1"}, speed, t0);
}

// True when the command line is a STATUS request, as the daemon reads words.
bool is_status_command(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() != 6) return false;
  return std::equal(line.begin(), line.end(), "status", [](char c, char lower) {
    return (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == lower;
  });
}

// One final line, and only at the end; no line carries a line end of its
// own; and tondrik, reading the reply as bytes, ends at that final line with
// the same text.  Returns the informational lines joined as tondrik joins
// them (none when there are none).
std::optional<std::string> check_framing(const std::vector<std::string> &reply) {
  FUZZ_CHECK(!reply.empty());
  std::string bytes;
  std::optional<std::string> text;
  for (size_t i = 0; i < reply.size(); ++i) {
    const std::string &line = reply[i];
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    const bool last = i + 1 == reply.size();
    FUZZ_CHECK((classify_line(line) != line_kind::info) == last);
    if (!last) text = text ? *text + "\n" + line : line;
    bytes += line + "\n";
  }
  reply_assembler assembler;
  const reply_state state = assembler.feed(bytes);
  if (reply.back() == "OK") {
    FUZZ_CHECK(state == reply_state::ok && assembler.text == text);
  } else {
    FUZZ_CHECK(state == reply_state::error && assembler.text == reply.back());
  }
  return text;
}

// What the daemon may ever hold, whatever it was told.
void check_disc(const disc_state &disc) {
  FUZZ_CHECK(disc.volume >= 0 && disc.volume <= 100);
  FUZZ_CHECK(disc.track >= 1 && disc.track <= static_cast<int>(disc.track_seconds.size()));
  FUZZ_CHECK(disc.position >= sim_clock::duration::zero());
  FUZZ_CHECK(disc.position < std::chrono::seconds(disc.track_seconds[disc.track - 1]));
  FUZZ_CHECK(std::find(disc.devices.begin(), disc.devices.end(), disc.device) !=
             disc.devices.end());
}

// A STATUS reply succeeds and tondrik reads it: a state it knows, a track
// of the disc, and a position inside that track.
void check_status(const disc_state &disc, const std::vector<std::string> &reply,
                  const std::optional<std::string> &text) {
  FUZZ_CHECK(reply.back() == "OK");
  const auto fields = parse_status(text);
  FUZZ_CHECK(fields.has_value());
  if (fields->state == no_disc_state) {
    FUZZ_CHECK(!disc.loaded && fields->track == 0 && fields->minutes == 0 && fields->seconds == 0);
    return;
  }
  FUZZ_CHECK(fields->state == "playing" || fields->state == "paused" || fields->state == "stopped");
  FUZZ_CHECK(fields->track == disc.track);
  FUZZ_CHECK(fields->minutes >= 0 && fields->seconds >= 0 && fields->seconds < 60);
  FUZZ_CHECK(fields->minutes * 60 + fields->seconds < disc.track_seconds[disc.track - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  sim_clock::time_point now = sim_clock::time_point() + std::chrono::hours(1);
  disc_state disc = disc_from(next_line(input), now);
  check_disc(disc);
  while (!input.empty()) {
    const auto step = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    now += std::chrono::milliseconds(static_cast<long long>(step) * step * step);
    const std::string_view command = next_line(input);
    const std::vector<std::string> reply = handle_command(disc, now, command);
    const auto text = check_framing(reply);
    if (is_status_command(command)) check_status(disc, reply, text);
    check_disc(disc);
  }
  return 0;
}
