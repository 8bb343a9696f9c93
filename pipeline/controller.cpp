// Pipeline controller: scan set-up, the row-group loop with its context
// buffers, the smoothing ring, and the direct and stored drivers.

#include "pipeline/controller.h"

#include "decoder/coefficients.h"
#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"

namespace {

// ---- row units -----------------------------------------------------------
//
// One MCU row of an interleaved scan gives each component v = v_sampling
// block rows, 8 * v sample rows, which the upsampler turns into the same
// 8 * max_v_sampling full-size rows for every component: a row group. The
// upsampler works on one eighth of a group at a time, a row unit: v rows of
// the component, which become max_v full-size rows. Eight is the number of
// sample rows of a block row, so a unit is a whole number of rows for every
// sampling factor. (A one-component scan has one block per MCU whatever
// its factors; v of its MCU rows make a group.)
constexpr int units_per_group = 8;
//
// Expanding a unit needs the unit above it and the unit below it as
// context. Unit 0 of a group needs unit 7 of the group before, and unit 7
// needs unit 0 of the group after, which exists only once the next group
// has been decoded into the buffer. So unit 7 is expanded one group late,
// and the two units it reads, 6 and 7 of the previous group, must survive
// the decoding of the next group: the context buffer keeps them in two
// more units.
constexpr int kept_units = 2;
//
// The context buffer of a component: units 0..7 hold the group being
// built, units 8 and 9 the last two units (6 and 7) of the group before.
// It is reached through two row-pointer lists over the same rows. List A
// is in storage order. List B is A with units 6-7 and 8-9 exchanged.
// Groups are written alternately through A and B, the first through A:
// group k through A fills the rows of A's units 0..7; group k + 1 through
// B fills B's units 0..7, which leave out the rows holding group k's units
// 6 and 7, and finds those rows again as its units 8 and 9. Group k + 2
// through A in turn leaves B's units 6 and 7 alone and sees them as A's
// units 8 and 9. No sample is moved from one group to the next.
constexpr int context_units = units_per_group + kept_units;
//
// With smoothing, raw MCU rows are decoded one row ahead into a ring of
// three (above, current, below). The current row is smoothed in place,
// which changes only AC coefficients while its neighbours read only DC
// values, and goes to the inverse DCT from the ring; the coefficient
// buffer is not needed then.
constexpr int smoothing_ring_rows = 3;

// What happens to a completed row group.
enum class group_sink { direct, stored };

struct controller_state {
  std::int32_t rows_per_group = 0;
  std::int32_t padded_image_width = 0;
  sample_image color_buffer = nullptr;  // output_components components
  big_sarray* big_image = nullptr;      // stored driver: one per frame comp.
  sample_image big_rows = nullptr;      // current strips, by frame index
  sample_image full_size = nullptr;     // direct driver, by frame index
  group_sink sink = group_sink::direct;
  bool all_in_one = false;

  // Working buffers of the current scan, indexed by position in the scan.
  int mcu_rows_per_group = 1;
  block_array* coefs = nullptr;  // the MCU row, without smoothing
  block_array* ring[smoothing_ring_rows] = {};  // raw rows, one ahead
  int ring_pos = 0;
  sample_image list_a = nullptr;  // context rows in storage order
  sample_image list_b = nullptr;  // units 6-7 and 8-9 exchanged (above)
  std::int32_t rows_emitted = 0;
};

controller_state cs;

system_methods& sys_of(decoder_state& st) { return *st.sys_methods; }

// ---- buffers -----------------------------------------------------------

block_array* alloc_coef_buffer(decoder_state& st) {
  system_methods& sys = sys_of(st);
  auto* list = static_cast<block_array*>(
      sys.alloc_small(sizeof(block_array) * st.scan_component_count));
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    list[ci] = sys.alloc_small_barray(c.padded_width / 8, c.mcu_blocks_high);
  }
  return list;
}

void free_coef_buffer(decoder_state& st, block_array* list) {
  system_methods& sys = sys_of(st);
  for (int ci = 0; ci < st.scan_component_count; ci++)
    sys.free_small_barray(list[ci]);
  sys.free_small(list);
}

// List A is the sample_array itself; list B addresses the same rows with
// units 6-7 and 8-9 exchanged (see row units above).
void alloc_context_buffers(decoder_state& st) {
  system_methods& sys = sys_of(st);
  std::size_t n = static_cast<std::size_t>(st.scan_component_count);
  cs.list_a =
      static_cast<sample_image>(sys.alloc_small(sizeof(sample_array) * n));
  cs.list_b =
      static_cast<sample_image>(sys.alloc_small(sizeof(sample_array) * n));
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    const int v = c.v_sampling;
    const int rows = context_units * v;
    sample_array a = sys.alloc_small_sarray(c.padded_width, rows);
    auto b = static_cast<sample_array>(
        sys.alloc_small(sizeof(sample_row) * static_cast<std::size_t>(rows)));
    for (int r = 0; r < rows; r++) b[r] = a[r];
    // Unit u starts at row u * v; the kept units follow the group's units.
    constexpr int last_of_group = units_per_group - kept_units;  // unit 6
    for (int i = 0; i < kept_units * v; i++) {
      b[last_of_group * v + i] = a[units_per_group * v + i];
      b[units_per_group * v + i] = a[last_of_group * v + i];
    }
    cs.list_a[ci] = a;
    cs.list_b[ci] = b;
  }
}

void free_context_buffers(decoder_state& st) {
  system_methods& sys = sys_of(st);
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    sys.free_small_sarray(cs.list_a[ci]);
    sys.free_small(cs.list_b[ci]);
  }
  sys.free_small(cs.list_a);
  sys.free_small(cs.list_b);
  cs.list_a = cs.list_b = nullptr;
}

sample_image alloc_image(decoder_state& st, int components, std::int32_t width,
                         std::int32_t rows) {
  system_methods& sys = sys_of(st);
  auto image = static_cast<sample_image>(sys.alloc_small(
      sizeof(sample_array) * static_cast<std::size_t>(components)));
  for (int c = 0; c < components; c++)
    image[c] = sys.alloc_small_sarray(width, rows);
  return image;
}

bool replaying_coefficients();

// Without smoothing, the coefficient driver's replay hands on rows of its
// store as they are (reverse_dct_store_row dequantizes them): its MCU row
// is only a list of row pointers per component, which the replay's row
// decoder fills.
bool hands_on_store_rows(const decoder_state& st) {
  return replaying_coefficients() && !st.do_smoothing;
}

block_array* alloc_store_row_list(decoder_state& st) {
  system_methods& sys = sys_of(st);
  auto* list = static_cast<block_array*>(
      sys.alloc_small(sizeof(block_array) * st.scan_component_count));
  for (int ci = 0; ci < st.scan_component_count; ci++)
    list[ci] = static_cast<block_array>(sys.alloc_small(
        sizeof(block_row) *
        static_cast<std::size_t>(st.scan_components[ci]->mcu_blocks_high)));
  return list;
}

void free_store_row_list(decoder_state& st, block_array* list) {
  system_methods& sys = sys_of(st);
  for (int ci = 0; ci < st.scan_component_count; ci++) sys.free_small(list[ci]);
  sys.free_small(list);
}

void alloc_scan_buffers(decoder_state& st) {
  if (st.do_smoothing)
    for (auto& r : cs.ring) r = alloc_coef_buffer(st);
  else if (hands_on_store_rows(st))
    cs.coefs = alloc_store_row_list(st);
  else
    cs.coefs = alloc_coef_buffer(st);
  alloc_context_buffers(st);
}

void free_scan_buffers(decoder_state& st) {
  if (st.do_smoothing) {
    for (auto& r : cs.ring) {
      free_coef_buffer(st, r);
      r = nullptr;
    }
  } else {
    if (hands_on_store_rows(st))
      free_store_row_list(st, cs.coefs);
    else
      free_coef_buffer(st, cs.coefs);
    cs.coefs = nullptr;
  }
  free_context_buffers(st);
}

// ---- per-scan set-up ---------------------------------------------------

void setup_scan(decoder_state& st) {
  if (st.scan_component_count == 1) {
    setup_single_component_scan(st);
    cs.mcu_rows_per_group = st.scan_components[0]->v_sampling;
  } else {
    setup_interleaved_scan(st);
    cs.mcu_rows_per_group = 1;
  }
}

// ---- smoothing ring ----------------------------------------------------

// Smooths every block row of one MCU row in place; above and below are the
// neighbouring MCU rows, or null at the top and bottom of the scan.
void smooth_row_of_mcus(decoder_state& st, block_array* above,
                        block_array* current, block_array* below) {
  smooth_routine* smooth = st.stage_methods->smooth_blocks;
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    component_info& c = *st.scan_components[ci];
    int high = c.mcu_blocks_high;
    for (int r = 0; r < high; r++) {
      block_row up =
          r > 0 ? current[ci][r - 1] : (above ? above[ci][high - 1] : nullptr);
      block_row down =
          r < high - 1 ? current[ci][r + 1] : (below ? below[ci][0] : nullptr);
      smooth(st, c, up, current[ci][r], down, current[ci][r]);
    }
  }
}

// MCU row n, smoothed: the ring row that holds it. Raw rows are decoded
// one MCU row ahead into the ring.
block_array* read_smoothed_mcu_row(decoder_state& st, std::int32_t n) {
  decode_mcu_row_routine* decode = st.stage_methods->decode_mcu_row;
  if (n == 0) {
    decode(st, cs.ring[0]);
    block_array* below = nullptr;
    if (st.mcu_rows > 1) {
      decode(st, cs.ring[1]);
      below = cs.ring[1];
    }
    smooth_row_of_mcus(st, nullptr, cs.ring[0], below);
    cs.ring_pos = 1;
    return cs.ring[0];
  }
  int c = cs.ring_pos;
  int previous = (c + 2) % 3;
  int next = (c + 1) % 3;
  cs.ring_pos = next;
  block_array* below = nullptr;
  if (n < st.mcu_rows - 1) {
    decode(st, cs.ring[next]);
    below = cs.ring[next];
  }
  smooth_row_of_mcus(st, cs.ring[previous], cs.ring[c], below);
  return cs.ring[c];
}

// ---- row units ---------------------------------------------------------

// Marks a missing neighbour in expand_unit: the image's top or bottom edge.
constexpr int edge = -1;

// Upsamples one row unit of every scan component. above, current and below
// are unit numbers (0..9) in the context list `list` of the group: current
// is the unit expanded, above and below its context. above = edge stands
// for the component's first row repeated (the top of the image), below =
// edge for the last row of `current` repeated (the bottom). output is the
// unit number (0..7) within the full-size group `full` (indexed by frame
// component) that receives the max_v_sampling rows.
void expand_unit(decoder_state& st, sample_image list, sample_image full,
                 int above, int current, int below, int output) {
  decoder_methods& m = *st.stage_methods;
  int max_v = st.max_v_sampling;
  std::int32_t out_width = cs.padded_image_width;
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    int v = c.v_sampling;
    sample_array rows = list[ci];
    sample_row replicated[4];  // v_sampling is at most 4
    sample_array up;
    sample_array down;
    if (above == edge) {
      for (int i = 0; i < v; i++) replicated[i] = rows[0];
      up = replicated;
    } else {
      up = rows + above * v;
    }
    if (below == edge) {
      for (int i = 0; i < v; i++) replicated[i] = rows[(current + 1) * v - 1];
      down = replicated;
    } else {
      down = rows + below * v;
    }
    m.upsample_rows[ci](st, ci, c.padded_width, v, out_width, max_v, up,
                        rows + current * v, down,
                        full[c.frame_index] + output * max_v);
  }
}

void replicate_rows(sample_array rows, int source, int first, int count,
                    std::int32_t width) {
  for (int r = first; r < first + count; r++)
    duplicate_sample_rows(rows, source, rows, r, 1, width);
}

// ---- handing on a row group --------------------------------------------

void access_strips(decoder_state& st, std::int32_t row) {
  system_methods& sys = sys_of(st);
  if (cs.all_in_one) {
    // The prescan reads every plane; a scan that names one component twice
    // leaves another out, whose (zeroed) strip is still needed.
    for (int c = 0; c < st.component_count; c++)
      cs.big_rows[c] = sys.access_big_sarray(cs.big_image[c], row, 1);
    return;
  }
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    int f = st.scan_components[ci]->frame_index;
    cs.big_rows[f] = sys.access_big_sarray(cs.big_image[f], row, 1);
  }
}

void emit_rows_of(decoder_state& st, int n, sample_image rows);

// A full row group (last = false) or the rows of the last one.
void hand_on(decoder_state& st, int n, bool last) {
  if (cs.sink == group_sink::direct) {
    emit_rows_of(st, n, cs.full_size);
    cs.rows_emitted += n;
    return;
  }
  if (cs.all_in_one)
    st.stage_methods->prescan_rows(st, n, cs.big_rows, cs.color_buffer[0]);
  if (last) return;
  cs.rows_emitted += n;
  access_strips(st, cs.rows_emitted);
}

// ---- the row-group loop ------------------------------------------------

// Decodes the scan group by group into the context buffer and expands
// each group's units into `full`. Unit 7 of a group is expanded after the
// next group is decoded, when units 6 and 7 of the group have become units
// 8 and 9 of the next group's list.
void row_group_loop(decoder_state& st, sample_image full) {
  constexpr int last = units_per_group - 1;    // unit 7
  constexpr int kept_6 = units_per_group;      // unit 6 of the group before
  constexpr int kept_7 = units_per_group + 1;  // unit 7 of the group before
  decoder_methods& m = *st.stage_methods;
  const int group_rows = cs.mcu_rows_per_group;
  const std::int32_t mcu_rows = st.mcu_rows;
  cs.rows_emitted = 0;
  if (mcu_rows <= 0) return;
  sample_image list = cs.list_a;
  std::int32_t k = 0;
  for (std::int32_t m0 = 0; m0 < mcu_rows; m0 += group_rows, k++) {
    m.report_progress(st, m0, mcu_rows);
    list = (k & 1) ? cs.list_b : cs.list_a;
    // An interleaved scan fills the group with one MCU row; a one-component
    // scan with v_sampling MCU rows of 8 rows (one block row) each, the
    // ones past the end of the scan copies of its last row.
    for (int i = 0; i < group_rows; i++) {
      if (m0 + i < mcu_rows) {
        block_array* coefs = cs.coefs;
        if (st.do_smoothing)
          coefs = read_smoothed_mcu_row(st, m0 + i);
        else
          m.decode_mcu_row(st, coefs);
        m.reverse_dct_mcu_row(st, coefs, list, 8 * i);
      } else {
        replicate_rows(list[0], 8 * i - 1, 8 * i, 8,
                       st.scan_components[0]->padded_width);
      }
    }
    if (k > 0) {
      // The previous group's last unit, now that the unit below it exists.
      expand_unit(st, list, full, kept_6, kept_7, 0, last);
      hand_on(st, cs.rows_per_group, false);
    }
    expand_unit(st, list, full, k > 0 ? kept_7 : edge, 0, 1, 0);
    for (int u = 1; u < last; u++)
      expand_unit(st, list, full, u - 1, u, u + 1, u);
  }
  // The last group's last unit has no group below it.
  expand_unit(st, list, full, last - 1, last, edge, last);
  hand_on(st, st.image_height - cs.rows_emitted, true);
}

void start_scan_stages(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  m.init_entropy_decoder(st);
  m.init_upsampler(st);
  m.init_mcu_row_decoder(st);
}

void end_scan_stages(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  m.term_mcu_row_decoder(st);
  m.term_upsampler(st);
  m.term_entropy_decoder(st);
  m.finish_scan(st);
}

void start_image(decoder_state& st, group_sink sink) {
  cs = {};
  cs.sink = sink;
  cs.rows_per_group = 8 * st.max_v_sampling;
  cs.padded_image_width = round_up(st.image_width, 8 * st.max_h_sampling);
}

void no_more_scans(decoder_state& st) {
  // The replay of a progressive frame's coefficients comes after its last
  // scan: nothing more to read.
  if (replaying_coefficients()) return;
  if (st.stage_methods->read_scan_start(st))
    warn(st, "Didn't expect more than one scan");
}

// ---- output ------------------------------------------------------------

void emit_rows_of(decoder_state& st, int n, sample_image rows) {
  decoder_methods& m = *st.stage_methods;
  if (st.do_quantize)
    m.quantize_rows(st, n, rows, cs.color_buffer[0]);
  else
    m.convert_colors(st, n, st.image_width, rows, cs.color_buffer);
  m.write_pixel_rows(st, n, cs.color_buffer);
}

void emit_rows(decoder_state& st, int n, sample_image rows, sample_array) {
  emit_rows_of(st, n, rows);
}

// Reads the stored planes strip by strip, top to bottom, and hands each
// strip to the row processor.
void replay_stored_image(decoder_state& st, row_processor* processor) {
  system_methods& sys = sys_of(st);
  for (std::int32_t row = 0; row < st.image_height; row += cs.rows_per_group) {
    st.stage_methods->report_progress(st, row, st.image_height);
    for (int c = 0; c < st.component_count; c++)
      cs.big_rows[c] = sys.access_big_sarray(cs.big_image[c], row, 0);
    std::int32_t left = st.image_height - row;
    int n = left < cs.rows_per_group ? static_cast<int>(left)
                                     : static_cast<int>(cs.rows_per_group);
    processor(st, n, cs.big_rows, cs.color_buffer[0]);
  }
  st.passes_done++;
}

// ---- drivers -----------------------------------------------------------

void run_direct_pipeline(decoder_state& st) {
  system_methods& sys = sys_of(st);
  start_image(st, group_sink::direct);
  setup_scan(st);
  st.pass_count++;
  alloc_scan_buffers(st);
  cs.full_size = alloc_image(st, st.component_count, cs.padded_image_width,
                             cs.rows_per_group);
  // A scan that names one component twice leaves another frame component
  // unwritten; it must reach the output as zero, not as uninitialised
  // memory (the stored driver's planes start out zero for the same reason).
  for (int c = 0; c < st.component_count; c++)
    for (std::int32_t r = 0; r < cs.rows_per_group; r++)
      zero_fill(cs.full_size[c][r],
                static_cast<std::size_t>(cs.padded_image_width));
  cs.color_buffer = alloc_image(st, st.output_components, cs.padded_image_width,
                                cs.rows_per_group);
  build_clamp_table(st);
  sys.realize_big_arrays(0, 0, 0);
  start_scan_stages(st);
  row_group_loop(st, cs.full_size);
  end_scan_stages(st);
  st.passes_done++;
  no_more_scans(st);
}

void run_stored_pipeline(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  system_methods& sys = sys_of(st);
  start_image(st, group_sink::stored);
  const std::int32_t width = cs.padded_image_width;
  const std::int32_t group = cs.rows_per_group;
  const int count = st.component_count;
  cs.color_buffer = alloc_image(st, st.output_components, width, group);
  build_clamp_table(st);

  std::int32_t plane_rows = round_up(st.image_height, group);
  cs.big_image = static_cast<big_sarray*>(
      sys.alloc_small(sizeof(big_sarray) * static_cast<std::size_t>(count)));
  for (int c = 0; c < count; c++)
    cs.big_image[c] = sys.declare_big_sarray(width, plane_rows, group);
  cs.big_rows = static_cast<sample_image>(
      sys.alloc_small(sizeof(sample_array) * static_cast<std::size_t>(count)));
  // MCU rows of coefficients per scan: one, or with smoothing an upper
  // bound of four (the ring).
  std::int64_t ring = st.do_smoothing ? 1 + smoothing_ring_rows : 1;
  sys.realize_big_arrays(
      std::int64_t{context_units} * st.max_v_sampling * width * count,
      std::int64_t{width / 8} * st.max_v_sampling * count * ring, 0);

  // A component that no scan delivers must not reach the output as
  // uninitialised memory: every plane starts out zero, as the memory
  // manager hands out big arrays, without a fill of its own here.

  cs.all_in_one = st.scan_component_count == st.component_count;
  if (!cs.all_in_one) st.pass_count += count;
  if (cs.all_in_one || st.do_two_pass) st.pass_count += 1;
  if (!st.do_two_pass) st.pass_count += 1;

  for (;;) {
    setup_scan(st);
    alloc_scan_buffers(st);
    access_strips(st, 0);
    start_scan_stages(st);
    row_group_loop(st, cs.big_rows);
    end_scan_stages(st);
    st.passes_done += cs.all_in_one ? 1 : st.scan_component_count;
    free_scan_buffers(st);
    if (cs.all_in_one) {
      no_more_scans(st);
      break;
    }
    if (!m.read_scan_start(st)) {
      if (st.do_two_pass) replay_stored_image(st, m.prescan_rows);
      break;
    }
  }

  if (st.do_two_pass)
    m.quantize_second_pass(st, replay_stored_image);
  else
    replay_stored_image(st, emit_rows);
}

// ---- the coefficient driver (progressive frames) ---------------------------
//
// Every scan of a progressive frame adds bits to the coefficients of the
// whole image, so they are kept in one big block array per frame
// component, in the frame's interleaved MCU geometry: mcus_across x h
// blocks across, mcu_rows x v block rows, reached one MCU row (v block
// rows) at a time. The progressive decoder keeps them quantized and
// writes only the blocks its scans reach; the memory manager hands the
// arrays out as fresh zero pages, so nothing else touches them. After the
// last scan the store is replayed as if the file had had one interleaved
// scan of every component (a one-component scan for a one-component
// frame): the direct or the stored driver runs as for such a sequential
// file, with an MCU-row decoder that dequantizes rows of the store.

struct coefficient_driver_state {
  big_barray* store = nullptr;  // per frame component
  // Per frame component: the quantization table in force at its first
  // scan (first_scan_quant points here).
  quant_table* first_tables = nullptr;
  bool replaying = false;
  std::int32_t replay_row = 0;  // next row the replay hands on
  dequantize_routine* dequantize = dequantize_store_blocks_plain;
  stage_routine* per_scan_methods = nullptr;
};
coefficient_driver_state cds;

bool replaying_coefficients() { return cds.replaying; }

// Takes the quantization table of every scan component whose first scan
// this is.
void take_first_scan_tables(decoder_state& st) {
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    component_info& c = *st.scan_components[ci];
    if (c.first_scan_quant) continue;
    const int no = c.quant_table_no;
    const quant_table* q = no >= 0 && no <= 3 ? st.quant_tables[no] : nullptr;
    if (!q) fail(st, "Use of undefined quantization table");
    quant_table& copy = cds.first_tables[c.frame_index];
    copy = *q;
    c.first_scan_quant = &copy;
  }
}

// Hands every MCU of the scan, as blocks of the store, to decode_mcu.
// While the scan's data gives no warning, the store rows of each MCU row
// are announced as written in full before it is decoded, so that they
// may get large pages; the first warning (the data ends, or is damaged)
// stops that for the rest of the scan, and a file that writes little
// keeps its store backed in small pages where it writes.
void decode_scan_into_store(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  system_methods& sys = sys_of(st);
  decode_mcu_routine* decode_mcu = m.decode_mcu;
  const std::int32_t mcus = st.mcus_across;
  const std::int32_t rows = st.mcu_rows;
  const std::int32_t warnings = sys.warning_count;
  coef_block* list[max_blocks_in_mcu];
  if (st.scan_component_count == 1) {
    // One block per MCU; a store access holds the v block rows of one
    // frame MCU row.
    const component_info& c = *st.scan_components[0];
    const int v = c.v_sampling;
    big_barray store = cds.store[c.frame_index];
    for (std::int32_t r = 0; r < rows; r++) {
      m.report_progress(st, r, rows);
      if (sys.warning_count == warnings)
        sys.expect_full_barray_rows(store, r, 1);
      block_row row = sys.access_big_barray(store, r / v * v, 1)[r % v];
      if (m.decode_mcu_run) {
        const std::int32_t one = 1;
        m.decode_mcu_run(st, &row, &one, mcus);
        continue;
      }
      for (std::int32_t b = 0; b < mcus; b++) {
        list[0] = &row[b];
        decode_mcu(st, list);
      }
    }
    return;
  }
  // Block b of the MCU: block x of row y of its component's strip, moved
  // on by the component's blocks across for each MCU.
  const int count = st.scan_component_count;
  const int blocks = st.mcu_block_total;
  block_row first[max_blocks_in_mcu];
  std::int32_t step[max_blocks_in_mcu];
  for (std::int32_t r = 0; r < rows; r++) {
    m.report_progress(st, r, rows);
    int n = 0;
    for (int ci = 0; ci < count; ci++) {
      const component_info& c = *st.scan_components[ci];
      big_barray store = cds.store[c.frame_index];
      if (sys.warning_count == warnings)
        sys.expect_full_barray_rows(store, r * c.v_sampling, c.v_sampling);
      block_array strip = sys.access_big_barray(store, r * c.v_sampling, 1);
      for (int y = 0; y < c.mcu_blocks_high; y++)
        for (int x = 0; x < c.mcu_blocks_wide; x++) {
          first[n] = strip[y] + x;
          step[n++] = c.mcu_blocks_wide;
        }
    }
    if (m.decode_mcu_run) {
      m.decode_mcu_run(st, first, step, mcus);
      continue;
    }
    for (std::int32_t mcu = 0; mcu < mcus; mcu++) {
      for (int b = 0; b < blocks; b++) list[b] = first[b] + mcu * step[b];
      decode_mcu(st, list);
    }
  }
}

void start_replay_rows(decoder_state&) { cds.replay_row = 0; }

// Block row y of MCU row r of scan component ci of the replay (for a
// one-component frame, MCU row r is block row r).
block_row store_row(decoder_state& st, int ci, std::int32_t r, int y) {
  const component_info& c = *st.scan_components[ci];
  const int v = c.v_sampling;
  const std::int32_t row = st.scan_component_count == 1 ? r : r * v + y;
  return sys_of(st).access_big_barray(cds.store[c.frame_index], row / v * v,
                                      0)[row % v];
}

// The replay's MCU-row decoders: the next MCU row of the store,
// dequantized (for smoothing, which works on dequantized blocks), or as it
// is, for reverse_dct_store_row.
void replay_mcu_row(decoder_state& st, block_array coefs[]) {
  const std::int32_t r = cds.replay_row++;
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    for (int y = 0; y < c.mcu_blocks_high; y++)
      cds.dequantize(store_row(st, ci, r, y), coefs[ci][y], c.padded_width / 8,
                     *c.first_scan_quant);
  }
}

void replay_store_rows(decoder_state& st, block_array coefs[]) {
  const std::int32_t r = cds.replay_row++;
  for (int ci = 0; ci < st.scan_component_count; ci++)
    for (int y = 0; y < st.scan_components[ci]->mcu_blocks_high; y++)
      coefs[ci][y] = store_row(st, ci, r, y);
}

// The per-scan methods of the replay: those of any scan, with the store
// in place of the entropy decoder.
void replay_scan_methods(decoder_state& st) {
  cds.per_scan_methods(st);
  decoder_methods& m = *st.stage_methods;
  m.init_entropy_decoder = do_nothing;
  m.term_entropy_decoder = do_nothing;
  m.init_mcu_row_decoder = start_replay_rows;
  if (hands_on_store_rows(st)) {
    m.decode_mcu_row = replay_store_rows;
    m.reverse_dct_mcu_row = m.reverse_dct_store_row;
  } else {
    m.decode_mcu_row = replay_mcu_row;
  }
}

// Scans a progressive file is expected to have, for the progress display
// until the last one is read: a grey file's usual four, the usual ten of a
// colour file.
int expected_scans(const decoder_state& st) {
  return st.component_count == 1 ? 4 : 3 * st.component_count + 1;
}

void run_coefficient_pipeline(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  system_methods& sys = sys_of(st);
  cds = {};
  cds.dequantize =
      pick_form(image_kernel_level(), dequantize_store_blocks_plain,
                UNPIX_SSE2_FORM(dequantize_store_blocks_sse2), nullptr);
  const int count = st.component_count;
  // The replay is one scan of every component: refuse a frame it cannot
  // be before reading any scan.
  if (count > 1) {
    if (count > 4) fail(st, "Too many components for interleaved scan");
    int blocks = 0;
    for (int c = 0; c < count; c++)
      blocks += st.components[c].h_sampling * st.components[c].v_sampling;
    if (blocks > max_blocks_in_mcu)
      fail(st, "Sampling factors too large for interleaved scan");
  }
  const std::int32_t mcus_across =
      (st.image_width + 8 * st.max_h_sampling - 1) / (8 * st.max_h_sampling);
  const std::int32_t mcu_rows =
      (st.image_height + 8 * st.max_v_sampling - 1) / (8 * st.max_v_sampling);
  const std::size_t n = static_cast<std::size_t>(count);
  cds.store = static_cast<big_barray*>(sys.alloc_small(sizeof(big_barray) * n));
  cds.first_tables =
      static_cast<quant_table*>(sys.alloc_small(sizeof(quant_table) * n));
  for (int c = 0; c < count; c++) {
    component_info& comp = st.components[c];
    comp.first_scan_quant = nullptr;
    cds.store[c] =
        sys.declare_big_barray(mcus_across * comp.h_sampling,
                               mcu_rows * comp.v_sampling, comp.v_sampling);
  }
  sys.realize_big_arrays(0, 0, 0);

  int expected = expected_scans(st);
  st.pass_count += expected;
  int scans = 0;
  do {
    if (++scans > expected) {
      expected++;
      st.pass_count++;
    }
    setup_scan_geometry(st);
    m.init_entropy_decoder(st);
    take_first_scan_tables(st);
    decode_scan_into_store(st);
    m.term_entropy_decoder(st);
    m.finish_scan(st);
    st.passes_done++;
  } while (m.read_scan_start(st));
  st.pass_count -= expected - scans;
  // From here on the store is only read, and a large page that no scan
  // wrote is read as the system's shared page of zeros: large pages all
  // over cost no memory now and spare a fault per small page.
  for (int c = 0; c < count; c++)
    sys.expect_full_barray_rows(cds.store[c], 0,
                                mcu_rows * st.components[c].v_sampling);

  // A component that no scan reached has no table yet; its coefficients
  // are all zero, which any table leaves zero: a table of zeros stands in.
  for (int c = 0; c < count; c++) {
    component_info& comp = st.components[c];
    if (!comp.first_scan_quant) {
      cds.first_tables[c] = {};
      comp.first_scan_quant = &cds.first_tables[c];
    }
    st.scan_components[c] = &comp;
  }
  st.scan_component_count = static_cast<std::int16_t>(count);
  cds.replaying = true;
  cds.per_scan_methods = m.scan_method_hook;
  m.scan_method_hook = replay_scan_methods;
  if (st.do_two_pass)
    run_stored_pipeline(st);
  else
    run_direct_pipeline(st);
  m.scan_method_hook = cds.per_scan_methods;
  cds.replaying = false;
}

}  // namespace

void setup_interleaved_scan(decoder_state& st) {
  if (st.scan_component_count > 4)
    fail(st, "Too many components for interleaved scan");
  std::int32_t group_width = 8 * st.max_h_sampling;
  std::int32_t group_height = 8 * st.max_v_sampling;
  st.mcus_across = (st.image_width + group_width - 1) / group_width;
  st.mcu_rows = (st.image_height + group_height - 1) / group_height;
  st.mcu_block_total = 0;
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    component_info& c = *st.scan_components[ci];
    c.mcu_blocks_wide = c.h_sampling;
    c.mcu_blocks_high = c.v_sampling;
    c.mcu_block_count =
        static_cast<std::int16_t>(c.mcu_blocks_wide * c.mcu_blocks_high);
    c.padded_width = round_up(c.sample_width, 8 * c.mcu_blocks_wide);
    c.padded_height = round_up(c.sample_height, 8 * c.mcu_blocks_high);
    if (8 * c.mcu_blocks_wide * st.mcus_across != c.padded_width)
      fail(st, "I'm confused about the image width");
    if (st.mcu_block_total + c.mcu_block_count > max_blocks_in_mcu)
      fail(st, "Sampling factors too large for interleaved scan");
    for (int b = 0; b < c.mcu_block_count; b++)
      st.mcu_block_owner[st.mcu_block_total++] = static_cast<std::int16_t>(ci);
  }
  st.stage_methods->scan_method_hook(st);
}

void setup_single_component_scan(decoder_state& st) {
  component_info& c = *st.scan_components[0];
  c.mcu_blocks_wide = 1;
  c.mcu_blocks_high = 1;
  c.mcu_block_count = 1;
  c.padded_width = round_up(c.sample_width, 8);
  c.padded_height = round_up(c.sample_height, 8);
  st.mcus_across = c.padded_width / 8;
  st.mcu_rows = c.padded_height / 8;
  st.mcu_block_total = 1;
  st.mcu_block_owner[0] = 0;
  st.stage_methods->scan_method_hook(st);
}

void setup_scan_geometry(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  stage_routine* hook = m.scan_method_hook;
  m.scan_method_hook = do_nothing;
  if (st.scan_component_count == 1)
    setup_single_component_scan(st);
  else
    setup_interleaved_scan(st);
  m.scan_method_hook = hook;
}

void build_clamp_table(decoder_state& st) {
  auto* table = static_cast<sample*>(st.sys_methods->alloc_small(768));
  for (int i = 0; i < 256; i++) {
    table[i] = 0;
    table[256 + i] = static_cast<sample>(i);
    table[512 + i] = 255;
  }
  st.clamp_table = table + 256;
}

void select_pipeline(decoder_state& st) {
  // A replay that a fatal error ended leaves nothing behind for the next
  // image of the process.
  cds = {};
  if (!st.do_quantize) st.do_two_pass = 0;
  if (st.progressive_mode) {
    st.stage_methods->run_pipeline = run_coefficient_pipeline;
    return;
  }
  st.stage_methods->run_pipeline =
      (st.scan_component_count == st.component_count && !st.do_two_pass)
          ? run_direct_pipeline
          : run_stored_pipeline;
}
