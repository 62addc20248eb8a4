// A hand-written depthwise convolution (one map per channel, any window up to 7x7, any stride and padding, no
// dilation) on channels-last float values, at AVX-512: the models' 3x3 and 5x5 depthwise layers, of which oneDNN 2.6
// makes a kernel for each layer and input shape (0.1 ms each, some 65 in a cold process reading one image). Sixteen
// channels a vector, eight output pixels at once; relu, linear, clip, hard swish and a residual added after them are
// applied as the sums are stored. Internal to the runner (runner/ops/conv.cpp makes its step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runner/graph.h"

namespace runner::ops {

struct conv_depthwise_geometry {
  int64_t batch, channels, h, w, oh, ow;
  int64_t kh, kw, sh, sw, pt, pl;
};

// Whether the kernel takes a kh x kw window and post-ops `ops`, and this CPU and oneDNN's instruction-set cap
// (ONEDNN_MAX_CPU_ISA) allow AVX-512.
bool conv_depthwise_takes(int64_t kh, int64_t kw, const std::vector<post_op>& ops);

// The weights [channels, 1, kh, kw] in the kernel's order, written to `to` (packed_weights_size floats): for each
// group of 16 channels and each tap, the group's channels padded with zeros; the bias (channels values, or none)
// padded the same way (packed_bias_size floats).
size_t conv_depthwise_packed_weights_size(int64_t channels, int64_t kh, int64_t kw);
void conv_depthwise_pack_weights(const float* weights, int64_t channels, int64_t kh, int64_t kw, float* to);
size_t conv_depthwise_packed_bias_size(int64_t channels);
void conv_depthwise_pack_bias(const float* bias, int64_t channels, float* to);

// dst = ops(conv(src) + bias) (+ residual, when not null), src [batch, h, w, channels], residual and dst
// [batch, oh, ow, channels] channels-last, on the calling thread's OpenMP threads; each result is the same sum (bias,
// then the window's rows and columns in order, padding left out) at any thread count.
void conv_depthwise(const conv_depthwise_geometry& g, const float* src, const float* packed_weights,
                    const float* packed_bias, const std::vector<post_op>& ops, const float* residual, float* dst);

}  // namespace runner::ops
