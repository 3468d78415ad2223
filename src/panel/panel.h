// Panel mode itself: the frame, the status readout and the loop that polls
// the status and turns keys into commands.  The terminal session, the
// signals and the key input each have a file of their own beside it.
#pragma once

#include "panel/pacing.h"

// Runs the panel on the control connection until the quit key, a stop
// signal (see signals.h), a failed status readout or the loss of the
// terminal; closes the connection.  Returns the exit status: 0, or
// EX_UNAVAILABLE when the terminal can't be set up.  When memory runs out
// the panel ends the same way, then reports it and returns EX_OSERR.
int run_panel();

// Asks the daemon for its status and writes the state word, track and
// position into the panel, keeping no more of the reply than the fields.
// Returns 0, or -1 with errno set when the exchange failed (its own cause),
// the daemon closed the connection before the reply's final line
// (ECONNRESET), the daemon answered with an error line or a text that can't
// be taken apart (EPROTO), or memory ran out (ENOMEM); the panel is then
// left as it was.  When read is given, a readout that succeeded also stores
// there the fields and the fraction of the second that time the next poll,
// and when its reply arrived.
int refresh_status(readout *read = nullptr);

// Clears the screen and prints the fixed frame at row 0, column 0, each row
// cut at the terminal's right edge and only the rows the terminal has.
void draw_panel();
