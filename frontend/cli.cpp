// Placeholder command line: decodes each named file to PPM on stdout.

#include "frontend/cli.h"

#include <cstdio>

#include "frontend/decode.h"

int run_program(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: unpix [switches] inputfile(s)\n");
    return 1;
  }
  option_settings s;
  s.output_format = 1;
  for (int i = 1; i < argc; i++) {
    std::FILE* in = std::fopen(argv[i], "rb");
    if (!in) continue;
    int status = decode_stream(in, stdout, s);
    std::fclose(in);
    if (status) return 1;
  }
  return 0;
}
