// The shared corpus of real JPEG files beside the repository
// (../shared/corpus): its manifest rows, the sequential files among them
// and their bytes. Touches nothing outside the corpus directory, which it
// only reads.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/jpeg_writer.h"

namespace fixture {

// One manifest row: the columns the tests and benchmarks select by.
struct corpus_file {
  std::string name, sof;
  int width = 0, height = 0, components = 0;
  int scans = 0;   // 0 where the manifest gives none
  long size = 0;   // bytes
  std::string note;
};

// GoogleTest prints a parameter row by its name.
inline void PrintTo(const corpus_file& f, std::ostream* os) { *os << f.name; }

// The corpus directory, beside the source tree (UNPIX_SOURCE_DIR is
// defined for the test program).
#ifdef UNPIX_SOURCE_DIR
inline std::string corpus_dir() {
  return std::string(UNPIX_SOURCE_DIR) + "/../shared/corpus";
}
#endif

// The rows of MANIFEST.tsv in dir, in its order; empty when it cannot be
// read.
std::vector<corpus_file> read_manifest(const std::string& dir);

// The sequential 8-bit files (SOF0, SOF1) of dir with a height in the
// frame header; an empty name stands for a missing corpus, so that a
// parameterized test can skip.
std::vector<corpus_file> sequential_files(const std::string& dir);

// A test-name form of the file name: letters and digits kept, everything
// else "_"; "absent" for the missing-corpus row.
std::string test_name(const corpus_file& f);

// The file's bytes; empty when it cannot be read.
bytes read_bytes(const std::string& path);

}  // namespace fixture
