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

#include <algorithm>
#include <cassert>
#include <dnnl.hpp>
#include <type_traits>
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

// F(2x2, 3x3) from points 0, 1, -1 and infinity: the bfloat16 step's, whose products round each transformed input
// to 8 bits, where the larger coefficients of F(4x4) would magnify that rounding in the result.
template <>
struct form<2> {
  static constexpr int tile = 4;
  static constexpr double BT[tile][tile] = {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, 1, 0, -1}};
  static constexpr double G[tile][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  static constexpr double AT[2][tile] = {{1, 1, 1, 0}, {0, 1, -1, -1}};
};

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

// The block sizes of the float and the bfloat16 steps.
constexpr int block = 4, block_bf16 = 2;

// A bfloat16 value as stored: the upper half of a float's bits.
using bf16_bits = uint16_t;

// 16 channels of one pixel as floats (`some` of them read).
OSTREL_AVX512_BF16 inline __attribute__((always_inline)) __m512 load_channels(const float* at, __mmask16 some) {
  return _mm512_maskz_loadu_ps(some, at);
}
OSTREL_AVX512_BF16 inline __attribute__((always_inline)) __m512 load_channels(const bf16_bits* at, __mmask16 some) {
  return _mm512_castsi512_ps(
      _mm512_maskz_slli_epi32(all, _mm512_maskz_cvtepu16_epi32(all, _mm256_maskz_loadu_epi16(some, at)), 16));
}

// 16 maps of one pixel (`some` of them written), bfloat16 rounded to nearest even.
OSTREL_AVX512_BF16 inline __attribute__((always_inline)) void store_maps(float* at, __mmask16 some, __m512 v) {
  _mm512_mask_storeu_ps(at, some, v);
}
OSTREL_AVX512_BF16 inline __attribute__((always_inline)) void store_maps(bf16_bits* at, __mmask16 some, __m512 v) {
  _mm256_mask_storeu_epi16(at, some, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v)));
}

// The order of 16-bit lanes that puts lane i and lane 16 + i side by side.
OSTREL_AVX512_BF16 inline __attribute__((always_inline)) __m512i pair_order() {
  alignas(64) static constexpr uint16_t order[32] = {0, 16, 1, 17, 2,  18, 3,  19, 4,  20, 5,  21, 6,  22, 7,  23,
                                                     8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  return _mm512_load_si512(order);
}

// Input row `src` (w pixels of `channels`, channels-last), as M rows per channel `stride` floats apart: the row
// padded by one zero pixel on each side (pixel x at place x + 1), its places k M + p in row p. Block k reads places
// k M to k M + M + 1: column c of its input from row c % M at k + c / M. Places past the row stay as they are (zero).
template <int M, typename Elem>
OSTREL_AVX512_BF16 void split_row(const Elem* src, int64_t w, int64_t channels, int64_t stride, float* rows) {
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
          r[i] = x >= 0 && x < w ? load_channels(src + x * channels + c0, some) : _mm512_setzero_ps();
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
// Elem float: float products (weights: for each value, channel and map, a float). Elem bf16_bits: bfloat16 products
// of pairs of channels summed in float (vdpbf16ps; weights: for each value, pair of channels and map, the two
// channels' bfloat16 in one 32-bit word, the even channel low), each transformed input rounded once to bfloat16.
template <int M, int Channels, typename Elem>
OSTREL_AVX512_BF16 void winograd_rows(const conv3x3_geometry& g, const Elem* src, const void* weights_at,
                                      const float* bias, const post_op* ops, size_t op_count, Elem* dst, int64_t first,
                                      int64_t last) {
  constexpr bool bf16 = std::is_same_v<Elem, bf16_bits>;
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
        // Down the columns, then along the rows: t[a][c], then v[a][b]; in bfloat16 the even channel's v waits in
        // its place for the odd one's, and the two are stored as pairs.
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
          for (int b = 0; b < T; ++b) {
            float* at = transformed.data() + ((a * T + b) * channels + ic) * lanes;
            if (!bf16 || ic % 2 == 0) {
              _mm512_store_ps(at, v[b]);
            } else {
              // 32 bfloat16: lanes 0-15 the even channel's 16 blocks, 16-31 the odd one's; then block by block.
              const __m512i both = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(v[b], _mm512_load_ps(at - lanes)));
              _mm512_store_si512(at - lanes, _mm512_permutexvar_epi16(pair_order(), both));
            }
          }
        }
      }
      // An odd channel count in bfloat16 pairs its last channel with a zero one.
      if (bf16 && channels % 2 == 1)
        for (int q = 0; q < values; ++q) {
          float* at = transformed.data() + (q * channels + channels - 1) * lanes;
          const __m512i both = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(_mm512_setzero_ps(), _mm512_load_ps(at)));
          _mm512_store_si512(at, _mm512_permutexvar_epi16(pair_order(), both));
        }
      for (int q = 0; q < values; ++q) {
        __m512 acc[maps];
#pragma GCC unroll 24
        for (int o = 0; o < maps; ++o) acc[o] = _mm512_setzero_ps();
        const float* in = transformed.data() + q * channels * lanes;
        if constexpr (!bf16) {
          const float* w = static_cast<const float*>(weights_at) + q * channels * maps;
          for (int64_t ic = 0; ic < channels; ++ic, in += lanes, w += maps) {
            const __m512 x = _mm512_load_ps(in);
#pragma GCC unroll 24
            for (int o = 0; o < maps; ++o) acc[o] = _mm512_fmadd_ps(x, _mm512_set1_ps(w[o]), acc[o]);
          }
        } else {
          const int64_t pairs = (channels + 1) / 2;
          const auto* w = static_cast<const int32_t*>(weights_at) + q * pairs * maps;
          for (int64_t k = 0; k < pairs; ++k, in += 2 * lanes, w += maps) {
            const __m512bh x = reinterpret_cast<__m512bh>(_mm512_load_si512(in));
#pragma GCC unroll 24
            for (int o = 0; o < maps; ++o)
              acc[o] = _mm512_dpbf16_ps(acc[o], x, reinterpret_cast<__m512bh>(_mm512_set1_epi32(w[o])));
          }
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
        Elem* out_row = dst + ((image * g.h + oy) * g.w) * maps;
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
              if (p < blocks && x < g.w) store_maps(out_row + x * maps + o0, some, t[p]);
            }
          }
      }
    }
  }
}

// The transformed weights U = G g G^T of F(M x M) in double, for value q, channel ic and map o.
template <int M>
std::vector<double> transformed_weights(const float* weights, int64_t channels) {
  using F = form<M>;
  constexpr int T = F::tile;
  std::vector<double> u(static_cast<size_t>(T * T * channels * maps), 0.0);
  for (int64_t o = 0; o < maps; ++o)
    for (int64_t ic = 0; ic < channels; ++ic) {
      const float* g = weights + (o * channels + ic) * 9;
      for (int a = 0; a < T; ++a)
        for (int b = 0; b < T; ++b) {
          double sum = 0;
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) sum += F::G[a][i] * static_cast<double>(g[i * 3 + j]) * F::G[b][j];
          u[static_cast<size_t>(((a * T + b) * channels + ic) * maps + o)] = sum;
        }
    }
  return u;
}

template <typename Elem>
void run_rows(const conv3x3_geometry& g, const Elem* src, const void* weights, const float* bias,
              const std::vector<post_op>& ops, Elem* dst) {
  assert(g.maps == maps);
  constexpr int m = std::is_same_v<Elem, float> ? block : block_bf16;
  const int64_t rows = g.batch * ((g.h + m - 1) / m);
#pragma omp parallel
  {
    // Contiguous runs of rows of blocks, so that each thread splits its input rows once.
    const auto [first, last] = this_threads_rows(rows);
    if (g.channels == 96)
      winograd_rows<m, 96>(g, src, weights, bias, ops.data(), ops.size(), dst, first, last);
    else
      winograd_rows<m, 0>(g, src, weights, bias, ops.data(), ops.size(), dst, first, last);
  }
}

}  // namespace

bool winograd3x3_takes(int64_t maps_wanted, int64_t channels, const std::vector<post_op>& ops) {
  // Below 32 channels the transforms cost as much as the products they save.
  return maps_wanted == maps && channels >= 32 && conv3x3_takes(maps_wanted, ops);
}

bool winograd3x3_bf16_takes(int64_t maps_wanted, int64_t channels, const std::vector<post_op>& ops) {
  return winograd3x3_takes(maps_wanted, channels, ops) && bf16_allowed();
}

std::vector<float> winograd3x3_packed_weights(const float* weights, [[maybe_unused]] int64_t maps_given,
                                              int64_t channels) {
  assert(maps_given == maps);
  const std::vector<double> u = transformed_weights<block>(weights, channels);
  return std::vector<float>(u.begin(), u.end());
}

size_t winograd3x3_packed_weights_size(int64_t maps_given, int64_t channels) {
  constexpr int values = form<block>::tile * form<block>::tile;
  return static_cast<size_t>(values * channels * maps_given);
}

size_t winograd3x3_bf16_packed_weights_size(int64_t maps_given, int64_t channels) {
  constexpr int values = form<block_bf16>::tile * form<block_bf16>::tile;
  return static_cast<size_t>(values * ((channels + 1) / 2) * maps_given);
}

std::vector<int32_t> winograd3x3_bf16_packed_weights(const float* weights, [[maybe_unused]] int64_t maps_given,
                                                     int64_t channels) {
  assert(maps_given == maps);
  constexpr int values = form<block_bf16>::tile * form<block_bf16>::tile;
  const std::vector<double> u = transformed_weights<block_bf16>(weights, channels);
  const int64_t pairs = (channels + 1) / 2;
  std::vector<int32_t> packed(static_cast<size_t>(values * pairs * maps));
  for (int q = 0; q < values; ++q)
    for (int64_t k = 0; k < pairs; ++k)
      for (int64_t o = 0; o < maps; ++o) {
        const auto at = [&](int64_t ic) {
          return ic < channels
                     ? bf16_rounded(static_cast<float>(u[static_cast<size_t>((q * channels + ic) * maps + o)]))
                     : bf16_bits{0};
        };
        const uint32_t word = static_cast<uint32_t>(at(2 * k)) | static_cast<uint32_t>(at(2 * k + 1)) << 16;
        packed[static_cast<size_t>((q * pairs + k) * maps + o)] = static_cast<int32_t>(word);
      }
  return packed;
}

void winograd3x3_channels_last(const conv3x3_geometry& g, const float* src, const float* packed_weights,
                               const float* bias, const std::vector<post_op>& ops, float* dst) {
  run_rows(g, src, packed_weights, bias, ops, dst);
}

void winograd3x3_bf16_channels_last(const conv3x3_geometry& g, const uint16_t* src, const int32_t* packed_weights,
                                    const float* bias, const std::vector<post_op>& ops, uint16_t* dst) {
  run_rows(g, src, packed_weights, bias, ops, dst);
}

}  // namespace runner::ops
