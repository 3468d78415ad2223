// The panel as the end-to-end tests expect to read it on the screen: the
// frame, where the fields go, and the rows with fields in their places.
#pragma once

#include <string>
#include <vector>

// The frame's rows as the panel draws them, the program's name filled in.
inline const std::vector<std::string> frame_rows = {
    "  _____________________________________",   //
    " |                                     |",  //
    " | tondrik -                      Quit |",  //
    " |  __________                         |",  //
    " | |          |  Play      Stop        |",  //
    " | |          |  SPC pause Eject   +/- |",  //
    " | |__________|  Rew       Forward     |",  //
    " |_____________________________________|",  //
};

// Where the status readout writes its fields, and how wide they are at least.
constexpr int state_row = 2, state_col = 13, state_width = 9;
constexpr int time_row = 5, time_col = 5, time_width = 8;

// text padded with blanks to width, as "%-*s" prints it.
inline std::string padded(const std::string &text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The row with text written over it from col on, as the terminal shows it.
inline std::string overlay(std::string row, size_t col, const std::string &text) {
  if (row.size() < col + text.size()) row.resize(col + text.size(), ' ');
  row.replace(col, text.size(), text);
  return row;
}

// text without its trailing blanks, as a screen row reads.
inline std::string trimmed(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The eight rows of the frame with a state word (as shown, before its
// padding) and a time in their places, each as the screen reads it.
inline std::vector<std::string> panel_rows(const std::string &shown_state,
                                           const std::string &time) {
  std::vector<std::string> rows = frame_rows;
  rows[state_row] = overlay(rows[state_row], state_col, padded(shown_state, state_width));
  rows[time_row] = overlay(rows[time_row], time_col, time);
  for (auto &row : rows) row = trimmed(row);
  return rows;
}
