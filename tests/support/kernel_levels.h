// Kernel levels for the tests, benchmarks and differential fuzz targets
// that compare the forms of a fast routine: the levels this build and
// processor run, their names, and a guard that caps the process's level
// while it lives, so that a selector run under it installs the forms of
// that level (decoder/vector.h).
#pragma once

#include <vector>

#include "decoder/state.h"
#include "decoder/vector.h"

inline const char* kernel_level_name(kernel_level level) {
  switch (level) {
    case kernel_level::plain:
      return "plain";
    case kernel_level::sse2:
      return "sse2";
    case kernel_level::avx2:
      return "avx2";
  }
  return "?";
}

// plain up to best_kernel_level(), in that order.
inline std::vector<kernel_level> kernel_levels_here() {
  std::vector<kernel_level> levels;
  for (kernel_level l :
       {kernel_level::plain, kernel_level::sse2, kernel_level::avx2})
    if (l <= best_kernel_level()) levels.push_back(l);
  return levels;
}

// The same without plain: the levels whose forms are compared with the
// plain twins.
inline std::vector<kernel_level> fast_kernel_levels_here() {
  std::vector<kernel_level> levels = kernel_levels_here();
  levels.erase(levels.begin());
  return levels;
}

// True when this build and processor run the level's forms.
inline bool kernel_level_here(kernel_level level) {
  return level <= best_kernel_level();
}

class kernel_level_cap_scope {
 public:
  explicit kernel_level_cap_scope(kernel_level cap)
      : previous_(kernel_level_cap()) {
    set_kernel_level_cap(cap);
  }
  ~kernel_level_cap_scope() { set_kernel_level_cap(previous_); }
  kernel_level_cap_scope(const kernel_level_cap_scope&) = delete;
  kernel_level_cap_scope& operator=(const kernel_level_cap_scope&) = delete;

 private:
  kernel_level previous_;
};

// A selector run under the level's cap: it installs the forms of that level
// (or of the highest level below it that this processor runs).
inline void select_at(kernel_level level, stage_routine* selector,
                      decoder_state& st) {
  kernel_level_cap_scope cap(level);
  selector(st);
}

// The same as a stage routine, for the places that take a selector.
template <kernel_level level, stage_routine* selector>
void select_at(decoder_state& st) {
  select_at(level, selector, st);
}
