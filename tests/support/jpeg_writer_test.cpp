// Tests of the fixture JPEG writer and the test images: marker structure,
// header fields, byte stuffing, restart markers, and a round trip of the
// entropy-coded data through a small symbol reader.
#include "tests/support/jpeg_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "tests/support/images.h"

namespace {

using fixture::bytes;

// The list also holds restart markers found inside the entropy-coded data, in file order, so the
// tests can compare the whole marker sequence of a file in one expectation.
std::vector<std::uint8_t> codes_of(const bytes& jpg) {
  std::vector<std::uint8_t> r;
  for (const fixture::marker_info& m : fixture::list_markers(jpg))
    r.push_back(m.code);
  return r;
}

// Segment payload (after the length) of the n-th marker with this code.
bytes payload_of(const bytes& jpg, std::uint8_t code, int n = 0) {
  // The short circuit lowers n only on markers whose code matches. With n = 1 the first match
  // lowers it to 0 and the second one is taken. The + 4 skips the two marker bytes and the two
  // length bytes, while m.size is counted from the 0xFF.
  for (const fixture::marker_info& m : fixture::list_markers(jpg))
    if (m.code == code && n-- == 0)
      return bytes(jpg.begin() + static_cast<long>(m.offset) + 4,
                   jpg.begin() + static_cast<long>(m.offset + m.size));
  // A missing marker gives the same empty result as a segment without payload.
  return {};
}

// Reads back the entropy-coded data of every scan: a bit reader that drops
// stuffed zeros, checks the restart markers, and decodes symbols with the
// code tables built from the DHT segments (ITU-T T.81 Annex C, F.2).
class symbol_reader {
 public:
  explicit symbol_reader(const bytes& jpg) : jpg_(jpg) {}

  // Decodes the blocks of the scan that starts at the SOS with index scan;
  // the caller lists the owner (frame component index) of each block in
  // order. Returns the coefficients in natural order per block.
  std::vector<fixture::quantized_block> read_scan(
      int scan, const std::vector<int>& block_owner, int blocks_per_mcu,
      int restart_interval) {
    // Tables are rebuilt for each scan, because a DHT between two scans may redefine a table
    // number.
    load_tables(scan);
    bytes sos = payload_of(jpg_, 0xDA, scan);
    // The SOS payload is a count n, then n pairs of component id and table byte, then three bytes
    // of band and bit position. The table byte has the DC table number in the high nibble and the
    // AC number in the low one.
    int n = sos[0];
    // The values in block_owner are used as keys here, so they must be positions within the scan.
    // For a scan of frame components 1 and 2 the owners are 0 and 1.
    std::map<int, int> dc_sel, ac_sel, pred;  // by position in the scan
    for (int i = 0; i < n; ++i) {
      dc_sel[i] = sos[2 + 2 * i] >> 4;
      ac_sel[i] = sos[2 + 2 * i] & 15;
    }
    // Skips the marker, the length field and the payload, which leaves pos_ on the first
    // entropy-coded byte.
    pos_ = fixture::find_marker(jpg_, 0xDA, scan) + 2 + 2 + sos.size();
    std::vector<fixture::quantized_block> out;
    const std::size_t mcus = block_owner.size() / blocks_per_mcu;
    int expected_rst = 0;
    for (std::size_t mcu = 0; mcu < mcus; ++mcu) {
      // Testing at the top of an MCU and excluding MCU 0 means a marker is expected only between
      // intervals, not before the first or after the last MCU.
      if (restart_interval && mcu && mcu % restart_interval == 0) {
        held_ = 0;  // padding bits are dropped
        EXPECT_EQ(jpg_[pos_], 0xFF);
        EXPECT_EQ(jpg_[pos_ + 1], 0xD0 + expected_rst);
        // Restart numbers run from 0 to 7 and then start again at 0.
        expected_rst = (expected_rst + 1) & 7;
        pos_ += 2;
        // DC prediction starts again from zero after a restart. Clearing the map is enough, since
        // operator[] creates a missing entry as 0.
        pred.clear();
      }
      for (int b = 0; b < blocks_per_mcu; ++b) {
        int owner = block_owner[mcu * blocks_per_mcu + b];
        fixture::quantized_block blk{};
        // The DC symbol is the bit length of the difference from the previous block of the same
        // component. Length 0 reads no bits and leaves the predictor unchanged.
        int s = decode(dc_[dc_sel[owner]]);
        pred[owner] += extend(bits(s), s);
        blk[0] = pred[owner];
        // A block whose coefficient 63 is nonzero has no end-of-block symbol, so the loop bound
        // ends it. Any other block ends at symbol 0, and the rest of blk keeps its zeros.
        for (int k = 1; k < 64; ++k) {
          int rs = decode(ac_[ac_sel[owner]]);
          if (rs == 0) break;
          if (rs == 0xF0) {
            // Together with the loop's own ++k this skips 16 zero coefficients.
            k += 15;
            continue;
          }
          // The high nibble is the zero run and the low one the value's bit length. At k = 5 the
          // symbol 0x23 skips positions 5 and 6 and puts a 3-bit value at position 7.
          k += rs >> 4;
          s = rs & 15;
          blk[fixture::zigzag_order[k]] = extend(bits(s), s);
        }
        out.push_back(blk);
      }
    }
    // What follows the data is a marker, not more data.
    held_ = 0;
    // This shows that the scan was consumed exactly. If blocks were left over, pos_ would normally
    // still point into coded data, where 0xFF is followed by a stuffed zero.
    EXPECT_EQ(jpg_[pos_], 0xFF);
    EXPECT_NE(jpg_[pos_ + 1], 0x00);
    return out;
  }

  // Decodes the progressive scan that starts at the SOS with index scan
  // into coefs (per frame component of s, its padded block grid), by the
  // decoding procedures of spectral selection and successive
  // approximation (ITU-T T.81 G.2).
  void read_progressive_scan(
      int scan, const fixture::jpeg_spec& s,
      std::vector<std::vector<fixture::quantized_block>>& coefs,
      int restart_interval) {
    // Results build up in coefs from call to call, and a refinement scan needs the values of the
    // scans before it. Scans must therefore be read in file order on the same coefs, which starts
    // out all zero.
    load_tables(scan);
    bytes sos = payload_of(jpg_, 0xDA, scan);
    const int n = sos[0];
    std::vector<int> comp, dc_sel, ac_sel;
    for (int i = 0; i < n; ++i) {
      // The scan header names components by id, while coefs and the grid helpers go by frame
      // index, so each id is looked up in the spec.
      for (std::size_t c = 0; c < s.components.size(); ++c)
        if (s.components[c].id == sos[1 + 2 * i]) comp.push_back(int(c));
      dc_sel.push_back(sos[2 + 2 * i] >> 4);
      ac_sel.push_back(sos[2 + 2 * i] & 15);
    }
    // An id absent from the frame would leave comp shorter than the selector lists and shift their
    // pairing. ASSERT returns from the function, which is possible because it is void and hands
    // its results back through coefs.
    ASSERT_EQ(comp.size(), static_cast<std::size_t>(n));
    // The three bytes after the component pairs hold the first and last zigzag position of the
    // band, then the previous bit position (ah) and the current one (al) as two nibbles. ah = 0
    // marks a first scan, not a refinement.
    const int ss = sos[1 + 2 * n], se = sos[2 + 2 * n];
    const int ah = sos[3 + 2 * n] >> 4, al = sos[3 + 2 * n] & 15;
    pos_ = fixture::find_marker(jpg_, 0xDA, scan) + 2 + 2 + sos.size();
    held_ = 0;
    int hmax = 1, vmax = 1;
    for (const auto& c : s.components)
      hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
    // A single-component scan codes only the blocks that cover the component itself, while an
    // interleaved scan covers the padded grid. For Y at width 17 in 4:2:0 that is 3 blocks per row
    // against 4, which are 2 MCUs of 2 blocks.
    int mcus_x, mcus_y;
    if (n == 1) {
      fixture::grid size = fixture::component_size(s, comp[0]);
      mcus_x = (size.width + 7) / 8, mcus_y = (size.height + 7) / 8;
    } else {
      fixture::grid g0 = fixture::block_grid(s, comp[0]);
      mcus_x = g0.width / s.components[comp[0]].h;
      mcus_y = g0.height / s.components[comp[0]].v;
    }
    std::vector<int> pred(n, 0);
    int eobrun = 0, expected_rst = 0;
    const long mcus = long(mcus_x) * mcus_y;
    for (long mcu = 0; mcu < mcus; ++mcu) {
      // The interval counts MCUs of this scan, and in a single-component scan an MCU is one block.
      if (restart_interval && mcu && mcu % restart_interval == 0) {
        held_ = 0;
        EXPECT_EQ(jpg_[pos_], 0xFF);
        EXPECT_EQ(jpg_[pos_ + 1], 0xD0 + expected_rst) << "scan " << scan;
        expected_rst = (expected_rst + 1) & 7;
        pos_ += 2;
        std::fill(pred.begin(), pred.end(), 0);
        // An end-of-band run cannot cross a restart marker, so a count left from the previous
        // interval must not reach the next block.
        eobrun = 0;
      }
      const int mx = int(mcu % mcus_x), my = int(mcu / mcus_x);
      for (int i = 0; i < n; ++i) {
        const int c = comp[i];
        const fixture::grid g = fixture::block_grid(s, c);
        // With one component in the scan the sampling factors don't group blocks: each MCU is one
        // block, in plain row order.
        const int h = n == 1 ? 1 : s.components[c].h;
        const int v = n == 1 ? 1 : s.components[c].v;
        for (int by = 0; by < v; ++by)
          for (int bx = 0; bx < h; ++bx) {
            // The row stride is the padded grid width even when the scan skips the padding. At
            // width 37 in 4:2:0, Y has 5 blocks of its own per row but a stride of 6, so the
            // second row starts at index 6.
            auto& blk = coefs[c][(my * v + by) * g.width + mx * h + bx];
            if (ss == 0 && ah == 0) {
              const int t = decode(dc_[dc_sel[i]]);
              // The predictor stays in the reduced scale of this scan and only the stored value is
              // scaled up by al. Scaling is a multiplication because the predictor can be
              // negative.
              pred[i] += extend(bits(t), t);
              blk[0] = pred[i] * (1 << al);
            } else if (ss == 0) {
              // A DC refinement is one raw bit per block, with no Huffman code. The OR also works
              // on negative values in two's complement: -8 with a 1 bit at position 0 becomes -7.
              blk[0] |= bit() << al;
            } else if (ah == 0) {
              // eobrun is passed by reference because a run started in one block also covers
              // blocks that follow it in the scan.
              ac_first(blk, ss, se, al, ac_[ac_sel[i]], eobrun);
            } else {
              ac_refine(blk, ss, se, al, ac_[ac_sel[i]], eobrun);
            }
          }
      }
    }
    held_ = 0;
    EXPECT_EQ(jpg_[pos_], 0xFF) << "scan " << scan << " ends early";
    EXPECT_NE(jpg_[pos_ + 1], 0x00);
  }

 private:
  using table = std::map<std::pair<int, int>, int>;  // (length, code) -> symbol

  // Applies the DHT segments in file order from the start of the file up to this scan's SOS. A
  // later definition of the same class and number replaces the earlier one, as it does for a
  // decoder that reads straight through.
  void load_tables(int scan) {
    const std::size_t sos = fixture::find_marker(jpg_, 0xDA, scan);
    for (const fixture::marker_info& m : fixture::list_markers(jpg_)) {
      if (m.offset > sos) break;
      if (m.code != 0xC4) continue;
      std::size_t p = m.offset + 4, end = m.offset + m.size;
      while (p < end) {
        // The first byte of a table has its class in the high nibble (0 for DC, nonzero for AC)
        // and its number in the low one.
        int index = jpg_[p];
        table t;
        // The symbols start after the class byte and the 16 counts, one count per code length.
        std::size_t v = p + 17;
        int code = 0;
        // Codes are handed out in counting order within a length, and the next code is doubled on
        // the way to the next length. If length 2 has two codes, 00 and 01, the counter stands at
        // 2 and length 3 starts at 100.
        for (int l = 1; l <= 16; ++l, code <<= 1)
          for (int i = 0; i < jpg_[p + l]; ++i) t[{l, code++}] = jpg_[v++];
        ((index >> 4) ? ac_ : dc_)[index & 15] = t;
        // A segment may hold several tables back to back. The end of this table's symbols is the
        // start of the next one.
        p = v;
      }
    }
  }
  // Delivers bits from the most significant end of each byte. Stuffing is handled when a byte is
  // loaded, so the zero after a 0xFF is gone before pos_ is next looked at, even if that 0xFF was
  // the last data byte.
  int bit() {
    if (held_ == 0) {
      byte_ = jpg_[pos_++];
      if (byte_ == 0xFF) {
        // Data bits that ran into a marker would show up here, since a marker's second byte is not
        // zero.
        EXPECT_EQ(jpg_[pos_], 0x00) << "unstuffed 0xFF at " << pos_;
        ++pos_;
      }
      held_ = 8;
    }
    // held_ is lowered first, so a fresh byte with 8 bits held is shifted by 7 and gives its top
    // bit.
    return (byte_ >> --held_) & 1;
  }
  // Reads the first bit as the most significant one. For n = 0 it returns 0 and consumes nothing.
  int bits(int n) {
    int v = 0;
    while (n--) v = v * 2 + bit();
    return v;
  }
  // Turns an s-bit field into a signed value: the lower half of the range stands for negative
  // numbers. With s = 3, 4 to 7 stay as they are and 0 to 3 become -7 to -4, so 2 gives 2 - 8 + 1
  // = -5. Testing s first avoids a shift by -1 when s is 0.
  static int extend(int v, int s) {
    return s && v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
  }
  // Lengthens the code by one bit at a time until the table has it. The length is part of the key
  // because 0 and 00 are different codes with the same number.
  int decode(const table& t) {
    int code = 0;
    for (int l = 1; l <= 16; ++l) {
      code = code * 2 + bit();
      auto it = t.find({l, code});
      if (it != t.end()) return it->second;
    }
    ADD_FAILURE() << "no code";
    // After 16 bits without a match the test is marked as failed, and 0 lets the caller go on as
    // if it had read an end-of-block symbol.
    return 0;
  }

  // Decodes one block of a band's first scan. The block's coefficients in the band are expected to
  // be zero already, as only nonzero values are written.
  void ac_first(fixture::quantized_block& blk, int ss, int se, int al,
                const table& t, int& eobrun) {
    // The block lies inside an earlier end-of-band run: its band is all zero and no bits are
    // stored for it.
    if (eobrun > 0) {
      --eobrun;
      return;
    }
    for (int k = ss; k <= se; ++k) {
      const int rs = decode(t);
      const int r = rs >> 4, sz = rs & 15;
      if (sz == 0) {
        if (r < 15) {
          // The run length is 2^r plus r extra bits and includes the current block, hence the - 1.
          // With r = 3 and extra bits 5 the run has 13 blocks, and 12 are left after this one.
          // With r = 0 only this block ends.
          eobrun = (1 << r) - 1 + bits(r);
          return;
        }
        k += 15;
        continue;
      }
      k += r;
      // Checked before the write, so that a bad run cannot index past the zigzag table or the
      // block.
      ASSERT_LE(k, se) << "run past the band";
      blk[fixture::zigzag_order[k]] = extend(bits(sz), sz) * (1 << al);
    }
  }
  // Decodes one block of an AC refinement. Two kinds of bits are mixed in the data: symbols that
  // place new coefficients, and one correction bit for each coefficient that is already nonzero.
  // The code must pass over the coefficients in exactly the coded order, or the bits are assigned
  // wrongly from there on.
  void ac_refine(fixture::quantized_block& blk, int ss, int se, int al,
                 const table& t, int& eobrun) {
    // A new coefficient in this scan has magnitude 1 at bit al, so its value is one of these two.
    const int p1 = 1 << al, m1 = -p1;
    // Moves a coefficient away from zero by p1 when its correction bit is set: with al = 1, 4
    // becomes 6 and -4 becomes -6. bit() stands first in the condition so that the bit is consumed
    // whatever the coefficient holds.
    auto correct = [&](int& coef) {
      if (bit() && (coef & p1) == 0) coef += coef >= 0 ? p1 : m1;
    };
    int k = ss;
    // Inside a run there are no symbols to read. The block goes straight to the correction loop
    // below with k still at ss.
    if (eobrun == 0) {
      for (; k <= se; ++k) {
        const int rs = decode(t);
        int r = rs >> 4, sz = rs & 15, value = 0;
        if (sz) {
          EXPECT_EQ(sz, 1) << "refinement value size";
          // The sign bit comes directly after the symbol and before the correction bits of the
          // coefficients skipped by its run, so it has to be read here, ahead of the inner loop.
          value = bit() ? p1 : m1;
        } else if (r != 15) {
          // Unlike in ac_first, the current block stays in the count. The loop after this one
          // still has to correct the rest of this block, and the count is lowered there.
          eobrun = (1 << r) + bits(r);
          break;
        }
        // The run counts only coefficients that are still zero; nonzero ones on the way are
        // corrected and not counted. With r = 2 and values 0, 4, 0, 0 the loop passes two zeros,
        // corrects the 4 and stops on the last zero. For the symbol 0xF0 it stops on the sixteenth
        // zero, which the outer ++k then passes.
        for (; k <= se; ++k) {
          int& coef = blk[fixture::zigzag_order[k]];
          if (coef != 0)
            correct(coef);
          else if (--r < 0)
            break;
        }
        // k now stands on the zero coefficient that becomes nonzero. It gets no correction bit in
        // this scan, because the outer loop moves past it.
        if (value != 0) {
          EXPECT_LE(k, se) << "new coefficient past the band";
          if (k <= se) blk[fixture::zigzag_order[k]] = value;
        }
      }
    }
    // Reached both by a block that has just started a run and by one that was already inside it.
    // Only correction bits are left for the rest of the band.
    if (eobrun > 0) {
      for (; k <= se; ++k) {
        int& coef = blk[fixture::zigzag_order[k]];
        if (coef != 0) correct(coef);
      }
      --eobrun;
    }
  }

  // Held by reference, so the file's bytes must outlive the reader.
  const bytes& jpg_;
  // Decoding tables by table number, one map per class.
  std::map<int, table> dc_, ac_;
  // Offset of the next byte not yet loaded into byte_.
  std::size_t pos_ = 0;
  // held_ is the number of unread bits in byte_. Setting it to 0 drops them and makes the next
  // bit() load a new byte, which is how padding before a marker is skipped.
  int held_ = 0, byte_ = 0;
};

// Deterministic coefficient blocks with long zero runs (ZRL), negative
// values, large values, all-zero blocks and blocks ending in a nonzero
// coefficient at position 63.
std::vector<fixture::quantized_block> pattern_blocks(fixture::grid g,
                                                     int salt) {
  // Every coefficient starts at zero, so the cases below set only the nonzero ones.
  std::vector<fixture::quantized_block> r(static_cast<std::size_t>(g.width) *
                                          g.height);
  // The generator is unsigned so that its overflow wraps in a defined way. The salt gives each
  // component different data, which makes mixed-up components visible.
  unsigned x = 12345u + salt;
  for (std::size_t b = 0; b < r.size(); ++b) {
    auto& blk = r[b];
    // DC climbs from -400 to 500 in steps of 150 and then falls by 900, so the coded differences
    // have both signs.
    blk[0] = static_cast<int>(b % 7) * 150 - 400;
    switch (b % 4) {
      case 0:
        break;  // DC only
      case 1:
        // Nonzero values at 20 and 63 only. The 19 zeros before position 20 need one 16-zero
        // symbol and the 42 zeros between need two, and a block that ends at 63 has no
        // end-of-block symbol.
        blk[fixture::zigzag_order[63]] = -1;
        blk[fixture::zigzag_order[20]] = 1023;
        break;
      default:
        for (int k = 1; k < 64; ++k) {
          x = x * 1103515245u + 12345u;
          // About one coefficient in five is set, to a value from -127 to 127.
          if ((x >> 16) % 5 == 0)
            blk[fixture::zigzag_order[k]] =
                static_cast<int>((x >> 8) % 255) - 127;
        }
    }
  }
  return r;
}

TEST(JpegWriter, DefaultFileHasTheUsualSegments) {
  bytes jpg = fixture::write_jpeg({});
  EXPECT_EQ(codes_of(jpg),
            (std::vector<std::uint8_t>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4,
                                       0xC4, 0xC4, 0xDA, 0xD9}));
  // JFIF 1.01, aspect ratio 1:1, no thumbnail.
  EXPECT_EQ(payload_of(jpg, 0xE0),
            (bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  // 8 bits, 48 x 64, three components 2x2 q0, 1x1 q1, 1x1 q1.
  EXPECT_EQ(payload_of(jpg, 0xC0),
            (bytes{8, 0, 48, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
  // Three components with their table numbers, then the full band 0 to 63 and bit positions 0, as
  // in a sequential scan.
  EXPECT_EQ(payload_of(jpg, 0xDA),
            (bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
  bytes dqt = payload_of(jpg, 0xDB);
  // One byte for precision and table number, then 64 entries of 8 bits.
  ASSERT_EQ(dqt.size(), 65u);
  EXPECT_EQ(dqt[0], 0x00);
  EXPECT_EQ(dqt[1], 8);    // (16 * 50 + 50) / 100
  EXPECT_EQ(dqt[64], 50);  // (99 * 50 + 50) / 100
}

TEST(JpegWriter, SegmentLayoutFollowsTheFixtureDescription) {
  struct row {
    const char* what;
    fixture::jpeg_spec spec;
    std::vector<std::uint8_t> codes;
  };
  fixture::jpeg_spec grey;
  // No width or height is set here: the size comes with the source image.
  grey.source = fixture::make_test_image(20, 10, 1);
  grey.components = {{1, 1, 1, 0, 0, 0}};
  grey.jfif = false;
  fixture::jpeg_spec per_component;
  per_component.scans = {{{2}}, {{0}}, {{1}}};
  per_component.one_dht_segment = true;
  per_component.one_dqt_segment = true;
  fixture::jpeg_spec grouped;  // Y, then Cb + Cr with new AC tables between
  grouped.scans = {{{0}}, {{1, 2}}};
  grouped.huffman_tables = {fixture::standard_huffman_table(0, 0, 0),
                            fixture::standard_huffman_table(1, 0, 0),
                            fixture::standard_huffman_table(0, 1, 1),
                            fixture::standard_huffman_table(1, 1, 1)};
  // Ties the fourth table to the second scan, so its DHT is expected after the first SOS and the
  // other three before it.
  grouped.huffman_tables[3].scan = 1;
  fixture::jpeg_spec extras;
  extras.sof_marker = 0xC1;
  // An interval of 1 would put a restart marker between any two MCUs. The 16 x 16 size set below
  // leaves a single MCU, so only the DRI segment appears in the list.
  extras.restart_interval = 1;
  extras.extra_segments = {{0xFE, {'h', 'i'}, fixture::place::after_app0},
                           {0xE1, {1, 2, 3}, fixture::place::before_frame},
                           {0xD3, {}, fixture::place::before_scan, 0, true},
                           {0xFE, {}, fixture::place::before_eoi}};
  extras.width = 16, extras.height = 16;  // one MCU: no RST in the data
  const row rows[] = {
      {"grey, no JFIF", grey, {0xD8, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA, 0xD9}},
      {"one scan per component, shared DQT/DHT",
       per_component,
       {0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA, 0xDA, 0xDA, 0xD9}},
      {"table between scans",
       grouped,
       {0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xDA, 0xC4, 0xDA,
        0xD9}},
      {"extra segments, SOF1, DRI",
       extras,
       {0xD8, 0xE0, 0xFE, 0xDB, 0xDB, 0xE1, 0xC1, 0xC4, 0xC4, 0xC4, 0xC4, 0xDD,
        0xD3, 0xDA, 0xFE, 0xD9}},
  };
  for (const row& r : rows) {
    bytes jpg = fixture::write_jpeg(r.spec);
    EXPECT_EQ(codes_of(jpg), r.codes) << r.what;
  }
}

TEST(JpegWriter, HeaderFieldsAsGiven) {
  fixture::jpeg_spec s;
  // 300 needs both bytes of its field, 1 * 256 + 44, which shows the byte order in the frame
  // header.
  s.width = 300, s.height = 2;
  s.precision = 12;
  // The written count differs from the two components listed, which shows that the header takes
  // the given number as it is.
  s.sof_component_count = 7;
  // The first component's sampling byte is written as 0x45 although its factors are 1 x 1. The
  // second has no such value and gets 0x32 from its factors 3 and 2.
  s.components = {{9, 1, 1, 3, 0, 0, 0x45}, {200, 3, 2, 1, 1, 1}};
  s.quant_tables = {fixture::standard_quant_table(0, 50, 3, true),
                    fixture::standard_quant_table(1, 50, 1)};
  s.jfif_fields = {1, 2, 1, 72, 300, 2, 1, std::nullopt};
  s.restart_interval = 513;
  bytes jpg = fixture::write_jpeg(s);
  EXPECT_EQ(payload_of(jpg, 0xC0),
            (bytes{12, 0, 2, 1, 44, 7, 9, 0x45, 3, 200, 0x32, 1}));
  bytes app0 = payload_of(jpg, 0xE0);
  // A 2 x 1 thumbnail takes 3 bytes per pixel, so 6 bytes follow the 14 fixed ones.
  ASSERT_EQ(app0.size(), 14u + 6u);
  EXPECT_EQ(bytes(app0.begin() + 5, app0.begin() + 14),
            (bytes{1, 2, 1, 0, 72, 1, 44, 2, 1}));
  // A 16-bit table: precision nibble 1, entries big-endian, zigzag order.
  bytes dqt = payload_of(jpg, 0xDB);
  // One leading byte and 64 entries of two bytes.
  ASSERT_EQ(dqt.size(), 129u);
  EXPECT_EQ(dqt[0], 0x13);
  EXPECT_EQ(dqt[1], 0);
  EXPECT_EQ(dqt[2], 16);
  // Entry 2 occupies bytes 5 and 6, and byte 6 is its low half.
  EXPECT_EQ(dqt[6], 12);  // zigzag entry 2 is natural position 8
  EXPECT_EQ(payload_of(jpg, 0xDD), (bytes{2, 1}));
}

TEST(JpegWriter, QualityScaling) {
  // The expected values follow (entry * scale + 50) / 100. At quality 100 the scale is 0 and the
  // formula gives 0, so the 1 in those rows checks the lower limit.
  struct row {
    int which, quality, k, value;
  } rows[] = {
      {0, 50, 0, 16},  {0, 50, 63, 99},  // 50: the tables themselves
      {0, 100, 0, 1},  {1, 100, 63, 1},  // 100: all ones
      {0, 75, 1, 6},                     // (11 * 50 + 50) / 100
      {0, 10, 0, 80},                    // scale 500
      {0, 1, 63, 255},                   // clamped to 8 bits
  };
  for (const row& r : rows)
    EXPECT_EQ(fixture::standard_quant_table(r.which, r.quality, 0).values[r.k],
              r.value)
        << r.which << " q" << r.quality << " k" << r.k;
  // With 16-bit entries the limit of 255 does not apply: (99 * 5000 + 50) / 100 = 4950.
  EXPECT_EQ(fixture::standard_quant_table(0, 1, 0, true).values[63], 4950);
}

TEST(JpegWriter, TypicalHuffmanTablesAreCompletePrefixCodes) {
  for (int cls = 0; cls < 2; ++cls) {
    for (int which = 0; which < 2; ++which) {
      fixture::huffman_table_spec t =
          fixture::standard_huffman_table(cls, which, 0);
      int total = 0;
      double kraft = 0;
      for (int l = 1; l <= 16; ++l) {
        total += t.bits[l - 1];
        // Each code of length l takes up 2^-l of the code space. The sum cannot exceed 1 for a
        // prefix code, and staying below 1 means at least one code is unused.
        kraft += t.bits[l - 1] * std::ldexp(1.0, -l);
      }
      ASSERT_EQ(static_cast<std::size_t>(total), t.values.size());
      EXPECT_LT(kraft, 1.0);  // room left: no code is all 1-bits
      std::vector<int> want;
      // DC symbols are the bit lengths 0 to 11. AC symbols are end of block, the 16-zero run, and
      // 16 runs times 10 bit lengths, 162 in all.
      if (cls == 0) {
        for (int s = 0; s <= 11; ++s) want.push_back(s);
      } else {
        want = {0x00, 0xF0};
        for (int r = 0; r < 16; ++r)
          for (int s = 1; s <= 10; ++s) want.push_back(r << 4 | s);
      }
      std::vector<int> got(t.values.begin(), t.values.end());
      // A table lists its symbols by code length, so both sides are sorted to compare the sets
      // alone.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << "class " << cls << " table " << which;
    }
  }
}

TEST(JpegWriter, BitWriterStuffsAndPads) {
  // Each row is a list of value and bit count. In the second row 101 is filled up with five ones
  // to 10111111, which is 0xBF. In the fourth, 2 + 14 one-bits make two 0xFF bytes, each with its
  // own zero, and the single 0 bit is padded to 0x7F.
  struct row {
    const char* what;
    std::vector<std::pair<std::uint32_t, int>> puts;
    bytes want;
  } rows[] = {
      {"0xFF gets a zero", {{0xFF, 8}}, {0xFF, 0x00}},
      {"padding with ones", {{0b101, 3}}, {0xBF}},
      {"padding that completes 0xFF", {{1, 1}}, {0xFF, 0x00}},
      {"across bytes",
       {{0x3, 2}, {0x3FFF, 14}, {0, 1}},
       {0xFF, 0x00, 0xFF, 0x00, 0x7F}},
      {"nothing", {}, {}},
  };
  for (const row& r : rows) {
    bytes out;
    fixture::bit_writer w(out);
    for (auto [v, n] : r.puts) w.put(v, n);
    // The last partial byte reaches out only through flush. With no bits pending it adds nothing,
    // as the last row expects.
    w.flush();
    EXPECT_EQ(out, r.want) << r.what;
  }
}

// Coefficients given per block come back from the entropy-coded data,
// with the block order of interleaved and single-component scans and
// restart markers every few MCUs.
TEST(JpegWriter, EntropyCodedDataRoundTrips) {
  struct row {
    const char* what;
    int width, height;
    std::vector<fixture::component_spec> comps;
    std::vector<fixture::scan_spec> scans;
    int restart_interval;
  };
  const std::vector<fixture::component_spec> c420 = {
      {1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
  const std::vector<fixture::component_spec> odd = {
      {1, 1, 3, 0, 0, 0}, {2, 3, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 0}};
  // At 37 x 21, 4:2:0 gives 3 x 2 MCUs. At 70 x 50 it gives 5 x 4, so a restart after every MCU
  // writes 19 markers and the numbers wrap around. In the rows with one component per scan the
  // interval counts blocks.
  const row rows[] = {
      {"4:2:0 interleaved", 37, 21, c420, {{{0, 1, 2}}}, 0},
      {"4:2:0 restart every 2 MCUs", 70, 50, c420, {{{0, 1, 2}}}, 2},
      {"4:2:0 restart every MCU (RST cycles)", 70, 50, c420, {{{0, 1, 2}}}, 1},
      {"scan per component, restart 3", 37, 21, c420, {{{2}}, {{0}}, {{1}}}, 3},
      {"Y then Cb+Cr, odd sampling", 45, 30, odd, {{{0}}, {{1, 2}}}, 4},
      {"grey", 17, 9, {{1, 1, 1, 0, 0, 0}}, {{{0}}}, 0},
  };
  for (const row& r : rows) {
    fixture::jpeg_spec s;
    s.width = r.width, s.height = r.height;
    s.components = r.comps;
    s.scans = r.scans;
    s.restart_interval = r.restart_interval;
    // block_grid works from the size and the components in s, so both are set before this loop.
    // The component index doubles as the salt.
    for (std::size_t c = 0; c < r.comps.size(); ++c)
      s.coefficients.push_back(pattern_blocks(
          fixture::block_grid(s, static_cast<int>(c)), static_cast<int>(c)));
    bytes jpg = fixture::write_jpeg(s);
    // One reader serves all scans of the file, as it finds each scan's start and tables anew.
    symbol_reader reader(jpg);
    int hmax = 1, vmax = 1;
    for (auto& c : r.comps)
      hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
    for (std::size_t k = 0; k < r.scans.size(); ++k) {
      const std::vector<int>& sc = r.scans[k].components;
      // Expected block order: (owner position in scan, block) per MCU.
      std::vector<int> owners;
      std::vector<fixture::quantized_block> want;
      int per_mcu = 0;
      // A single-component scan runs row by row over the component's own blocks and leaves out the
      // padding. For Y at 45 x 30 with sampling 1 x 3, that is 4 of the 6 block rows in the grid.
      if (sc.size() == 1) {
        fixture::grid size = fixture::component_size(s, sc[0]);
        fixture::grid g = fixture::block_grid(s, sc[0]);
        per_mcu = 1;
        for (int y = 0; y < (size.height + 7) / 8; ++y)
          for (int x = 0; x < (size.width + 7) / 8; ++x) {
            owners.push_back(0);
            want.push_back(s.coefficients[sc[0]][y * g.width + x]);
          }
      } else {
        // The MCU size comes from the largest factors of the whole frame, also when the scan
        // leaves out the component that has them. The division rounds up: 37 pixels with 16-pixel
        // MCUs give 3.
        int mx = (r.width + 8 * hmax - 1) / (8 * hmax);
        int my = (r.height + 8 * vmax - 1) / (8 * vmax);
        for (int y = 0; y < my; ++y)
          for (int x = 0; x < mx; ++x) {
            // Counted anew in each MCU and the same every time, so the value left after the loops
            // is the one read_scan needs: 4 + 1 + 1 = 6 for 4:2:0.
            per_mcu = 0;
            for (std::size_t i = 0; i < sc.size(); ++i) {
              const auto& c = r.comps[sc[i]];
              fixture::grid g = fixture::block_grid(s, sc[i]);
              for (int by = 0; by < c.v; ++by)
                for (int bx = 0; bx < c.h; ++bx, ++per_mcu) {
                  owners.push_back(static_cast<int>(i));
                  want.push_back(
                      s.coefficients[sc[i]]
                                    [(y * c.v + by) * g.width + x * c.h + bx]);
                }
            }
          }
      }
      auto got = reader.read_scan(static_cast<int>(k), owners, per_mcu,
                                  r.restart_interval);
      EXPECT_EQ(got, want) << r.what << ", scan " << k;
    }
  }
}

TEST(JpegWriter, RestartMarkersCountAndCycle) {
  fixture::jpeg_spec s;
  s.width = 16 * 5, s.height = 16 * 4;  // 20 MCUs
  s.restart_interval = 2;
  bytes jpg = fixture::write_jpeg(s);
  std::vector<std::uint8_t> rst;
  for (auto code : codes_of(jpg))
    if (code >= 0xD0 && code <= 0xD7) rst.push_back(code);
  // 20 MCUs in intervals of 2 make 10 intervals with 9 gaps between them. The ninth marker is RST0
  // again.
  ASSERT_EQ(rst.size(), 9u);  // none after the last MCU
  for (std::size_t i = 0; i < rst.size(); ++i) EXPECT_EQ(rst[i], 0xD0 + i % 8);
}

TEST(JpegWriter, DcOnlyBlocksAndSampleEncoding) {
  // Flat grey 8x8 at level 128 + 8 * d: the DCT gives DC = 8 * 8d / q0.
  fixture::jpeg_spec flat;
  // The level shift leaves 168 - 128 = 40 for every sample. The DCT of a flat block has DC 8 * 40
  // = 320, and the quality 100 table divides by 1.
  flat.source = fixture::make_flat_image(8, 8, 1, 128 + 8 * 5);
  flat.components = {{1, 1, 1, 0, 0, 0}};
  flat.quant_tables = {fixture::standard_quant_table(0, 100, 0)};
  fixture::jpeg_spec dc = flat;
  dc.source = {};
  // Without a source image the size has to be given explicitly.
  dc.width = dc.height = 8;
  dc.dc_values = {{320}};
  // Comparing whole files covers the sample path and the direct DC path at once: every header and
  // every coded bit must agree.
  EXPECT_EQ(fixture::write_jpeg(flat), fixture::write_jpeg(dc));
}

TEST(JpegWriter, LargeImageEncodes) {
  fixture::jpeg_spec s;
  s.source = fixture::make_test_image(1024, 768, 3);
  s.restart_interval = 7;
  bytes jpg = fixture::write_jpeg(s);
  // A loose lower bound that only rules out an almost empty scan.
  EXPECT_GT(jpg.size(), 10000u);
  EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
  EXPECT_EQ(fixture::find_restart(jpg, 0) != fixture::npos, true);
}

// pattern_blocks plus blocks for successive approximation: coefficients
// that become nonzero at different bits, long zero runs with earlier
// nonzero coefficients inside them, a magnitude-1 coefficient at 63.
std::vector<fixture::quantized_block> refinement_blocks(fixture::grid g,
                                                        int salt) {
  std::vector<fixture::quantized_block> r = pattern_blocks(g, salt);
  // Only every third block is replaced, so the others keep the pattern data with its larger
  // values.
  for (std::size_t b = 0; b < r.size(); b += 3) {
    auto& blk = r[b];
    blk.fill(0);
    blk[0] = -int(b % 11) * 37 + 90;
    const int at[] = {1, 10, 29, 30, 47, 63};
    // The magnitudes 5, 6, 1, 3, 2 and 1 have different top bits. In a first scan with Al = 1 the
    // ones vanish and 5, 6, 3 and 2 come out as 2, 3, 1 and 1. The ones become nonzero only in the
    // refinement to bit 0.
    const int val[] = {5, -6, 1, -3, 2, int(b % 2) ? -1 : 1};
    // Leaves out one or two of the six positions depending on the block, so that the zero runs
    // between history coefficients vary.
    for (int i = 0; i < 6; ++i)
      if ((b / 3 + i) % 4 != 0) blk[fixture::zigzag_order[at[i]]] = val[i];
  }
  return r;
}

// The coefficients of every progressive scan come back from the data, and
// after each scan they are what carried_coefficients says the scans so far
// carry; after a complete script every block of a component's own grid is
// the sequential encode's block.
TEST(JpegWriter, ProgressiveScansCarryTheCoefficients) {
  using fixture::scan_spec;
  const std::vector<fixture::component_spec> c420 = {
      {1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
  const std::vector<fixture::component_spec> c444 = {
      {1, 1, 1, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
  const std::vector<fixture::component_spec> grey = {{1, 1, 1, 0, 0, 0}};
  const std::vector<fixture::component_spec> four = {{1, 2, 1, 0, 0, 0},
                                                     {2, 1, 1, 1, 1, 1},
                                                     {3, 1, 1, 1, 1, 1},
                                                     {4, 2, 1, 0, 0, 0}};
  struct row {
    const char* what;
    int width, height;
    std::vector<fixture::component_spec> comps;
    std::vector<scan_spec> scans;
    int restart_interval;
    bool complete;
  };
  // Two bits of DC and AC refined in single steps, bands out of order.
  const std::vector<scan_spec> deep = {
      fixture::dc_first({0}, 3),       fixture::ac_first(0, 6, 63, 3),
      fixture::ac_first(0, 1, 5, 3),   fixture::dc_refine({0}, 2),
      fixture::ac_refine(0, 1, 5, 2),  fixture::ac_refine(0, 6, 63, 2),
      fixture::dc_refine({0}, 1),      fixture::ac_refine(0, 1, 63, 1),
      fixture::dc_refine({0}, 0),      fixture::ac_refine(0, 1, 63, 0)};
  // A DRI before some scans: 1, none, 2.
  std::vector<scan_spec> dri = fixture::successive_script(3);
  // These settings override the interval of the file from the given scan onwards. Scans left alone
  // keep the interval in force before them.
  dri[1].restart_interval = 1;
  dri[4].restart_interval = 0;
  dri[6].restart_interval = 2;
  const row rows[] = {
      {"4:2:0 ten scans", 37, 21, c420, fixture::successive_script(3), 0,
       true},
      {"4:2:0 ten scans, DRI between scans", 37, 21, c420, dri, 3, true},
      {"4:2:0 ten scans, restart 3", 37, 21, c420,
       fixture::successive_script(3), 3, true},
      {"4:4:4 spectral selection, restart 1", 17, 9, c444,
       fixture::spectral_script(3), 1, true},
      {"4:2:0 DC per component", 37, 21, c420,
       fixture::per_component_dc_script(3), 2, true},
      {"grey deep successive approximation", 45, 30, grey, deep, 5, true},
      {"grey six scans", 97, 3, grey, fixture::successive_script(1),
       0, true},
      {"four components", 30, 18, four, fixture::successive_script(4), 4,
       true},
      {"incomplete: DC only, one AC band", 37, 21, c420,
       {fixture::dc_first({0, 1, 2}, 1), fixture::ac_first(1, 3, 9, 1)}, 0,
       false},
  };
  for (const row& r : rows) {
    fixture::jpeg_spec s;
    s.sof_marker = 0xC2;
    s.width = r.width, s.height = r.height;
    s.components = r.comps;
    s.scans = r.scans;
    s.restart_interval = r.restart_interval;
    for (std::size_t c = 0; c < r.comps.size(); ++c)
      s.coefficients.push_back(refinement_blocks(
          fixture::block_grid(s, static_cast<int>(c)), static_cast<int>(c)));
    const bytes jpg = fixture::write_jpeg(s);
    symbol_reader reader(jpg);
    // The blocks start at zero with the same grid sizes as the input, and all scans of the file
    // are decoded into them.
    std::vector<std::vector<fixture::quantized_block>> got;
    for (const auto& blocks : s.coefficients)
      got.emplace_back(blocks.size(), fixture::quantized_block{});
    int interval = r.restart_interval;
    for (std::size_t k = 0; k < r.scans.size(); ++k) {
      // A negative value means the scan sets no interval of its own, so the previous one still
      // holds. 0 is a real setting and turns restarts off.
      if (r.scans[k].restart_interval >= 0)
        interval = r.scans[k].restart_interval;
      reader.read_progressive_scan(static_cast<int>(k), s, got, interval);
      // Checked after each scan and fatal on failure, because later scans refine these values and
      // would only repeat the same mismatch.
      ASSERT_EQ(got, fixture::carried_coefficients(s, static_cast<int>(k + 1)))
          << r.what << ", after scan " << k;
    }
    // An incomplete script leaves bits and bands out, so its result cannot equal the input blocks.
    if (!r.complete) continue;
    for (std::size_t c = 0; c < r.comps.size(); ++c) {
      const fixture::grid g = fixture::block_grid(s, static_cast<int>(c));
      const fixture::grid size =
          fixture::component_size(s, static_cast<int>(c));
      // Only blocks inside the component's own size are compared. Padding blocks get no AC
      // coefficients from single-component scans and would differ.
      for (int y = 0; y < (size.height + 7) / 8; ++y)
        for (int x = 0; x < (size.width + 7) / 8; ++x)
          ASSERT_EQ(got[c][y * g.width + x], s.coefficients[c][y * g.width + x])
              << r.what << ", component " << c << " block " << x << "," << y;
    }
  }
}

// The blocks of the MCU padding (here the fourth block column of Y at
// width 17 in 4:2:0) get their DC from the interleaved DC scans and never
// an AC coefficient; with one DC scan per component nothing at all.
TEST(JpegWriter, CarriedCoefficientsOfThePadding) {
  fixture::jpeg_spec s;
  s.sof_marker = 0xC2;
  s.width = 17, s.height = 16;
  for (int c = 0; c < 3; ++c) {
    std::vector<fixture::quantized_block> blocks(
        static_cast<std::size_t>(fixture::block_grid(s, c).width) *
        fixture::block_grid(s, c).height);
    // With -7 everywhere, a 0 in the result can only mean that no scan carried that coefficient.
    for (auto& b : blocks) b.fill(-7);
    s.coefficients.push_back(blocks);
  }
  s.scans = fixture::successive_script(3);
  auto carried = fixture::carried_coefficients(s);
  // 17 pixels take two MCUs of 16, so Y has 4 blocks per row in two rows. Index 2 is the last
  // column with image data, and indices 3 and 7 are the padding column.
  ASSERT_EQ(fixture::block_grid(s, 0).width, 4);
  EXPECT_EQ(carried[0][2][0], -7);
  EXPECT_EQ(carried[0][2][63], -7);
  EXPECT_EQ(carried[0][3][0], -7);
  EXPECT_EQ(carried[0][3][1], 0);
  EXPECT_EQ(carried[0][7][63], 0);
  // Cb is 9 pixels wide and needs both of its blocks, so block 1 is not padding and keeps its AC
  // values.
  EXPECT_EQ(carried[1][1][63], -7);
  // After the first scan: DC with its low bit cleared (arithmetic shift:
  // -7 >> 1 = -4), AC still zero.
  carried = fixture::carried_coefficients(s, 1);
  EXPECT_EQ(carried[0][0][0], -8);
  EXPECT_EQ(carried[0][0][1], 0);
  // After Y 1..5 Al=2: magnitude 7 -> 4.
  carried = fixture::carried_coefficients(s, 2);
  // AC values are reduced by magnitude and not by arithmetic shift: 7 >> 2 = 1, scaled back to 4
  // with the sign restored. A shift of -7 itself would give -2 and then -8.
  EXPECT_EQ(carried[0][0][fixture::zigzag_order[5]], -4);
  // Zigzag position 6 is outside the band 1 to 5 of this scan.
  EXPECT_EQ(carried[0][0][fixture::zigzag_order[6]], 0);
  s.scans = fixture::per_component_dc_script(3);
  carried = fixture::carried_coefficients(s);
  // A DC scan with Y alone covers only Y's own blocks, so the padding column does not even get a
  // DC value.
  EXPECT_EQ(carried[0][3][0], 0);
  EXPECT_EQ(carried[0][2][0], -7);
}

// SOF2, one DHT before each scan holding exactly the tables that scan
// codes with (none for a DC refinement), and the scan headers' band and
// bit positions.
TEST(JpegWriter, ProgressiveSegmentLayout) {
  fixture::jpeg_spec s;
  s.sof_marker = 0xC2;
  s.width = 40, s.height = 24;
  s.scans = fixture::successive_script(3);
  s.one_dht_segment = true;
  const bytes jpg = fixture::write_jpeg(s);
  std::vector<std::uint8_t> want = {0xD8, 0xE0, 0xDB, 0xDB, 0xC2};
  for (int k = 0; k < 10; ++k) {
    // Scan 6 is the DC refinement, which sends raw bits and needs no Huffman table.
    if (k != 6) want.push_back(0xC4);
    want.push_back(0xDA);
  }
  want.push_back(0xD9);
  EXPECT_EQ(codes_of(jpg), want);
  // In the fourth column the high nibble is the previous bit position and the low one the current:
  // 0x21 refines from bit 2 to bit 1.
  const int sos[10][5] = {
      // components, ss, se, ah_al, first id
      {3, 0, 0, 0x01, 1},  {1, 1, 5, 0x02, 1},   {1, 1, 63, 0x01, 3},
      {1, 1, 63, 0x01, 2}, {1, 6, 63, 0x02, 1},  {1, 1, 63, 0x21, 1},
      {3, 0, 0, 0x10, 1},  {1, 1, 63, 0x10, 3},  {1, 1, 63, 0x10, 2},
      {1, 1, 63, 0x10, 1}};
  for (int k = 0; k < 10; ++k) {
    bytes p = payload_of(jpg, 0xDA, k);
    const int n = sos[k][0];
    // One count byte, two bytes per component and three closing bytes.
    ASSERT_EQ(p.size(), static_cast<std::size_t>(4 + 2 * n)) << k;
    EXPECT_EQ(p[0], n);
    EXPECT_EQ(p[1], sos[k][4]) << k;
    EXPECT_EQ(bytes(p.end() - 3, p.end()),
              (bytes{std::uint8_t(sos[k][1]), std::uint8_t(sos[k][2]),
                     std::uint8_t(sos[k][3])}))
        << k;
  }
  // The DC first scan's segment: DC tables 0 and 1 only; an AC scan of Cr:
  // AC table 1 only.
  auto classes = [&](int n) {
    bytes p = payload_of(jpg, 0xC4, n);
    std::vector<int> r;
    // Walks the tables packed into one segment. Each takes 17 bytes plus as many symbols as its 16
    // counts add up to, and its first byte holds class and number.
    for (std::size_t i = 0; i < p.size();) {
      r.push_back(p[i]);
      int count = 0;
      for (int l = 1; l <= 16; ++l) count += p[i + l];
      i += 17 + count;
    }
    return r;
  };
  EXPECT_EQ(classes(0), (std::vector<int>{0x00, 0x01}));
  // DHT and scan numbers agree up to scan 5, as each of those scans has exactly one segment before
  // it.
  EXPECT_EQ(classes(2), (std::vector<int>{0x11}));
  EXPECT_EQ(classes(1), (std::vector<int>{0x10}));
}

// EOB runs of the whole scan: 40000 blocks with nothing in the band make
// an EOB run of 32767 blocks (EOB14 and 14 bits) and one of 7233 (EOB12);
// in a refinement every block carries one correction bit, which follow
// their run's symbol. A restart interval cuts the runs at each RST.
TEST(JpegWriter, EndOfBandRunsPastTheLongestSymbol) {
  fixture::jpeg_spec s;
  s.sof_marker = 0xC2;
  s.components = {{1, 1, 1, 0, 0, 0}};
  // 200 x 200 blocks give the 40000 of the run arithmetic.
  s.width = s.height = 1600;
  const fixture::grid g = fixture::block_grid(s, 0);
  std::vector<fixture::quantized_block> blocks(
      static_cast<std::size_t>(g.width) * g.height);
  // Both values reduce to 1 at Al = 1, so every block enters the refinement with one nonzero
  // coefficient and no new one appears. The correction bit is 1 for every third block, where the
  // value is 3.
  for (std::size_t b = 0; b < blocks.size(); ++b)
    blocks[b][1] = b % 3 ? 2 : 3;  // one history coefficient after Al=1
  s.coefficients = {blocks};
  s.scans = {fixture::dc_first({0}), fixture::ac_first(0, 9, 63),
             fixture::ac_first(0, 1, 8, 1), fixture::ac_refine(0, 1, 8, 0)};
  const bytes jpg = fixture::write_jpeg(s);
  auto symbols = [&](int n) {
    bytes p = payload_of(jpg, 0xC4, n);
    // Skips the class byte and the 16 counts. What remains are the symbols the scan codes with, as
    // each scan here has a DHT holding one table.
    return std::set<int>(p.begin() + 17, p.end());
  };
  // 0xE0 covers runs up to 16384 + 16383 = 32767 blocks and 0xC0 starts at 4096, so the remaining
  // 7233 are 4096 + 3137.
  EXPECT_EQ(symbols(1), (std::set<int>{0xC0, 0xE0}));
  EXPECT_EQ(symbols(3), (std::set<int>{0xC0, 0xE0}));
  // Two EOB symbols (1 and 2 bits), 14 + 12 bits, padding: 4 bytes, and a
  // stuffed zero after the 0xFF the fourteen 1-bits of 32767 make.
  EXPECT_EQ(fixture::find_marker(jpg, 0xC4, 2) -
                (fixture::find_marker(jpg, 0xDA, 1) + 2 + 2 + 6),
            5u);
  symbol_reader reader(jpg);
  std::vector<std::vector<fixture::quantized_block>> got = {
      std::vector<fixture::quantized_block>(blocks.size())};
  // All four scans go into the same got in file order, since scan 3 corrects what scan 2 stored.
  for (int k = 0; k < 4; ++k) reader.read_progressive_scan(k, s, got, 0);
  EXPECT_EQ(got[0], blocks);

  s.restart_interval = 30000;
  const bytes cut = fixture::write_jpeg(s);
  symbol_reader cut_reader(cut);
  got = {std::vector<fixture::quantized_block>(blocks.size())};
  for (int k = 0; k < 4; ++k)
    cut_reader.read_progressive_scan(k, s, got, s.restart_interval);
  EXPECT_EQ(got[0], blocks);
  auto cut_symbols = [&](int n) {
    bytes p = payload_of(cut, 0xC4, n);
    return std::set<int>(p.begin() + 17, p.end());
  };
  // 30000 (EOB14) then 10000 (EOB13).
  EXPECT_EQ(cut_symbols(1), (std::set<int>{0xD0, 0xE0}));
}

TEST(JpegWriter, OptimalHuffmanTables) {
  struct row {
    const char* what;
    std::vector<std::pair<int, long>> counts;
  };
  std::vector<std::pair<int, long>> fibonacci;
  // The two updates step the Fibonacci pair without a temporary: b takes the sum, and b - a is
  // then the old b. Such counts make the most lopsided Huffman tree, with code lengths far beyond
  // 16 for 40 symbols.
  for (long a = 1, b = 1, sym = 0; sym < 40; ++sym, b = a + b, a = b - a)
    fibonacci.push_back({static_cast<int>(sym), a});
  std::vector<std::pair<int, long>> all;
  for (int sym = 0; sym < 256; ++sym) all.push_back({sym, 1 + sym % 7});
  const row rows[] = {
      {"one symbol", {{0x15, 9}}},
      {"two symbols", {{0, 1}, {0xE0, 1000}}},
      {"fibonacci counts (lengths past 16 folded)", fibonacci},
      {"all 256 symbols", all},
  };
  for (const row& r : rows) {
    // Indexed by symbol value. Symbols that are not listed keep count 0.
    std::array<long, 256> counts{};
    for (auto [sym, n] : r.counts) counts[sym] = n;
    const fixture::huffman_table_spec t =
        fixture::optimal_huffman_table(counts, 1, 2);
    EXPECT_EQ(t.table_class, 1);
    EXPECT_EQ(t.number, 2);
    std::vector<int> length(256, 0);
    double kraft = 0;
    std::size_t p = 0;
    // Recovers each symbol's code length from the counts per length, taking the symbols in order.
    // The ASSERT keeps p within values if the counts add up to more.
    for (int l = 1; l <= 16; ++l)
      for (int i = 0; i < t.bits[l - 1]; ++i, ++p) {
        ASSERT_LT(p, t.values.size()) << r.what;
        length[t.values[p]] = l;
        kraft += std::ldexp(1.0, -l);
      }
    EXPECT_EQ(p, t.values.size()) << r.what;
    EXPECT_LT(kraft, 1.0) << r.what << ": all-ones code left out";
    for (auto [sym, n] : r.counts) {
      EXPECT_GT(length[sym], 0) << r.what << " symbol " << sym;
      // A more frequent symbol must not have a longer code than a rarer one. Equal counts are left
      // out, as their lengths may differ either way.
      for (auto [other, m] : r.counts)
        if (m > n) {
          EXPECT_LE(length[other], length[sym]) << r.what;
        }
    }
    // A lone symbol still needs a code of one bit. That is 0, and the 1 stays free as the all-ones
    // code.
    if (r.counts.size() == 1) {
      EXPECT_EQ(t.bits[0], 1);
    }
  }
  // Without any counts there is nothing to code, and the table comes back without symbols.
  EXPECT_TRUE(fixture::optimal_huffman_table({}, 0, 0).values.empty());
}

// A sequential file with per-scan tables carries the same coefficients as
// with the typical tables.
TEST(JpegWriter, SequentialWithOptimalTables) {
  fixture::jpeg_spec s;
  s.width = 37, s.height = 21;
  s.restart_interval = 2;
  s.optimal_huffman = true;
  const bytes jpg = fixture::write_jpeg(s);
  // The scan's four tables after the DRI; 6 MCUs: RST0, RST1.
  EXPECT_EQ(codes_of(jpg),
            (std::vector<std::uint8_t>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xDD, 0xC4,
                                       0xC4, 0xC4, 0xC4, 0xDA, 0xD0, 0xD1,
                                       0xD9}));
  // The reference comes from the quantized input and not from a second file, so the check does not
  // depend on another encode.
  const auto coefs = fixture::quantized_coefficients(s);
  symbol_reader reader(jpg);
  std::vector<int> owners;
  std::vector<fixture::quantized_block> want;
  // Rebuilds the interleaved order by hand for 3 x 2 MCUs. Y has 6 blocks per row, with b / 2 as
  // the row and b % 2 as the column inside the MCU; Cb and Cr have 3 per row and one block per
  // MCU.
  for (int my = 0; my < 2; ++my)
    for (int mx = 0; mx < 3; ++mx) {
      for (int b = 0; b < 4; ++b) {
        owners.push_back(0);
        want.push_back(coefs[0][(my * 2 + b / 2) * 6 + mx * 2 + b % 2]);
      }
      for (int c = 1; c < 3; ++c) {
        owners.push_back(c);
        want.push_back(coefs[c][my * 3 + mx]);
      }
    }
  // All components are in the scan in frame order, so owner numbers and scan positions coincide.
  EXPECT_EQ(reader.read_scan(0, owners, 6, 2), want);
}

TEST(ByteEdits, FindAndChangeMarkers) {
  fixture::jpeg_spec s;
  s.width = 64, s.height = 16;  // 4 MCUs, RST0..RST2
  s.restart_interval = 1;
  const bytes jpg = fixture::write_jpeg(s);
  // The file ends with the two bytes of EOI.
  const std::size_t eoi = jpg.size() - 2;
  EXPECT_EQ(fixture::find_marker(jpg, 0xD9), eoi);
  EXPECT_EQ(fixture::find_marker(jpg, 0xD8), 0u);
  EXPECT_EQ(fixture::find_marker(jpg, 0xD3), fixture::npos);
  // The second DQT follows the first directly: 2 marker bytes, then a length of 67, which counts
  // itself and the 65 payload bytes.
  EXPECT_EQ(fixture::find_marker(jpg, 0xDB, 1),
            fixture::find_marker(jpg, 0xDB) + 2 + 67);
  const std::size_t r1 = fixture::find_restart(jpg, 1);
  ASSERT_NE(r1, fixture::npos);
  EXPECT_EQ(jpg[r1 + 1], 0xD1);
  // 4 MCUs have 3 gaps, so the markers stop at RST2 and index 3 finds nothing.
  EXPECT_EQ(fixture::find_restart(jpg, 3), fixture::npos);

  bytes changed = fixture::with_restart_replaced(jpg, 1, 0xD5);
  EXPECT_EQ(changed[r1 + 1], 0xD5);
  EXPECT_EQ(changed.size(), jpg.size());
  bytes dropped = fixture::without_restart(jpg, 1);
  EXPECT_EQ(dropped.size(), jpg.size() - 2);
  // Removing the marker must leave the byte before it in place and join the following data
  // directly to it.
  EXPECT_EQ(dropped[r1 - 1], jpg[r1 - 1]);
  EXPECT_EQ(dropped[r1], jpg[r1 + 2]);
  bytes junk = fixture::with_garbage_before(jpg, 0xD9, 0, {1, 2, 3});
  EXPECT_EQ(fixture::find_marker(junk, 0xD9), eoi + 3);
  EXPECT_EQ(bytes(junk.begin() + eoi, junk.begin() + eoi + 3),
            (bytes{1, 2, 3}));
  bytes no_dht = fixture::without_marker(jpg, 0xC4, 0);
  // The first DHT is a DC table: marker, length, class byte with 16 counts, and 12 symbols.
  EXPECT_EQ(no_dht.size(), jpg.size() - 2 - 2 - 17 - 12);
  // The offset is looked up in the unchanged file, which works because replacing a code moves no
  // bytes.
  EXPECT_EQ(fixture::with_marker_code(
                jpg, 0xC0, 0, 0xC2)[fixture::find_marker(jpg, 0xC0) + 1],
            0xC2);
  EXPECT_EQ(fixture::truncated(jpg, 10).size(), 10u);
  // Asking for a restart marker the file does not have is an error and does not return an
  // unchanged copy.
  EXPECT_THROW(fixture::without_restart(jpg, 5), std::invalid_argument);
}

TEST(ByteEdits, WalkerStopsAtALengthPastTheEnd) {
  // The APP1 length claims 64 bytes, but only 6 bytes remain from its 0xFF to the end.
  bytes jpg = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40, 1, 2};
  auto list = fixture::list_markers(jpg);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].code, 0xE1);
  // The segment is still listed, with its size cut to the bytes that exist, so a payload range
  // built from it stays inside the file.
  EXPECT_EQ(list[1].size, 6u);
}

TEST(TestImages, ColourConversionAndDownsampling) {
  fixture::image rgb(4, 1, 3);
  const std::uint8_t px[4][3] = {
      {255, 255, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0}};
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c) rgb.at(x, 0, c) = px[x][c];
  auto ycc = fixture::rgb_to_ycbcr(rgb);
  // Pure red gives Cr = 127.5 + 128 = 255.5, and pure blue the same for Cb, so both also check the
  // limit at 255.
  const int want[4][3] = {
      {255, 128, 128}, {76, 85, 255}, {29, 255, 107}, {0, 128, 128}};
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(ycc[c].at(x, 0), want[x][c]) << "pixel " << x << " plane " << c;

  fixture::image plane(3, 2, 1);
  // Two rows of three samples, 10 20 31 and 40 51 60. Halving the odd width makes the two output
  // columns average different numbers of samples, and 162 / 4 = 40.5 is rounded up to 41.
  plane.pixels = {10, 20, 31, 40, 51, 60};
  fixture::image half = fixture::downsample(plane, 2, 1);
  // Columns [0,1) and [1,3) for out width 2: (10+40)/2, (20+31+51+60)/4.
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{25, 41}));
}

TEST(TestImages, PsnrAndPnm) {
  fixture::image a = fixture::make_test_image(16, 8, 3);
  // Equal images have a mean squared error of zero, which is reported as infinity.
  EXPECT_TRUE(std::isinf(fixture::psnr(a, a)));
  fixture::image b = a;
  // Flipping bit 4 changes the sample by exactly 16 up or down without wrapping, whatever its
  // value. The image has 16 * 8 * 3 = 384 samples.
  b.pixels[0] ^= 16;  // one sample off by 16: mse = 256 / 384
  EXPECT_NEAR(fixture::psnr(a, b), 10 * std::log10(255.0 * 255 * 384 / 256),
              1e-9);
  EXPECT_EQ(fixture::max_abs_diff(a, b), 16);
  EXPECT_EQ(fixture::parse_pnm(fixture::write_pnm(a)), a);

  // The comment line in the header must be skipped. The sample bytes are a separate literal, which
  // keeps them apart from the header text.
  const std::string good_grey = std::string("P5\n# c\n2 1\n255\n") + "\x07\x09";
  auto g = fixture::parse_pnm(good_grey);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->channels, 1);
  EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{7, 9}));
  // These become strings through a plain char pointer, which ends at the first zero byte, so the
  // sample data avoids zeros.
  const char* bad[] = {
      "P4\n1 1\n255\n\x01",      // not P5/P6
      "P5\n2 1\n255\n\x01",      // short data
      "P5\n1 1\n255\n\x01\x02",  // trailing byte
      "P5\n1 1\n15\n\x01",       // other maxval
      "P6\n1\n",                 // truncated header
  };
  for (const char* s : bad)
    EXPECT_FALSE(fixture::parse_pnm(std::string(s))) << s;
}

}  // namespace
