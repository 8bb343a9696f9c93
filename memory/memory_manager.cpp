// Memory manager: small objects, small two-dimensional sample and block
// arrays held in large chunks, and big arrays that are declared first,
// realized together and then reached one access unit of rows at a time.
// Every object stays on one of five lists, newest first, so release_all
// can free whatever a file still holds. Big arrays start out zero: their
// rows come from get_zeroed_memory, whose large blocks are fresh pages, so
// an image stored in them is written once, not zero-filled first. Sizes
// are computed in 64 bits; a size that cannot be met fails like an
// exhausted heap.

#include "memory/memory_manager.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "memory/system_memory.h"

struct big_sarray_control {
  std::int32_t rows_total;
  std::int32_t row_width;
  std::int32_t access_unit_rows;
  sample_array buffer;
  std::int32_t resident_rows;
  std::int32_t rows_per_piece;
  std::int32_t resident_first_row;
  std::int32_t needs_writeback;
  std::int32_t uses_backing_store;
  big_sarray_control* next;
  backing_store_info backing_store;
};

struct big_barray_control {
  std::int32_t rows_total;
  std::int32_t row_width;
  std::int32_t access_unit_rows;
  block_array buffer;
  std::int32_t resident_rows;
  std::int32_t rows_per_piece;
  std::int32_t resident_first_row;
  std::int32_t needs_writeback;
  std::int32_t uses_backing_store;
  big_barray_control* next;
  backing_store_info backing_store;
  // Rows advised_first..advised_end - 1 lie in memory asked for in large
  // pages by the last expect_full_barray_rows that asked the system.
  std::int32_t advised_first;
  std::int32_t advised_end;
};

namespace {

constexpr std::uint32_t normal_chunk_limit = 1000000000;

// Hidden header of a small object, sized so that the memory behind it
// keeps the heap's alignment.
struct alignas(std::max_align_t) small_header {
  small_header* next;
  std::size_t size;  // bytes obtained, header included
};

// Header of a small two-dimensional array; its row pointers follow it.
struct array_header {
  array_header* next;
  std::int32_t rows_allocated;
  std::int32_t rows_per_chunk;
  std::size_t row_bytes;  // bytes of one row, for releasing whole chunks
  bool zeroed;            // chunks from get_zeroed_memory
};

struct manager_state {
  system_methods* sys;
  small_header* small_objects;
  array_header* small_sarrays;
  array_header* small_barrays;
  big_sarray_control* big_sarrays;
  big_barray_control* big_barrays;
};
manager_state mm;

// Heap accounting and test hooks; unlike the lists they outlive a record.
struct heap_watch {
  std::int64_t bytes = 0;
  std::int64_t blocks = 0;
  std::int64_t peak = 0;
  std::int64_t successes_left = -1;  // negative: no failure planned
  std::uint32_t chunk_limit = normal_chunk_limit;
};
heap_watch hw;

void* obtain(std::size_t byte_count, bool zeroed = false,
             bool large_pages = true) {
  if (hw.successes_left == 0) return nullptr;
  void* block = zeroed ? get_zeroed_memory(byte_count, large_pages)
                       : get_memory(byte_count);
  if (!block) return nullptr;
  if (hw.successes_left > 0) hw.successes_left--;
  hw.bytes += static_cast<std::int64_t>(byte_count);
  hw.blocks++;
  if (hw.bytes > hw.peak) hw.peak = hw.bytes;
  return block;
}

void give_back(void* block, std::size_t byte_count, bool zeroed = false) {
  if (zeroed)
    release_zeroed_memory(block, byte_count);
  else
    release_memory(block);
  hw.bytes -= static_cast<std::int64_t>(byte_count);
  hw.blocks--;
}

[[noreturn]] void out_of_memory(int which) {
  fail(*mm.sys, "Insufficient memory (case %d)", which);
}

// Saturating 64-bit arithmetic for the big-array totals.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

std::int64_t mul_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

// ---- small objects ---------------------------------------------------------

void* alloc_small(std::size_t size) {
  if (size > PTRDIFF_MAX - sizeof(small_header)) out_of_memory(1);
  std::size_t total = size + sizeof(small_header);
  auto* header = static_cast<small_header*>(obtain(total));
  if (!header) out_of_memory(1);
  header->next = mm.small_objects;
  header->size = total;
  mm.small_objects = header;
  return header + 1;
}

void free_small(void* object) {
  small_header** link = &mm.small_objects;
  while (*link && static_cast<void*>(*link + 1) != object)
    link = &(*link)->next;
  if (!*link) fail(*mm.sys, "Bogus free_small request");
  small_header* header = *link;
  *link = header->next;
  give_back(header, header->size);
}

// ---- small two-dimensional arrays ------------------------------------------

// Row is sample_row or block_row; unit_bytes the bytes of one element.
// With zeroed, every row starts out zero, and large_pages asks for large
// pages behind every chunk at once.
template <class Row>
Row* alloc_array(array_header*& list, std::int32_t width, std::int32_t rows,
                 std::uint64_t unit_bytes, int case_number, bool zeroed = false,
                 bool large_pages = true) {
  // One chunk never exceeds the chunk limit; in 64 bits the row size
  // cannot wrap, and a width below 1 is as unusable as a too wide one.
  std::uint64_t row_bytes =
      width >= 1 ? static_cast<std::uint64_t>(width) * unit_bytes : 0;
  std::uint64_t rows_per_chunk = row_bytes ? hw.chunk_limit / row_bytes : 0;
  if (rows_per_chunk == 0)
    fail(*mm.sys, "Image too wide for this implementation");
  if (rows < 0) out_of_memory(1);  // a header of negative size

  auto* header = static_cast<array_header*>(alloc_small(
      sizeof(array_header) + static_cast<std::size_t>(rows) * sizeof(Row)));
  header->next = list;
  header->rows_allocated = 0;
  header->rows_per_chunk = static_cast<std::int32_t>(rows_per_chunk);
  header->row_bytes = static_cast<std::size_t>(row_bytes);
  header->zeroed = zeroed;
  list = header;  // on the list before its rows exist

  Row* row_pointers = reinterpret_cast<Row*>(header + 1);
  std::int32_t done = 0;
  while (done < rows) {
    std::int32_t n = rows - done;
    if (static_cast<std::uint64_t>(n) > rows_per_chunk)
      n = static_cast<std::int32_t>(rows_per_chunk);
    auto* chunk = static_cast<unsigned char*>(obtain(
        static_cast<std::size_t>(n) * header->row_bytes, zeroed, large_pages));
    if (!chunk) out_of_memory(case_number);
    for (std::int32_t i = 0; i < n; i++)
      row_pointers[done + i] = reinterpret_cast<Row>(
          chunk + static_cast<std::size_t>(i) * header->row_bytes);
    done += n;
    header->rows_allocated = done;
  }
  return row_pointers;
}

template <class Row>
void free_array(array_header*& list, Row* array, const char* bogus) {
  array_header** link = &list;
  while (*link && reinterpret_cast<Row*>(*link + 1) != array)
    link = &(*link)->next;
  if (!*link) fail(*mm.sys, bogus);
  array_header* header = *link;
  *link = header->next;
  Row* row_pointers = reinterpret_cast<Row*>(header + 1);
  for (std::int32_t i = 0; i < header->rows_allocated;) {
    std::int32_t n = header->rows_allocated - i;
    if (n > header->rows_per_chunk) n = header->rows_per_chunk;
    give_back(row_pointers[i], static_cast<std::size_t>(n) * header->row_bytes,
              header->zeroed);
    i += n;
  }
  free_small(header);
}

sample_array alloc_small_sarray(std::int32_t samples_per_row,
                                std::int32_t rows) {
  return alloc_array<sample_row>(mm.small_sarrays, samples_per_row, rows, 1, 3);
}

void free_small_sarray(sample_array array) {
  free_array(mm.small_sarrays, array, "Bogus free_small_sarray request");
}

block_array alloc_small_barray(std::int32_t blocks_per_row, std::int32_t rows) {
  return alloc_array<block_row>(mm.small_barrays, blocks_per_row, rows,
                                sizeof(coef_block), 4);
}

void free_small_barray(block_array array) {
  free_array(mm.small_barrays, array, "Bogus free_small_barray request");
}

// The buffers of big arrays: small arrays (on the same lists, freed the
// same way) whose rows start out zero.
sample_array alloc_zeroed_sarray(std::int32_t samples_per_row,
                                 std::int32_t rows) {
  return alloc_array<sample_row>(mm.small_sarrays, samples_per_row, rows, 1, 3,
                                 true);
}

// Block arrays (the coefficient store of a progressive frame) get large
// pages only where expect_full_barray_rows asks for them: a file that
// writes a block here and there must not have a whole 2 MiB page backed
// for each.
block_array alloc_zeroed_barray(std::int32_t blocks_per_row,
                                std::int32_t rows) {
  return alloc_array<block_row>(mm.small_barrays, blocks_per_row, rows,
                                sizeof(coef_block), 4, true, false);
}

// ---- big arrays -------------------------------------------------------------

template <class Control>
Control* declare_big(Control*& list, std::int32_t width, std::int32_t rows,
                     std::int32_t unit_rows) {
  auto* c = new (alloc_small(sizeof(Control))) Control{};
  c->rows_total = rows;
  c->row_width = width;
  c->access_unit_rows = unit_rows;
  c->buffer = nullptr;
  c->uses_backing_store = 0;
  c->next = list;
  list = c;
  return c;
}

big_sarray declare_big_sarray(std::int32_t samples_per_row, std::int32_t rows,
                              std::int32_t unit_rows) {
  return declare_big(mm.big_sarrays, samples_per_row, rows, unit_rows);
}

big_barray declare_big_barray(std::int32_t blocks_per_row, std::int32_t rows,
                              std::int32_t unit_rows) {
  return declare_big(mm.big_barrays, blocks_per_row, rows, unit_rows);
}

template <class Control>
void add_demand(Control* list, std::int64_t unit_bytes, std::int64_t& per_unit,
                std::int64_t& maximum) {
  for (Control* c = list; c; c = c->next) {
    if (c->buffer) continue;
    std::int64_t row_bytes = mul_sat(c->row_width, unit_bytes);
    per_unit = add_sat(per_unit, mul_sat(c->access_unit_rows, row_bytes));
    maximum = add_sat(maximum, mul_sat(c->rows_total, row_bytes));
  }
}

template <class Control, class Buffer>
void realize_list(Control* list, std::int64_t units_in_memory,
                  std::int64_t unit_bytes,
                  Buffer (*alloc)(std::int32_t, std::int32_t)) {
  for (Control* c = list; c; c = c->next) {
    if (c->buffer) continue;
    std::int64_t unit = c->access_unit_rows;
    std::int64_t units_needed =
        unit >= 1 ? (c->rows_total + unit - 1) / unit : c->rows_total;
    if (units_needed > units_in_memory) {
      std::int64_t resident = mul_sat(units_in_memory, unit);
      if (resident > c->rows_total) resident = c->rows_total;
      if (resident < 0) resident = 0;
      c->resident_rows = static_cast<std::int32_t>(resident);
      start_backing_store(
          &c->backing_store,
          mul_sat(c->rows_total, mul_sat(c->row_width, unit_bytes)));
      c->uses_backing_store = 1;
    } else {
      c->resident_rows = c->rows_total;
    }
    c->buffer = alloc(c->row_width, c->resident_rows);
    c->rows_per_piece =
        (reinterpret_cast<array_header*>(c->buffer) - 1)->rows_per_chunk;
    c->resident_first_row = 0;
    c->needs_writeback = 0;
  }
}

void realize_big_arrays(std::int64_t extra_samples, std::int64_t extra_blocks,
                        std::int64_t extra_other) {
  std::int64_t extra =
      add_sat(add_sat(extra_samples, mul_sat(128, extra_blocks)), extra_other);
  std::int64_t per_unit = 0;
  std::int64_t maximum = extra;
  add_demand(mm.big_sarrays, 1, per_unit, maximum);
  add_demand(mm.big_barrays, 128, per_unit, maximum);
  if (per_unit <= 0) return;  // nothing to realize

  std::int64_t available = memory_headroom(add_sat(extra, per_unit), maximum);
  std::int64_t units_in_memory = 1000000000;
  if (available < maximum) {
    units_in_memory = add_sat(available, -extra) / per_unit;
    if (units_in_memory < 1) units_in_memory = 1;
  }
  realize_list(mm.big_sarrays, units_in_memory, 1, alloc_zeroed_sarray);
  realize_list(mm.big_barrays, units_in_memory, 128, alloc_zeroed_barray);
}

// Moves the window between buffer and backing store, chunk by chunk.
template <class Control>
void transfer_window(Control* c, std::int64_t unit_bytes, bool write) {
  std::int64_t bytes_per_row = c->row_width * unit_bytes;
  std::int64_t offset = c->resident_first_row * bytes_per_row;
  for (std::int64_t i = 0; i < c->resident_rows; i += c->rows_per_piece) {
    std::int64_t n = c->rows_per_piece;
    if (c->resident_rows - i < n) n = c->resident_rows - i;
    if (c->rows_total - (c->resident_first_row + i) < n)
      n = c->rows_total - (c->resident_first_row + i);
    if (n <= 0) break;
    std::int64_t byte_count = n * bytes_per_row;
    backing_store_info& bs = c->backing_store;
    if (write)
      bs.save_to_backing_store(&bs, c->buffer[i], offset, byte_count);
    else
      bs.load_from_backing_store(&bs, c->buffer[i], offset, byte_count);
    offset += byte_count;
  }
}

template <class Control>
auto access_big(Control* c, std::int32_t first_row, std::int32_t writable,
                std::int64_t unit_bytes, const char* bogus) {
  std::int64_t end = static_cast<std::int64_t>(first_row) + c->access_unit_rows;
  if (first_row < 0 || end > c->rows_total || !c->buffer) fail(*mm.sys, bogus);
  if (first_row < c->resident_first_row ||
      end >
          static_cast<std::int64_t>(c->resident_first_row) + c->resident_rows) {
    if (!c->uses_backing_store)
      fail(*mm.sys, "Virtual array controller messed up");
    if (c->needs_writeback) {
      transfer_window(c, unit_bytes, true);
      c->needs_writeback = 0;
    }
    if (first_row > c->resident_first_row) {
      c->resident_first_row = first_row;
    } else {
      std::int64_t start = end - c->resident_rows;
      c->resident_first_row = static_cast<std::int32_t>(start < 0 ? 0 : start);
    }
    if (!writable) transfer_window(c, unit_bytes, false);
  }
  if (writable) c->needs_writeback = 1;
  return c->buffer + (first_row - c->resident_first_row);
}

sample_array access_big_sarray(big_sarray array, std::int32_t first_row,
                               std::int32_t writable) {
  return access_big(array, first_row, writable, 1,
                    "Bogus access_big_sarray request");
}

block_array access_big_barray(big_barray array, std::int32_t first_row,
                              std::int32_t writable) {
  return access_big(array, first_row, writable, 128,
                    "Bogus access_big_barray request");
}

template <class Control, class Buffer>
void free_big(Control*& list, Control* array, const char* bogus,
              void (*free_buffer)(Buffer)) {
  Control** link = &list;
  while (*link && *link != array) link = &(*link)->next;
  if (!*link) fail(*mm.sys, bogus);
  Control* c = *link;
  *link = c->next;
  if (c->uses_backing_store && c->backing_store.end_backing_store)
    c->backing_store.end_backing_store(&c->backing_store);
  if (c->buffer) free_buffer(c->buffer);
  free_small(c);
}

void expect_full_barray_rows(big_barray array, std::int32_t first_row,
                             std::int32_t count) {
  big_barray_control* c = array;
  if (!c->buffer || c->uses_backing_store || count <= 0 || first_row < 0)
    return;
  std::int32_t end = first_row + count;
  if (end > c->rows_total) end = c->rows_total;
  if (first_row >= c->advised_first && end <= c->advised_end) return;
  const std::size_t row_bytes =
      static_cast<std::size_t>(c->row_width) * sizeof(coef_block);
  const std::int32_t per_chunk = c->rows_per_piece;
  // Chunk by chunk (each its own block); the system rounds each span out
  // to whole large pages, which covers rows further on as well. Requests
  // that go on where the last one ended (a scan's walk down the store)
  // extend its span.
  std::int32_t r = first_row;
  if (first_row < c->advised_first || first_row > c->advised_end)
    c->advised_first = first_row;
  else
    r = c->advised_end;
  while (r < end) {
    const std::int32_t chunk_first = r / per_chunk * per_chunk;
    std::int32_t chunk_rows = per_chunk;
    if (c->rows_total - chunk_first < chunk_rows)
      chunk_rows = c->rows_total - chunk_first;
    const std::int32_t span_end =
        end < chunk_first + chunk_rows ? end : chunk_first + chunk_rows;
    const std::size_t covered = advise_large_pages(
        c->buffer[chunk_first],
        static_cast<std::size_t>(chunk_rows) * row_bytes,
        static_cast<std::size_t>(r - chunk_first) * row_bytes,
        static_cast<std::size_t>(span_end - r) * row_bytes);
    const std::int32_t covered_rows =
        chunk_first + static_cast<std::int32_t>(covered / row_bytes);
    // A block too small for large pages gets none; later requests need
    // not ask again.
    c->advised_end = covered == 0
                         ? span_end
                         : (covered_rows > span_end ? covered_rows : span_end);
    r = span_end;
  }
}

void free_big_sarray(big_sarray array) {
  free_big(mm.big_sarrays, array, "Bogus free_big_sarray request",
           free_small_sarray);
}

void free_big_barray(big_barray array) {
  free_big(mm.big_barrays, array, "Bogus free_big_barray request",
           free_small_barray);
}

void release_all() {
  while (mm.big_sarrays) free_big_sarray(mm.big_sarrays);
  while (mm.big_barrays) free_big_barray(mm.big_barrays);
  while (mm.small_sarrays)
    free_small_sarray(reinterpret_cast<sample_array>(mm.small_sarrays + 1));
  while (mm.small_barrays)
    free_small_barray(reinterpret_cast<block_array>(mm.small_barrays + 1));
  while (mm.small_objects) free_small(mm.small_objects + 1);
  term_system_memory();
}

}  // namespace

void install_memory_methods(system_methods& sys) {
  mm = {};
  mm.sys = &sys;
  sys.alloc_small = alloc_small;
  sys.free_small = free_small;
  sys.alloc_bulk = alloc_small;
  sys.free_bulk = free_small;
  sys.alloc_small_sarray = alloc_small_sarray;
  sys.free_small_sarray = free_small_sarray;
  sys.alloc_small_barray = alloc_small_barray;
  sys.free_small_barray = free_small_barray;
  sys.declare_big_sarray = declare_big_sarray;
  sys.declare_big_barray = declare_big_barray;
  sys.realize_big_arrays = realize_big_arrays;
  sys.access_big_sarray = access_big_sarray;
  sys.access_big_barray = access_big_barray;
  sys.expect_full_barray_rows = expect_full_barray_rows;
  sys.free_big_sarray = free_big_sarray;
  sys.free_big_barray = free_big_barray;
  sys.release_all = release_all;
  hw.peak = hw.bytes;
  init_system_memory(sys);
  read_memory_limit(sys);
}

std::int64_t memory_bytes_outstanding() { return hw.bytes; }
std::int64_t memory_blocks_outstanding() { return hw.blocks; }
std::int64_t memory_peak_bytes() { return hw.peak; }

void memory_fail_after(std::int64_t successful_calls) {
  hw.successes_left = successful_calls < 0 ? -1 : successful_calls;
}

void memory_set_chunk_limit(std::uint32_t bytes) {
  hw.chunk_limit = bytes ? bytes : normal_chunk_limit;
}
