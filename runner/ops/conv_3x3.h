// A hand-written 3x3 convolution (stride 1, padding 1, one group) on channels-last float values, for output channel
// counts 8 more than a multiple of 16 (the detector's 96 -> 24 maps at a quarter of its input's size), which fill
// AVX-512 vectors badly in oneDNN 2.6's kernels. Its vectors run along a row of pixels instead: each input row is
// transposed once to one row per channel, 16 pixels of one channel meet each map's weight broadcast, and the sums
// of 24 (or 20) maps leave through transposes into the channels-last result. Internal to the runner
// (runner/ops/conv.cpp makes its step).
#pragma once

#include <cstdint>
#include <vector>

#include "runner/graph.h"

namespace runner::ops {

struct conv3x3_geometry {
  int64_t batch, channels, maps, h, w;
};

// Whether the kernel takes `maps` output channels with post-ops `ops` (relu, linear and clip only), and this CPU and
// oneDNN's instruction-set cap (ONEDNN_MAX_CPU_ISA) allow AVX-512.
bool conv3x3_takes(int64_t maps, const std::vector<post_op>& ops);

// The weights [maps, channels, 3, 3] and the bias (maps values, or none) in the kernel's order: for each group of
// maps computed at once, each tap and input channel, that group's maps.
std::vector<float> conv3x3_packed_weights(const float* weights, int64_t maps, int64_t channels);
std::vector<float> conv3x3_packed_bias(const float* bias, int64_t maps);

// dst = ops(conv(src) + bias), src [batch, h, w, channels] and dst [batch, h, w, maps] channels-last, on the calling
// thread's OpenMP threads; each result is the same sum in the same order at any thread count.
void conv3x3_channels_last(const conv3x3_geometry& g, const float* src, const float* packed_weights,
                           const float* packed_bias, const std::vector<post_op>& ops, float* dst);

}  // namespace runner::ops
