// The pair of ConvTranspose 2x2 / 2 of unpool_pair.h. Its vector code is compiled for AVX-512 (with AVX512_BF16 for
// bfloat16 sources) by a target attribute on each function that uses it, and runs only where unpool_pair_takes said
// the CPU has it.
//
// Vectors run along 16 pixels of an input row. Per 16 pixels: their channels are transposed into one vector each;
// for each of the first layer's 4 block positions, its maps are made 8 at a time (sums over the channels in order,
// then the activations) and each goes at once into the second layer's 4 sums; the 16 results a pixel makes (a 4 x 4
// block of the output) leave as 4 rows of 4 interleaved vectors.
#include "runner/ops/unpool_pair.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <dnnl.hpp>
#include <type_traits>

#include "runner/ops/avx512_lanes.h"

namespace runner::ops {
namespace {

using namespace avx512_lanes;

constexpr int positions = 4;  // of a 2x2 block
constexpr int maps_at_once = 8;

// Where each part of the packed weights starts: the first layer's [position][mid][channel], its bias [mid], the
// second's [position][mid], its bias, then the first layer again as bfloat16 pairs of channels, one 32-bit word
// each (the lower channel in the low half), [position][mid][channel pair], for bfloat16 sources.
struct packed_layout {
  int64_t first, first_bias, second, second_bias, first_pairs, size;
  packed_layout(int64_t channels, int64_t mid)
      : first(0),
        first_bias(positions * mid * channels),
        second(first_bias + mid),
        second_bias(second + positions * mid),
        first_pairs(second_bias + 1),
        size(first_pairs + positions * mid * ((channels + 1) / 2)) {}
};

// out[4 i + q] = v[q][i] for i < 16: the 4 vectors of one output row, each holding one column of every 4.
OSTREL_AVX512 inline __attribute__((always_inline)) void interleave4(const __m512 v[4], __m512 out[4]) {
  alignas(64) static constexpr int32_t low[16] = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
  alignas(64) static constexpr int32_t high[16] = {8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  alignas(64) static constexpr int64_t low_pairs[8] = {0, 8, 1, 9, 2, 10, 3, 11};
  alignas(64) static constexpr int64_t high_pairs[8] = {4, 12, 5, 13, 6, 14, 7, 15};
  const __m512i lo = _mm512_load_si512(low), hi = _mm512_load_si512(high);
  const __m512i lo2 = _mm512_load_si512(low_pairs), hi2 = _mm512_load_si512(high_pairs);
  // Pairs (v0[i], v1[i]) and (v2[i], v3[i]), then pairs of pairs.
  const __m512d a_lo = _mm512_castps_pd(_mm512_permutex2var_ps(v[0], lo, v[1]));
  const __m512d a_hi = _mm512_castps_pd(_mm512_permutex2var_ps(v[0], hi, v[1]));
  const __m512d b_lo = _mm512_castps_pd(_mm512_permutex2var_ps(v[2], lo, v[3]));
  const __m512d b_hi = _mm512_castps_pd(_mm512_permutex2var_ps(v[2], hi, v[3]));
  out[0] = _mm512_castpd_ps(_mm512_permutex2var_pd(a_lo, lo2, b_lo));
  out[1] = _mm512_castpd_ps(_mm512_permutex2var_pd(a_lo, hi2, b_lo));
  out[2] = _mm512_castpd_ps(_mm512_permutex2var_pd(a_hi, lo2, b_hi));
  out[3] = _mm512_castpd_ps(_mm512_permutex2var_pd(a_hi, hi2, b_hi));
}

// Input rows `first` to `last` (of all images, counted together); `xs` holds 16 floats per channel, or for a
// bfloat16 source 16 words per pair of channels (each pixel's two bfloat16, as they lie). `Channels` is the channel
// count when known when compiled (the detector's 24: its loops unrolled), else 0. `Source` is float or bfloat16
// bits (uint16_t, an even channel count); the first layer's sums are float either way, of float products or of
// bfloat16 pairs' by vdpbf16ps (with its weights in bfloat16), and the second layer's float. Compiled for
// AVX512_BF16, whose instructions only the bfloat16 source's path has.
template <int Channels, typename Source>
OSTREL_AVX512_BF16 void pair_rows(const unpool_pair_geometry& g, const Source* src, const float* packed,
                                  const post_op* ops, size_t op_count, float* dst, int64_t first, int64_t last,
                                  float* xs) {
  const int64_t channels = Channels > 0 ? Channels : g.channels, mid = g.mid, out_w = 4 * g.w;
  const packed_layout at(channels, mid);
  const float* w1 = packed + at.first;
  const float* b1 = packed + at.first_bias;
  const float* w2 = packed + at.second;
  const __m512 b2 = _mm512_set1_ps(packed[at.second_bias]);
  constexpr bool pairs = std::is_same_v<Source, uint16_t>;
  // Floats, or words of two bfloat16, a pixel: transposed alike, 16 at a time.
  const int64_t words = pairs ? channels / 2 : channels;
  const auto* w1_pairs = reinterpret_cast<const int32_t*>(packed + at.first_pairs);
  for (int64_t r = first; r < last; ++r) {
    const int64_t image = r / g.h, iy = r % g.h;
    const Source* in_row = src + r * g.w * channels;
    for (int64_t x0 = 0; x0 < g.w; x0 += lanes) {
      const int64_t n = std::min<int64_t>(lanes, g.w - x0);
      for (int64_t c0 = 0; c0 < words; c0 += lanes) {
        const int64_t count = std::min<int64_t>(lanes, words - c0);
        const __mmask16 some = first_lanes(count);
        __m512 t[lanes];
        // A pixel's words (a float, or two bfloat16) loaded as floats: the transpose moves 32-bit lanes either way.
#pragma GCC unroll 16
        for (int i = 0; i < lanes; ++i)
          t[i] = i < n ? _mm512_maskz_loadu_ps(some, reinterpret_cast<const float*>(in_row + (x0 + i) * channels) + c0)
                       : _mm512_setzero_ps();
        transpose16(t);
#pragma GCC unroll 16
        for (int j = 0; j < lanes; ++j)
          if (j < count) _mm512_storeu_ps(xs + (c0 + j) * lanes, t[j]);
      }
      // The result of position p1 = 2 ky1 + kx1, then p2 = 2 ky2 + kx2, at output row 2 ky1 + ky2 and column
      // 2 kx1 + kx2 of each pixel's block.
      __m512 block[positions][positions];
      for (int p1 = 0; p1 < positions; ++p1) {
        __m512 sums[positions];
#pragma GCC unroll 4
        for (int p2 = 0; p2 < positions; ++p2) sums[p2] = b2;
        for (int64_t m0 = 0; m0 < mid; m0 += maps_at_once) {
          __m512 acc[maps_at_once];
#pragma GCC unroll 8
          for (int j = 0; j < maps_at_once; ++j) acc[j] = _mm512_set1_ps(b1[m0 + j]);
          if constexpr (pairs) {
            const int32_t* w = w1_pairs + (p1 * mid + m0) * words;
#pragma GCC unroll 12
            for (int64_t c = 0; c < words; ++c) {
              const __m512bh x = reinterpret_cast<__m512bh>(_mm512_loadu_ps(xs + c * lanes));
#pragma GCC unroll 8
              for (int j = 0; j < maps_at_once; ++j)
                acc[j] = _mm512_dpbf16_ps(acc[j], x, reinterpret_cast<__m512bh>(_mm512_set1_epi32(w[j * words + c])));
            }
          } else {
            const float* w = w1 + (p1 * mid + m0) * channels;
#pragma GCC unroll 24
            for (int64_t c = 0; c < channels; ++c) {
              const __m512 x = _mm512_loadu_ps(xs + c * lanes);
#pragma GCC unroll 8
              for (int j = 0; j < maps_at_once; ++j)
                acc[j] = _mm512_fmadd_ps(x, _mm512_set1_ps(w[j * channels + c]), acc[j]);
            }
          }
#pragma GCC unroll 8
          for (int j = 0; j < maps_at_once; ++j) {
            const __m512 v = activate(acc[j], ops, op_count);
#pragma GCC unroll 4
            for (int p2 = 0; p2 < positions; ++p2)
              sums[p2] = _mm512_fmadd_ps(v, _mm512_set1_ps(w2[p2 * mid + m0 + j]), sums[p2]);
          }
        }
        const int ky1 = p1 / 2, kx1 = p1 % 2;
#pragma GCC unroll 4
        for (int p2 = 0; p2 < positions; ++p2) block[2 * ky1 + p2 / 2][2 * kx1 + p2 % 2] = sums[p2];
      }
      for (int row = 0; row < positions; ++row) {
        __m512 out[4];
        interleave4(block[row], out);
        float* to = dst + (image * 4 * g.h + 4 * iy + row) * out_w + 4 * x0;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
          if (4 * n > lanes * k) _mm512_mask_storeu_ps(to + lanes * k, first_lanes(4 * n - lanes * k), out[k]);
      }
    }
  }
}

}  // namespace

bool unpool_pair_takes(int64_t channels, int64_t mid, int64_t maps, const std::vector<post_op>& ops, bool bf16) {
  const bool activations = std::all_of(ops.begin(), ops.end(), [](const post_op& op) {
    return op.type == post_op::kind::relu || op.type == post_op::kind::linear || op.type == post_op::kind::clip;
  });
  return maps == 1 && channels > 0 && mid > 0 && mid % maps_at_once == 0 && activations && avx512_allowed() &&
         (!bf16 || (channels % 2 == 0 && bf16_allowed()));
}

std::vector<float> unpool_pair_packed(const float* first, const float* first_bias, const float* second,
                                      const float* second_bias, int64_t channels, int64_t mid) {
  const packed_layout at(channels, mid);
  std::vector<float> packed(static_cast<size_t>(at.size), 0.0f);
  for (int64_t p = 0; p < positions; ++p)
    for (int64_t m = 0; m < mid; ++m) {
      for (int64_t c = 0; c < channels; ++c)
        packed[static_cast<size_t>(at.first + (p * mid + m) * channels + c)] = first[(c * mid + m) * positions + p];
      packed[static_cast<size_t>(at.second + p * mid + m)] = second[m * positions + p];
    }
  const int64_t words = (channels + 1) / 2;
  for (int64_t p = 0; p < positions; ++p)
    for (int64_t m = 0; m < mid; ++m)
      for (int64_t k = 0; k < words; ++k) {
        const auto weight = [&](int64_t c) { return c < channels ? first[(c * mid + m) * positions + p] : 0.0f; };
        const uint32_t word = bf16_rounded(weight(2 * k)) | static_cast<uint32_t>(bf16_rounded(weight(2 * k + 1)))
                                                                << 16;
        std::memcpy(&packed[static_cast<size_t>(at.first_pairs + (p * mid + m) * words + k)], &word, sizeof word);
      }
  if (first_bias != nullptr) std::copy(first_bias, first_bias + mid, packed.begin() + at.first_bias);
  if (second_bias != nullptr) packed[static_cast<size_t>(at.second_bias)] = *second_bias;
  return packed;
}

namespace {

template <typename Source>
void all_rows(const unpool_pair_geometry& g, const Source* src, const float* packed, const std::vector<post_op>& ops,
              float* dst) {
  const int64_t rows = g.batch * g.h;
#pragma omp parallel
  {
    std::vector<float> xs(static_cast<size_t>(g.channels * lanes));
    const auto [first, last] = this_threads_rows(rows);
    if (g.channels == 24)
      pair_rows<24>(g, src, packed, ops.data(), ops.size(), dst, first, last, xs.data());
    else
      pair_rows<0>(g, src, packed, ops.data(), ops.size(), dst, first, last, xs.data());
  }
}

}  // namespace

void unpool_pair_channels_last(const unpool_pair_geometry& g, const float* src, const float* packed,
                               const std::vector<post_op>& ops, float* dst) {
  all_rows(g, src, packed, ops, dst);
}

void unpool_pair_channels_last(const unpool_pair_geometry& g, const uint16_t* src, const float* packed,
                               const std::vector<post_op>& ops, float* dst) {
  all_rows(g, src, packed, ops, dst);
}

}  // namespace runner::ops
