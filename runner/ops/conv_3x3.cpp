// The hand-written 3x3 convolution of conv_3x3.h. Its vector code is compiled for AVX-512 by a target attribute
// on each function that uses it, and runs only where conv3x3_takes said the CPU has it.
#include "runner/ops/conv_3x3.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <dnnl.hpp>
#include <utility>

namespace runner::ops {
namespace {

#define OSTREL_AVX512 __attribute__((target("avx512f")))

constexpr int lanes = 16;
constexpr __mmask16 all = 0xFFFF;

// Vectors of two pixels' maps (maps = 8 * V, V odd) and the pixel pairs computed at once: P * V accumulators,
// with the V weight vectors and three inputs, in the 32 registers.
template <int V>
constexpr int pairs_at_once = 24 / V;

// GCC 12's _mm512_max_ps and _mm512_min_ps read an undefined vector (a false -Wmaybe-uninitialized): these are
// the same instructions through their zero-masked forms, with every lane kept.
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
      default: assert(false && "conv3x3_takes refuses this post-op"); break;
    }
  }
  return v;
}

// P pairs of pixels from the one whose padded input rows start at rows[ky] (null: a row of padding): the maps of
// `stored` values from `out` on (2 * P * maps, or one pixel less when the row ends there).
template <int V, int P, int Channels>
OSTREL_AVX512 void conv_pairs(const float* const rows[3], int64_t given_channels, const float* weights,
                              const float* bias, const post_op* ops, size_t op_count, int64_t stored, float* out) {
  const int64_t channels = Channels > 0 ? Channels : given_channels;
  constexpr int width = V * lanes;  // two pixels' maps
  constexpr __mmask16 second = 0xFF00;
  __m512 acc[P][V];
#pragma GCC unroll 32
  for (int q = 0; q < P; ++q)
#pragma GCC unroll 8
    for (int j = 0; j < V; ++j) acc[q][j] = _mm512_loadu_ps(bias + j * lanes);
  for (int ky = 0; ky < 3; ++ky) {
    if (rows[ky] == nullptr) continue;
    for (int kx = 0; kx < 3; ++kx) {
      const float* in = rows[ky] + kx * channels;
      const float* w = weights + (ky * 3 + kx) * channels * width;
      for (int64_t ic = 0; ic < channels; ++ic, w += width, ++in) {
        __m512 wv[V];
#pragma GCC unroll 8
        for (int j = 0; j < V; ++j) wv[j] = _mm512_loadu_ps(w + j * lanes);
#pragma GCC unroll 32
        for (int q = 0; q < P; ++q) {
          const __m512 a = _mm512_set1_ps(in[2 * q * channels]);
          const __m512 b = _mm512_set1_ps(in[(2 * q + 1) * channels]);
          const __m512 both = _mm512_mask_blend_ps(second, a, b);  // lanes 8 to 15 are the second pixel's
#pragma GCC unroll 8
          for (int j = 0; j < V; ++j)
            acc[q][j] = _mm512_fmadd_ps(wv[j], j < V / 2 ? a : j == V / 2 ? both : b, acc[q][j]);
        }
      }
    }
  }
#pragma GCC unroll 32
  for (int q = 0; q < P; ++q)
#pragma GCC unroll 8
    for (int j = 0; j < V; ++j) {
      const __m512 v = activate(acc[q][j], ops, op_count);
      const int64_t at = q * width + j * lanes;
      if (at + lanes <= stored)
        _mm512_storeu_ps(out + at, v);
      else if (at < stored)
        _mm512_mask_storeu_ps(out + at, static_cast<__mmask16>((1u << (stored - at)) - 1), v);
    }
}

template <int V, int Channels, size_t... K>
constexpr auto pair_kernels(std::index_sequence<K...>) {
  return std::array{conv_pairs<V, static_cast<int>(K) + 1, Channels>...};
}

// Rows `first` to `last` (of all images, counted together) of the result. Each input row is copied once into a
// ring of three padded rows, a zero pixel before it and two after (the second pixel of a last, single one reads
// one further).
template <int V, int Channels>
OSTREL_AVX512 void conv_rows(const conv3x3_geometry& g, const float* src, const float* weights, const float* bias,
                             const post_op* ops, size_t op_count, float* dst, int64_t first, int64_t last) {
  constexpr int P = pairs_at_once<V>;
  static constexpr auto kernels = pair_kernels<V, Channels>(std::make_index_sequence<P>{});
  const int64_t c = g.channels, padded = (g.w + 3) * c;
  std::vector<float> ring(static_cast<size_t>(3 * padded), 0.0f);
  int64_t held[3] = {-1, -1, -1};
  for (int64_t r = first; r < last; ++r) {
    const int64_t image = r / g.h, oy = r % g.h;
    const float* rows[3];
    for (int ky = 0; ky < 3; ++ky) {
      const int64_t iy = oy + ky - 1;
      rows[ky] = nullptr;
      if (iy < 0 || iy >= g.h) continue;
      const int64_t row = image * g.h + iy, slot = row % 3;
      float* place = ring.data() + slot * padded;
      if (held[slot] != row) {
        std::memcpy(place + c, src + row * g.w * c, static_cast<size_t>(g.w * c) * sizeof(float));
        held[slot] = row;
      }
      rows[ky] = place;
    }
    float* out = dst + r * g.w * g.maps;
    for (int64_t x = 0; x < g.w; x += 2 * P) {
      const int64_t pixels = std::min<int64_t>(2 * P, g.w - x);
      const float* at[3];
      for (int ky = 0; ky < 3; ++ky) at[ky] = rows[ky] != nullptr ? rows[ky] + x * c : nullptr;
      kernels[(pixels + 1) / 2 - 1](at, c, weights, bias, ops, op_count, pixels * g.maps, out + x * g.maps);
    }
  }
}

template <int V>
void conv_all(const conv3x3_geometry& g, const float* src, const float* weights, const float* bias,
              const std::vector<post_op>& ops, float* dst) {
  const int64_t rows = g.batch * g.h;
#pragma omp parallel
  {
    // Contiguous runs of rows, so that each thread copies its input rows once.
    const int64_t threads = omp_get_num_threads(), t = omp_get_thread_num();
    const int64_t first = rows * t / threads, last = rows * (t + 1) / threads;
    // The detector's input channels known when compiled: each pixel's input at a constant offset from the first's.
    if (g.channels == 96)
      conv_rows<V, 96>(g, src, weights, bias, ops.data(), ops.size(), dst, first, last);
    else
      conv_rows<V, 0>(g, src, weights, bias, ops.data(), ops.size(), dst, first, last);
  }
}

}  // namespace

bool conv3x3_takes(int64_t maps, const std::vector<post_op>& ops) {
  const bool fits = maps == 24 || maps == 40;
  const bool activations = std::all_of(ops.begin(), ops.end(), [](const post_op& op) {
    return op.type == post_op::kind::relu || op.type == post_op::kind::linear || op.type == post_op::kind::clip;
  });
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  return fits && activations && (isa & avx512) == avx512 && __builtin_cpu_supports("avx512f");
}

std::vector<float> conv3x3_packed_weights(const float* weights, int64_t maps, int64_t channels) {
  std::vector<float> packed(static_cast<size_t>(9 * channels * 2 * maps));
  float* to = packed.data();
  for (int64_t tap = 0; tap < 9; ++tap)
    for (int64_t ic = 0; ic < channels; ++ic)
      for (int64_t k = 0; k < 2 * maps; ++k) *to++ = weights[((k % maps) * channels + ic) * 9 + tap];
  return packed;
}

std::vector<float> conv3x3_packed_bias(const float* bias, int64_t maps) {
  std::vector<float> packed(static_cast<size_t>(2 * maps), 0.0f);
  if (bias != nullptr)
    for (int64_t k = 0; k < 2 * maps; ++k) packed[k] = bias[k % maps];
  return packed;
}

void conv3x3_channels_last(const conv3x3_geometry& g, const float* src, const float* packed_weights,
                           const float* packed_bias, const std::vector<post_op>& ops, float* dst) {
  assert(g.maps == 24 || g.maps == 40);
  if (g.maps == 24)
    conv_all<3>(g, src, packed_weights, packed_bias, ops, dst);
  else
    conv_all<5>(g, src, packed_weights, packed_bias, ops, dst);
}

}  // namespace runner::ops
