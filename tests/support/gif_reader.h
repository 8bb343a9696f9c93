// A GIF reader for the tests and benchmarks, written from the GIF format
// description and independent of the writer: a file taken apart into its
// screen, colour table, image descriptor and sub-blocks, with its LZW data
// decoded and what the decoding met recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct parsed_gif {
  std::string signature;
  int screen_width = 0, screen_height = 0;
  int flags = 0;
  std::vector<std::uint8_t> color_table;  // 3 * 2^B bytes
  int left = -1, top = -1, width = 0, height = 0, image_flags = -1;
  int code_size = 0;
  std::vector<int> block_sizes;    // sub-block counts, terminator excluded
  std::vector<std::uint8_t> data;  // the concatenated sub-block data
  bool trailer_ok = false;         // 0x00 terminator then 0x3B, then the end
  // From decoding the data:
  std::vector<std::uint8_t> pixels;
  int max_width = 0;       // widest code read
  int clears_at_full = 0;  // clear codes read with all 4096 codes used
  bool decode_ok = false;  // ended with the end code, nothing bogus
};

// Takes a GIF87a file of one image apart; fields past the first thing that
// does not parse keep their defaults.
parsed_gif parse_gif(const std::vector<std::uint8_t>& file);
