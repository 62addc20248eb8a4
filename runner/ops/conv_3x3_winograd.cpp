// The Winograd F(4x4, 3x3) convolution of conv_3x3_winograd.h. Its vector code is compiled for AVX-512 by a target
// attribute on each function that uses it, and runs only where winograd3x3_takes said the CPU has it.
//
// A block is 4x4 results, read from the 6x6 input pixels around them; vectors run along 16 blocks of a row of
// blocks. Per 16 blocks: the inputs of every channel are transformed (B^T d B: 36 values a channel), the 36 values'
// sums over the channels are 36 small matrix products (each value's 16 blocks x channels by channels x 24 maps, the
// 24 sums and an input vector in the 32 registers), and each map's 36 sums become its 4x4 results (A^T m A), with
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

// out = C in for a matrix C known when compiled: its zeros cost nothing, its ones no product. Always inlined and
// unrolled, so that each coefficient is a constant.
template <int Rows, int Cols>
OSTREL_AVX512 inline __attribute__((always_inline)) void apply(const double (&c)[Rows][Cols], const __m512 in[Cols],
                                                               __m512 out[Rows]) {
#pragma GCC unroll 6
  for (int a = 0; a < Rows; ++a) {
    __m512 acc = _mm512_setzero_ps();
    bool started = false;
#pragma GCC unroll 6
    for (int k = 0; k < Cols; ++k) {
      const double v = c[a][k];
      if (v == 0) continue;
      const __m512 times = _mm512_set1_ps(static_cast<float>(v));
      if (!started)
        acc = v == 1 ? in[k] : _mm512_mul_ps(times, in[k]);
      else if (v == 1)
        acc = _mm512_add_ps(acc, in[k]);
      else if (v == -1)
        acc = _mm512_sub_ps(acc, in[k]);
      else
        acc = _mm512_fmadd_ps(times, in[k], acc);
      started = true;
    }
    out[a] = acc;
  }
}

// F(M x M, 3 x 3): blocks of M x M results from (M + 2) x (M + 2) inputs, in one dimension: the input transform
// B^T d, the weight transform G g and the result transform A^T m, from the interpolation points named.
template <int M>
struct form;

// F(4x4, 3x3) from points 0, -1, 1, 1/2, -2 and infinity: in float, a third of the error of the usual 0, ±1, ±2 on
// sums of 96 channels (largest error 7.6e-5 against 2.2e-4, products of values in [-1, 1], simulated), for a
// denser B^T, whose transform costs more (the detector 37.0 against 36.0 ms, measured once). F(2x2, 3x3) was exact to
// the tests' 1e-4 as well, but took 5.5 ms for each of the detector's two where this takes 4.4.
template <>
struct form<4> {
  static constexpr int tile = 6;
  static constexpr double BT[tile][tile] = {{1, -1.5, -2, 1.5, 1, 0}, {0, 1, -2.5, 0.5, 1, 0},
                                            {0, -1, 0.5, 2.5, 1, 0},  {0, -2, -1, 2, 1, 0},
                                            {0, 0.5, -1, -0.5, 1, 0}, {0, 1, -1.5, -2, 1.5, 1}};
  static constexpr double G[tile][3] = {{1, 0, 0},
                                        {-1.0 / 3, 1.0 / 3, -1.0 / 3},
                                        {1.0 / 3, 1.0 / 3, 1.0 / 3},
                                        {-16.0 / 15, -8.0 / 15, -4.0 / 15},
                                        {1.0 / 15, -2.0 / 15, 4.0 / 15},
                                        {0, 0, 1}};
  static constexpr double AT[4][tile] = {
      {1, 1, 1, 1, 1, 0}, {0, -1, 1, 0.5, -2, 0}, {0, 1, 1, 0.25, 4, 0}, {0, -1, 1, 0.125, -8, 1}};
};

// The block size the step uses.
constexpr int block = 4;

// Input row `src` (w pixels of `channels`, channels-last), as M rows per channel `stride` floats apart: the row
// padded by one zero pixel on each side (pixel x at place x + 1), its places k M + p in row p. Block k reads places
// k M to k M + M + 1: column c of its input from row c % M at k + c / M. Places past the row stay as they are (zero).
template <int M>
OSTREL_AVX512 void split_row(const float* src, int64_t w, int64_t channels, int64_t stride, float* rows) {
  const int64_t places = (w + 2 + M - 1) / M + 1;  // per row p, enough for the last block's k + 1
  // 16 places of each row in turn: the pixels they read are together in memory.
  for (int64_t k0 = 0; k0 < places; k0 += lanes)
    for (int p = 0; p < M; ++p)
      for (int64_t c0 = 0; c0 < channels; c0 += lanes) {
        const __mmask16 some = first_lanes(channels - c0);
        __m512 r[lanes];
#pragma GCC unroll 16
        for (int i = 0; i < lanes; ++i) {
          const int64_t x = M * (k0 + i) + p - 1;
          r[i] = x >= 0 && x < w ? _mm512_maskz_loadu_ps(some, src + x * channels + c0) : _mm512_setzero_ps();
        }
        transpose16(r);
        const int64_t count = std::min<int64_t>(lanes, channels - c0);
#pragma GCC unroll 16
        for (int j = 0; j < lanes; ++j)
          if (j < count) _mm512_storeu_ps(rows + ((c0 + j) * M + p) * stride + k0, r[j]);
      }
}

// Rows of blocks `first` to `last` (of all images, counted together). Each input row is split once into a ring of
// M + 2, the two rows that one row of blocks shares with the next kept.
template <int M, int Channels>
OSTREL_AVX512 void winograd_rows(const conv3x3_geometry& g, const float* src, const float* weights, const float* bias,
                                 const post_op* ops, size_t op_count, float* dst, int64_t first, int64_t last) {
  using F = form<M>;
  constexpr int T = F::tile, values = T * T;
  const int64_t channels = Channels > 0 ? Channels : g.channels;
  const int64_t block_rows = (g.h + M - 1) / M, block_cols = (g.w + M - 1) / M;
  // Room for the vectors of the last group of blocks past the row's places, and an odd number of cache lines from
  // one row to the next: at a power of two the channels' lines would fall in a few sets of the first-level cache.
  int64_t stride = (block_cols + 1 + lanes - 1) / lanes * lanes + lanes;
  if (stride / lanes % 2 == 0) stride += lanes;
  const int64_t slot_size = channels * M * stride;
  aligned_floats ring(static_cast<size_t>(T * slot_size));
  aligned_floats transformed(static_cast<size_t>(values * channels * lanes));
  aligned_floats sums(static_cast<size_t>(values * maps * lanes));
  aligned_floats results(static_cast<size_t>(M * M * maps * lanes));
  int64_t held[T];
  std::fill(held, held + T, -1);
  for (int64_t r = first; r < last; ++r) {
    const int64_t image = r / block_rows, by = r % block_rows;
    const float* rows[T];
    for (int k = 0; k < T; ++k) {
      const int64_t iy = M * by + k - 1;
      rows[k] = nullptr;
      if (iy < 0 || iy >= g.h) continue;
      const int64_t row = image * g.h + iy, slot = row % T;
      float* place = ring.data() + slot * slot_size;
      if (held[slot] != row) {
        split_row<M>(src + row * g.w * channels, g.w, channels, stride, place);
        held[slot] = row;
      }
      rows[k] = place;
    }
    for (int64_t b0 = 0; b0 < block_cols; b0 += lanes) {
      for (int64_t ic = 0; ic < channels; ++ic) {
        // Down the columns, then along the rows: t[a][c], then v[a][b].
        __m512 t[T][T];
#pragma GCC unroll 6
        for (int c = 0; c < T; ++c) {
          __m512 column[T], out[T];
#pragma GCC unroll 6
          for (int k = 0; k < T; ++k)
            column[k] = rows[k] != nullptr ? _mm512_loadu_ps(rows[k] + (ic * M + c % M) * stride + b0 + c / M)
                                           : _mm512_setzero_ps();
          apply(F::BT, column, out);
#pragma GCC unroll 6
          for (int a = 0; a < T; ++a) t[a][c] = out[a];
        }
#pragma GCC unroll 6
        for (int a = 0; a < T; ++a) {
          __m512 v[T];
          apply(F::BT, t[a], v);
#pragma GCC unroll 6
          for (int b = 0; b < T; ++b) _mm512_store_ps(transformed.data() + ((a * T + b) * channels + ic) * lanes, v[b]);
        }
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
        // Down the columns, then along the rows, as the input.
        __m512 s[M][T];
#pragma GCC unroll 6
        for (int b = 0; b < T; ++b) {
          __m512 column[T], out[M];
#pragma GCC unroll 6
          for (int a = 0; a < T; ++a) column[a] = _mm512_load_ps(sums.data() + ((a * T + b) * maps + o) * lanes);
          apply(F::AT, column, out);
#pragma GCC unroll 4
          for (int i = 0; i < M; ++i) s[i][b] = out[i];
        }
        const __m512 bias_o = _mm512_set1_ps(bias[o]);
#pragma GCC unroll 4
        for (int i = 0; i < M; ++i) {
          __m512 y[M];
          apply(F::AT, s[i], y);
#pragma GCC unroll 4
          for (int j = 0; j < M; ++j)
            _mm512_store_ps(results.data() + ((i * M + j) * maps + o) * lanes,
                            activate(_mm512_add_ps(y[j], bias_o), ops, op_count));
        }
      }
      const int64_t blocks = std::min<int64_t>(lanes, block_cols - b0);
      for (int i = 0; i < M; ++i) {
        const int64_t oy = M * by + i;
        if (oy >= g.h) continue;
        float* out_row = dst + ((image * g.h + oy) * g.w) * maps;
        for (int j = 0; j < M; ++j)
          for (int o0 = 0; o0 < maps; o0 += lanes) {
            __m512 t[lanes];
#pragma GCC unroll 16
            for (int l = 0; l < lanes; ++l)
              t[l] = o0 + l < maps ? _mm512_load_ps(results.data() + ((i * M + j) * maps + o0 + l) * lanes)
                                   : _mm512_setzero_ps();
            transpose16(t);
            const __mmask16 some = first_lanes(maps - o0);
#pragma GCC unroll 16
            for (int p = 0; p < lanes; ++p) {
              const int64_t x = M * (b0 + p) + j;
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
  // U = G g G^T in double, rounded once.
  using F = form<block>;
  constexpr int T = F::tile;
  std::vector<float> packed(static_cast<size_t>(T * T * channels * maps_given));
  for (int64_t o = 0; o < maps_given; ++o)
    for (int64_t ic = 0; ic < channels; ++ic) {
      const float* g = weights + (o * channels + ic) * 9;
      for (int a = 0; a < T; ++a)
        for (int b = 0; b < T; ++b) {
          double u = 0;
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) u += F::G[a][i] * static_cast<double>(g[i * 3 + j]) * F::G[b][j];
          packed[static_cast<size_t>(((a * T + b) * channels + ic) * maps_given + o)] = static_cast<float>(u);
        }
    }
  return packed;
}

void winograd3x3_channels_last(const conv3x3_geometry& g, const float* src, const float* packed_weights,
                               const float* bias, const std::vector<post_op>& ops, float* dst) {
  assert(g.maps == maps);
  const int64_t rows = g.batch * ((g.h + block - 1) / block);
#pragma omp parallel
  {
    // Contiguous runs of rows of blocks, so that each thread splits its input rows once.
    const int64_t threads = omp_get_num_threads(), t = omp_get_thread_num();
    const int64_t first = rows * t / threads, last = rows * (t + 1) / threads;
    if (g.channels == 96)
      winograd_rows<block, 96>(g, src, packed_weights, bias, ops.data(), ops.size(), dst, first, last);
    else
      winograd_rows<block, 0>(g, src, packed_weights, bias, ops.data(), ops.size(), dst, first, last);
  }
}

}  // namespace runner::ops
