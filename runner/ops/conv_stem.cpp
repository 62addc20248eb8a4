// The hand-written stem convolution of conv_stem.h. Its vector code is compiled for AVX-512 by a target attribute on
// each function that uses it, and runs only where conv_stem_takes said the CPU has it.
#include "runner/ops/conv_stem.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <dnnl.hpp>
#include <vector>

#include "runner/ops/avx512_lanes.h"

namespace runner::ops {
namespace {

using namespace avx512_lanes;

constexpr int max_channels = 4;
// Output pixels computed at once: their sums and one weight vector in the 32 registers.
constexpr int pixels = 16;

// Output pixels [x0, x0 + valid) of one output row, from the input rows of its window copied with a zero on either
// side (`rows`: for each channel, three rows `stride` floats apart, input column x at x + 1).
template <int Channels>
OSTREL_AVX512 void stem_pixels(const float* rows, int64_t stride, int64_t x0, int64_t valid, const float* weights,
                               const float* bias, __mmask16 maps, int64_t step, float* out) {
  __m512 acc[pixels];
  const __m512 b = _mm512_loadu_ps(bias);
#pragma GCC unroll 16
  for (int p = 0; p < pixels; ++p) acc[p] = b;
  for (int c = 0; c < Channels; ++c)
    for (int ky = 0; ky < 3; ++ky) {
      const float* row = rows + (c * 3 + ky) * stride + 2 * x0;
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) {
        const __m512 w = _mm512_loadu_ps(weights + ((c * 3 + ky) * 3 + kx) * lanes);
#pragma GCC unroll 16
        for (int p = 0; p < pixels; ++p) acc[p] = _mm512_fmadd_ps(_mm512_set1_ps(row[2 * p + kx]), w, acc[p]);
      }
    }
  for (int p = 0; p < pixels; ++p) {
    if (p >= valid) break;
    _mm512_mask_storeu_ps(out + p * step, maps, acc[p]);
  }
}

template <int Channels>
void stem_all(const conv_stem_geometry& g, const float* src, const float* weights, const float* bias, float* dst) {
  const __mmask16 maps = static_cast<__mmask16>((1u << g.maps) - 1);
  // Room for the window of the last group of pixels, whole, and a zero left of column 0.
  const int64_t groups = (g.ow + pixels - 1) / pixels, stride = 2 * groups * pixels + 2;
#pragma omp parallel
  {
    std::vector<float> rows(static_cast<size_t>(Channels * 3 * stride), 0.0f);
#pragma omp for
    for (int64_t r = 0; r < g.batch * g.oh; ++r) {
      const int64_t image = r / g.oh, oy = r % g.oh;
      for (int c = 0; c < Channels; ++c)
        for (int ky = 0; ky < 3; ++ky) {
          float* row = rows.data() + (c * 3 + ky) * stride;
          const int64_t iy = 2 * oy + ky - 1;
          if (iy < 0 || iy >= g.h)
            std::fill(row + 1, row + 1 + g.w, 0.0f);
          else
            std::copy_n(src + ((image * g.channels + c) * g.h + iy) * g.w, g.w, row + 1);
        }
      float* out = dst + r * g.ow * g.maps;
      for (int64_t x0 = 0; x0 < g.ow; x0 += pixels)
        stem_pixels<Channels>(rows.data(), stride, x0, std::min<int64_t>(pixels, g.ow - x0), weights, bias, maps,
                              g.maps, out + x0 * g.maps);
    }
  }
}

}  // namespace

bool conv_stem_takes(int64_t channels, int64_t maps) {
  return channels >= 1 && channels <= max_channels && maps >= 1 && maps <= lanes && avx512_allowed();
}

size_t conv_stem_packed_weights_size(int64_t channels) { return static_cast<size_t>(channels * 9 * lanes); }

void conv_stem_pack_weights(const float* weights, int64_t maps, int64_t channels, float* to) {
  std::fill_n(to, conv_stem_packed_weights_size(channels), 0.0f);
  for (int64_t c = 0; c < channels; ++c)
    for (int64_t tap = 0; tap < 9; ++tap)
      for (int64_t o = 0; o < maps; ++o) to[(c * 9 + tap) * lanes + o] = weights[(o * channels + c) * 9 + tap];
}

size_t conv_stem_packed_bias_size() { return lanes; }

void conv_stem_pack_bias(const float* bias, int64_t maps, float* to) {
  std::fill_n(to, lanes, 0.0f);
  if (bias != nullptr) std::copy(bias, bias + maps, to);
}

void conv_stem(const conv_stem_geometry& g, const float* src, const float* packed_weights, const float* packed_bias,
               float* dst) {
  assert(g.channels >= 1 && g.channels <= max_channels && g.maps >= 1 && g.maps <= lanes);
  switch (g.channels) {
    case 1: stem_all<1>(g, src, packed_weights, packed_bias, dst); break;
    case 2: stem_all<2>(g, src, packed_weights, packed_bias, dst); break;
    case 3: stem_all<3>(g, src, packed_weights, packed_bias, dst); break;
    default: stem_all<4>(g, src, packed_weights, packed_bias, dst); break;
  }
}

}  // namespace runner::ops
