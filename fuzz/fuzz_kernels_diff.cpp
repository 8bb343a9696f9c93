// Differential fuzz target for the pixel kernels: the forms of every kernel
// level above plain that this processor runs against the plain twins, on
// inputs the fuzzer chooses. The first byte picks the kernel:
//   0: inverse DCT with sample store, block by block and a row of blocks
//      at a time, on blocks of coefficients times a quantization table
//      (both from the input, products wrapped to 16 bits as
//      dequantization stores them); then the row form for the coefficient
//      store, on the same coefficients taken as quantized zigzag entries
//      and the first block's table, against dequantization and the plain
//      block routine;
//   1 and 2: the 2:1 upsampling filter in both directions (the horizontal
//   one has a single form); 3: colour conversion.
// For the row kernels the next two bytes give the width (1..512) and one
// more the rows of a unit (1 or 2, bit 0) and the colour conversion (bits
// 1 to 3, modulo 5: YCbCr to RGB, CMYK to RGB, CMYK to grey, YCCK to RGB,
// YCCK to grey); the rest of the input fills the rows, repeated as needed.
// Every row is allocated exactly as wide as the kernel may read, so the
// sanitizers see any read beyond it, and the bytes past each output row must
// stay as they were. Aborts at the first difference.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "decoder/coefficients.h"
#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/state.h"
#include "fuzz/fuzz_common.h"
#include "pipeline/color.h"
#include "pipeline/upsample.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/stage_harness.h"
#include "transform/idct.h"

namespace {

[[noreturn]] void differ(const char* what, kernel_level level, std::size_t at) {
  std::fprintf(stderr, "%s: the %s form differs from the plain one at %zu\n",
               what, kernel_level_name(level), at);
  std::abort();
}

// Reads the input from the given position on, starting again at the
// beginning of the data part when it runs out (zeros when there is none).
struct byte_reader {
  const std::uint8_t* data;
  std::size_t size, pos = 0;
  std::uint8_t next() {
    if (size == 0) return 0;
    if (pos >= size) pos = 0;
    return data[pos++];
  }
};

void idct_blocks(const std::uint8_t* data, std::size_t size) {
  // 128 bytes of coefficients, then 128 bytes of quantization values, per
  // block; a short last block is completed with zeros.
  const std::size_t count = size / 256 + 1;
  std::vector<coef_block> blocks(count), stored(count);
  quant_table table;
  for (std::size_t n = 0; n < count; n++) {
    const std::size_t start = 256 * n;
    auto at = [&](std::size_t k) -> unsigned {
      return start + k < size ? data[start + k] : 0;
    };
    for (int i = 0; i < 64; i++) {
      const unsigned raw = at(2 * i) | at(2 * i + 1) << 8;
      unsigned q = at(128 + 2 * i) | at(129 + 2 * i) << 8;
      stored[n][i] = static_cast<coef>(raw);
      if (n == 0) table.entry[i] = static_cast<std::int16_t>(q);
      if (q == 0) q = 1;
      blocks[n][i] = static_cast<coef>(static_cast<std::uint16_t>(raw * q));
    }
  }
  std::vector<coef> copy(64 * count);
  std::memcpy(copy.data(), blocks.data(), count * sizeof(coef_block));
  // Eight rows of all blocks side by side, 16 bytes more to see overwrites.
  const std::size_t width = 8 * count + 16;
  auto rows_of = [&](std::vector<sample>& bytes, sample_row* rows) {
    bytes.assign(8 * width, 0x5A);
    for (int i = 0; i < 8; i++) rows[i] = &bytes[i * width];
  };
  std::vector<sample> want;
  sample_row want_rows[8];
  rows_of(want, want_rows);
  for (std::size_t n = 0; n < count; n++)
    inverse_dct_to_samples_plain(blocks[n], want_rows,
                                 static_cast<std::int32_t>(8 * n),
                                 clamp_table());
  // Each level block by block, then a whole row at a time.
  std::vector<sample> got;
  sample_row got_rows[8];
  auto compare = [&](const char* what, kernel_level level) {
    if (std::memcmp(blocks.data(), copy.data(), count * sizeof(coef_block)))
      differ("inverse DCT changed its block", level, 0);
    for (std::size_t k = 0; k < got.size(); k++)
      if (got[k] != want[k]) differ(what, level, k);
  };
  for (kernel_level level : fast_kernel_levels_here()) {
    rows_of(got, got_rows);
    for (std::size_t n = 0; n < count; n++)
      inverse_dct_to_samples(level)(
          blocks[n], got_rows, static_cast<std::int32_t>(8 * n), clamp_table());
    compare("inverse DCT", level);
    rows_of(got, got_rows);
    inverse_dct_row_to_samples(level)(blocks.data(),
                                      static_cast<std::int32_t>(count),
                                      got_rows, clamp_table());
    compare("inverse DCT of a row", level);
  }
  // The store's row form: its plain twin is dequantization and the plain
  // block routine.
  want.clear();
  rows_of(want, want_rows);
  for (std::size_t n = 0; n < count; n++) {
    coef_block natural[1];
    dequantize_store_blocks_plain(&stored[n], natural, 1, table);
    inverse_dct_to_samples_plain(
        natural[0], want_rows, static_cast<std::int32_t>(8 * n), clamp_table());
  }
  std::memcpy(copy.data(), stored.data(), count * sizeof(coef_block));
  for (kernel_level level : kernel_levels_here()) {
    rows_of(got, got_rows);
    inverse_dct_zigzag_row_to_samples(level)(stored.data(),
                                             static_cast<std::int32_t>(count),
                                             got_rows, clamp_table(), table);
    if (std::memcmp(stored.data(), copy.data(), count * sizeof(coef_block)))
      differ("store row inverse DCT changed its block", level, 0);
    for (std::size_t k = 0; k < got.size(); k++)
      if (got[k] != want[k]) differ("store row inverse DCT", level, k);
  }
}

// A set of rows, each its own allocation of exactly the given width.
struct row_set {
  std::vector<std::vector<sample>> data;
  std::vector<sample_row> ptrs;
  row_set(int count, std::size_t width, byte_reader* fill, sample pad = 0xC3)
      : data(static_cast<std::size_t>(count), std::vector<sample>(width, pad)) {
    for (auto& r : data) {
      if (fill)
        for (sample& x : r) x = fill->next();
      ptrs.push_back(r.data());
    }
  }
  sample_array get() { return ptrs.data(); }
};

void upsampler(std::int32_t w, int v, byte_reader& in) {
  const std::size_t width = static_cast<std::size_t>(w);
  row_set above(v, width, &in), cur(v, width, &in), below(v, width, &in);
  const int out_rows = 2 * v;
  // Output rows of the padded width and 16 bytes more, to see overwrites.
  const std::size_t out_width = 2 * width + 16;
  decoder_state st{};
  row_set want(out_rows, out_width, nullptr);
  upsample_double_both_plain(st, 0, w, v, 2 * w, out_rows, above.get(),
                             cur.get(), below.get(), want.get());
  for (kernel_level level : fast_kernel_levels_here()) {
    row_set got(out_rows, out_width, nullptr);
    upsample_double_both(level)(st, 0, w, v, 2 * w, out_rows, above.get(),
                                cur.get(), below.get(), got.get());
    for (int r = 0; r < out_rows; r++)
      for (std::size_t k = 0; k < out_width; k++)
        if (got.data[r][k] != want.data[r][k])
          differ("double both", level,
                 static_cast<std::size_t>(r) * out_width + k);
  }
}

// One conversion: the JPEG colour space, its components and the output.
struct conversion {
  std::int32_t source;
  int components;
  std::int32_t output;
  const char* what;
};
constexpr conversion conversions[] = {
    {colorspace_ycbcr, 3, colorspace_rgb, "YCbCr"},
    {colorspace_four_component, 4, colorspace_rgb, "CMYK"},
    {colorspace_four_component, 4, colorspace_grayscale, "CMYK to grey"},
    {colorspace_ycck, 4, colorspace_rgb, "YCCK"},
    {colorspace_ycck, 4, colorspace_grayscale, "YCCK to grey"},
};

// Converts with the converter the selector installs at the level; out gets
// the rows.
void convert_with(kernel_level level, const conversion& k, std::int32_t w,
                  int rows, std::vector<row_set>& in,
                  std::vector<row_set>& out) {
  test_records rec;
  set_up_ycc_rgb(rec);
  rec.st.source_colorspace = k.source;
  rec.st.component_count = static_cast<std::int16_t>(k.components);
  rec.st.output_colorspace = k.output;
  select_at(level, select_color_converter, rec.st);
  rec.methods.init_color_converter(rec.st);
  for (int c = 0; c < 3; c++)
    out.emplace_back(rows, static_cast<std::size_t>(w) + 16, nullptr);
  sample_array ins[4] = {};
  for (int c = 0; c < k.components; c++) ins[c] = in[c].get();
  sample_array outs[3] = {out[0].get(), out[1].get(), out[2].get()};
  rec.methods.convert_colors(rec.st, rows, w, ins, outs);
}

void color(const conversion& k, std::int32_t w, int rows, byte_reader& in) {
  const std::size_t width = static_cast<std::size_t>(w);
  std::vector<row_set> planes;
  for (int c = 0; c < k.components; c++) planes.emplace_back(rows, width, &in);
  std::vector<row_set> want;
  convert_with(kernel_level::plain, k, w, rows, planes, want);
  for (kernel_level level : fast_kernel_levels_here()) {
    std::vector<row_set> got;
    convert_with(level, k, w, rows, planes, got);
    for (int c = 0; c < 3; c++)
      for (int r = 0; r < rows; r++)
        if (got[c].data[r] != want[c].data[r]) differ(k.what, level, c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::quiet_messages();
  if (size == 0) return 0;
  const int kernel = data[0] & 3;
  if (kernel == 0) {
    idct_blocks(data + 1, size - 1);
    return 0;
  }
  if (size < 4) return 0;
  const std::int32_t w = 1 + ((data[1] | data[2] << 8) & 511);
  const int v = 1 + (data[3] & 1);
  byte_reader in{data + 4, size - 4};
  if (kernel == 3)
    color(conversions[(data[3] >> 1 & 7) % std::size(conversions)], w, v, in);
  else
    upsampler(w, v, in);
  return 0;
}
