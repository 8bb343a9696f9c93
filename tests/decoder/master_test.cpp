#include "decoder/master.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/memory_manager.h"
#include "tests/support/records.h"

namespace {

// ---- frame geometry ---------------------------------------------------------

TEST(ComponentSizes, MaximaAndCeilingSizes) {
  const struct {
    std::int32_t width, height;
    int count;
    std::int16_t h[3], v[3];
    std::int32_t want_width[3], want_height[3];
  } cases[] = {
      // 2x2 luminance, 1x1 chroma in a 17x9 image.
      {17, 9, 3, {2, 1, 1}, {2, 1, 1}, {17, 9, 9}, {9, 5, 5}},
      {17, 9, 3, {1, 1, 1}, {1, 1, 1}, {17, 17, 17}, {9, 9, 9}},
      {17, 9, 3, {4, 2, 1}, {1, 2, 4}, {17, 9, 5}, {3, 5, 9}},
      {1, 1, 3, {4, 1, 1}, {4, 1, 1}, {1, 1, 1}, {1, 1, 1}},
      {65535, 65535, 1, {3}, {4}, {65535}, {65535}},  // one component: full
  };
  for (const auto& c : cases) {
    test_records r;
    component_info comps[3] = {};
    r.st.image_width = c.width;
    r.st.image_height = c.height;
    r.st.component_count = static_cast<std::int16_t>(c.count);
    r.st.components = comps;
    for (int i = 0; i < c.count; i++) {
      comps[i].h_sampling = c.h[i];
      comps[i].v_sampling = c.v[i];
    }
    compute_component_sizes(r.st);
    for (int i = 0; i < c.count; i++) {
      EXPECT_EQ(comps[i].sample_width, c.want_width[i]) << c.width << " " << i;
      EXPECT_EQ(comps[i].sample_height, c.want_height[i])
          << c.height << " " << i;
    }
  }
}

TEST(ComponentSizes, BogusSamplingFactors) {
  const std::int16_t bad[][2] = {{0, 1}, {1, 0}, {5, 1}, {1, 5}, {-1, 2}};
  for (const auto& f : bad) {
    test_records r;
    message_capture cap;
    component_info comps[2] = {};
    comps[0].h_sampling = comps[0].v_sampling = 1;
    comps[1].h_sampling = f[0];
    comps[1].v_sampling = f[1];
    r.st.image_width = r.st.image_height = 8;
    r.st.component_count = 2;
    r.st.components = comps;
    EXPECT_THROW(compute_component_sizes(r.st), fatal_exit);
    EXPECT_EQ(cap.text(), "Bogus sampling factors\n") << f[0] << "x" << f[1];
  }
}

// ---- the whole-image sequence ----------------------------------------------

// Every recording routine appends its name here.
std::vector<std::string> calls;
void (*real_release_all)();

struct frame_setting {
  int count;  // 1: grayscale, 3: YCbCr
  std::int16_t h0, v0;
  std::int32_t arithmetic;
  std::int32_t scan_found;
};
frame_setting frame;

void rec_read_header(decoder_state& st) {
  calls.push_back("read_header");
  EXPECT_EQ(st.pass_count, 0);
  EXPECT_EQ(st.passes_done, 0);
  auto* comps = static_cast<component_info*>(
      st.sys_methods->alloc_small(sizeof(component_info) * 3));
  for (int i = 0; i < 3; i++) {
    comps[i] = {};
    comps[i].ident = static_cast<std::int16_t>(i + 1);
    comps[i].frame_index = static_cast<std::int16_t>(i);
    comps[i].h_sampling = comps[i].v_sampling = 1;
  }
  comps[0].h_sampling = frame.h0;
  comps[0].v_sampling = frame.v0;
  st.image_width = 17;
  st.image_height = 9;
  st.sample_bits = 8;
  st.component_count = static_cast<std::int16_t>(frame.count);
  st.components = comps;
  st.source_colorspace =
      frame.count == 1 ? colorspace_grayscale : colorspace_ycbcr;
  st.arithmetic_coding = frame.arithmetic;
}

std::int32_t rec_read_scan_start(decoder_state& st) {
  calls.push_back("read_scan_start");
  st.scan_component_count = st.component_count;
  for (int i = 0; i < st.component_count; i++)
    st.scan_components[i] = &st.components[i];
  return frame.scan_found;
}

template <const char* name>
void rec(decoder_state&) {
  calls.push_back(name);
}
constexpr char init_color_converter_name[] = "init_color_converter";
constexpr char init_quantizer_name[] = "init_quantizer";
constexpr char run_pipeline_name[] = "run_pipeline";
constexpr char term_quantizer_name[] = "term_quantizer";
constexpr char term_color_converter_name[] = "term_color_converter";
constexpr char term_output_name[] = "term_output";
constexpr char read_trailer_name[] = "read_trailer";

// init_output runs after every selector, so it can put recorders into the
// entries they installed.
void rec_init_output(decoder_state& st) {
  calls.push_back("init_output");
  EXPECT_EQ(st.components[0].sample_width, 17);  // sizes are known by now
  EXPECT_EQ(st.stage_methods->scan_method_hook, select_per_scan_methods);
  decoder_methods& m = *st.stage_methods;
  m.init_color_converter = rec<init_color_converter_name>;
  m.init_quantizer = rec<init_quantizer_name>;
  m.run_pipeline = rec<run_pipeline_name>;
  m.term_quantizer = rec<term_quantizer_name>;
  m.term_color_converter = rec<term_color_converter_name>;
  m.term_output = rec<term_output_name>;
  m.read_trailer = rec<read_trailer_name>;
}

void rec_select_output_methods(decoder_state& st) {
  calls.push_back("select_output_methods");
  st.stage_methods->init_output = rec_init_output;
}

void rec_release_all() {
  calls.push_back("release_all");
  real_release_all();
}

class WholeImage : public testing::Test {
 protected:
  WholeImage() {
    calls.clear();
    frame = {3, 2, 2, 0, 1};
    r.methods.read_header = rec_read_header;
    r.methods.read_scan_start = rec_read_scan_start;
    r.methods.select_output_methods = rec_select_output_methods;
    real_release_all = r.sys.release_all;
    r.sys.release_all = rec_release_all;
    r.st.pass_count = r.st.passes_done = 5;
  }

  // Runs the sequence; true when it ended in a fatal error.
  bool run() {
    try {
      decompress_image(r.st);
    } catch (const fatal_exit&) {
      return true;
    }
    return false;
  }

  test_records r;
  message_capture cap;
};

TEST_F(WholeImage, FailuresBeforeAnyOutput) {
  const struct {
    frame_setting frame;
    const char* message;
    std::vector<std::string> calls;
  } cases[] = {
      {{3, 2, 2, 0, 0},
       "Empty JPEG file\n",
       {"read_header", "read_scan_start", "release_all"}},
      // Raised after the output writer was chosen.
      {{3, 2, 2, 1, 1},
       "Arithmetic coding not supported\n",
       {"read_header", "read_scan_start", "select_output_methods",
        "release_all"}},
      {{3, 5, 1, 0, 1},
       "Bogus sampling factors\n",
       {"read_header", "read_scan_start", "select_output_methods",
        "release_all"}},
  };
  std::int64_t base = memory_bytes_outstanding();
  for (const auto& c : cases) {
    calls.clear();
    frame = c.frame;
    std::size_t before = cap.text().size();
    EXPECT_TRUE(run());
    EXPECT_EQ(cap.text().substr(before), c.message);
    EXPECT_EQ(calls, c.calls) << c.message;
    EXPECT_EQ(memory_bytes_outstanding(), base) << c.message;
  }
}

TEST_F(WholeImage, StagesRunInOrder) {
  const std::vector<std::string> plain = {
      "read_header",          "read_scan_start",      "select_output_methods",
      "init_output",          "init_color_converter", "run_pipeline",
      "term_color_converter", "term_output",          "read_trailer",
      "release_all"};
  std::vector<std::string> quantized = plain;
  quantized.insert(quantized.begin() + 5, "init_quantizer");
  quantized.insert(quantized.begin() + 7, "term_quantizer");
  for (std::int32_t quantize : {0, 1}) {
    calls.clear();
    r.st.do_quantize = quantize;
    bool failed = run();
    EXPECT_FALSE(failed) << cap.text();
    EXPECT_EQ(calls, quantize ? quantized : plain);
  }
}

TEST_F(WholeImage, TwoPassQuantizationOnlyForYccColourOutput) {
  const struct {
    int count;
    std::int32_t output_colorspace;
    std::int32_t do_quantize;
    std::int32_t want_two_pass;
  } cases[] = {
      {3, colorspace_rgb, 1, 1},
      {3, colorspace_grayscale, 1, 0},  // -g turns it off
      {1, colorspace_grayscale, 1, 0},  // one component: one-pass
      {3, colorspace_rgb, 0, 0},        // nothing to quantize
  };
  for (const auto& c : cases) {
    calls.clear();
    frame = {c.count, 1, 1, 0, 1};
    r.st.output_colorspace = c.output_colorspace;
    r.st.do_quantize = c.do_quantize;
    r.st.do_two_pass = 1;
    bool failed = run();
    EXPECT_FALSE(failed) << cap.text();
    EXPECT_EQ(r.st.do_two_pass, c.want_two_pass)
        << c.count << " " << c.output_colorspace << " " << c.do_quantize;
  }
}

TEST(Defaults, SetDecoderDefaults) {
  test_records r;
  decoder_state& st = r.st;
  st.output_colorspace = colorspace_ycbcr;
  st.do_two_pass = 0;
  st.do_dither = 0;
  st.desired_colors = 3;
  st.do_smoothing = 1;
  st.pair_upsample_flag = 1;
  st.gamma_value = 2.2;
  st.inbuf = nullptr;
  set_decoder_defaults(st, 0);
  EXPECT_EQ(st.inbuf, nullptr);  // no buffer requested
  EXPECT_EQ(st.output_colorspace, colorspace_rgb);
  EXPECT_EQ(st.source_colorspace, colorspace_unknown);
  EXPECT_EQ(st.gamma_value, 1.0);
  EXPECT_EQ(st.do_quantize, 0);
  EXPECT_EQ(st.do_two_pass, 1);
  EXPECT_EQ(st.do_dither, 1);
  EXPECT_EQ(st.desired_colors, 256);
  EXPECT_EQ(st.do_smoothing, 0);
  EXPECT_EQ(st.pair_upsample_flag, 0);
  EXPECT_EQ(r.methods.fill_input_buffer, fill_input_buffer);
  r.methods.report_progress = nullptr;
  set_decoder_defaults(st, 0);
  EXPECT_EQ(r.methods.report_progress, no_progress);

  std::int64_t before = memory_bytes_outstanding();
  set_decoder_defaults(st, 1);
  ASSERT_NE(st.inbuf, nullptr);
  EXPECT_EQ(st.inbuf_left, 0);
  EXPECT_GE(memory_bytes_outstanding() - before, 4100);
}

}  // namespace
