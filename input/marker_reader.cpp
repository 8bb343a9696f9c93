// Marker reader: SOI, tables, frame and scan headers, restart recovery.

#include "input/marker_reader.h"

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "input/source.h"

namespace {

// Marker codes handled by name.
enum : std::int32_t {
  // Each value is the byte that follows 0xFF. The SOFn codes without a name here still end
  // read_tables through its range test and are then refused by read_header.
  marker_sof0 = 0xC0,
  marker_sof1 = 0xC1,
  marker_sof2 = 0xC2,
  marker_dht = 0xC4,
  marker_sof9 = 0xC9,
  marker_dac = 0xCC,
  marker_rst0 = 0xD0,
  marker_soi = 0xD8,
  marker_eoi = 0xD9,
  marker_sos = 0xDA,
  marker_dqt = 0xDB,
  marker_dri = 0xDD,
  marker_app0 = 0xE0,
  marker_app14 = 0xEE,
  marker_tem = 0x01,
};

// What the reader remembers between segments of one file: whether an Adobe
// APP14 segment before the frame declared its components as stored without
// colour transform (transform 0) or four of them as YCCK (transform 2).
// Reset at SOI.
struct reader_module {
  bool adobe_untransformed = false;
  bool adobe_ycck = false;
};
// This lives at file scope, not in decoder_state. read_header clears it, read_app14 sets it and
// deduce_colorspace reads it, so one file's read_header must finish before another's begins.
reader_module rm;

// Reads a big-endian value: bytes 0x01, 0x02 give 258. The high byte is fetched in its own
// statement because C++ does not fix the order of two calls within one sum.
std::int32_t read_two_bytes(decoder_state& st) {
  std::int32_t high = fetch_byte(st);
  return (high << 8) + fetch_byte(st);
}

// A zero or negative count reads nothing, so a segment whose length field is 2 or less consumes
// just that field.
void skip_bytes(decoder_state& st, std::int32_t count) {
  for (std::int32_t i = 0; i < count; i++) fetch_byte(st);
}

void skip_marker_segment(decoder_state& st, std::int32_t code) {
  std::int32_t length = read_two_bytes(st);
  trace(st, 1, "Skipping marker 0x%02x, length %u", code, length);
  // The length field counts its own two bytes, which have already been read.
  skip_bytes(st, length - 2);
}

// Obtains a zeroed record of n bytes from the memory manager.
void* alloc_zeroed(decoder_state& st, std::size_t n) {
  void* p = st.sys_methods->alloc_small(n);
  zero_fill(p, n);
  return p;
}

// Entered just after the marker code. The size, precision and length checks come before the
// component records are allocated and filled.
void read_sof(decoder_state& st, std::int32_t code) {
  std::int32_t length = read_two_bytes(st);
  st.sample_bits = static_cast<std::int16_t>(fetch_byte(st));
  st.image_height = read_two_bytes(st);
  st.image_width = read_two_bytes(st);
  st.component_count = static_cast<std::int16_t>(fetch_byte(st));
  trace(st, 1, "Start Of Frame 0x%02x: width=%u, height=%u, components=%d",
        code, st.image_width, st.image_height, st.component_count);
  if (st.image_height == 0 || st.image_width == 0 || st.component_count == 0)
    fail(st, "Empty JPEG image (DNL not supported)");
  if (st.sample_bits != 8) fail(st, "Unsupported JPEG data precision");
  // Eight fixed bytes (length 2, precision 1, height 2, width 2, count 1) plus three per
  // component, so three components need 17.
  if (length != 8 + 3 * st.component_count) fail(st, "Bogus SOF length");

  // Zeroed because the frame header fills just some of the fields; the Huffman table numbers
  // arrive later, in read_sos.
  st.components = static_cast<component_info*>(
      alloc_zeroed(st, st.component_count * sizeof(component_info)));
  for (int i = 0; i < st.component_count; i++) {
    component_info& c = st.components[i];
    c.frame_index = static_cast<std::int16_t>(i);
    c.ident = static_cast<std::int16_t>(fetch_byte(st));
    // One byte holds both factors: 0x21 means 2 horizontally and 1 vertically.
    std::int32_t sampling = fetch_byte(st);
    c.h_sampling = static_cast<std::int16_t>(sampling >> 4);
    c.v_sampling = static_cast<std::int16_t>(sampling & 15);
    c.quant_table_no = static_cast<std::int16_t>(fetch_byte(st));
    trace(st, 1, "    Component %d: %dhx%dv q=%d", c.ident, c.h_sampling,
          c.v_sampling, c.quant_table_no);
  }
}

void read_sos(decoder_state& st) {
  std::int32_t length = read_two_bytes(st);
  std::int32_t n = fetch_byte(st);
  st.scan_component_count = static_cast<std::int16_t>(n);
  // Six bytes (length 2, count 1, three closing parameters) plus two per component, so three
  // components need 12. The limit of 4 also bounds the index into scan_components below.
  if (length != 2 * n + 6 || n < 1 || n > 4) fail(st, "Bogus SOS length");
  trace(st, 1, "Start Of Scan: %d components", n);
  for (int i = 0; i < n; i++) {
    std::int32_t ident = fetch_byte(st);
    std::int32_t tables = fetch_byte(st);
    component_info* found = nullptr;
    // Components are matched by identifier, not by position. If the frame repeats an identifier,
    // the first one wins.
    for (int ci = 0; ci < st.component_count; ci++) {
      if (st.components[ci].ident == ident) {
        found = &st.components[ci];
        break;
      }
    }
    // The lines below dereference found, so they depend on fail not returning.
    if (!found) fail(st, "Invalid component number in SOS");
    // This points into the frame's own records, so the table numbers set next stay with the
    // component until a later scan names it again.
    st.scan_components[i] = found;
    found->dc_table_no = static_cast<std::int16_t>(tables >> 4);
    found->ac_table_no = static_cast<std::int16_t>(tables & 15);
    trace(st, 1, "    c%d: [dc=%d ac=%d]", ident, found->dc_table_no,
          found->ac_table_no);
  }
  std::int32_t ss = fetch_byte(st);
  std::int32_t se = fetch_byte(st);
  std::int32_t a = fetch_byte(st);
  st.spectral_start = static_cast<std::int16_t>(ss);
  st.spectral_end = static_cast<std::int16_t>(se);
  st.approx_high = static_cast<std::int16_t>(a >> 4);
  st.approx_low = static_cast<std::int16_t>(a & 15);
  // A sequential scan's values are not examined.
  if (!st.progressive_mode) return;
  // With one component, Ss=1 Se=5 Ah=0 Al=2 is a legal first pass and Ah=2 Al=1 its refinement.
  // Ah=2 Al=0 is refused because it would skip a bit.
  std::int32_t ah = a >> 4, al = a & 15;
  trace(st, 1, "  Ss=%d, Se=%d, Ah=%d, Al=%d", ss, se, ah, al);
  // A DC scan (Ss = 0) carries only the DC coefficient; an AC band belongs
  // to one component; a refinement adds exactly one bit; 8-bit samples
  // leave no more than 13 bits to approximate.
  bool legal = ss <= se && se <= 63 && (ss > 0 || se == 0) &&
               (ss == 0 || n == 1) && al <= 13 && (ah == 0 || ah == al + 1);
  if (!legal)
    fail(st, "Invalid progressive parameters Ss=%d Se=%d Ah=%d Al=%d", ss, se,
         ah, al);
}

// One segment may hold several tables, each using 17 + total bytes. A table is gathered in local
// arrays first, so a bad count or index fails before the stored table is touched.
void read_dht(decoder_state& st) {
  std::int32_t remaining = read_two_bytes(st) - 2;
  while (remaining > 0) {
    std::int32_t index = fetch_byte(st);
    trace(st, 1, "Define Huffman Table 0x%02x", index);
    std::uint8_t bits[17] = {};
    std::uint8_t huffval[256] = {};
    std::int32_t total = 0;
    for (int l = 1; l <= 16; l++) {
      bits[l] = static_cast<std::uint8_t>(fetch_byte(st));
      total += bits[l];
    }
    trace(st, 2, "        %3d %3d %3d %3d %3d %3d %3d %3d", bits[1], bits[2],
          bits[3], bits[4], bits[5], bits[6], bits[7], bits[8]);
    trace(st, 2, "        %3d %3d %3d %3d %3d %3d %3d %3d", bits[9], bits[10],
          bits[11], bits[12], bits[13], bits[14], bits[15], bits[16]);
    // Sixteen counts of up to 255 could add up to 4080, while huffval holds 256, so this must come
    // before the values are read.
    if (total > 256) fail(st, "Bogus DHT counts");
    for (std::int32_t i = 0; i < total; i++)
      huffval[i] = static_cast<std::uint8_t>(fetch_byte(st));
    remaining -= 17 + total;

    huff_table** slot;
    // Bit 0x10 picks the AC set and the rest is the slot: 0x11 is AC table 1. Other high bits
    // survive the subtraction, so 0x30 becomes 0x20 and fails the range check.
    if (index & 0x10) {
      index -= 0x10;
      slot = st.ac_huff_tables;
    } else {
      slot = st.dc_huff_tables;
    }
    if (index < 0 || index > 3) fail(st, "Bogus DHT index %d", index);
    // A reference to the slot, so a new allocation is stored in the decoder. A redefinition reuses
    // the existing record.
    huff_table*& table = slot[index];
    if (!table)
      table = static_cast<huff_table*>(alloc_zeroed(st, sizeof(huff_table)));
    // Both arrays are copied whole, zeros included, so a shorter table leaves no values of its
    // predecessor behind.
    for (int l = 0; l < 17; l++) table->bits[l] = bits[l];
    for (int i = 0; i < 256; i++) table->huffval[i] = huffval[i];
  }
}

void read_dac(decoder_state& st) {
  std::int32_t remaining = read_two_bytes(st) - 2;
  while (remaining > 0) {
    std::int32_t index = fetch_byte(st);
    std::int32_t value = fetch_byte(st);
    remaining -= 2;
    trace(st, 1, "Define Arithmetic Table 0x%02x: 0x%02x", index, value);
    if (index > 31) fail(st, "Bogus DAC index %d", index);
    // Indexes 0 to 15 set DC bounds and 16 to 31 set AC values. For DC, 0x10 gives lower 0 and
    // upper 1, the same as the defaults from read_header.
    if (index < 16) {
      st.arith_dc_lower[index] = static_cast<std::uint8_t>(value & 0x0F);
      st.arith_dc_upper[index] = static_cast<std::uint8_t>(value >> 4);
      if (st.arith_dc_lower[index] > st.arith_dc_upper[index])
        fail(st, "Bogus DAC value 0x%x", value);
    } else {
      st.arith_ac_kx[index - 16] = static_cast<std::uint8_t>(value);
    }
  }
}

void read_dqt(decoder_state& st) {
  std::int32_t remaining = read_two_bytes(st) - 2;
  while (remaining > 0) {
    std::int32_t byte = fetch_byte(st);
    std::int32_t precision = byte >> 4;
    std::int32_t number = byte & 15;
    trace(st, 1, "Define Quantization Table %d  precision %d", number,
          precision);
    if (number > 3) fail(st, "Bogus table number %d", number);
    quant_table*& table = st.quant_tables[number];
    if (!table)
      table = static_cast<quant_table*>(alloc_zeroed(st, sizeof(quant_table)));
    // Entries are kept in file order, which for JPEG is zigzag order; nothing is rearranged here.
    // Any nonzero precision means two bytes per entry.
    for (int k = 0; k < 64; k++) {
      std::int32_t value = precision ? read_two_bytes(st) : fetch_byte(st);
      // A 16-bit entry above 32767 keeps its bits as a negative value.
      table->entry[k] = static_cast<std::int16_t>(value);
    }
    if (trace_wanted(*st.sys_methods, 2)) {
      const std::int16_t* e = table->entry;
      for (int row = 0; row < 64; row += 8)
        trace(st, 2, "        %4u %4u %4u %4u %4u %4u %4u %4u", e[row],
              e[row + 1], e[row + 2], e[row + 3], e[row + 4], e[row + 5],
              e[row + 6], e[row + 7]);
    }
    // One byte of precision and number plus 64 entries of one or two bytes: 65 or 129.
    remaining -= precision ? 129 : 65;
  }
}

void read_dri(decoder_state& st) {
  // Two bytes of length and two of interval. An interval of 0 turns restart markers off.
  if (read_two_bytes(st) != 4) fail(st, "Bogus length in DRI");
  st.restart_interval = static_cast<std::uint16_t>(read_two_bytes(st));
  trace(st, 1, "Define Restart Interval %u", st.restart_interval);
}

void read_app0(decoder_state& st) {
  std::int32_t length = read_two_bytes(st);
  std::int32_t remaining = length - 2;
  if (remaining < 14) {
    trace(st, 1, "Short APP0 marker, length %u", remaining);
    skip_bytes(st, remaining);
    return;
  }
  // Fourteen bytes cover the fixed JFIF part: identifier 5, version 2, unit 1, densities 4,
  // thumbnail size 2. Thumbnail pixels, if present, are skipped at the end.
  std::int32_t b[14];
  for (int i = 0; i < 14; i++) b[i] = fetch_byte(st);
  remaining -= 14;
  if (b[0] == 'J' && b[1] == 'F' && b[2] == 'I' && b[3] == 'F' && b[4] == 0) {
    // A different major version is fatal, while a minor version above 2 is just traced and the
    // fields are still used.
    if (b[5] != 1)
      fail(st, "Unsupported JFIF revision number %d.%02d", b[5], b[6]);
    if (b[6] > 2)
      trace(st, 1, "Warning: unknown JFIF revision number %d.%02d", b[5], b[6]);
    st.density_unit = static_cast<std::uint8_t>(b[7]);
    st.x_density = static_cast<std::uint16_t>((b[8] << 8) + b[9]);
    st.y_density = static_cast<std::uint16_t>((b[10] << 8) + b[11]);
    // This is a provisional answer: deduce_colorspace keeps it for three components but overrides
    // it for any other count.
    if (st.source_colorspace == colorspace_unknown)
      st.source_colorspace = colorspace_ycbcr;
    trace(st, 1, "JFIF APP0 marker, density %dx%d  %d", st.x_density,
          st.y_density, st.density_unit);
    if (b[12] || b[13])
      trace(st, 1, "    with %d x %d thumbnail image", b[12], b[13]);
    // A thumbnail takes three bytes per pixel, so 10 x 10 needs 300. A mismatch is harmless to the
    // position, as the skip below goes by the segment length.
    if (3 * b[12] * b[13] != remaining)
      trace(st, 1,
            "Warning: thumbnail image size does not match data length %u",
            remaining);
  } else {
    trace(st, 1, "Unknown APP0 marker (not JFIF), length %u", length - 2);
  }
  skip_bytes(st, remaining);
}

// An APP14 segment is skipped by its length, as every unknown segment is,
// but an Adobe one (identifier "Adobe", at least 12 bytes) is looked into on
// the way: its transform byte 0 says that three components hold R, G and B
// as they are, and 2 that four components hold Y, Cb, Cr and K.
void read_app14(decoder_state& st, std::int32_t code) {
  std::int32_t length = read_two_bytes(st);
  trace(st, 1, "Skipping marker 0x%02x, length %u", code, length);
  std::int32_t remaining = length - 2;
  if (remaining < 12) {
    skip_bytes(st, remaining);
    return;
  }
  std::int32_t b[12];
  for (int i = 0; i < 12; i++) b[i] = fetch_byte(st);
  remaining -= 12;
  if (b[0] == 'A' && b[1] == 'd' && b[2] == 'o' && b[3] == 'b' && b[4] == 'e') {
    // The flags are raised here and cleared in read_header, so several Adobe segments can leave
    // both set. The component count then decides which one is consulted.
    if (b[11] == 0) rm.adobe_untransformed = true;
    if (b[11] == 2) rm.adobe_ycck = true;
  }
  skip_bytes(st, remaining);
}

// The table loop: reads table segments until a marker it does not handle
// itself, and returns that marker's code.
std::int32_t read_tables(decoder_state& st) {
  for (;;) {
    std::int32_t code = find_next_marker(st);
    switch (code) {
      case marker_dht:
        read_dht(st);
        break;
      case marker_dac:
        read_dac(st);
        break;
      case marker_dqt:
        read_dqt(st);
        break;
      case marker_dri:
        read_dri(st);
        break;
      case marker_app0:
        read_app0(st);
        break;
      case marker_app14:
        read_app14(st, code);
        break;
      // These go back to the caller with whatever follows them unread, so read_sos can start at
      // its own length field.
      case marker_soi:
      case marker_eoi:
      case marker_sos:
        return code;
      // TEM stands alone, with no length field, so it must not reach skip_marker_segment.
      case marker_tem:
        trace(st, 1, "Unexpected marker 0x%02x", code);
        break;
      default:
        // Every SOFn (and JPG 0xC8) ends the loop; RSTn is ignored here.
        if (code >= 0xC0 && code <= 0xCF) return code;
        // RST0 to RST7 have no length field either; skipping by length would take two unrelated
        // bytes as a size.
        if (code >= marker_rst0 && code <= marker_rst0 + 7)
          trace(st, 1, "Unexpected marker 0x%02x", code);
        else
          skip_marker_segment(st, code);
        break;
    }
  }
}

// Needs the component identifiers from read_sof and the flags left by read_tables, so it runs last
// in read_header.
void deduce_colorspace(decoder_state& st) {
  switch (st.component_count) {
    case 1:
      st.source_colorspace = colorspace_grayscale;
      break;
    case 3:
      // A JFIF segment has set YCbCr already. Without one, an Adobe
      // segment with transform 0 or the identifiers 'R', 'G', 'B' mark
      // data stored as RGB.
      if (st.source_colorspace == colorspace_unknown) {
        std::int32_t id0 = st.components[0].ident;
        std::int32_t id1 = st.components[1].ident;
        std::int32_t id2 = st.components[2].ident;
        // The Adobe flag outranks the identifiers: components numbered 1, 2, 3 with transform 0
        // are still taken as RGB.
        if (rm.adobe_untransformed ||
            (id0 == 'R' && id1 == 'G' && id2 == 'B')) {
          st.source_colorspace = colorspace_rgb;
        } else if (id0 == 1 && id1 == 4 && id2 == 5) {
          st.source_colorspace = colorspace_ids_145;
        } else {
          if (!(id0 == 1 && id1 == 2 && id2 == 3))
            trace(st, 1, "Unrecognized component IDs %d %d %d, assuming YCbCr",
                  id0, id1, id2);
          st.source_colorspace = colorspace_ycbcr;
        }
      }
      break;
    case 4:
      // Inks as those applications store them (255 = no ink), transformed
      // to YCC only where an Adobe segment says so.
      st.source_colorspace =
          rm.adobe_ycck ? colorspace_ycck : colorspace_four_component;
      break;
    // Two components, or more than four, have no assumed meaning, and any value set by a JFIF
    // segment is dropped.
    default:
      st.source_colorspace = colorspace_unknown;
      break;
  }
}

// SOI must be the very first two bytes; unlike later markers, it is not searched for.
void read_header(decoder_state& st) {
  std::int32_t first = fetch_byte(st);
  std::int32_t second = first == 0xFF ? fetch_byte(st) : 0;
  if (first != 0xFF || second != marker_soi) fail(st, "Not a JPEG file");

  trace(st, 1, "Start of Image");
  rm = {};
  // These defaults, like the restart and density values below, must be set before read_tables,
  // since DAC, DRI and APP0 segments overwrite them.
  for (int i = 0; i < 16; i++) {
    st.arith_dc_lower[i] = 0;
    st.arith_dc_upper[i] = 1;
    st.arith_ac_kx[i] = 5;
  }
  st.restart_interval = 0;
  st.density_unit = 0;
  st.x_density = 1;
  st.y_density = 1;
  st.ccir601_sampling = 0;

  std::int32_t code = read_tables(st);
  // Set for each file before any scan header, because read_sos uses it to decide whether to check
  // the progressive parameters.
  st.progressive_mode = 0;
  if (code == marker_sof0 || code == marker_sof1) {
    read_sof(st, code);
    st.arithmetic_coding = 0;
  } else if (code == marker_sof2) {
    read_sof(st, code);
    st.arithmetic_coding = 0;
    st.progressive_mode = 1;
  } else if (code == marker_sof9) {
    read_sof(st, code);
    st.arithmetic_coding = 1;
  } else {
    fail(st, "Unsupported SOF marker type 0x%02x", code);
  }
  deduce_colorspace(st);
}

// Returns 1 with the input just past a scan header, or 0 at the end of the image. It takes in any
// tables between scans, and needs read_header first because read_sos looks up the frame's
// components.
std::int32_t read_scan_start(decoder_state& st) {
  std::int32_t code = read_tables(st);
  if (code == marker_eoi) {
    trace(st, 1, "End Of Image");
    return 0;
  }
  if (code != marker_sos) fail(st, "Unexpected marker 0x%02x", code);
  read_sos(st);
  return 1;
}

void resync_after_bad_restart(decoder_state& st, std::int32_t code) {
  int expected = st.expected_restart & 7;
  warn(st, "Corrupt JPEG data: found 0x%02x marker instead of RST%d", code,
       expected);
  // Suppose RST2 is expected. On RST1 the action is 2, so the search goes on; if RST2 comes next,
  // action 1 accepts it. On RST4 the action is 3, and the marker is pushed back for a later read.
  for (;;) {
    int action = restart_recovery_action(code, expected);
    trace(st, 4, "At marker 0x%02x, recovery action %d", code, action);
    if (action == 1) return;
    if (action == 3) {
      push_back_marker(st, code);
      return;
    }
    code = find_next_marker(st);
  }
}

}  // namespace

// Starting from 0, a marker found at once leaves count at 1, its own 0xFF. Bytes 12 34 FF D9 give
// 3, reported as 2 extraneous bytes.
std::int32_t find_next_marker(decoder_state& st, std::int32_t initial_count) {
  // 64 bits: a long run of junk cannot overflow the count.
  std::int64_t count = initial_count;
  std::int32_t code;
  for (;;) {
    std::int32_t byte;
    do {
      count++;
      byte = fetch_byte(st);
    } while (byte != 0xFF);
    // JPEG allows extra 0xFF fill bytes before a marker code; they are passed over and not counted
    // as junk.
    do {
      code = fetch_byte(st);
    } while (code == 0xFF);
    if (code != 0) break;  // 0xFF 0x00 is stuffed data: keep looking
  }
  if (count != 1)
    warn(st, "Corrupt JPEG data: %d extraneous bytes before marker 0x%02x",
         count - 1, code);
  return code;
}

// Returns 1 to carry on as if the expected marker had been found, 2 to search for the next marker,
// or 3 to leave this one for later.
int restart_recovery_action(std::int32_t code, int expected) {
  if (code < 0xC0) return 2;  // not a valid marker
  if (code < marker_rst0 || code > marker_rst0 + 7) return 3;
  // The mask makes the numbering wrap: with 7 expected, RST0 gives (0 - 7) & 7 = 1, one ahead, not
  // seven behind.
  int distance = (code - marker_rst0 - expected) & 7;
  if (distance == 1 || distance == 2) return 3;  // a little ahead
  if (distance == 6 || distance == 7) return 2;  // a little behind
  return 1;                                      // m, m + 3 .. m + 5
}

void select_jpeg_reader(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  m.read_header = read_header;
  m.read_scan_start = read_scan_start;
  m.resync_after_bad_restart = resync_after_bad_restart;
  // The last two steps need no work here: read_scan_start has already consumed EOI when it returns
  // 0.
  m.finish_scan = do_nothing;
  m.read_trailer = do_nothing;
}
