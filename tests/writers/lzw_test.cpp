#include "writers/lzw.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/gif_reader.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/lzw_twins.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using lzw_twins::append;
using lzw_twins::compressors;
using lzw_twins::twin_output;

// The codes of a compressed stream, read back at the widths a GIF reader
// uses, to show what a case exercised.
struct code_summary {
  int widest = 0;
  int clears = 0;  // clear codes after the first
  bool ended = false;
};

code_summary summarize(const bytes& blocks, int initial_bits) {
  bytes data;
  for (std::size_t at = 0; at < blocks.size(); at += 1 + blocks[at])
    data.insert(data.end(), blocks.begin() + static_cast<long>(at) + 1,
                blocks.begin() + static_cast<long>(at) + 1 + blocks[at]);
  code_summary s;
  const int clear = 1 << (initial_bits - 1);
  int width = initial_bits, next = clear + 2;
  bool first = true;
  std::size_t pos = 0;
  while (pos + static_cast<std::size_t>(width) <= data.size() * 8) {
    int code = 0;
    for (int i = 0; i < width; i++, pos++)
      code |= ((data[pos / 8] >> (pos % 8)) & 1) << i;
    if (width > s.widest) s.widest = width;
    if (code == clear) {
      if (!first) s.clears++;
      first = true;
      width = initial_bits;
      next = clear + 2;
      continue;
    }
    if (code == clear + 1) {
      s.ended = true;
      break;
    }
    if (!first && next < 4096) next++;
    first = false;
    if (next == (1 << width) && width < 12) width++;
  }
  return s;
}

bytes random_stream(std::mt19937& rng, std::size_t size, unsigned values,
                    unsigned max_run) {
  bytes b(size);
  for (std::size_t i = 0; i < size;) {
    auto v = static_cast<std::uint8_t>(rng() % values);
    std::size_t run = 1 + rng() % max_run;
    for (; run > 0 && i < size; run--) b[i++] = v;
  }
  return b;
}

// Every code size, on independent random indexes (the table fills and
// clears many times), short runs and long runs, fed row by row.
TEST(LzwCompressor, MatchesPlainForEveryCodeSize) {
  std::mt19937 rng(2024);
  compressors c;
  for (int code_size = 2; code_size <= 8; code_size++) {
    const unsigned colors = 1u << code_size;
    struct stream_case {
      std::size_t size;
      unsigned max_run;
      const char* note;
    } cases[] = {
        {200000, 1, "independent indexes"},
        {300000, 4, "short runs"},
        {400000, 60, "long runs"},
    };
    for (const stream_case& s : cases) {
      SCOPED_TRACE(testing::Message()
                   << "code size " << code_size << ", " << s.note);
      const bytes in = random_stream(rng, s.size, colors, s.max_run);
      twin_output out = c.run(in, code_size + 1, {997});
      ASSERT_EQ(out.fast, out.plain);
      code_summary sum = summarize(out.fast, code_size + 1);
      EXPECT_TRUE(sum.ended);
      EXPECT_EQ(sum.widest, 12);
      EXPECT_GE(sum.clears, 1) << "the table must fill and clear";
    }
  }
}

// Structured streams: one value for millions of bytes (strings of
// thousands of bytes), a ramp that repeats (the table fills with one
// long chain), a dithered pattern, bytes above the colour count (codes
// wider than their width spill into the next ones), and pieces of every
// awkward size including empty calls.
TEST(LzwCompressor, MatchesPlainOnStructuredStreams) {
  std::mt19937 rng(77);
  compressors c;
  struct structured_case {
    int code_size;
    bytes in;
    std::vector<std::size_t> pieces;
    const char* note;
  };
  bytes ramp(600000);
  for (std::size_t i = 0; i < ramp.size(); i++)
    ramp[i] = static_cast<std::uint8_t>(i % 251);
  bytes dither(800000);
  for (std::size_t i = 0; i < dither.size(); i++) {
    const std::size_t x = i % 3000, y = i / 3000;
    dither[i] = static_cast<std::uint8_t>((x / 40 + y / 30) % 200 +
                                          ((x + y) & 1) * 3 + (rng() % 5 == 0));
  }
  bytes wide = random_stream(rng, 100000, 256, 3);
  std::vector<structured_case> cases = {
      {8, bytes(20000000, 0x5A), {1 << 20}, "20 million equal bytes"},
      {2, bytes(3000000, 1), {4000}, "a long run, code size 2"},
      {8, ramp, {4000}, "repeating ramp"},
      {8, dither, {3000}, "dithered pattern"},
      {2, wide, {333}, "bytes beyond a code size of 2"},
      {5, wide, {0, 1, 2, 255, 4080, 4081}, "pieces of every size"},
      {3, bytes{}, {0}, "nothing compressed"},
      {3, bytes{7}, {1}, "one byte"},
  };
  for (const structured_case& s : cases) {
    SCOPED_TRACE(s.note);
    twin_output out = c.run(s.in, s.code_size + 1, s.pieces);
    ASSERT_EQ(out.fast, out.plain);
    bool valid = true;
    for (std::uint8_t v : s.in) valid = valid && v < (1 << s.code_size);
    if (valid) {
      EXPECT_TRUE(summarize(out.fast, s.code_size + 1).ended);
    }
  }
}

// The data bytes of a sub-block stream.
std::size_t data_bytes(const bytes& blocks) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < blocks.size(); at += 1 + blocks[at])
    n += blocks[at];
  return n;
}

// Data that ends exactly where the fast compressor hands over a
// full run of 16 sub-blocks, and one byte either side of it: no empty
// sub-block may follow, none may be lost.
TEST(LzwCompressor, MatchesPlainWhereTheBlockBufferFills) {
  std::mt19937 rng(31);
  const bytes stream = random_stream(rng, 12000, 256, 1);
  compressors c;
  int found[3] = {};
  for (std::size_t len = 3000; len < 12000; len++) {
    if (found[0] + found[1] + found[2] == 3) break;
    const bytes in(stream.begin(), stream.begin() + static_cast<long>(len));
    bytes plain;
    lzw_start_plain(*c.plain, 9, append, &plain);
    lzw_compress_plain(*c.plain, in.data(), in.size());
    lzw_finish_plain(*c.plain);
    const std::size_t n = data_bytes(plain) % (16 * 255);
    const int which = n == 0 ? 0 : n == 1 ? 1 : n == 16 * 255 - 1 ? 2 : -1;
    if (which < 0 || found[which]) continue;
    found[which] = 1;
    SCOPED_TRACE(testing::Message() << len << " bytes in");
    EXPECT_EQ(c.run(in, 9, {len}).fast, plain);
  }
  EXPECT_EQ(found[0] + found[1] + found[2], 3);
}

// A compressor started again on the table of its last run (an image that
// ends with a half-full table) gives what a fresh one gives.
TEST(LzwCompressor, RestartClearsTheLastRun) {
  std::mt19937 rng(5);
  compressors c;
  const bytes first = random_stream(rng, 3000, 64, 3);
  const bytes second = random_stream(rng, 50000, 64, 3);
  c.run(first, 7, {3000});
  twin_output again = c.run(second, 7, {1000});
  compressors fresh;
  twin_output clean = fresh.run(second, 7, {1000});
  EXPECT_EQ(again.fast, clean.fast);
  EXPECT_EQ(again.fast, again.plain);
}

// Real index streams: corpus photos decoded to GIF files at colour counts
// that give code sizes 2 to 8, through the writer's rows (grey, plain
// mapping) and through both fused mapping loops (two-pass and one-pass
// dithering). Each file's data, read back to indexes, goes through both
// compressors row by row as the writer feeds them; both must give the
// file's own sub-blocks.
TEST(LzwCompressor, MatchesPlainOnCorpusIndexes) {
  struct corpus_case {
    const char* file;
    int colors;  // 0: the default 256
    bool one_pass, dither, grey;
    int code_size;
  };
  const corpus_case cases[] = {
      {"phone-apple-iphone4-01.jpg", 0, false, true, false, 8},
      {"phone-apple-iphone4-01.jpg", 256, true, true, false, 8},
      {"camera-olympus-em10-01.jpg", 2, true, true, true, 2},
      {"camera-olympus-em10-01.jpg", 8, false, true, false, 3},
      {"camera-olympus-em10-01.jpg", 16, true, true, false, 4},
      {"camera-nikon-p6000-01.jpg", 32, false, true, false, 5},
      {"camera-nikon-p6000-01.jpg", 100, false, false, false, 7},
      {"camera-nikon-p6000-01.jpg", 0, false, true, true, 8},
  };
  compressors c;
  for (const corpus_case& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << k.file << ", " << k.colors << " colours"
                 << (k.one_pass ? ", -1" : "") << (k.grey ? ", grey" : ""));
    const fixture::bytes jpg =
        fixture::read_bytes(fixture::corpus_dir() + "/" + k.file);
    if (jpg.empty()) GTEST_SKIP() << "the corpus is not available";
    option_settings settings;
    settings.requested_colors = k.colors;
    settings.want_two_pass = !k.one_pass;
    settings.want_dithering = k.dither;
    settings.want_grayscale = k.grey;
    const fixture::decoded d = fixture::decode_in_memory(jpg, settings);
    ASSERT_EQ(d.status, 0) << d.messages;
    const parsed_gif g = parse_gif(bytes(d.output.begin(), d.output.end()));
    ASSERT_TRUE(g.decode_ok);
    ASSERT_EQ(g.code_size, k.code_size);
    EXPECT_GT(g.clears_at_full, 0) << "the table must fill and clear";
    bytes file_blocks;
    std::size_t at = 0;
    for (int n : g.block_sizes) {
      file_blocks.push_back(static_cast<std::uint8_t>(n));
      file_blocks.insert(file_blocks.end(),
                         g.data.begin() + static_cast<long>(at),
                         g.data.begin() + static_cast<long>(at + n));
      at += static_cast<std::size_t>(n);
    }
    const twin_output out =
        c.run(g.pixels, g.code_size + 1, {static_cast<std::size_t>(g.width)});
    ASSERT_EQ(out.fast, out.plain);
    EXPECT_EQ(out.fast, file_blocks);
  }
}

}  // namespace
