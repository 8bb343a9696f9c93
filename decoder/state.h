// The records of one decompression: decoder_state (settings, header data,
// derived geometry and the working state of the current scan),
// decoder_methods (the table of stage routines, filled by selectors) and
// system_methods (error exit, trace output, counters and the memory
// manager's entries). Every stage includes this header; stages reach each
// other only through decoder_methods. decoder/setup.h wires the three
// together for each file. Beside each group of fields: who writes it and
// who reads it; beside each table entry: which selector fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- shared array types ----------------------------------------------------

using sample = unsigned char;         // 8-bit image sample
using sample_row = sample*;           // one row of samples
using sample_array = sample_row*;     // rows of samples
using sample_image = sample_array*;   // one sample_array per component
using coef = std::int16_t;            // DCT coefficient
using coef_block = coef[64];          // one 8x8 block, natural order
using block_row = coef_block*;        // one row of blocks
using block_array = block_row*;       // rows of blocks

struct big_sarray_control;
struct big_barray_control;
using big_sarray = big_sarray_control*;
using big_barray = big_barray_control*;

// Blocks in one MCU of an interleaved scan, at most (T.81 B.2.3); the scan
// set-up refuses more with "Sampling factors too large for interleaved scan".
constexpr int max_blocks_in_mcu = 10;

// Quantization table: entries in zigzag order, as they come in DQT.
struct quant_table {
  std::int16_t entry[64];
};

// Huffman table: bits and huffval from DHT, the rest derived per scan.
struct huff_table {
  std::uint8_t bits[17];
  std::uint8_t huffval[256];
  std::uint16_t mincode[17];
  std::int32_t maxcode[18];
  std::int16_t valptr[17];
};

enum : std::int32_t {
  colorspace_unknown = 0,
  colorspace_grayscale = 1,
  colorspace_rgb = 2,
  colorspace_ycbcr = 3,
  colorspace_ids_145 = 4,
  colorspace_four_component = 5,  // four components as stored: C, M, Y, K
  colorspace_ycck = 6,            // four components: Y, Cb, Cr and K
};

struct component_info {
  std::int16_t ident;
  std::int16_t frame_index;
  std::int16_t h_sampling;
  std::int16_t v_sampling;
  std::int16_t quant_table_no;
  std::int16_t dc_table_no;
  std::int16_t ac_table_no;
  std::int32_t sample_width;
  std::int32_t sample_height;
  std::int16_t mcu_blocks_wide;
  std::int16_t mcu_blocks_high;
  std::int16_t mcu_block_count;
  std::int32_t padded_width;
  std::int32_t padded_height;
  // Progressive frames: the copy of the quantization table in force when
  // the component's first scan started, taken by the coefficient driver;
  // the replay dequantizes with it and smoothing reads it. Null for
  // sequential frames, whose decoder takes the table at the scan.
  const quant_table* first_scan_quant;
};

struct decoder_methods;
struct system_methods;

struct decoder_state {
  // Written by setup_decoder_records. source_file is read only by the byte
  // source (input/source), dest_file only by the writers.
  decoder_methods* stage_methods;
  system_methods* sys_methods;
  std::FILE* source_file;
  std::FILE* dest_file;

  // Settings: written by set_decoder_defaults, then by the front end from
  // the switches (decode_stream). output_colorspace is also settled by the
  // front end's select_output_methods; do_quantize and desired_colors may
  // be changed by the GIF writer's selector; do_two_pass is cleared by
  // master control and select_pipeline where it cannot apply. Read by the
  // colour converter (output_colorspace, do_quantize), the quantizers
  // (do_two_pass, do_dither, desired_colors), the pipeline controller
  // (do_quantize, do_two_pass, do_smoothing) and the writers.
  // gamma_value and pair_upsample_flag keep their defaults (1.0, 0): no
  // stage reads them.
  std::int32_t output_colorspace;
  double gamma_value;
  std::int32_t do_quantize;
  std::int32_t do_two_pass;
  std::int32_t do_dither;
  std::int32_t desired_colors;
  std::int32_t do_smoothing;
  std::int32_t pair_upsample_flag;

  // The input buffer: obtained by set_decoder_defaults; inbuf_next and
  // inbuf_left written by the byte source and the Huffman decoder's
  // refill, which are the only readers.
  std::uint8_t* inbuf;       // 4 bytes of push-back room, then 4096 data
  std::uint8_t* inbuf_next;  // next unread byte
  std::int32_t inbuf_left;   // unread bytes from inbuf_next

  // Frame and table data: written by the marker reader (the JFIF fields,
  // sample_bits and the arithmetic-coding fields are read by nobody else;
  // the arith_* values are kept only as the DAC segment gives them).
  // source_colorspace is read by master control, the colour converter and
  // the front end's select_output_methods; the sizes, components and
  // tables by master control, the Huffman decoder, smoothing, the pipeline,
  // the quantizers and the writers. ccir601_sampling stays 0 and makes the
  // upsampler's selector fail when set. The table pointers start null
  // (set_decoder_defaults) and are filled by the DQT and DHT readers.
  std::int32_t image_width;
  std::int32_t image_height;
  std::int16_t sample_bits;
  std::int32_t source_colorspace;
  std::uint8_t density_unit;
  std::uint16_t x_density;
  std::uint16_t y_density;
  std::int16_t component_count;
  component_info* components;

  quant_table* quant_tables[4];
  huff_table* dc_huff_tables[4];
  huff_table* ac_huff_tables[4];

  std::uint8_t arith_dc_lower[16];
  std::uint8_t arith_dc_upper[16];
  std::uint8_t arith_ac_kx[16];
  std::int32_t arithmetic_coding;
  std::int32_t progressive_mode;  // SOF2: 1; read by master control and
                                  // the pipeline controller's selector
  std::int32_t ccir601_sampling;
  std::uint16_t restart_interval;

  // Derived: the sampling maxima by compute_component_sizes (read by the
  // pipeline controller and the upsampler); the component counts by
  // select_color_converter (read by the quantizers, the pipeline and the
  // GIF writer).
  std::int16_t max_h_sampling;
  std::int16_t max_v_sampling;
  std::int16_t converted_components;
  std::int16_t output_components;

  // Built by the pipeline controller; read by the inverse DCT, the colour
  // converter and both quantizers.
  const sample* clamp_table;  // valid for indexes -256..511

  // Written by the quantizers (null by default); read by the writers when
  // the colormap is handed over.
  std::int32_t colormap_size;
  sample_array colormap;

  // Written by master control (0), the pipeline controller and the
  // two-pass quantizer; read by the front end's progress display.
  std::int32_t pass_count;
  std::int32_t passes_done;

  // The current scan. The scan's components are written by the SOS reader;
  // the MCU geometry by the pipeline controller's scan set-up, read by the
  // MCU-row decoders, the upsampler and the Huffman decoder. The DC
  // predictors and the restart countdown belong to the Huffman decoder;
  // the marker reader's resynchronisation reads expected_restart.
  std::int16_t scan_component_count;
  component_info* scan_components[4];
  // Spectral selection and successive approximation of the scan (Ss, Se,
  // Ah, Al), as the SOS reader read them; only the progressive decoder
  // reads them.
  std::int16_t spectral_start;
  std::int16_t spectral_end;
  std::int16_t approx_high;
  std::int16_t approx_low;
  std::int32_t mcus_across;
  std::int32_t mcu_rows;
  std::int16_t mcu_block_total;
  std::int16_t mcu_block_owner[max_blocks_in_mcu];
  std::int16_t dc_predictors[4];
  std::int16_t restarts_left;
  std::int16_t expected_restart;
};

// ---- decoder_methods --------------------------------------------------------

using stage_routine = void(decoder_state&);
using progress_routine = void(decoder_state&, std::int32_t done,
                              std::int32_t total);
using scan_start_routine = std::int32_t(decoder_state&);
using fill_input_routine = std::int32_t(decoder_state&);
using resync_routine = void(decoder_state&, std::int32_t marker);
using decode_mcu_routine = void(decoder_state&, coef_block* blocks[]);
// count MCUs of a row: block b of MCU m at first[b] + m * steps[b].
using decode_mcu_run_routine = void(decoder_state&, coef_block* const first[],
                                    const std::int32_t steps[],
                                    std::int32_t count);
// coefs: one block_array per scan component.
using decode_mcu_row_routine = void(decoder_state&, block_array coefs[]);
// output: one sample_array per scan component; first_row: first row written.
using reverse_dct_routine = void(decoder_state&, block_array coefs[],
                                 sample_array output[],
                                 std::int32_t first_row);
using smooth_routine = void(decoder_state&, component_info& comp,
                            block_row above, block_row current,
                            block_row below, block_row output);
using upsample_routine = void(decoder_state&, int ci,
                              std::int32_t input_width, int input_rows,
                              std::int32_t output_width, int output_rows,
                              sample_array above, sample_array current,
                              sample_array below, sample_array output);
using convert_routine = void(decoder_state&, int num_rows,
                             std::int32_t num_cols, sample_image input,
                             sample_image output);
using quantize_routine = void(decoder_state&, int num_rows,
                              sample_image input, sample_array output);
// A row processor of the stored pipeline: rows of every frame component,
// and component 0 of the colour buffer as output/workspace.
using row_processor = void(decoder_state&, int num_rows, sample_image rows,
                           sample_array output);
using row_source = void(decoder_state&, row_processor* processor);
using second_pass_routine = void(decoder_state&, row_source* source);
using colormap_routine = void(decoder_state&, int num_colors,
                              sample_array colormap);
using write_rows_routine = void(decoder_state&, int num_rows,
                                sample_image rows);
struct lzw_compressor;  // decoder/lzw_stream.h
using index_compressor_routine = lzw_compressor*(decoder_state&);

// The named empty routines: an entry with nothing to do points at one of
// these and is called all the same.
inline void do_nothing(decoder_state&) {}
inline void no_progress(decoder_state&, std::int32_t, std::int32_t) {}
inline lzw_compressor* no_index_compressor(decoder_state&) { return nullptr; }

// One entry per stage routine, in table order. Beside each: the routine
// that fills it, a stage selector (decoder/selectors.h), master control
// (decoder/master.h) or the front end. A null entry is one that is always
// filled before anything calls it.
struct decoder_methods {
  // The front end's decode_stream, for each file.
  stage_routine* select_output_methods = nullptr;
  // set_decoder_defaults (no_progress); the front end's display at trace
  // level 0.
  progress_routine* report_progress = no_progress;
  stage_routine* read_header = nullptr;                // select_jpeg_reader
  scan_start_routine* read_scan_start = nullptr;       // select_jpeg_reader
  fill_input_routine* fill_input_buffer = nullptr;     // set_decoder_defaults
  resync_routine* resync_after_bad_restart = nullptr;  // select_jpeg_reader
  stage_routine* finish_scan = do_nothing;             // select_jpeg_reader
  stage_routine* read_trailer = do_nothing;            // select_jpeg_reader
  stage_routine* init_entropy_decoder = nullptr;       // select_huffman_decoder
  decode_mcu_routine* decode_mcu = nullptr;            // select_huffman_decoder
  // select_huffman_decoder; null for an entropy decoder without one. One
  // whole MCU row of coefficient buffers (as decode_mcu_row): every block
  // cleared and decoded, MCU by MCU in decode_mcu's block order, with the
  // coefficients, warnings and input bytes of a decode_mcu call per MCU.
  // select_mcu_row_decoder installs it as decode_mcu_row when it is set.
  decode_mcu_row_routine* decode_row_of_mcus = nullptr;
  // select_progressive_decoder, per scan; null for a scan without one.
  // The next count MCUs of a progressive scan, in a row of the coefficient
  // store, as count decode_mcu calls would decode them.
  decode_mcu_run_routine* decode_mcu_run = nullptr;
  stage_routine* term_entropy_decoder = do_nothing;    // select_huffman_decoder
  // select_mcu_row_decoder, per scan (select_per_scan_methods):
  stage_routine* init_mcu_row_decoder = do_nothing;
  decode_mcu_row_routine* decode_mcu_row = nullptr;
  reverse_dct_routine* reverse_dct_mcu_row = nullptr;
  // The same for blocks of a progressive frame's coefficient store
  // (quantized, in zigzag order), each scan component's dequantized with
  // its first_scan_quant on the way in: the coefficient driver's replay
  // installs it as reverse_dct_mcu_row when it hands on rows of the store
  // itself.
  reverse_dct_routine* reverse_dct_store_row = nullptr;
  stage_routine* term_mcu_row_decoder = do_nothing;
  smooth_routine* smooth_blocks = nullptr;  // select_smoothing
  // select_upsampler, per scan; upsample_rows is null beyond the scan's
  // components, which nothing calls.
  stage_routine* init_upsampler = do_nothing;
  upsample_routine* upsample_rows[4] = {};
  stage_routine* term_upsampler = do_nothing;
  // select_color_converter:
  stage_routine* init_color_converter = do_nothing;
  convert_routine* convert_colors = nullptr;
  stage_routine* term_color_converter = do_nothing;
  // select_one_pass_quantizer or select_two_pass_quantizer, whichever
  // do_two_pass chooses; called only when do_quantize is set:
  stage_routine* init_quantizer = nullptr;
  quantize_routine* quantize_rows = nullptr;
  quantize_routine* prescan_rows = nullptr;
  second_pass_routine* quantize_second_pass = nullptr;
  stage_routine* term_quantizer = do_nothing;
  // select_gif_writer, select_ppm_writer or select_targa_writer, from the
  // front end's select_output_methods:
  stage_routine* init_output = nullptr;
  colormap_routine* receive_colormap = nullptr;
  write_rows_routine* write_pixel_rows = nullptr;
  stage_routine* term_output = nullptr;
  // select_gif_writer; no_index_compressor for the other writers and for
  // builds with plain kernels only: the writer's running LZW compressor
  // (decoder/lzw_stream.h), asked for after receive_colormap by a
  // quantizer that compresses its colour indexes in the loop that maps
  // them, so that the mapper's and the compressor's dependent chains
  // overlap. Once it is handed over, the holder compresses every row of
  // the image and write_pixel_rows takes none (calls still made, as the
  // pipeline's after quantize_rows, pass nothing on). Null when the
  // writer has none (the quantizer's rows then go through
  // write_pixel_rows, the plain path); ask only when every row will be
  // compressed so.
  index_compressor_routine* index_compressor = no_index_compressor;
  stage_routine* run_pipeline = nullptr;  // select_pipeline
  // select_whole_image_methods (select_per_scan_methods):
  stage_routine* scan_method_hook = nullptr;
};

// ---- system_methods ---------------------------------------------------------

using message_routine = void(const char* message);
inline void no_page_advice(big_barray, std::int32_t, std::int32_t) {}

struct system_methods {
  message_routine* fatal_error = nullptr;  // never returns
  message_routine* emit_trace = nullptr;
  std::int32_t verbosity = 0;
  std::int32_t warning_count = 0;
  std::int32_t first_warning_level = 0;
  std::int32_t later_warning_level = 3;
  std::int32_t message_args[8] = {};

  void* (*alloc_small)(std::size_t size) = nullptr;
  void (*free_small)(void* object) = nullptr;
  void* (*alloc_bulk)(std::size_t size) = nullptr;
  void (*free_bulk)(void* object) = nullptr;
  sample_array (*alloc_small_sarray)(std::int32_t samples_per_row,
                                     std::int32_t rows) = nullptr;
  void (*free_small_sarray)(sample_array array) = nullptr;
  block_array (*alloc_small_barray)(std::int32_t blocks_per_row,
                                    std::int32_t rows) = nullptr;
  void (*free_small_barray)(block_array array) = nullptr;
  big_sarray (*declare_big_sarray)(std::int32_t samples_per_row,
                                   std::int32_t rows,
                                   std::int32_t unit_rows) = nullptr;
  big_barray (*declare_big_barray)(std::int32_t blocks_per_row,
                                   std::int32_t rows,
                                   std::int32_t unit_rows) = nullptr;
  // Estimates of what the small entries will still hand out while the big
  // arrays exist: sample bytes, 128-byte blocks, other bytes.
  void (*realize_big_arrays)(std::int64_t extra_samples,
                             std::int64_t extra_blocks,
                             std::int64_t extra_other) = nullptr;
  sample_array (*access_big_sarray)(big_sarray array, std::int32_t first_row,
                                    std::int32_t writable) = nullptr;
  block_array (*access_big_barray)(big_barray array, std::int32_t first_row,
                                   std::int32_t writable) = nullptr;
  // Rows first_row..first_row + count - 1 of a big block array are about
  // to be written in full, or will only be read from now on: the memory
  // behind them may be backed with large pages, whose first write backs
  // all of each (a read of one never written maps the shared zero page).
  // Only advice; rows never named are backed page by page in small pages,
  // so that a file writing a few blocks here and there makes little
  // resident.
  void (*expect_full_barray_rows)(big_barray array, std::int32_t first_row,
                                  std::int32_t count) = no_page_advice;
  void (*free_big_sarray)(big_sarray array) = nullptr;
  void (*free_big_barray)(big_barray array) = nullptr;
  void (*release_all)() = nullptr;
  // The memory limit in bytes: 0 from the system memory set-up, then
  // JPEGMEM and the front end's -m setting. Nothing reads it: the system
  // memory interface grants big arrays all they ask for (memory_headroom),
  // so no limit applies.
  std::int32_t memory_cap = 0;
};
