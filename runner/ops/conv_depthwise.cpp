// The hand-written depthwise convolution of conv_depthwise.h. Its vector code is compiled for AVX-512 by a target
// attribute on each function that uses it, and runs only where conv_depthwise_takes said the CPU has it.
#include "runner/ops/conv_depthwise.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <dnnl.hpp>
#include <vector>

#include "runner/ops/vector_activations.h"

namespace runner::ops {
namespace {

#define OSTREL_AVX512 __attribute__((target("avx512f")))

constexpr int lanes = 16;
constexpr int max_window = 7;
// Output pixels computed at once: independent sums, so that the multiply-adds of one do not wait on each other.
constexpr int pixels = 8;

OSTREL_AVX512 inline __mmask16 first_lanes(int64_t n) {
  return n >= lanes ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1);
}

// Pixels [ox0, ox0 + valid) of output row oy of image `image`, channels [c0, c0 + 16) (`mask` of them real). `Kw`
// and `Sw`, the window's width and horizontal stride when known when compiled (else 0), let the pixels of a row
// inside the image be loaded once for all the taps.
template <int Kw, int Sw>
OSTREL_AVX512 void depthwise_pixels(const conv_depthwise_geometry& g, const float* src, const float* weights,
                                    const float* bias, const post_op* ops, size_t op_count, const float* residual,
                                    float* dst, int64_t image, int64_t oy, int64_t ox0, int64_t valid, int64_t c0,
                                    __mmask16 mask) {
  __m512 acc[pixels];
  const __m512 b = _mm512_loadu_ps(bias + c0);
#pragma GCC unroll 8
  for (int p = 0; p < pixels; ++p) acc[p] = b;
  const int64_t ix0 = ox0 * g.sw - g.pl;
  // Whether every pixel's window lies inside the row: then no column is checked.
  const bool inside = ix0 >= 0 && (ox0 + pixels - 1) * g.sw - g.pl + g.kw <= g.w && valid == pixels;
  for (int64_t ky = 0; ky < g.kh; ++ky) {
    const int64_t iy = oy * g.sh - g.pt + ky;
    if (iy < 0 || iy >= g.h) continue;
    const float* row = src + ((image * g.h + iy) * g.w) * g.channels + c0;
    const float* w = weights + (ky * g.kw) * lanes;
    if (Kw > 0 && inside) {
      // The row's input pixels under the eight windows, each loaded once for all the taps that read it.
      constexpr int span = (pixels - 1) * (Sw > 0 ? Sw : 1) + (Kw > 0 ? Kw : 1);
      __m512 in[span];
#pragma GCC unroll 40
      for (int i = 0; i < span; ++i) in[i] = _mm512_maskz_loadu_ps(mask, row + (ix0 + i) * g.channels);
#pragma GCC unroll 7
      for (int kx = 0; kx < Kw; ++kx) {
        const __m512 wv = _mm512_loadu_ps(w + kx * lanes);
#pragma GCC unroll 8
        for (int p = 0; p < pixels; ++p) acc[p] = _mm512_fmadd_ps(in[p * Sw + kx], wv, acc[p]);
      }
      continue;
    }
    for (int64_t kx = 0; kx < g.kw; ++kx, w += lanes) {
      const __m512 wv = _mm512_loadu_ps(w);
      if (inside) {
#pragma GCC unroll 8
        for (int p = 0; p < pixels; ++p)
          acc[p] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, row + (ix0 + p * g.sw + kx) * g.channels), wv, acc[p]);
      } else {
#pragma GCC unroll 8
        for (int p = 0; p < pixels; ++p) {
          const int64_t ix = ix0 + p * g.sw + kx;
          if (p < valid && ix >= 0 && ix < g.w)
            acc[p] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, row + ix * g.channels), wv, acc[p]);
        }
      }
    }
  }
  const int64_t at = ((image * g.oh + oy) * g.ow + ox0) * g.channels + c0;
  for (int p = 0; p < pixels; ++p) {
    if (p >= valid) break;
    __m512 r = vector::activate(acc[p], ops, op_count);
    if (residual != nullptr) r = _mm512_add_ps(r, _mm512_maskz_loadu_ps(mask, residual + at + p * g.channels));
    _mm512_mask_storeu_ps(dst + at + p * g.channels, mask, r);
  }
}

}  // namespace

bool conv_depthwise_takes(int64_t kh, int64_t kw, const std::vector<post_op>& ops) {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  return kh >= 1 && kh <= max_window && kw >= 1 && kw <= max_window && vector::computes(ops) &&
         (isa & avx512) == avx512 && __builtin_cpu_supports("avx512f");
}

size_t conv_depthwise_packed_weights_size(int64_t channels, int64_t kh, int64_t kw) {
  return static_cast<size_t>((channels + lanes - 1) / lanes * kh * kw * lanes);
}

void conv_depthwise_pack_weights(const float* weights, int64_t channels, int64_t kh, int64_t kw, float* to) {
  std::fill_n(to, conv_depthwise_packed_weights_size(channels, kh, kw), 0.0f);
  for (int64_t c = 0; c < channels; ++c)
    for (int64_t tap = 0; tap < kh * kw; ++tap)
      to[(c / lanes * kh * kw + tap) * lanes + c % lanes] = weights[c * kh * kw + tap];
}

size_t conv_depthwise_packed_bias_size(int64_t channels) {
  return static_cast<size_t>((channels + lanes - 1) / lanes * lanes);
}

void conv_depthwise_pack_bias(const float* bias, int64_t channels, float* to) {
  std::fill_n(to, conv_depthwise_packed_bias_size(channels), 0.0f);
  if (bias != nullptr) std::copy(bias, bias + channels, to);
}

void conv_depthwise(const conv_depthwise_geometry& g, const float* src, const float* packed_weights,
                    const float* packed_bias, const std::vector<post_op>& ops, const float* residual, float* dst) {
  assert(g.kh <= max_window && g.kw <= max_window);
  const int64_t blocks = (g.channels + lanes - 1) / lanes, runs = (g.ow + pixels - 1) / pixels;
  const bool stride1 = g.sw == 1, stride2 = g.sw == 2;
  const auto kernel = g.kw == 3 && stride1   ? depthwise_pixels<3, 1>
                      : g.kw == 3 && stride2 ? depthwise_pixels<3, 2>
                      : g.kw == 5 && stride1 ? depthwise_pixels<5, 1>
                      : g.kw == 5 && stride2 ? depthwise_pixels<5, 2>
                                             : depthwise_pixels<0, 0>;
#pragma omp parallel for collapse(3)
  for (int64_t r = 0; r < g.batch * g.oh; ++r)
    for (int64_t k = 0; k < runs; ++k)
      for (int64_t cb = 0; cb < blocks; ++cb) {
        const int64_t ox0 = k * pixels;
        kernel(g, src, packed_weights + cb * g.kh * g.kw * lanes, packed_bias, ops.data(), ops.size(), residual, dst,
               r / g.oh, r % g.oh, ox0, std::min<int64_t>(pixels, g.ow - ox0), cb * lanes,
               first_lanes(g.channels - cb * lanes));
      }
}

}  // namespace runner::ops
