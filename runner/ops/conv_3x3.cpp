// The hand-written 3x3 convolution of conv_3x3.h. Its vector code is compiled for AVX-512 by a target attribute
// on each function that uses it, and runs only where conv3x3_takes said the CPU has it.
#include "runner/ops/conv_3x3.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <dnnl.hpp>
#include <vector>

#include "runner/ops/avx512_lanes.h"

namespace runner::ops {
namespace {

using namespace avx512_lanes;

// Input row `src` (w pixels of `channels`, channels-last) as one row per channel, `stride` floats apart, pixel x at
// x + 1: the zeros before and after it stay as they are.
OSTREL_AVX512 void transpose_row(const float* src, int64_t w, int64_t channels, int64_t stride, float* rows) {
  for (int64_t x0 = 0; x0 < w; x0 += lanes)
    for (int64_t c0 = 0; c0 < channels; c0 += lanes) {
      const __mmask16 some = first_lanes(channels - c0);
      __m512 r[lanes];
#pragma GCC unroll 16
      for (int i = 0; i < lanes; ++i)
        r[i] = x0 + i < w ? _mm512_maskz_loadu_ps(some, src + (x0 + i) * channels + c0) : _mm512_setzero_ps();
      transpose16(r);
      const int64_t count = std::min<int64_t>(lanes, channels - c0);
#pragma GCC unroll 16
      for (int j = 0; j < lanes; ++j)
        if (j < count) _mm512_storeu_ps(rows + (c0 + j) * stride + x0 + 1, r[j]);
    }
}

// The result's maps `Maps` wide from the packed weights' start, for 16 pixels (`valid` of them real) whose input
// rows, one row per channel, start at rows[ky] (null: a row of padding): each input vector meets each weight
// broadcast, and the sums leave through transposes into the channels-last result (`step` floats a pixel).
template <int Maps, int Channels>
OSTREL_AVX512 void conv_pixels(const float* const rows[3], int64_t stride, int64_t given_channels, const float* weights,
                               const float* bias, const post_op* ops, size_t op_count, int64_t valid, int64_t step,
                               float* out) {
  const int64_t channels = Channels > 0 ? Channels : given_channels;
  __m512 acc[Maps];
#pragma GCC unroll 64
  for (int o = 0; o < Maps; ++o) acc[o] = _mm512_set1_ps(bias[o]);
  for (int ky = 0; ky < 3; ++ky) {
    if (rows[ky] == nullptr) continue;
    for (int kx = 0; kx < 3; ++kx) {
      const float* in = rows[ky] + kx;
      const float* w = weights + (ky * 3 + kx) * channels * Maps;
      for (int64_t ic = 0; ic < channels; ++ic, in += stride, w += Maps) {
        const __m512 v = _mm512_loadu_ps(in);
#pragma GCC unroll 64
        for (int o = 0; o < Maps; ++o) acc[o] = _mm512_fmadd_ps(v, _mm512_set1_ps(w[o]), acc[o]);
      }
    }
  }
  for (int o0 = 0; o0 < Maps; o0 += lanes) {
    __m512 r[lanes];
#pragma GCC unroll 16
    for (int i = 0; i < lanes; ++i) r[i] = o0 + i < Maps ? activate(acc[o0 + i], ops, op_count) : _mm512_setzero_ps();
    transpose16(r);
    const __mmask16 maps = first_lanes(Maps - o0);
#pragma GCC unroll 16
    for (int p = 0; p < lanes; ++p)
      if (p < valid) _mm512_mask_storeu_ps(out + p * step + o0, maps, r[p]);
  }
}

// Rows `first` to `last` (of all images, counted together) of the result, `Maps` of its maps at a time. Each input
// row is transposed once into a ring of three.
template <int Maps, int Channels>
OSTREL_AVX512 void conv_rows(const conv3x3_geometry& g, const float* src, const float* weights, const float* bias,
                             const post_op* ops, size_t op_count, float* dst, int64_t first, int64_t last) {
  // An odd number of cache lines from one channel's row to the next: at a power of two the channels' lines would
  // fall in a few sets of the first-level cache and evict each other.
  int64_t stride = (g.w + lanes - 1) / lanes * lanes + lanes;
  if (stride / lanes % 2 == 0) stride += lanes;
  const int64_t c = g.channels, slot_size = c * stride;
  std::vector<float> ring(static_cast<size_t>(3 * slot_size), 0.0f);
  int64_t held[3] = {-1, -1, -1};
  for (int64_t r = first; r < last; ++r) {
    const int64_t image = r / g.h, oy = r % g.h;
    const float* rows[3];
    for (int ky = 0; ky < 3; ++ky) {
      const int64_t iy = oy + ky - 1;
      rows[ky] = nullptr;
      if (iy < 0 || iy >= g.h) continue;
      const int64_t row = image * g.h + iy, slot = row % 3;
      float* place = ring.data() + slot * slot_size;
      if (held[slot] != row) {
        transpose_row(src + row * g.w * c, g.w, c, stride, place);
        held[slot] = row;
      }
      rows[ky] = place;
    }
    float* out = dst + r * g.w * g.maps;
    // The input row the next result row transposes, fetched a part at each group of pixels: read all at once, from
    // main memory at the detector's larger sizes, it stalled the transpose (7 % of the step's time).
    const bool ahead = oy + 2 < g.h && r + 1 < last;
    const char* next = ahead ? reinterpret_cast<const char*>(src + (image * g.h + oy + 2) * g.w * c) : nullptr;
    const int64_t row_lines = g.w * c * static_cast<int64_t>(sizeof(float)) / 64, groups = (g.w + lanes - 1) / lanes;
    const int64_t lines_per_group = (row_lines + groups - 1) / groups;
    for (int64_t o0 = 0; o0 < g.maps; o0 += Maps)
      for (int64_t x = 0; x < g.w; x += lanes) {
        if (ahead && o0 == 0)
          for (int64_t l = x / lanes * lines_per_group; l < std::min(row_lines, (x / lanes + 1) * lines_per_group); ++l)
            _mm_prefetch(next + l * 64, _MM_HINT_T1);
        const float* at[3];
        for (int ky = 0; ky < 3; ++ky) at[ky] = rows[ky] != nullptr ? rows[ky] + x : nullptr;
        conv_pixels<Maps, Channels>(at, stride, c, weights + o0 * 9 * c, bias + o0, ops, op_count,
                                    std::min<int64_t>(lanes, g.w - x), g.maps, out + x * g.maps + o0);
      }
  }
}

template <int Maps>
void conv_all(const conv3x3_geometry& g, const float* src, const float* weights, const float* bias,
              const std::vector<post_op>& ops, float* dst) {
  const int64_t rows = g.batch * g.h;
#pragma omp parallel
  {
    // Contiguous runs of rows, so that each thread transposes its input rows once.
    const auto [first, last] = this_threads_rows(rows);
    // The detector's input channels known when compiled.
    if (g.channels == 96)
      conv_rows<Maps, 96>(g, src, weights, bias, ops.data(), ops.size(), dst, first, last);
    else
      conv_rows<Maps, 0>(g, src, weights, bias, ops.data(), ops.size(), dst, first, last);
  }
}

// Maps computed at once: 24 sums of 16 pixels and an input vector in the 32 registers.
int64_t maps_at_once(int64_t maps) { return maps == 24 ? 24 : 20; }

}  // namespace

bool conv3x3_takes(int64_t maps, const std::vector<post_op>& ops) {
  const bool fits = maps == 24 || maps == 40;
  const bool activations = std::all_of(ops.begin(), ops.end(), [](const post_op& op) {
    return op.type == post_op::kind::relu || op.type == post_op::kind::linear || op.type == post_op::kind::clip;
  });
  return fits && activations && avx512_allowed();
}

std::vector<float> conv3x3_packed_weights(const float* weights, int64_t maps, int64_t channels) {
  std::vector<float> packed(static_cast<size_t>(9 * channels * maps));
  float* to = packed.data();
  const int64_t at_once = maps_at_once(maps);
  for (int64_t o0 = 0; o0 < maps; o0 += at_once)
    for (int64_t tap = 0; tap < 9; ++tap)
      for (int64_t ic = 0; ic < channels; ++ic)
        for (int64_t o = o0; o < o0 + at_once; ++o) *to++ = weights[(o * channels + ic) * 9 + tap];
  return packed;
}

std::vector<float> conv3x3_packed_bias(const float* bias, int64_t maps) {
  std::vector<float> packed(static_cast<size_t>(maps), 0.0f);
  if (bias != nullptr) std::copy(bias, bias + maps, packed.begin());
  return packed;
}

void conv3x3_channels_last(const conv3x3_geometry& g, const float* src, const float* packed_weights,
                           const float* packed_bias, const std::vector<post_op>& ops, float* dst) {
  assert(g.maps == 24 || g.maps == 40);
  if (g.maps == 24)
    conv_all<24>(g, src, packed_weights, packed_bias, ops, dst);
  else
    conv_all<20>(g, src, packed_weights, packed_bias, ops, dst);
}

}  // namespace runner::ops
