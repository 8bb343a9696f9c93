// GoogleTest helpers for tests that decode a JPEG held in memory and look
// at the pixels: PPM/PGM settings, and the image of a decode that must
// end with status 0 and no message.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "frontend/options.h"
#include "tests/support/images.h"
#include "tests/support/in_memory_decode.h"

namespace fixture {

// PPM/PGM output; grey output with `gray`.
inline option_settings ppm_settings(bool gray = false) {
  option_settings s;
  s.output_format = file_format::ppm;
  s.want_grayscale = gray;
  return s;
}

// The PPM/PGM image the decode writes; a failure of the calling test (and
// an empty image) when the decode fails, prints a message or writes no
// parsable file.
inline image decode_image(const bytes& jpg, const option_settings& s) {
  const decoded d = decode_in_memory(jpg, s);
  EXPECT_EQ(d.status, 0) << d.messages;
  EXPECT_EQ(d.messages, "");
  const std::optional<image> img = parse_pnm(d.output);
  EXPECT_TRUE(img.has_value());
  return img ? *img : image{};
}

}  // namespace fixture
