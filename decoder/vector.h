// Vector kernels: which instruction sets the fast paths of this build may
// use. Every kernel with a vector form keeps a plain twin that gives the same
// bytes and a test that compares the two. SSE2 forms are chosen at compile
// time (every x86-64 processor has SSE2); SSSE3 and AVX2 forms are chosen at
// run time, once per image, by the stage's selector through the cpu_has_*
// queries below. A build configured with UNPIX_PLAIN_KERNELS=ON turns every
// vector form off, so that the plain twins run end to end.
#pragma once

#ifndef UNPIX_PLAIN_KERNELS
#define UNPIX_PLAIN_KERNELS 0
#endif

// SSE2 forms compiled in: x86 with SSE2, vector kernels not turned off.
#if defined(__SSE2__) && !UNPIX_PLAIN_KERNELS
#define UNPIX_SSE2 1
#else
#define UNPIX_SSE2 0
#endif

// Run-time dispatch to SSSE3 and AVX2 forms compiled with target attributes.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && \
    !UNPIX_PLAIN_KERNELS
#define UNPIX_X86_DISPATCH 1
#else
#define UNPIX_X86_DISPATCH 0
#endif

inline bool cpu_has_ssse3() {
#if UNPIX_X86_DISPATCH
  return __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

inline bool cpu_has_avx2() {
#if UNPIX_X86_DISPATCH
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
