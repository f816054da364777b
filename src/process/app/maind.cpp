/*
 * Passes the command line to maind_main, whose result becomes the exit status.
 */
#include "process/zolmar_daemon.hpp"

int main(int argc, char** argv) {
  return zolmar::maind_main(argc, argv);
}
