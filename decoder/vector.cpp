// The kernel level of an image: build, processor, cap (see vector.h).

#include "decoder/vector.h"

namespace {

// Limits the detected level by a process-wide cap on each call, so a new cap affects only later
// calls.
kernel_level level_cap = kernel_level::avx2;

}  // namespace

kernel_level best_kernel_level() {
#if UNPIX_AVX2
  if (__builtin_cpu_supports("avx2")) return kernel_level::avx2;
#endif
  // An AVX2 build on a processor without AVX2 gives sse2 here; a plain build stays plain.
  return build_kernel_level < kernel_level::sse2 ? build_kernel_level
                                                 : kernel_level::sse2;
}

void set_kernel_level_cap(kernel_level cap) { level_cap = cap; }

kernel_level kernel_level_cap() { return level_cap; }

kernel_level image_kernel_level() {
  const kernel_level best = best_kernel_level();
  return level_cap < best ? level_cap : best;
}
