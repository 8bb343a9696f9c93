// Program entry: everything happens in run_program.

#include "frontend/cli.h"

int main(int argc, char** argv) { return run_program(argc, argv); }
