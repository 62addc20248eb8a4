// What the hand-written AVX-512 steps share (conv_3x3.cpp, conv_3x3_winograd.cpp, conv_rows.cpp, conv_stem.cpp,
// unpool_pair.cpp, resize.cpp, elementwise.cpp, pool.cpp): the check that they may run, the calling thread's share of
// rows, activations, a 16 x 16 transpose, lane masks and bfloat16 conversions. Each vector
// function is compiled for AVX-512 by a target attribute, and may run only where the step's check said the CPU has
// it. Internal to those files.
#pragma once

#include <immintrin.h>
#include <omp.h>

#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <dnnl.hpp>

#include "runner/graph.h"

#define OSTREL_AVX512 __attribute__((target("avx512f")))
// For steps that also use bfloat16 instructions; their float paths use none (the compiler makes no bfloat16
// instruction of its own), so they run wherever OSTREL_AVX512 code does.
#define OSTREL_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

namespace runner::ops::avx512_lanes {

constexpr int lanes = 16;
constexpr __mmask16 all = 0xFFFF;

// Whether this CPU has AVX-512 and oneDNN's instruction-set cap (ONEDNN_MAX_CPU_ISA) allows it: the hand-written
// steps follow the cap as oneDNN's own kernels do, so that a capped run takes the same kernels throughout.
inline bool avx512_allowed() {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  return (isa & avx512) == avx512 && __builtin_cpu_supports("avx512f");
}

// The same for AVX512_BF16 (oneDNN's cap at avx512_core_bf16 or above), for the steps that use its instructions.
inline bool bf16_allowed() {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
  return (isa & bf16) == bf16 && __builtin_cpu_supports("avx512bf16");
}

// The calling OpenMP thread's contiguous run [first, last) of `rows` rows: each output row is computed by one thread
// alone, whatever the thread count, so the sums do not depend on it.
struct row_share {
  int64_t first, last;
};
inline row_share this_threads_rows(int64_t rows) {
  const int64_t threads = omp_get_num_threads(), t = omp_get_thread_num();
  return {rows * t / threads, rows * (t + 1) / threads};
}

// GCC 12's _mm512_max_ps, _mm512_min_ps, unpacks and 128-bit shuffles read an undefined vector (a false
// -Wmaybe-uninitialized): their zero-masked forms with every lane kept are the same instructions.
OSTREL_AVX512 inline __m512 max_of(__m512 a, __m512 b) { return _mm512_maskz_max_ps(all, a, b); }
OSTREL_AVX512 inline __m512 min_of(__m512 a, __m512 b) { return _mm512_maskz_min_ps(all, a, b); }

OSTREL_AVX512 inline __m512 activate(__m512 v, const post_op* ops, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const post_op& op = ops[k];
    switch (op.type) {
      case post_op::kind::relu:
        v = op.alpha == 0 ? max_of(v, _mm512_setzero_ps())
                          : _mm512_mask_mul_ps(v, _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ), v,
                                               _mm512_set1_ps(op.alpha));
        break;
      case post_op::kind::linear: v = _mm512_fmadd_ps(v, _mm512_set1_ps(op.alpha), _mm512_set1_ps(op.beta)); break;
      case post_op::kind::clip: v = min_of(max_of(v, _mm512_set1_ps(op.alpha)), _mm512_set1_ps(op.beta)); break;
      case post_op::kind::hard_swish: {
        // x * min(max(x + 3, 0), 6) / 6
        const __m512 gate =
            min_of(max_of(_mm512_add_ps(v, _mm512_set1_ps(3.0f)), _mm512_setzero_ps()), _mm512_set1_ps(6.0f));
        v = _mm512_mul_ps(_mm512_mul_ps(v, gate), _mm512_set1_ps(1.0f / 6.0f));
        break;
      }
      default: assert(false && "the step's takes check refuses this post-op"); break;
    }
  }
  return v;
}

// r[i][j] becomes r[j][i], for 16 rows of 16 floats; always inlined, so that the rows stay in registers.
OSTREL_AVX512 inline __attribute__((always_inline)) void transpose16(__m512 r[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_maskz_unpacklo_ps(all, r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_maskz_unpackhi_ps(all, r[2 * i], r[2 * i + 1]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    r[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    r[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    r[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_maskz_shuffle_f32x4(all, r[i], r[4 + i], 0x88);
    t[4 + i] = _mm512_maskz_shuffle_f32x4(all, r[i], r[4 + i], 0xDD);
    t[8 + i] = _mm512_maskz_shuffle_f32x4(all, r[8 + i], r[12 + i], 0x88);
    t[12 + i] = _mm512_maskz_shuffle_f32x4(all, r[8 + i], r[12 + i], 0xDD);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_maskz_shuffle_f32x4(all, t[i], t[8 + i], 0x88);
    r[8 + i] = _mm512_maskz_shuffle_f32x4(all, t[i], t[8 + i], 0xDD);
    r[4 + i] = _mm512_maskz_shuffle_f32x4(all, t[4 + i], t[12 + i], 0x88);
    r[12 + i] = _mm512_maskz_shuffle_f32x4(all, t[4 + i], t[12 + i], 0xDD);
  }
}

// The first n lanes; none for n <= 0, where a shift by n would be undefined.
OSTREL_AVX512 inline __mmask16 first_lanes(int64_t n) {
  return n >= lanes ? all : n <= 0 ? static_cast<__mmask16>(0) : static_cast<__mmask16>((1u << n) - 1);
}

// 16 bfloat16 values as floats (bfloat16 is the high half of a float). The zero-masked forms: see max_of.
OSTREL_AVX512 inline __m512 from_bf16(__m256i bits) {
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(all, _mm512_maskz_cvtepu16_epi32(all, bits), 16));
}

// One bfloat16 value as a float, exactly; and a float rounded to bfloat16, to nearest even as vcvtneps2bf16 and
// oneDNN round (a NaN stays a quiet NaN). Scalar: for packing weights and for steps' scalar paths.
inline float bf16_value(uint16_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v) << 16); }
inline uint16_t bf16_rounded(float v) {
  const uint32_t u = std::bit_cast<uint32_t>(v);
  if (std::isnan(v)) return static_cast<uint16_t>((u >> 16) | 0x40);
  return static_cast<uint16_t>((u + 0x7fff + ((u >> 16) & 1)) >> 16);
}

}  // namespace runner::ops::avx512_lanes
