// The panel's frame as the end-to-end tests expect to read it on the screen.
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
