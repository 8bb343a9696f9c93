// Command line: switches, usage text, version banner, stop signals, and the
// loop over the file arguments.
#pragma once

// The whole program; returns the exit status.
int run_program(int argc, char** argv);
