// tondrik whose waits handle signals only as they return, with a key or a
// socket ready or the time-out, as FreeBSD's ppoll may: the order of events
// that Linux's own ppoll never shows.
#include "control/control.h"
#include "front/front.h"
#include "late_signals.h"

int main(int argc, char **argv) {
  replace_signal_wait(support::ppoll_handling_on_return);
  return run_front(argc, argv);
}
