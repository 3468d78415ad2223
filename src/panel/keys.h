// The panel's key table: which key sends which daemon command.
#pragma once

#include <cstddef>

enum class key_action { command, quit };

struct key_binding {
  int key;
  key_action action;
  const char *command;  // the daemon command, for key_action::command
};

// One entry per key, in the order the panel's labels name them.
inline constexpr key_binding key_table[] = {
    {'P', key_action::command, "PLAY"},       {'p', key_action::command, "PLAY"},
    {'S', key_action::command, "STOP"},       {'s', key_action::command, "STOP"},
    {' ', key_action::command, "PAUSE"},      {'E', key_action::command, "EJECT"},
    {'e', key_action::command, "EJECT"},      {'+', key_action::command, "VOLUME +10"},
    {'-', key_action::command, "VOLUME -10"}, {'R', key_action::command, "PREVIOUS"},
    {'r', key_action::command, "PREVIOUS"},   {'F', key_action::command, "NEXT"},
    {'f', key_action::command, "NEXT"},       {'N', key_action::command, "NEXT"},
    {'n', key_action::command, "NEXT"},       {'Q', key_action::quit, nullptr},
    {'q', key_action::quit, nullptr},
};

// The binding of key, or nullptr for a key with no action.
const key_binding *find_key(int key);
