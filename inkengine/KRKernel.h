// Attributes of the scaling kernels that are built once per instruction set.
// A KR_CLONES function is compiled again for AVX2 and picked when the library
// loads. Everything it calls that takes or returns a vector value is marked
// KR_KERNEL and inlined into each clone at every optimisation level: called
// out of line, a 256-bit value would cross from an AVX2 clone into code built
// without AVX, which passes it in memory instead of a register.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KR_CLONES __attribute__((target_clones("avx2", "default")))
#define KR_KERNEL __attribute__((always_inline)) inline
#else
#define KR_CLONES
#define KR_KERNEL inline
#endif
