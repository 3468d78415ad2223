/*
 * Hands the command line to run_front and returns its status.
 */
#include "front/front.h"

int main(int argc, char **argv) {
  return run_front(argc, argv);
}
