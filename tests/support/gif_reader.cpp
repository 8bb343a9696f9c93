// The GIF reader: sub-blocks gathered, LZW data decoded code by code.

#include "tests/support/gif_reader.h"

#include <cstddef>

namespace {

int word(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8);
}

// Each table entry is a prefix code plus one last pixel, with the string's first pixel kept in
// first. Only an end code can set decode_ok; the other exits keep the pixels decoded so far.
void decode_lzw(parsed_gif& g) {
  const int clear = 1 << g.code_size, end = clear + 1;
  std::vector<int> prefix(4096), first(4096);
  std::vector<std::uint8_t> suffix(4096);
  for (int i = 0; i < clear; i++) {
    prefix[i] = -1;
    suffix[i] = static_cast<std::uint8_t>(i);
    first[i] = i;
  }
  // For code_size 2, clear is 4, end is 5, the first free code is 6 and reading starts at 3 bits.
  int width = g.code_size + 1, next = clear + 2, prev = -1;
  std::size_t bitpos = 0;
  const std::size_t total_bits = g.data.size() * 8;
  std::vector<std::uint8_t> str;
  auto emit = [&](int code) {
    str.clear();
    // The prefix chain gives the last pixel first, hence the reversed insert.
    for (int c = code; c >= 0; c = prefix[c]) str.push_back(suffix[c]);
    g.pixels.insert(g.pixels.end(), str.rbegin(), str.rend());
  };
  for (;;) {
    if (bitpos + width > total_bits) return;  // ran out: no end code
    int code = 0;
    for (int i = 0; i < width; i++, bitpos++)
      code |= ((g.data[bitpos / 8] >> (bitpos % 8)) & 1) << i;
    if (width > g.max_width) g.max_width = width;
    if (code == clear) {
      if (next == 4096) g.clears_at_full++;
      width = g.code_size + 1;
      next = clear + 2;
      prev = -1;
      continue;
    }
    if (code == end) {
      // The rest of the last byte may only hold padding.
      g.decode_ok = (total_bits - bitpos) < 8;
      return;
    }
    if (prev < 0) {
      // The first code after a clear has no predecessor, so it must be a literal and adds no
      // entry.
      if (code >= clear) return;
      emit(code);
    } else {
      if (code > next || (code == next && next == 4096)) return;
      // A code equal to next names the entry about to be stored: the previous string plus its own
      // first pixel. With code_size 2, codes 1, 6 give 1, then 1 1.
      int f = code == next ? first[prev] : first[code];
      if (next < 4096) {
        prefix[next] = prev;
        suffix[next] = static_cast<std::uint8_t>(f);
        first[next] = first[prev];
        next++;
      }
      emit(code);
    }
    prev = code;
    // Storing entry 7 makes next 8, so the following code is read with 4 bits; the width stays at
    // 12 once reached.
    if (next == (1 << width) && width < 12) width++;
  }
}

}  // namespace

parsed_gif parse_gif(const std::vector<std::uint8_t>& b) {
  parsed_gif g;
  if (b.size() < 13) return g;
  g.signature.assign(b.begin(), b.begin() + 6);
  g.screen_width = word(b, 6);
  g.screen_height = word(b, 8);
  g.flags = b[10];
  std::size_t at = 13;
  // Three bytes per colour: low flag bits of 1 mean 4 colours, 12 bytes.
  std::size_t table = 3u << ((g.flags & 7) + 1);
  if (b.size() < at + table + 11) return g;
  g.color_table.assign(b.begin() + at, b.begin() + at + table);
  at += table;
  if (b[at] != 0x2C) return g;
  g.left = word(b, at + 1);
  g.top = word(b, at + 3);
  g.width = word(b, at + 5);
  g.height = word(b, at + 7);
  g.image_flags = b[at + 9];
  g.code_size = b[at + 10];
  at += 11;
  while (at < b.size() && b[at] != 0) {
    std::size_t n = b[at];
    if (at + 1 + n > b.size()) return g;
    g.block_sizes.push_back(static_cast<int>(n));
    g.data.insert(g.data.end(), b.begin() + at + 1, b.begin() + at + 1 + n);
    at += 1 + n;
  }
  // The size test comes first, so both reads stay in range.
  g.trailer_ok = at + 2 == b.size() && b[at] == 0 && b[at + 1] == 0x3B;
  decode_lzw(g);
  return g;
}
