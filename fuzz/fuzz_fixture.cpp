// Fuzz target that builds well-formed files: the input bytes choose the
// size, components, sampling factors, quality, table precision, restart
// interval, scan layout (sequential, or progressive with its scan script)
// and picture of a file written by the fixture JPEG writer, which is then
// decoded like fuzz_decode does (the first two bytes are the switches). It
// reaches the deep paths with real image content, where the byte-level
// target mostly decodes zero bits.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "frontend/decode.h"
#include "fuzz/fuzz_common.h"
#include "tests/support/jpeg_writer.h"

namespace {

// Takes bytes in order; 0 once the input is used up.
struct byte_reader {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t next() {
    if (size == 0) return 0;
    size--;
    return *data++;
  }
};

// A progressive frame: one of the usual scan scripts, or a script of up
// to 16 scans taken from the input (any kind, band and bit positions,
// mostly legal ones, in any order), and now and then a restart interval
// set before a scan.
void progressive_scans(fixture::jpeg_spec& s, int n, byte_reader& r) {
  s.sof_marker = 0xC2;
  const std::uint8_t choice = r.next();
  switch (choice & 3) {
    case 0:
      s.scans = fixture::successive_script(n);
      break;
    case 1:
      s.scans = fixture::spectral_script(n);
      break;
    case 2:
      s.scans = fixture::per_component_dc_script(n);
      break;
    default: {
      const int count = 1 + ((choice >> 2) & 15);
      for (int k = 0; k < count; k++) {
        const std::uint8_t kind = r.next(), band = r.next(), bits = r.next();
        const int c = (kind >> 3) % n;
        const bool refine = kind & 1;
        const int al = bits & 0x80 ? bits & 15 : (bits & 15) % 14;
        fixture::scan_spec scan;
        if (kind & 2) {  // AC band
          const int ss = 1 + band % 63;
          const int se = kind & 0x80 ? band & 63 : ss + (band >> 2) % (64 - ss);
          scan = refine ? fixture::ac_refine(c, ss, se, al)
                        : fixture::ac_first(c, ss, se, al);
        } else {  // DC, of every component or of one
          std::vector<int> comps;
          if (kind & 4)
            comps.push_back(c);
          else
            for (int i = 0; i < n; i++) comps.push_back(i);
          scan = refine ? fixture::dc_refine(comps, al)
                        : fixture::dc_first(comps, al);
        }
        if (bits & 0x40) scan.ah_al = (bits >> 4 & 3) << 4 | al;  // any Ah
        s.scans.push_back(scan);
      }
    }
  }
  if (choice & 0x40)
    for (fixture::scan_spec& scan : s.scans) {
      const std::uint8_t b = r.next();
      if (b & 8) scan.restart_interval = b & 7;
    }
}

fixture::jpeg_spec spec_from(byte_reader& r) {
  fixture::jpeg_spec s;
  s.width = 1 + r.next() + ((r.next() & 1) << 8);  // 1..512
  s.height = 1 + r.next();                         // 1..256
  static const int counts[4] = {1, 3, 3, 4};
  const int n = counts[r.next() & 3];
  s.components.clear();
  for (int c = 0; c < n; c++) {
    const std::uint8_t b = r.next();
    const int table = c == 0 || (b & 0x80) ? 0 : 1;
    s.components.push_back(
        {c + 1, 1 + (b & 3), 1 + ((b >> 2) & 3), table, table, table});
    // Bit 4 of the fourth component's byte: an Adobe segment with
    // transform 2 makes the file YCCK.
    if (c == 3 && (b & 0x10))
      s.extra_segments.push_back(fixture::adobe_segment(2));
  }
  s.quality = 1 + r.next() % 100;
  const std::uint8_t flags = r.next();
  if (flags & 1) {
    s.quant_tables = {fixture::standard_quant_table(0, s.quality, 0, true),
                      fixture::standard_quant_table(1, s.quality, 1, true)};
  }
  s.jfif = !(flags & 2);
  if (flags & 4) s.sof_marker = 0xC1;
  s.restart_interval = (flags >> 3) & 7;
  switch (flags >> 6) {
    case 1:  // one scan per component
      for (int c = 0; c < n; c++) s.scans.push_back({{c}});
      break;
    case 2:  // the first component, then the others together
      if (n > 1) {
        s.scans.push_back({{0}});
        s.scans.push_back({});
        for (int c = 1; c < n; c++) s.scans.back().components.push_back(c);
      }
      break;
    case 3:  // progressive
      progressive_scans(s, n, r);
      break;
    default:  // one scan with every component
      break;
  }
  // The picture: a synthetic image, roughened by the remaining bytes.
  s.source = fixture::make_test_image(s.width, s.height, 3, r.next());
  for (std::size_t i = 0; r.size > 0 && i < s.source.pixels.size(); i += 7)
    s.source.pixels[i] ^= r.next();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  fuzz::quiet_messages();
  const option_settings s = fuzz::settings_from(data[0], data[1]);
  byte_reader r{data + 2, size - 2};
  fixture::bytes jpg;
  try {
    jpg = fixture::write_jpeg(spec_from(r));
  } catch (const std::exception&) {
    return 0;  // a layout the writer does not encode
  }
  std::FILE* in = fuzz::open_bytes(jpg.data(), jpg.size());
  if (!in) return 0;
  decode_stream(in, fuzz::null_sink(), s);
  std::fclose(in);
  return 0;
}
