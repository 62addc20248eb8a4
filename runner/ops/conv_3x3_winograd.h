// A hand-written Winograd F(4x4, 3x3) convolution (stride 1, padding 1, one group) on channels-last float values to
// 24 maps: the detector's two 96 -> 24 convolutions at a quarter of its input, which are 46 % of its multiply-adds.
// Each 4x4 block of results takes 36 products a channel and map instead of 144. Its blocks are fixed by the map
// (from the top left corner), each sum runs over the channels in order, and threads share out rows of blocks: every
// result is the same sum in the same order at any thread count. Internal to the runner (runner/ops/conv.cpp makes
// its step, in place of conv_3x3.h's where this one takes the convolution).
#pragma once

#include <cstdint>
#include <vector>

#include "runner/graph.h"
#include "runner/ops/conv_3x3.h"

namespace runner::ops {

// Whether the kernel takes a convolution from `channels` to `maps` with post-ops `ops` (relu, linear and clip only),
// and this CPU and oneDNN's instruction-set cap (ONEDNN_MAX_CPU_ISA) allow AVX-512.
bool winograd3x3_takes(int64_t maps, int64_t channels, const std::vector<post_op>& ops);

// The weights [maps, channels, 3, 3] transformed (G g G^T) into the kernel's order: for each of the 36 products of
// a block, each input channel, the maps.
std::vector<float> winograd3x3_packed_weights(const float* weights, int64_t maps, int64_t channels);
size_t winograd3x3_packed_weights_size(int64_t maps, int64_t channels);

// The same in bfloat16 (F(2x2, 3x3), rounding transformed inputs to bfloat16, sums in float), where the CPU and
// oneDNN's cap allow AVX512_BF16 as well; values are bfloat16 bits, weights for each product, pair of channels and
// map the two channels' bfloat16 in one word.
bool winograd3x3_bf16_takes(int64_t maps, int64_t channels, const std::vector<post_op>& ops);
std::vector<int32_t> winograd3x3_bf16_packed_weights(const float* weights, int64_t maps, int64_t channels);
size_t winograd3x3_bf16_packed_weights_size(int64_t maps, int64_t channels);  // in 32-bit words
void winograd3x3_bf16_channels_last(const conv3x3_geometry& g, const uint16_t* src, const int32_t* packed_weights,
                                    const float* bias, const std::vector<post_op>& ops, uint16_t* dst);

// dst = ops(conv(src) + bias), src [batch, h, w, channels] and dst [batch, h, w, maps] channels-last, on the calling
// thread's OpenMP threads; `bias` holds `maps` values.
void winograd3x3_channels_last(const conv3x3_geometry& g, const float* src, const float* packed_weights,
                               const float* bias, const std::vector<post_op>& ops, float* dst);

}  // namespace runner::ops
