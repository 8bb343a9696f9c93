#include "writers/interleave.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/kernel_levels.h"

namespace {

constexpr std::size_t guard = 32;
constexpr sample guard_byte = 0xA5;

struct named_routine {
  const char* name;
  interleave_routine* routine;
};

std::vector<named_routine> routines() {
  std::vector<named_routine> r;
  for (kernel_level level : kernel_levels_here())
    r.push_back({kernel_level_name(level), interleave_planes(level)});
  return r;
}

// Random planes exactly `width` wide (so reading past them is a sanitizer
// error), every width across the 16- and 32-pixel steps and their tails;
// the output must be the pixels in order with the guard bytes after it
// intact.
TEST(Interleave, PlanesEveryWidth) {
  std::mt19937 rng(11);
  for (const named_routine& r : routines()) {
    SCOPED_TRACE(r.name);
    for (std::size_t width = 1; width <= 200; width++) {
      SCOPED_TRACE(width);
      std::vector<sample> planes[3];
      for (auto& p : planes) {
        p.resize(width);
        for (sample& s : p) s = static_cast<sample>(rng());
      }
      std::vector<sample> expected(3 * width + guard, guard_byte);
      for (std::size_t i = 0; i < width; i++)
        for (std::size_t c = 0; c < 3; c++) expected[3 * i + c] = planes[c][i];
      std::vector<sample> out(3 * width + guard, guard_byte);
      r.routine(planes[0].data(), planes[1].data(), planes[2].data(),
                out.data(), width);
      ASSERT_EQ(out, expected);
    }
  }
}

// Indexes through 4-byte entries whose pad bytes differ from every colour
// byte: the pad byte must never reach the output or the guard bytes.
TEST(Interleave, MappedPixelsEveryWidth) {
  std::mt19937 rng(12);
  mapped_pixel map[256];
  for (mapped_pixel& e : map) {
    for (int c = 0; c < 3; c++) e[c] = static_cast<sample>(rng() % 200);
    e[3] = 0xEE;
  }
  for (std::size_t width = 1; width <= 100; width++) {
    SCOPED_TRACE(width);
    std::vector<sample> in(width);
    for (sample& s : in) s = static_cast<sample>(rng());
    std::vector<sample> expected(3 * width + guard, guard_byte);
    for (std::size_t i = 0; i < width; i++)
      for (std::size_t c = 0; c < 3; c++) expected[3 * i + c] = map[in[i]][c];
    std::vector<sample> out(3 * width + guard, guard_byte);
    expand_mapped_pixels(in.data(), map, out.data(), width);
    ASSERT_EQ(out, expected);
  }
}

}  // namespace
