// tondrik whose output watch's timer raises its signal once more just
// before it is stopped: the last instant at which a watch signal can come,
// after the tear-down's last call that lets it in.
#include <signal.h>

#include "front/front.h"
#include "panel/terminal.h"

int main(int argc, char **argv) {
  set_watch_stop_hook([](int watch_signal) { raise(watch_signal); });
  return run_front(argc, argv);
}
