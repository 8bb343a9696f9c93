// Vector kernels: the one place that says which forms of a fast routine
// this build has and which of them an image may use.
//
// A fast routine comes in forms, one per level: name_plain (the plain twin,
// the reference every other form must match byte for byte), name_sse2 and
// name_avx2. A routine that is fast without vector instructions (a look-up
// table, a different data layout) has the unsuffixed name and its plain
// twin; it belongs to the levels above plain. A stage's selector asks
// image_kernel_level() once when it runs (once per image, or per scan for
// the per-scan methods) and installs the form of that level in the method
// table or the stage's state; hot loops never test the processor.
//
// The level of an image is the lowest of three: the build's (plain when
// configured with UNPIX_PLAIN_KERNELS=ON or for a target without SSE2),
// the processor's, and the cap that tests and benchmarks set to reach a
// lower form on a machine that has a higher one.
#pragma once

#include <type_traits>

#ifndef UNPIX_PLAIN_KERNELS
#define UNPIX_PLAIN_KERNELS 0
#endif

enum class kernel_level { plain, sse2, avx2 };

// The forms this build compiles. SSE2 forms need a compiler that targets
// SSE2 (every x86-64 one does); AVX2 forms are compiled for AVX2 function
// by function (UNPIX_TARGET_AVX2) and run only where the processor has it.
#if defined(__SSE2__) && !UNPIX_PLAIN_KERNELS
#define UNPIX_SSE2 1
#else
#define UNPIX_SSE2 0
#endif

#if UNPIX_SSE2 && defined(__GNUC__)
#define UNPIX_AVX2 1
#else
#define UNPIX_AVX2 0
#endif

// Put in front of every function of an AVX2 form, helpers included; its
// intrinsics come from <immintrin.h>. SSE2 forms need no target: they are
// compiled only where the build's own target has SSE2.
#define UNPIX_TARGET_AVX2 __attribute__((target("avx2")))

// A form's name where this build compiles it, nullptr elsewhere: the
// arguments of pick_form, so that a selector names every form in every
// build.
#if UNPIX_SSE2
#define UNPIX_SSE2_FORM(name) (name)
#else
#define UNPIX_SSE2_FORM(name) nullptr
#endif
#if UNPIX_AVX2
#define UNPIX_AVX2_FORM(name) (name)
#else
#define UNPIX_AVX2_FORM(name) nullptr
#endif

// The highest level this build compiles.
constexpr kernel_level build_kernel_level = UNPIX_AVX2   ? kernel_level::avx2
                                            : UNPIX_SSE2 ? kernel_level::sse2
                                                         : kernel_level::plain;

// The build's level limited to what this processor runs.
kernel_level best_kernel_level();

// The cap of this process, kernel_level::avx2 (none) until set. Tests,
// benchmarks and differential fuzz targets lower it around a selector to
// install a lower form; tests/support/kernel_levels.h has a scoped guard.
void set_kernel_level_cap(kernel_level cap);
kernel_level kernel_level_cap();

// The level of the image being set up: best_kernel_level() limited by the
// cap. Selectors call it once each and switch on the result.
kernel_level image_kernel_level();

// The form for a level: the highest of sse2 and avx2 that is not null and
// that the level allows, else plain. Pass the vector forms through
// UNPIX_SSE2_FORM / UNPIX_AVX2_FORM (or nullptr for a level the routine
// has no form of: an SSE2-only routine gives the SSE2 form at AVX2).
template <typename F>
constexpr F* pick_form(kernel_level level, F* plain,
                       std::type_identity_t<F>* sse2,
                       std::type_identity_t<F>* avx2) {
  if (level >= kernel_level::avx2 && avx2) return avx2;
  if (level >= kernel_level::sse2 && sse2) return sse2;
  return plain;
}
