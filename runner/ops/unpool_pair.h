// Two ConvTranspose 2x2 / 2 in a row, the second to one map, as one hand-written step on channels-last float or
// bfloat16 values (summed in float; from bfloat16 the first layer's products are of bfloat16 pairs, its weights
// rounded to bfloat16, and the second layer's of floats): the detector's last two layers (24 -> 24 maps at a
// quarter of its input, then 24 -> 1 at half of it). Each input pixel makes the 4 x 24 values between the two and their
// 16 results in registers, so the map between them (12.5 MB at 544 x 960) is never written nor read back. Every result
// is the same sum in the same order at any thread count (threads share out input rows). Internal to the runner
// (runner/ops/conv.cpp makes its step).
#pragma once

#include <cstdint>
#include <vector>

#include "runner/graph.h"

namespace runner::ops {

struct unpool_pair_geometry {
  int64_t batch, h, w;  // of the input
  int64_t channels;     // of the input
  int64_t mid;          // maps between the two
};

// Whether the step takes a pair from `channels` to `mid` maps to one map, the first with post-ops `ops` (relu,
// linear and clip only), and this CPU and oneDNN's instruction-set cap (ONEDNN_MAX_CPU_ISA) allow AVX-512; for a
// bfloat16 source (`bf16`), AVX512_BF16 and an even channel count as well.
bool unpool_pair_takes(int64_t channels, int64_t mid, int64_t maps, const std::vector<post_op>& ops, bool bf16);

// The weights in the step's order, from the ONNX layouts: first [channels, mid, 2, 2] and its bias (mid values, or
// null), second [mid, 1, 2, 2] and its bias (one value, or null).
std::vector<float> unpool_pair_packed(const float* first, const float* first_bias, const float* second,
                                      const float* second_bias, int64_t channels, int64_t mid);

// dst [batch, 1, 4 h, 4 w] = second(ops(first(src))) before the second's own activations, src [batch, h, w,
// channels] channels-last (float, or bfloat16 bits), on the calling thread's OpenMP threads. dst is float.
void unpool_pair_channels_last(const unpool_pair_geometry& g, const float* src, const float* packed,
                               const std::vector<post_op>& ops, float* dst);
void unpool_pair_channels_last(const unpool_pair_geometry& g, const uint16_t* src, const float* packed,
                               const std::vector<post_op>& ops, float* dst);

}  // namespace runner::ops
