/*
 * Turns the tab-separated manifest into rows, narrows them to those a parameterized test can
 * decode, and supplies a test name and the bytes for a file. sequential_files filters what
 * read_manifest returns and never hands back an empty list: with nothing to offer it yields one
 * nameless row, which test_name spells "absent".
 */
#include "tests/support/corpus.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fixture {

std::vector<corpus_file> read_manifest(const std::string& dir) {
  std::vector<corpus_file> files;
  std::ifstream in(dir + "/MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> col;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) col.push_back(field);
    if (col.size() < 8) continue;
    // Makes col[11] to col[13] valid to index; an absent scan count or size is then an empty
    // string, which converts to 0.
    col.resize(14);  // the later columns may be missing
    corpus_file f;
    f.name = col[0];
    f.sof = col[4];
    f.width = std::atoi(col[5].c_str());
    f.height = std::atoi(col[6].c_str());
    f.components = std::atoi(col[7].c_str());
    f.scans = std::atoi(col[11].c_str());
    f.size = std::atol(col[12].c_str());
    f.note = col[13];
    files.push_back(f);
  }
  return files;
}

std::vector<corpus_file> sequential_files(const std::string& dir) {
  std::vector<corpus_file> chosen;
  for (const corpus_file& f : read_manifest(dir))
    if ((f.sof == "SOF0" || f.sof == "SOF1") && f.height > 0)
      chosen.push_back(f);
  if (chosen.empty()) chosen.push_back({});
  return chosen;
}

std::string test_name(const corpus_file& f) {
  std::string n = f.name.empty() ? "absent" : f.name;
  // GoogleTest takes only letters, digits and underscores in parameter names, so a-1.jpg becomes
  // a_1_jpg.
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fixture
