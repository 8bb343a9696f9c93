// Pipeline controller: moves the MCU rows of every scan through entropy
// decoding, optional block smoothing, the inverse DCT, upsampling and colour
// conversion or quantization to the output writer. The direct driver
// streams one all-component scan a row group at a time; the stored driver
// keeps full-size planes in big arrays (several scans, or two-pass
// quantization) and replays them at the end. Reads the frame and scan
// fields of decoder_state, writes the per-scan MCU geometry, clamp_table,
// pass_count and passes_done; calls the stages only through
// decoder_methods and gets all memory through system_methods. Installs
// run_pipeline (select_pipeline, declared in decoder/selectors.h).
#pragma once

#include "decoder/state.h"
#include "decoder/vector.h"

// MCU geometry of a scan of two or more components, then scan_method_hook.
// Fails with "Too many components for interleaved scan", "I'm confused
// about the image width" or "Sampling factors too large for interleaved
// scan".
void setup_interleaved_scan(decoder_state& st);

// MCU geometry of a one-component scan (one block per MCU), then
// scan_method_hook.
void setup_single_component_scan(decoder_state& st);

// The MCU geometry of the current scan, as either set-up above computes
// it, without calling scan_method_hook: for a scan whose blocks go to the
// coefficient store, and for the entropy-only decodes of the tests and
// benchmarks.
void setup_scan_geometry(decoder_state& st);

// Allocates the 768-byte clamping table and points clamp_table at entry 0
// (its 257th byte): clamp_table[x] is x limited to 0..255 for -256..511.
void build_clamp_table(decoder_state& st);
