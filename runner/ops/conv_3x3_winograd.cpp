// The Winograd F(2x2, 3x3) convolution of conv_3x3_winograd.h. Its vector code is compiled for AVX-512 by a target
// attribute on each function that uses it, and runs only where winograd3x3_takes said the CPU has it.
//
// A block is 2x2 results, read from the 4x4 input pixels around them; vectors run along 16 blocks of a row of
// blocks. Per 16 blocks: the inputs of every channel are transformed (B^T d B: 16 values a channel), the 16 values'
// sums over the channels are 16 small matrix products (each value's 16 blocks x channels by channels x 24 maps, the
// 24 sums and an input vector in the 32 registers), and each map's 16 sums become its 2x2 results (A^T m A), with
// bias and activations, which leave through transposes into the channels-last result.
#include "runner/ops/conv_3x3_winograd.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cassert>
#include <dnnl.hpp>
#include <vector>

#include "runner/ops/avx512_lanes.h"

namespace runner::ops {
namespace {

using namespace avx512_lanes;

constexpr int maps = 24;
constexpr int values = 16;  // transformed values of a block

// A float buffer whose start is 64-byte aligned, so that its vectors fill whole cache lines.
class aligned_floats {
 public:
  explicit aligned_floats(size_t count) : store_(count + lanes, 0.0f) {
    const auto at = reinterpret_cast<uintptr_t>(store_.data());
    data_ = store_.data() + ((64 - at % 64) % 64) / sizeof(float);
  }
  float* data() { return data_; }

 private:
  std::vector<float> store_;
  float* data_;
};

// Input row `src` (w pixels of `channels`, channels-last), as two rows per channel `stride` floats apart: the even
// places of the row padded by one zero pixel on each side, then its odd places (pixel x is place x + 1). Block k
// reads places 2k to 2k + 3: even[k], odd[k], even[k + 1], odd[k + 1]. Places past the row stay as they are (zero).
OSTREL_AVX512 void split_row(const float* src, int64_t w, int64_t channels, int64_t stride, float* rows) {
  const int64_t places = (w + 2 + 1) / 2;  // even (and odd) places of the padded row
  for (int half = 0; half < 2; ++half)
    for (int64_t k0 = 0; k0 < places; k0 += lanes)
      for (int64_t c0 = 0; c0 < channels; c0 += lanes) {
        const __mmask16 some = first_lanes(channels - c0);
        __m512 r[lanes];
#pragma GCC unroll 16
        for (int i = 0; i < lanes; ++i) {
          const int64_t x = 2 * (k0 + i) + half - 1;
          r[i] = x >= 0 && x < w ? _mm512_maskz_loadu_ps(some, src + x * channels + c0) : _mm512_setzero_ps();
        }
        transpose16(r);
        const int64_t count = std::min<int64_t>(lanes, channels - c0);
#pragma GCC unroll 16
        for (int j = 0; j < lanes; ++j)
          if (j < count) _mm512_storeu_ps(rows + (c0 + j) * 2 * stride + half * stride + k0, r[j]);
      }
}

// B^T d B of 16 blocks of one channel, d[r][c] the input at row r, column c of each block's 4x4.
OSTREL_AVX512 inline __attribute__((always_inline)) void transform_input(const __m512 d[4][4], __m512 v[values]) {
  __m512 t[4][4];
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    t[0][c] = _mm512_sub_ps(d[0][c], d[2][c]);
    t[1][c] = _mm512_add_ps(d[1][c], d[2][c]);
    t[2][c] = _mm512_sub_ps(d[2][c], d[1][c]);
    t[3][c] = _mm512_sub_ps(d[1][c], d[3][c]);
  }
#pragma GCC unroll 4
  for (int a = 0; a < 4; ++a) {
    v[a * 4 + 0] = _mm512_sub_ps(t[a][0], t[a][2]);
    v[a * 4 + 1] = _mm512_add_ps(t[a][1], t[a][2]);
    v[a * 4 + 2] = _mm512_sub_ps(t[a][2], t[a][1]);
    v[a * 4 + 3] = _mm512_sub_ps(t[a][1], t[a][3]);
  }
}

// Rows of blocks `first` to `last` (of all images, counted together). Each input row is split once into a ring of
// four, the two rows that one row of blocks shares with the next kept.
template <int Channels>
OSTREL_AVX512 void winograd_rows(const conv3x3_geometry& g, const float* src, const float* weights, const float* bias,
                                 const post_op* ops, size_t op_count, float* dst, int64_t first, int64_t last) {
  const int64_t channels = Channels > 0 ? Channels : g.channels;
  const int64_t block_rows = (g.h + 1) / 2, block_cols = (g.w + 1) / 2;
  // Room for the vectors of the last group of blocks past the row's places, and an odd number of cache lines from
  // one row to the next: at a power of two the channels' lines would fall in a few sets of the first-level cache.
  int64_t stride = (block_cols + 1 + lanes - 1) / lanes * lanes + lanes;
  if (stride / lanes % 2 == 0) stride += lanes;
  const int64_t slot_size = channels * 2 * stride;
  aligned_floats ring(static_cast<size_t>(4 * slot_size));
  aligned_floats transformed(static_cast<size_t>(values * channels * lanes));
  aligned_floats sums(static_cast<size_t>(values * maps * lanes));
  aligned_floats results(static_cast<size_t>(4 * maps * lanes));
  int64_t held[4] = {-1, -1, -1, -1};
  for (int64_t r = first; r < last; ++r) {
    const int64_t image = r / block_rows, by = r % block_rows;
    const float* rows[4];
    for (int k = 0; k < 4; ++k) {
      const int64_t iy = 2 * by + k - 1;
      rows[k] = nullptr;
      if (iy < 0 || iy >= g.h) continue;
      const int64_t row = image * g.h + iy, slot = row % 4;
      float* place = ring.data() + slot * slot_size;
      if (held[slot] != row) {
        split_row(src + row * g.w * channels, g.w, channels, stride, place);
        held[slot] = row;
      }
      rows[k] = place;
    }
    for (int64_t b0 = 0; b0 < block_cols; b0 += lanes) {
      float* v_out = transformed.data();
      for (int64_t ic = 0; ic < channels; ++ic) {
        __m512 d[4][4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
          if (rows[k] == nullptr) {
            d[k][0] = d[k][1] = d[k][2] = d[k][3] = _mm512_setzero_ps();
            continue;
          }
          const float* even = rows[k] + ic * 2 * stride + b0;
          d[k][0] = _mm512_loadu_ps(even);
          d[k][1] = _mm512_loadu_ps(even + stride);
          d[k][2] = _mm512_loadu_ps(even + 1);
          d[k][3] = _mm512_loadu_ps(even + stride + 1);
        }
        __m512 v[values];
        transform_input(d, v);
#pragma GCC unroll 16
        for (int q = 0; q < values; ++q) _mm512_store_ps(v_out + (q * channels + ic) * lanes, v[q]);
      }
      for (int q = 0; q < values; ++q) {
        __m512 acc[maps];
#pragma GCC unroll 24
        for (int o = 0; o < maps; ++o) acc[o] = _mm512_setzero_ps();
        const float* in = transformed.data() + q * channels * lanes;
        const float* w = weights + q * channels * maps;
        for (int64_t ic = 0; ic < channels; ++ic, in += lanes, w += maps) {
          const __m512 x = _mm512_load_ps(in);
#pragma GCC unroll 24
          for (int o = 0; o < maps; ++o) acc[o] = _mm512_fmadd_ps(x, _mm512_set1_ps(w[o]), acc[o]);
        }
#pragma GCC unroll 24
        for (int o = 0; o < maps; ++o) _mm512_store_ps(sums.data() + (q * maps + o) * lanes, acc[o]);
      }
      for (int o = 0; o < maps; ++o) {
        __m512 m[values];
#pragma GCC unroll 16
        for (int q = 0; q < values; ++q) m[q] = _mm512_load_ps(sums.data() + (q * maps + o) * lanes);
        __m512 s[2][4];
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          s[0][c] = _mm512_add_ps(_mm512_add_ps(m[c], m[4 + c]), m[8 + c]);
          s[1][c] = _mm512_sub_ps(_mm512_sub_ps(m[4 + c], m[8 + c]), m[12 + c]);
        }
        const __m512 b = _mm512_set1_ps(bias[o]);
#pragma GCC unroll 2
        for (int i = 0; i < 2; ++i) {
          const __m512 left = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s[i][0], s[i][1]), s[i][2]), b);
          const __m512 right = _mm512_add_ps(_mm512_sub_ps(_mm512_sub_ps(s[i][1], s[i][2]), s[i][3]), b);
          _mm512_store_ps(results.data() + ((2 * i) * maps + o) * lanes, activate(left, ops, op_count));
          _mm512_store_ps(results.data() + ((2 * i + 1) * maps + o) * lanes, activate(right, ops, op_count));
        }
      }
      const int64_t blocks = std::min<int64_t>(lanes, block_cols - b0);
      for (int i = 0; i < 2; ++i) {
        const int64_t oy = 2 * by + i;
        if (oy >= g.h) continue;
        float* out_row = dst + ((image * g.h + oy) * g.w) * maps;
        for (int j = 0; j < 2; ++j)
          for (int o0 = 0; o0 < maps; o0 += lanes) {
            __m512 t[lanes];
#pragma GCC unroll 16
            for (int l = 0; l < lanes; ++l)
              t[l] = o0 + l < maps ? _mm512_load_ps(results.data() + ((2 * i + j) * maps + o0 + l) * lanes)
                                   : _mm512_setzero_ps();
            transpose16(t);
            const __mmask16 some = first_lanes(maps - o0);
#pragma GCC unroll 16
            for (int p = 0; p < lanes; ++p) {
              const int64_t x = 2 * (b0 + p) + j;
              if (p < blocks && x < g.w) _mm512_mask_storeu_ps(out_row + x * maps + o0, some, t[p]);
            }
          }
      }
    }
  }
}

}  // namespace

bool winograd3x3_takes(int64_t maps_wanted, int64_t channels, const std::vector<post_op>& ops) {
  // Below 32 channels the transforms cost as much as the products they save.
  return maps_wanted == maps && channels >= 32 && conv3x3_takes(maps_wanted, ops);
}

std::vector<float> winograd3x3_packed_weights(const float* weights, int64_t maps_given, int64_t channels) {
  assert(maps_given == maps);
  // G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1]; U = G g G^T in double, rounded once.
  static constexpr double G[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  std::vector<float> packed(static_cast<size_t>(values * channels * maps_given));
  for (int64_t o = 0; o < maps_given; ++o)
    for (int64_t ic = 0; ic < channels; ++ic) {
      const float* g = weights + (o * channels + ic) * 9;
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
          double u = 0;
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) u += G[a][i] * static_cast<double>(g[i * 3 + j]) * G[b][j];
          packed[static_cast<size_t>(((a * 4 + b) * channels + ic) * maps_given + o)] = static_cast<float>(u);
        }
    }
  return packed;
}

void winograd3x3_channels_last(const conv3x3_geometry& g, const float* src, const float* packed_weights,
                               const float* bias, const std::vector<post_op>& ops, float* dst) {
  assert(g.maps == maps);
  const int64_t rows = g.batch * ((g.h + 1) / 2);
#pragma omp parallel
  {
    // Contiguous runs of rows of blocks, so that each thread splits its input rows once.
    const int64_t threads = omp_get_num_threads(), t = omp_get_thread_num();
    const int64_t first = rows * t / threads, last = rows * (t + 1) / threads;
    if (g.channels == 96)
      winograd_rows<96>(g, src, packed_weights, bias, ops.data(), ops.size(), dst, first, last);
    else
      winograd_rows<0>(g, src, packed_weights, bias, ops.data(), ops.size(), dst, first, last);
  }
}

}  // namespace runner::ops
