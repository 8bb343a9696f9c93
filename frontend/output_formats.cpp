// The output-format table.

#include "frontend/output_formats.h"

#include <cstddef>
#include <iterator>

#include "decoder/errors.h"
#include "decoder/selectors.h"

namespace {

// The run-length format has a switch and an extension but no writer.
void reject_run_length_format(decoder_state& st) {
  fail(st, "Unsupported output file format");
}

// In the order of file_format.
constexpr file_format_entry format_entries[] = {
    {file_format::gif, 'G', ".GIF", select_gif_writer},
    {file_format::ppm, 'P', ".PPM", select_ppm_writer},
    {file_format::rle, 'R', ".RLE", reject_run_length_format},
    {file_format::targa, 'T', ".TGA", select_targa_writer},
};

constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < std::size(format_entries); i++)
    if (static_cast<std::size_t>(format_entries[i].format) != i) return false;
  return true;
}
static_assert(rows_in_enum_order());

}  // namespace

const file_format_entry& format_entry(file_format format) {
  auto index = static_cast<std::size_t>(format);
  // Every value of the enum has its row; anything else reads as GIF.
  return index < std::size(format_entries) ? format_entries[index]
                                           : format_entries[0];
}

const file_format_entry* format_for_letter(int letter) {
  for (const file_format_entry& entry : format_entries)
    if (entry.letter == letter) return &entry;
  return nullptr;
}
