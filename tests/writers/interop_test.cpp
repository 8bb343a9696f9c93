// Reads what the writers produce with the Netpbm and giflib readers and
// compares the pixels; skipped where a reader is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "frontend/decode.h"
#include "tests/support/jpeg_writer.h"
#include "writer_harness.h"

namespace {

namespace fs = std::filesystem;

// command -v makes the shell look the name up and exit with 0 when it finds it, without running
// the tool.
bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A scratch directory removed with its files at the end.
struct scratch_dir {
  fs::path path;
  scratch_dir() {
    std::string tmpl = (fs::temp_directory_path() / "unpix-interop-XXXXXX");
    // mkdtemp fills in the X's in place, so tmpl needs a writable buffer. On failure path stays
    // empty, which the tests assert on and the destructor skips.
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~scratch_dir() {
    // With an error_code, remove_all reports file system errors here instead of throwing them out
    // of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A file that cannot be opened gives an empty result, the same as an empty file; parse_p6 turns
// both into the failed picture.
bytes read_file(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::fseek(f, 0, SEEK_END);
  bytes b = read_stream(f);
  std::fclose(f);
  return b;
}

// A raw PPM (P6, maxval 255) as width, height and RGB triples.
struct rgb_picture {
  // -1 marks a picture that could not be read. No expected picture has that size, so a failed
  // reader shows up in the width and height checks.
  int width = -1, height = -1;
  bytes rgb;
  bool operator==(const rgb_picture&) const = default;
};

rgb_picture parse_p6(const bytes& b) {
  rgb_picture pic;
  std::string text(b.begin(), b.end());
  int w, h, maxval, used = 0;
  // %n is not counted in the result, hence 3. A blank after the last %d would also swallow pixel
  // bytes that happen to look like whitespace, so the format stops at the last digit of maxval.
  if (std::sscanf(text.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &used) != 3 ||
      maxval != 255)
    return pic;
  // A 77 by 19 picture whose header has single separators gives used = 12, so the pixels start at
  // 13 and 77 * 19 * 3 = 4389 bytes must follow.
  std::size_t at = static_cast<std::size_t>(used) + 1;  // one whitespace byte
  std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
  // The size must match exactly: both missing and surplus bytes give the failed picture.
  if (b.size() != at + n) return pic;
  pic.width = w;
  pic.height = h;
  pic.rgb.assign(b.begin() + static_cast<long>(at), b.end());
  return pic;
}

// The picture an image stands for: colour indexes looked up, grey
// levels repeated as red, green and blue.
rgb_picture expected_picture(const writer_image& img) {
  rgb_picture pic;
  pic.width = img.width;
  pic.height = img.height;
  for (std::size_t i = 0; i < img.planes[0].size(); i++) {
    for (int c = 0; c < 3; c++) {
      // A colormap of three rows supplies one row per component; with any other count row 0 serves
      // for red, green and blue alike. Planes are chosen the same way.
      if (!img.colormap.empty()) {
        const bytes& row = img.colormap[img.colormap.size() == 3 ? c : 0];
        pic.rgb.push_back(row[img.planes[0][i]]);
      } else {
        pic.rgb.push_back(img.planes[img.planes.size() == 3 ? c : 0][i]);
      }
    }
  }
  return pic;
}

writer_image random_image(int width, int height, int colorspace, int colors,
                          unsigned seed) {
  std::mt19937 rng(seed);
  writer_image img;
  img.width = width;
  img.height = height;
  img.colorspace = colorspace;
  img.rows_per_call = 8;
  // Three planes only for full colour; a quantized or grey image has one plane of indexes or
  // levels.
  int planes = colorspace == colorspace_rgb && colors == 0 ? 3 : 1;
  int limit = colors ? colors : 256;
  for (int c = 0; c < planes; c++) {
    // Runs of random values: compressible in places, noisy in others.
    bytes p(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < p.size();) {
      auto v = static_cast<std::uint8_t>(rng() % unsigned(limit));
      for (std::size_t run = 1 + rng() % 9; run > 0 && i < p.size(); run--)
        p[i++] = v;
    }
    img.planes.push_back(std::move(p));
  }
  if (colors)
    img.colormap = make_colormap(colors, colorspace == colorspace_rgb ? 3 : 1);
  return img;
}

struct interop_case {
  const char* name;
  void (*select)(decoder_state&);
  const char* reader;   // the tool that must be installed
  const char* command;  // %s: our file; writes a P6 picture to stdout,
                        // or raw RGB triples when the reader is gif2rgb
  int width, height, colorspace, colors;  // colors 0: not quantized
};

// giftopnm picks PBM, PGM or PPM by the colours it finds, so its output goes through ppmtoppm to
// reach the P6 that parse_p6 accepts. GIF holds at most 256 colours in a table, so its RGB cases
// are all quantized.
const interop_case cases[] = {
    {"gif_gray", select_gif_writer, "giftopnm", "giftopnm %s | ppmtoppm", 173,
     61, colorspace_grayscale, 0},
    {"gif_mapped_256", select_gif_writer, "giftopnm", "giftopnm %s | ppmtoppm",
     400, 300, colorspace_rgb, 256},
    {"gif_mapped_27", select_gif_writer, "giftopnm", "giftopnm %s | ppmtoppm",
     64, 64, colorspace_rgb, 27},
    {"gif_mapped_2", select_gif_writer, "giftopnm", "giftopnm %s | ppmtoppm",
     200, 150, colorspace_rgb, 2},
    {"gif_mapped_gray", select_gif_writer, "giftopnm", "giftopnm %s | ppmtoppm",
     55, 33, colorspace_grayscale, 9},
    {"giflib_gray", select_gif_writer, "gif2rgb", "gif2rgb -1 %s", 173, 61,
     colorspace_grayscale, 0},
    {"giflib_mapped_256", select_gif_writer, "gif2rgb", "gif2rgb -1 %s", 400,
     300, colorspace_rgb, 256},
    {"giflib_mapped_2", select_gif_writer, "gif2rgb", "gif2rgb -1 %s", 200, 150,
     colorspace_rgb, 2},
    {"targa_type2", select_targa_writer, "tgatoppm", "tgatoppm %s", 123, 45,
     colorspace_rgb, 0},
    {"targa_type1", select_targa_writer, "tgatoppm", "tgatoppm %s", 123, 45,
     colorspace_rgb, 200},
    {"targa_type3", select_targa_writer, "tgatoppm", "tgatoppm %s", 123, 45,
     colorspace_grayscale, 0},
    {"targa_type3_mapped", select_targa_writer, "tgatoppm", "tgatoppm %s", 40,
     30, colorspace_grayscale, 5},
    {"ppm", select_ppm_writer, "ppmtoppm", "ppmtoppm < %s", 77, 19,
     colorspace_rgb, 0},
    {"ppm_mapped", select_ppm_writer, "ppmtoppm", "ppmtoppm < %s", 77, 19,
     colorspace_rgb, 60},
    {"pgm", select_ppm_writer, "ppmtoppm", "ppmtoppm < %s", 77, 19,
     colorspace_grayscale, 0},
    {"pgm_mapped", select_ppm_writer, "ppmtoppm", "ppmtoppm < %s", 77, 19,
     colorspace_grayscale, 4},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const interop_case& c, std::ostream* os) { *os << c.name; }

// Runs the reader's command on file and returns the picture it wrote.
rgb_picture read_back(const interop_case& c, const fs::path& file,
                      const fs::path& dir) {
  const char* command = c.command;
  fs::path out = dir / "read_back.ppm";
  char cmd[512];
  // The command is itself the format, so it must hold exactly one %s and no other conversion.
  std::snprintf(cmd, sizeof cmd, command, file.c_str());
  std::string full = std::string(cmd) + " > " + out.string() + " 2>/dev/null";
  // The shell reports the status of the last command in a pipe, so a failing giftopnm shows only
  // through what ppmtoppm makes of its output.
  if (std::system(full.c_str()) != 0) return {};
  if (std::string(c.reader) != "gif2rgb") return parse_p6(read_file(out));
  // gif2rgb writes bare triples without a header, so the size comes from the case itself; the size
  // checks then hold by themselves and only the pixel comparison can fail.
  rgb_picture pic;
  pic.width = c.width;
  pic.height = c.height;
  pic.rgb = read_file(out);
  return pic;
}

class Interop : public testing::TestWithParam<interop_case> {};

TEST_P(Interop, ExternalReaderSeesOurPixels) {
  const interop_case& c = GetParam();
  if (!have_tool(c.reader)) GTEST_SKIP() << c.reader << " is not installed";
  if (std::strstr(c.command, "ppmtoppm") && !have_tool("ppmtoppm"))
    GTEST_SKIP() << "ppmtoppm is not installed";
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  writer_image img = random_image(c.width, c.height, c.colorspace, c.colors,
                                  static_cast<unsigned>(c.width + c.colors));
  fs::path file = dir.path / c.name;
  std::FILE* f = std::fopen(file.c_str(), "wb+");
  ASSERT_NE(f, nullptr);
  write_image(c.select, img, f);
  // Closing flushes the data, so the external reader sees the complete file.
  std::fclose(f);
  rgb_picture got = read_back(c, file, dir.path);
  rgb_picture want = expected_picture(img);
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_TRUE(got.rgb == want.rgb) << "pixels differ";
}

INSTANTIATE_TEST_SUITE_P(Writers, Interop, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<interop_case>& i) {
                           // GoogleTest needs these names unique and made of letters, digits and
                           // underscores only.
                           return std::string(i.param.name);
                         });

TEST(InteropPamfile, NamesTheRawFormats) {
  if (!have_tool("pamfile")) GTEST_SKIP() << "pamfile not installed";
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  struct format_case {
    int colorspace;
    const char* description;
  } formats[] = {
      {colorspace_rgb, "PPM raw, 31 by 7  maxval 255"},
      {colorspace_grayscale, "PGM raw, 31 by 7  maxval 255"},
  };
  for (const format_case& c : formats) {
    writer_image img = random_image(31, 7, c.colorspace, 0, 99);
    fs::path file = dir.path / "image.pnm";
    std::FILE* f = std::fopen(file.c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    write_image(select_ppm_writer, img, f);
    std::fclose(f);
    fs::path out = dir.path / "pamfile.txt";
    std::string cmd = "pamfile < " + file.string() + " > " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bytes text = read_file(out);
    // A substring is enough, since pamfile puts the input's name in front.
    EXPECT_NE(std::string(text.begin(), text.end()).find(c.description),
              std::string::npos)
        << std::string(text.begin(), text.end());
  }
}

// End to end: one fixture JPEG decoded to GIF, Targa and PPM with the
// same settings; the external readers must see exactly our PPM's pixels.
struct end_to_end_case {
  const char* name;
  bool gray_source;
  int colors;  // -q; 0: none (GIF quantizes to 256 by itself)
  int two_pass;
  int dither;
  bool with_gif;  // GIF needs quantized colour to match the PPM
};

// The true_colour case leaves GIF out because GIF would quantize to 256 colours while the PPM
// keeps them all. Unquantized grey can stay in, as its 256 levels fit a GIF table unchanged.
const end_to_end_case end_to_end_cases[] = {
    {"two_pass_256", false, 256, 1, 1, true},
    {"two_pass_100_no_dither", false, 100, 1, 0, true},
    {"one_pass_27", false, 27, 0, 1, true},
    {"one_pass_216_no_dither", false, 216, 0, 0, true},
    {"true_colour", false, 0, 1, 1, false},
    {"gray", true, 0, 1, 1, true},
    {"gray_8_levels", true, 8, 0, 1, true},
};

void PrintTo(const end_to_end_case& c, std::ostream* os) { *os << c.name; }

class EndToEnd : public testing::TestWithParam<end_to_end_case> {};

TEST_P(EndToEnd, ReadersAgreeWithOurPpm) {
  const end_to_end_case& c = GetParam();
  for (const char* tool : {"giftopnm", "tgatoppm", "ppmtoppm"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());

  fixture::jpeg_spec spec;
  // Neither 83 nor 45 is a multiple of 8, so the last blocks in both directions are only partly
  // covered by the picture.
  spec.source = fixture::make_test_image(83, 45, c.gray_source ? 1 : 3, 5);
  if (c.gray_source) spec.components = {{1, 1, 1, 0, 0, 0}};
  fixture::bytes jpg = fixture::write_jpeg(spec);

  struct output {
    file_format format;
    const char* file;
    const char* command;
  } outputs[] = {
      {file_format::ppm, "out.ppm", "ppmtoppm < %s"},
      {file_format::gif, "out.gif", "giftopnm %s | ppmtoppm"},
      {file_format::targa, "out.tga", "tgatoppm %s"},
  };
  rgb_picture reference;
  // PPM has to come first: its picture becomes the reference for the formats after it.
  for (const output& o : outputs) {
    SCOPED_TRACE(o.file);
    if (o.format == file_format::gif && !c.with_gif) continue;
    option_settings settings;
    settings.output_format = o.format;
    settings.requested_colors = c.colors;
    settings.want_two_pass = c.two_pass;
    settings.want_dithering = c.dither;
    fs::path file = dir.path / o.file;
    // Reopened over the same bytes for each format, so each decode starts at the beginning of the
    // JPEG.
    std::FILE* in = fmemopen(jpg.data(), jpg.size(), "rb");
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(in && out);
    EXPECT_EQ(decode_stream(in, out, settings), 0);
    std::fclose(in);
    std::fclose(out);
    // read_back needs only the reader and the command here; an empty reader selects the P6 path,
    // so the writer and the sizes can stay unset.
    interop_case reader{o.file, nullptr, "", o.command, 0, 0, 0, 0};
    rgb_picture got = read_back(reader, file, dir.path);
    // Checked for each format, the PPM included: a failed read has size -1, so two empty pictures
    // cannot pass as equal.
    EXPECT_EQ(got.width, 83);
    EXPECT_EQ(got.height, 45);
    if (o.format == file_format::ppm) {
      reference = got;
    } else {
      EXPECT_TRUE(got.rgb == reference.rgb) << "pixels differ from the PPM";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Decoder, EndToEnd, testing::ValuesIn(end_to_end_cases),
                         [](const testing::TestParamInfo<end_to_end_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
