/*
 * Acts out a disc player in memory: a command line comes in as text, and the reply goes out as
 * lines, the last of them "OK" or an "ERROR: " line. handle_command looks the first word up in a
 * table, has advance bring the disc up to the given time, then runs the handler found. No timer
 * runs and no clock is read here; the position is worked out from the time passed since the last
 * advance. parse_track_list and parse_speed turn text into the values that make_disc takes, and
 * make_disc comes before the first command.
 */
#include "disc.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

using reply_lines = std::vector<std::string>;

const char *const ok_line = "OK";

reply_lines ok() {
  return {ok_line};
}

reply_lines error(std::string message) {
  return {"ERROR: " + std::move(message)};
}

// Client text fit to quote in an error line: control characters become "?"
// so the reply stays one line, and long text is cut short.
std::string shown(std::string_view text) {
  constexpr size_t longest = 40;
  std::string out;
  for (const char c : text.substr(0, longest)) {
    // As a signed char, a byte from 0x80 up would be negative and pass for a control character;
    // the cast keeps it as it is.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  if (text.size() > longest) out += "...";
  return "\"" + out + "\"";
}

// True for one to four decimal digits.
bool all_digits(std::string_view text) {
  // Four digits at most keep the std::atoi calls on such text, and the minutes times 60, well
  // within int.
  return !text.empty() && text.size() <= 4 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int track_count(const disc_state &disc) {
  return static_cast<int>(disc.track_seconds.size());
}

sim_clock::duration track_length(const disc_state &disc, int track) {
  // Tracks count from 1 and the vector from 0, so track must lie between 1 and track_count.
  return std::chrono::seconds(disc.track_seconds[static_cast<size_t>(track - 1)]);
}

// Puts the disc at the start of the given track, keeping its mode.
void go_to_track(disc_state &disc, int track) {
  disc.track = track;
  disc.position = {};
}

// How far the disc moves in `elapsed` real time at the disc's speed, rounded
// so that a whole number of hundredths stays whole.  The move is held at the
// length of the longest disc there can be: a longer one ends any disc just
// the same, and a jump of the clock by days at high speed cannot overflow.
sim_clock::duration disc_time(const disc_state &disc, sim_clock::duration elapsed) {
  constexpr double longest_disc_seconds = double{max_tracks} * max_track_seconds;
  const double seconds = std::chrono::duration<double>(elapsed).count() * disc.speed;
  // The hold comes before the rounding, since a double too large for the clock's integer ticks
  // cannot be converted to them.
  const double held = std::min(seconds, longest_disc_seconds);
  return std::chrono::round<sim_clock::duration>(std::chrono::duration<double>(held));
}

// The position as minutes, seconds and hundredths: "1:02.45".
std::string position_text(sim_clock::duration position) {
  // duration_cast cuts toward zero, so a position just short of the track's end is not shown as
  // the end. 62.45 seconds give 6245 hundredths: 6245 / 6000 is 1, 62 % 60 is 2 and 6245 % 100 is
  // 45, hence "1:02.45".
  const auto hundredths =
      std::chrono::duration_cast<std::chrono::duration<long long, std::centi>>(position).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld.%02lld", hundredths / 6000, hundredths / 100 % 60,
                hundredths % 100);
  return text;
}

const char *mode_word(play_mode mode) {
  switch (mode) {
    case play_mode::playing:
      return "playing";
    case play_mode::paused:
      return "paused";
    case play_mode::stopped:
      break;
  }
  return "stopped";
}

reply_lines status(disc_state &disc, std::string_view) {
  reply_lines reply = status_lines(disc);
  reply.emplace_back(ok_line);
  return reply;
}

// Starts playing: resumes a paused disc, starts a stopped one at its
// track, and loads an ejected disc first.
reply_lines play(disc_state &disc, std::string_view) {
  if (!disc.loaded) {
    disc.loaded = true;
    go_to_track(disc, 1);
  }
  disc.mode = play_mode::playing;
  return ok();
}

// Rewinds to the start of the current track, not to the first one. Without a disc it changes
// nothing and still answers "OK".
reply_lines stop(disc_state &disc, std::string_view) {
  if (disc.loaded) {
    disc.mode = play_mode::stopped;
    disc.position = {};
  }
  return ok();
}

// Pauses a playing disc and resumes a paused one.
reply_lines pause(disc_state &disc, std::string_view) {
  if (!disc.loaded) return error("no disc");
  if (disc.mode == play_mode::stopped) return error("not playing");
  disc.mode = disc.mode == play_mode::playing ? play_mode::paused : play_mode::playing;
  return ok();
}

reply_lines eject(disc_state &disc, std::string_view) {
  disc.loaded = false;
  disc.mode = play_mode::stopped;
  go_to_track(disc, 1);
  return ok();
}

// The mode is kept, so a paused disc stays paused at the start of the new track; at the last track
// the command is refused and the position stays.
reply_lines next(disc_state &disc, std::string_view) {
  if (!disc.loaded) return error("no disc");
  if (disc.track >= track_count(disc)) return error("already at the last track");
  go_to_track(disc, disc.track + 1);
  return ok();
}

reply_lines previous(disc_state &disc, std::string_view) {
  if (!disc.loaded) return error("no disc");
  if (disc.track <= 1) return error("already at the first track");
  go_to_track(disc, disc.track - 1);
  return ok();
}

// Moves the volume by a signed step ("+10", "-5"), held within 0 to 100.
reply_lines volume(disc_state &disc, std::string_view step) {
  const bool signed_step = !step.empty() && (step[0] == '+' || step[0] == '-');
  // The sign test comes first because substr(1) throws on an empty step. The size limit leaves a
  // sign and three digits: "+0100" is refused here, while "+999" passes and is refused as beyond
  // 100.
  if (!signed_step || !all_digits(step.substr(1)) || step.size() > 4)
    return error("VOLUME wants a signed step from -100 to +100, not " + shown(step));
  const int amount = std::atoi(std::string(step.substr(1)).c_str());
  if (amount > 100) return error("VOLUME step " + shown(step) + " is beyond 100");
  // The sum is held, not refused: "+10" at volume 95 gives 100.
  disc.volume = std::clamp(disc.volume + (step[0] == '-' ? -amount : amount), 0, 100);
  return ok();
}

reply_lines select_device(disc_state &disc, std::string_view name) {
  if (name.empty()) return error("device wants a device name");
  // Device names must match exactly, case included, unlike the command words.
  const auto known = std::find(disc.devices.begin(), disc.devices.end(), name);
  if (known == disc.devices.end()) return error("no such device: " + shown(name));
  disc.device = *known;
  return ok();
}

// A row of the command table. With takes_argument false, a line with anything after the word, even
// a lone blank, is refused before run is called; with true, run may still get an empty argument
// and must answer for it.
struct command {
  const char *word;
  bool takes_argument;
  reply_lines (*run)(disc_state &, std::string_view);
};

constexpr command commands[] = {
    {"device", true, select_device}, {"STATUS", false, status},     {"PLAY", false, play},
    {"STOP", false, stop},           {"PAUSE", false, pause},       {"EJECT", false, eject},
    {"NEXT", false, next},           {"PREVIOUS", false, previous}, {"VOLUME", true, volume},
};

bool same_word(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal takes the length from a alone and
  // would read past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(x) == lower(y);
         });
}

const command *find_command(std::string_view word) {
  for (const command &candidate : commands) {
    if (same_word(candidate.word, word)) return &candidate;
  }
  return nullptr;
}

// One track length, "185" or "3:05", in seconds; -1 when malformed, zero or
// longer than a track may be.
int track_length_value(std::string_view entry) {
  const size_t colon = entry.find(':');
  const bool has_minutes = colon != std::string_view::npos;
  const std::string_view minutes = has_minutes ? entry.substr(0, colon) : "0";
  const std::string_view seconds = has_minutes ? entry.substr(colon + 1) : entry;
  if (!all_digits(minutes) || !all_digits(seconds)) return -1;
  const int rest = std::atoi(std::string(seconds).c_str());
  // After a colon the seconds need two digits and stay below 60: "3:05" is 3 * 60 + 5 = 185, while
  // "3:5" and "3:65" are malformed. Without a colon, "185" is taken as it stands.
  if (has_minutes && (seconds.size() != 2 || rest > 59)) return -1;
  const int length = std::atoi(std::string(minutes).c_str()) * 60 + rest;
  return length > 0 && length <= max_track_seconds ? length : -1;
}

}  // namespace

std::vector<int> default_track_seconds() {
  return {3 * 60 + 12, 4 * 60 + 5,  2 * 60 + 48, 5 * 60 + 31, 3 * 60 + 57, 4 * 60 + 22,
          3 * 60 + 3,  6 * 60 + 10, 2 * 60 + 35, 4 * 60 + 47, 3 * 60 + 38, 7 * 60 + 2};
}

// The track list must not be empty, as advance looks up the current track's length. The first
// device becomes the selected one; with no devices the name is left at its default.
disc_state make_disc(std::vector<int> track_seconds, std::vector<std::string> devices, double speed,
                     sim_clock::time_point now) {
  disc_state disc;
  disc.track_seconds = std::move(track_seconds);
  disc.devices = std::move(devices);
  if (!disc.devices.empty()) disc.device = disc.devices.front();
  disc.speed = speed;
  disc.updated = now;
  return disc;
}

// Moves the disc to now, across as many track ends as the time covers, and stops it at track 1
// after the last. A clock that went back counts as no time passed.
void advance(disc_state &disc, sim_clock::time_point now) {
  const auto elapsed = std::max(now - disc.updated, sim_clock::duration::zero());
  // Set even when the disc is not playing; otherwise the time spent paused or stopped would be
  // played at once on resuming.
  disc.updated = now;
  if (!disc.loaded || disc.mode != play_mode::playing) return;
  disc.position += disc_time(disc, elapsed);
  // A position equal to the length is already the start of the next track, so the position ends up
  // below the track's length. With tracks of 192 and 245 seconds, 190 plus 10 gives 200, which is
  // 8 seconds into track 2.
  while (disc.position >= track_length(disc, disc.track)) {
    disc.position -= track_length(disc, disc.track);
    if (disc.track == track_count(disc)) {
      disc.mode = play_mode::stopped;
      go_to_track(disc, 1);
      return;
    }
    ++disc.track;
  }
}

std::vector<std::string> status_lines(const disc_state &disc) {
  const std::string volume = "volume " + std::to_string(disc.volume);
  // Without a disc there is no word in angle brackets, and no track or position is given.
  if (!disc.loaded) return {"no disc", volume + ", device " + disc.device};
  return {
      std::string("<") + mode_word(disc.mode) + ">",
      "track = " + std::to_string(disc.track) + ", position = " + position_text(disc.position),
      volume + ", device " + disc.device + ", tracks " + std::to_string(track_count(disc)),
  };
}

std::vector<std::string> handle_command(disc_state &disc, sim_clock::time_point now,
                                        std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  // Everything after the first blank is the argument, further blanks included. A line that starts
  // with a blank has an empty word and is refused.
  const std::string_view argument =
      blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  if (word.empty()) return error("empty command");
  const command *found = find_command(word);
  if (!found) return error("unknown command " + shown(word));
  if (!found->takes_argument && blank != std::string_view::npos) {
    return error(std::string(found->word) + " takes no argument");
  }
  // The time up to now must be counted in the old mode, before the handler changes it: a PAUSE
  // after 5 seconds of play at speed 1 first adds those 5 seconds. A line refused above leaves the
  // disc untouched, and its time is counted at the next accepted command.
  advance(disc, now);
  return found->run(disc, argument);
}

// Returns 0, or -1 with track_seconds unchanged, as the lengths are gathered apart and moved over
// at the end. One bad entry refuses the whole list, and so does an empty text or a trailing comma,
// each of which leaves an empty entry.
int parse_track_list(std::string_view text, std::vector<int> &track_seconds) {
  std::vector<int> lengths;
  while (true) {
    const size_t comma = text.find(',');
    const int length = track_length_value(text.substr(0, comma));
    if (length < 0 || lengths.size() >= static_cast<size_t>(max_tracks)) return -1;
    lengths.push_back(length);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  track_seconds = std::move(lengths);
  return 0;
}

int parse_speed(const char *text, double &speed) {
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  // Refuses text with no number, text with something after it such as "2x", and values out of
  // double's range, which strtod reports through errno alone.
  if (end == text || *end != '\0' || errno != 0) return -1;
  // strtod also reads "inf" and "nan"; a NaN would slip through both comparisons, so isfinite is
  // needed.
  if (!std::isfinite(value) || value <= 0 || value > max_speed) return -1;
  speed = value;
  return 0;
}
