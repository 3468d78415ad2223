// The simulated disc drive of quorin-sim: its state and the daemon commands
// that act on it.  Pure: the caller passes the time in and writes the reply
// lines out, so every command can be tried without a socket or a clock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

using sim_clock = std::chrono::steady_clock;

enum class play_mode { stopped, playing, paused };

// What quorin-sim knows about its drive and the disc in it.
struct disc_state {
  std::vector<int> track_seconds;    // the length of each track of the disc
  std::vector<std::string> devices;  // the names "device" accepts
  std::string device;                // the selected one
  double speed = 1;                  // disc seconds played per real second
  bool loaded = true;                // false after EJECT
  play_mode mode = play_mode::stopped;
  int track = 1;                    // counted from 1
  sim_clock::duration position{};   // into the track, as of `updated`
  sim_clock::time_point updated{};  // when position was last brought forward
  int volume = 50;                  // 0 to 100
};

// Track lengths of the disc played when none are given: a dozen songs.
std::vector<int> default_track_seconds();

// A disc in the stopped state at the start of track 1 with the given tracks
// and devices (the first device selected), its clock starting at now.
disc_state make_disc(std::vector<int> track_seconds, std::vector<std::string> devices, double speed,
                     sim_clock::time_point now);

// Brings the position forward to now: a playing disc moves on by the time
// since the last update times the speed, across track ends into the next
// track, and past the end of the last track into the stopped state.
void advance(disc_state &disc, sim_clock::time_point now);

// Carries out one command line (without its line end) at time now and
// returns the reply: zero or more informational lines, then "OK" or a line
// beginning "ERROR: ".
std::vector<std::string> handle_command(disc_state &disc, sim_clock::time_point now,
                                        std::string_view line);

// The informational lines of a STATUS reply for the disc as it stands.
std::vector<std::string> status_lines(const disc_state &disc);

// Reads a comma list of track lengths, each in seconds ("185") or minutes
// and seconds ("3:05").  Returns 0, or -1 when an entry is malformed, zero,
// too long, or there are more tracks than a disc holds.
int parse_track_list(std::string_view text, std::vector<int> &track_seconds);

// Reads a clock speed: a positive decimal number up to max_speed.
// Returns 0, or -1 when the text is not one.
int parse_speed(const char *text, double &speed);

inline constexpr int max_tracks = 99;
inline constexpr int max_track_seconds = 100 * 60 - 1;  // 99:59
inline constexpr double max_speed = 10000;
