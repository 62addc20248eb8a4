// The hand-written row convolutions of conv_rows.h. Their vector code is compiled for AVX-512 by a target attribute
// on each function that uses it, and runs only where conv_rows_takes said the CPU has it.
#include "runner/ops/conv_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <dnnl.hpp>
#include <type_traits>
#include <vector>

#include "runner/ops/avx512_lanes.h"

namespace runner::ops {
namespace {

using namespace avx512_lanes;

constexpr int group_vectors = 4;  // maps computed at once: 64
constexpr int64_t group_maps = group_vectors * lanes;

// What one step's pixels share.
struct rows_step {
  const conv_rows_geometry* g;
  const void* zeros;  // a row of channels zeros (of the values' type), read in place of the pixels beside a row
  const post_op* ops;
  size_t op_count;
};

// Values are float or bfloat16 (T = uint16_t: read exactly as floats, the results rounded to nearest even as they
// are stored); the weights, the sums and the activations are float either way. The target allows AVX512_BF16's
// rounding, which only the bfloat16 forms use (conv_rows runs them only where the CPU has it).
template <typename T>
OSTREL_AVX512_BF16 inline __m512 broadcast_value(const T* p) {
  if constexpr (std::is_same_v<T, float>)
    return _mm512_set1_ps(*p);
  else
    return _mm512_set1_ps(bf16_value(*p));
}
template <typename T>
OSTREL_AVX512_BF16 inline __m512 load_values(__mmask16 mask, const T* p) {
  if constexpr (std::is_same_v<T, float>)
    return _mm512_maskz_loadu_ps(mask, p);
  else
    return from_bf16(_mm256_maskz_loadu_epi16(mask, p));
}
template <typename T>
OSTREL_AVX512_BF16 inline void store_values(T* p, __mmask16 mask, __m512 v) {
  if constexpr (std::is_same_v<T, float>)
    _mm512_mask_storeu_ps(p, mask, v);
  else
    _mm256_mask_storeu_epi16(p, mask, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v)));
}

// `Pixels` results (`valid` of them real) from pixel x0 of one row on, for the group of maps from `map0` on (`Vectors`
// vectors of them): `Pixels` x `Vectors` sums and the weights of one channel in the 32 registers.
template <int Vectors, int Pixels, int Taps, typename T>
OSTREL_AVX512_BF16 void row_pixels(const rows_step& s, const T* row, int64_t x0, int64_t valid, int64_t map0,
                                   const float* weights, const float* bias, const T* residual, T* out) {
  const conv_rows_geometry& g = *s.g;
  const int64_t c = g.channels;
  __m512 acc[Pixels][Vectors];
#pragma GCC unroll 4
  for (int v = 0; v < Vectors; ++v) {
    const __m512 b = _mm512_loadu_ps(bias + map0 + v * lanes);
#pragma GCC unroll 24
    for (int p = 0; p < Pixels; ++p) acc[p][v] = b;
  }
  for (int kx = 0; kx < Taps; ++kx) {
    const T* in[Pixels];
#pragma GCC unroll 24
    for (int p = 0; p < Pixels; ++p) {
      const int64_t x = x0 + p + kx - Taps / 2;
      in[p] = x >= 0 && x < g.w && p < valid ? row + x * c : static_cast<const T*>(s.zeros);
    }
    const float* w = weights + kx * c * Vectors * lanes;
    for (int64_t ic = 0; ic < c; ++ic, w += Vectors * lanes) {
      __m512 wv[Vectors];
#pragma GCC unroll 4
      for (int v = 0; v < Vectors; ++v) wv[v] = _mm512_loadu_ps(w + v * lanes);
#pragma GCC unroll 24
      for (int p = 0; p < Pixels; ++p) {
        const __m512 x = broadcast_value(in[p] + ic);
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) acc[p][v] = _mm512_fmadd_ps(x, wv[v], acc[p][v]);
      }
    }
  }
  for (int p = 0; p < Pixels; ++p) {
    if (p >= valid) break;
#pragma GCC unroll 4
    for (int v = 0; v < Vectors; ++v) {
      const __mmask16 maps = first_lanes(g.maps - map0 - v * lanes);
      __m512 r = activate(acc[p][v], s.ops, s.op_count);
      if (residual != nullptr) r = _mm512_add_ps(r, load_values(maps, residual + p * g.maps + map0 + v * lanes));
      store_values(out + p * g.maps + map0 + v * lanes, maps, r);
    }
  }
}

// The group of maps from map0 on, `Vectors` vectors of them, for pixels [x0, last) of one row, at most as many as
// it computes at once.
template <int Vectors, int Taps, typename T>
void row_group(const rows_step& s, const T* row, int64_t x0, int64_t last, int64_t map0, const float* weights,
               const float* bias, const T* residual, T* out) {
  constexpr int pixels = 24 / Vectors;
  row_pixels<Vectors, pixels, Taps, T>(s, row, x0, std::min<int64_t>(pixels, last - x0), map0, weights, bias, residual,
                                       out);
}

// Pixels a group of `vectors` vectors of maps is computed for at once: as many as its sums leave registers for.
int64_t pixels_for(int64_t vectors) { return 24 / vectors; }

template <int Taps, typename T>
void rows_all(const conv_rows_geometry& g, const T* src, const float* weights, const float* bias,
              const std::vector<post_op>& ops, const T* residual, T* dst) {
  const std::vector<T> zeros(static_cast<size_t>(g.channels), T{0});
  const rows_step s{&g, zeros.data(), ops.data(), ops.size()};
  const int64_t map_groups = (g.maps + group_maps - 1) / group_maps;
  const int64_t last_vectors = (g.maps - (map_groups - 1) * group_maps + lanes - 1) / lanes;
  // The pixels of a row go in runs of what a group of maps computes at once: for a single group of maps its own
  // count, else that of a whole group (a narrower last group then leaves lanes idle).
  const int64_t step = pixels_for(map_groups == 1 ? last_vectors : group_vectors);
  const int64_t pixel_runs = (g.w + step - 1) / step, group_floats = Taps * g.channels * group_maps;
#pragma omp parallel for collapse(3)
  for (int64_t r = 0; r < g.rows; ++r)
    for (int64_t m = 0; m < map_groups; ++m)
      for (int64_t k = 0; k < pixel_runs; ++k) {
        const int64_t map0 = m * group_maps, vectors = m + 1 < map_groups ? group_vectors : last_vectors;
        const int64_t x0 = k * step, last = std::min(g.w, x0 + step), at = (r * g.w + x0) * g.maps;
        const T* row = src + r * g.w * g.channels;
        const float* w = weights + m * group_floats;
        const T* res = residual != nullptr ? residual + at : nullptr;
        switch (vectors) {
          case 1: row_group<1, Taps>(s, row, x0, last, map0, w, bias, res, dst + at); break;
          case 2: row_group<2, Taps>(s, row, x0, last, map0, w, bias, res, dst + at); break;
          case 3: row_group<3, Taps>(s, row, x0, last, map0, w, bias, res, dst + at); break;
          default: row_group<4, Taps>(s, row, x0, last, map0, w, bias, res, dst + at); break;
        }
      }
}

}  // namespace

bool conv_rows_takes(const std::vector<post_op>& ops) {
  const bool activations = std::all_of(ops.begin(), ops.end(), [](const post_op& op) {
    return op.type == post_op::kind::relu || op.type == post_op::kind::linear || op.type == post_op::kind::clip ||
           op.type == post_op::kind::hard_swish;
  });
  return activations && avx512_allowed();
}

size_t conv_rows_packed_weights_size(int64_t maps, int64_t channels, int taps) {
  return static_cast<size_t>((maps + group_maps - 1) / group_maps * taps * channels * group_maps);
}

void conv_rows_pack_weights(const float* weights, int64_t maps, int64_t channels, int taps, float* to) {
  std::fill_n(to, conv_rows_packed_weights_size(maps, channels, taps), 0.0f);
  // Each map's weights read in order, each written to its place: the group of its map, then tap and channel, at
  // the group's width (a narrower last group at its own; the groups before it are whole).
  for (int64_t o = 0; o < maps; ++o) {
    const int64_t m = o / group_maps, map0 = m * group_maps;
    const int64_t wide = std::min<int64_t>(group_maps, (maps - map0 + lanes - 1) / lanes * lanes);
    float* group = to + m * taps * channels * group_maps;
    for (int64_t ic = 0; ic < channels; ++ic)
      for (int64_t kx = 0; kx < taps; ++kx)
        group[(kx * channels + ic) * wide + o - map0] = weights[(o * channels + ic) * taps + kx];
  }
}

size_t conv_rows_packed_bias_size(int64_t maps) {
  return static_cast<size_t>((maps + group_maps - 1) / group_maps * group_maps);
}

void conv_rows_pack_bias(const float* bias, int64_t maps, float* to) {
  std::fill_n(to, conv_rows_packed_bias_size(maps), 0.0f);
  if (bias != nullptr) std::copy(bias, bias + maps, to);
}

bool conv_rows_takes_bf16() { return bf16_allowed(); }

namespace {

template <typename T>
void rows_typed(const conv_rows_geometry& g, const void* src, const float* packed_weights, const float* packed_bias,
                const std::vector<post_op>& ops, const void* residual, void* dst) {
  const T* x = static_cast<const T*>(src);
  const T* r = static_cast<const T*>(residual);
  T* y = static_cast<T*>(dst);
  if (g.taps == 1)
    rows_all<1, T>(g, x, packed_weights, packed_bias, ops, r, y);
  else
    rows_all<3, T>(g, x, packed_weights, packed_bias, ops, r, y);
}

}  // namespace

void conv_rows(const conv_rows_geometry& g, const void* src, const float* packed_weights, const float* packed_bias,
               const std::vector<post_op>& ops, const void* residual, void* dst) {
  assert(g.taps == 1 || g.taps == 3);
  assert(!g.bfloat16 || conv_rows_takes_bf16());
  if (g.bfloat16)
    rows_typed<uint16_t>(g, src, packed_weights, packed_bias, ops, residual, dst);
  else
    rows_typed<float>(g, src, packed_weights, packed_bias, ops, residual, dst);
}

}  // namespace runner::ops
