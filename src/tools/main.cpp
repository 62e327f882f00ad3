/*
 * Hands the arguments to RunCli and returns its result as the exit status.
 */
#include "command.hpp"

int main(int argc, char** argv) {
  return dartline::tools::RunCli(argc, argv);
}
