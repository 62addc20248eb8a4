// The hand-written 1x3 convolution of conv_1x3.h. Its vector code is compiled for AVX-512 by a target attribute on
// each function that uses it, and runs only where conv1x3_takes said the CPU has it.
#include "runner/ops/conv_1x3.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <dnnl.hpp>
#include <vector>

namespace runner::ops {
namespace {

#define OSTREL_AVX512 __attribute__((target("avx512f")))

constexpr int lanes = 16;

OSTREL_AVX512 inline __mmask16 first_lanes(int64_t n) {
  return n >= lanes ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

// `Pixels` results (`valid` of them real) from pixel x0 of one row on, `Vectors` vectors of maps each: 24 sums
// and the weights of one channel in the 32 registers. `zeros` is a row of channels zeros, read in place of the
// pixels left and right of the row.
template <int Vectors, int Pixels>
OSTREL_AVX512 void conv_pixels(const conv1x3_geometry& g, const float* row, const float* zeros, int64_t x0,
                               int64_t valid, const float* weights, const float* bias, float* out) {
  const int64_t c = g.channels;
  __m512 acc[Pixels][Vectors];
#pragma GCC unroll 4
  for (int v = 0; v < Vectors; ++v) {
    const __m512 b = _mm512_loadu_ps(bias + v * lanes);
#pragma GCC unroll 24
    for (int p = 0; p < Pixels; ++p) acc[p][v] = b;
  }
  for (int kx = 0; kx < 3; ++kx) {
    const float* in[Pixels];
#pragma GCC unroll 24
    for (int p = 0; p < Pixels; ++p) {
      const int64_t x = x0 + p + kx - 1;
      in[p] = x >= 0 && x < g.w && p < valid ? row + x * c : zeros;
    }
    const float* w = weights + kx * c * Vectors * lanes;
    for (int64_t ic = 0; ic < c; ++ic, w += Vectors * lanes) {
      __m512 wv[Vectors];
#pragma GCC unroll 4
      for (int v = 0; v < Vectors; ++v) wv[v] = _mm512_loadu_ps(w + v * lanes);
#pragma GCC unroll 24
      for (int p = 0; p < Pixels; ++p) {
        const __m512 x = _mm512_set1_ps(in[p][ic]);
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) acc[p][v] = _mm512_fmadd_ps(x, wv[v], acc[p][v]);
      }
    }
  }
  for (int p = 0; p < Pixels; ++p) {
    if (p >= valid) break;
#pragma GCC unroll 4
    for (int v = 0; v < Vectors; ++v)
      _mm512_mask_storeu_ps(out + p * g.maps + v * lanes, first_lanes(g.maps - v * lanes), acc[p][v]);
  }
}

template <int Vectors>
void conv_all(const conv1x3_geometry& g, const float* src, const float* weights, const float* bias, float* dst) {
  constexpr int pixels = 24 / Vectors;
  const std::vector<float> zeros(static_cast<size_t>(g.channels), 0.0f);
  const int64_t groups = (g.w + pixels - 1) / pixels;
#pragma omp parallel for collapse(2)
  for (int64_t r = 0; r < g.rows; ++r)
    for (int64_t k = 0; k < groups; ++k) {
      const int64_t x0 = k * pixels;
      conv_pixels<Vectors, pixels>(g, src + r * g.w * g.channels, zeros.data(), x0, std::min<int64_t>(pixels, g.w - x0),
                                   weights, bias, dst + (r * g.w + x0) * g.maps);
    }
}

int64_t vectors_of(int64_t maps) { return (maps + lanes - 1) / lanes; }

}  // namespace

bool conv1x3_takes(int64_t maps) {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  return maps >= 1 && maps <= 4 * lanes && (isa & avx512) == avx512 && __builtin_cpu_supports("avx512f");
}

std::vector<float> conv1x3_packed_weights(const float* weights, int64_t maps, int64_t channels) {
  const int64_t wide = vectors_of(maps) * lanes;
  std::vector<float> packed(static_cast<size_t>(3 * channels * wide), 0.0f);
  for (int64_t kx = 0; kx < 3; ++kx)
    for (int64_t ic = 0; ic < channels; ++ic)
      for (int64_t o = 0; o < maps; ++o)
        packed[(kx * channels + ic) * wide + o] = weights[(o * channels + ic) * 3 + kx];
  return packed;
}

std::vector<float> conv1x3_packed_bias(const float* bias, int64_t maps) {
  std::vector<float> packed(static_cast<size_t>(vectors_of(maps) * lanes), 0.0f);
  if (bias != nullptr) std::copy(bias, bias + maps, packed.begin());
  return packed;
}

void conv1x3_channels_last(const conv1x3_geometry& g, const float* src, const float* packed_weights,
                           const float* packed_bias, float* dst) {
  assert(g.maps >= 1 && g.maps <= 4 * lanes);
  switch (vectors_of(g.maps)) {
    case 1: conv_all<1>(g, src, packed_weights, packed_bias, dst); break;
    case 2: conv_all<2>(g, src, packed_weights, packed_bias, dst); break;
    case 3: conv_all<3>(g, src, packed_weights, packed_bias, dst); break;
    default: conv_all<4>(g, src, packed_weights, packed_bias, dst); break;
  }
}

}  // namespace runner::ops
