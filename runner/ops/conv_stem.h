// A hand-written 3x3 convolution at stride 2 (padding 1, one group) from a few row-major input channels to at most
// 16 channels-last maps: the first layer of each of the three models, which reads the image (3 channels). Its work
// is a fraction of a millisecond at the sizes of a small image, where oneDNN 2.6 takes 0.5 to 1.8 ms to make each
// shape's kernel, and its input would first be reordered to channels-last. One vector holds a pixel's maps; each
// input value is broadcast to it. Internal to the runner (runner/ops/conv.cpp makes its step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace runner::ops {

struct conv_stem_geometry {
  int64_t batch, channels, maps, h, w, oh, ow;
};

// Whether the kernel takes `channels` input channels to `maps` output channels, and this CPU and oneDNN's
// instruction-set cap (ONEDNN_MAX_CPU_ISA) allow AVX-512.
bool conv_stem_takes(int64_t channels, int64_t maps);

// The weights [maps, channels, 3, 3] in the kernel's order, written to `to` (packed_weights_size floats): for each
// input channel and tap, the maps padded with zeros to 16; the bias (maps values, or none) padded the same way
// (packed_bias_size floats).
size_t conv_stem_packed_weights_size(int64_t channels);
void conv_stem_pack_weights(const float* weights, int64_t maps, int64_t channels, float* to);
size_t conv_stem_packed_bias_size();
void conv_stem_pack_bias(const float* bias, int64_t maps, float* to);

// dst = conv(src) + bias, src [batch, channels, h, w] row-major and dst [batch, oh, ow, maps] channels-last, on the
// calling thread's OpenMP threads; each result is the same sum (bias, then channels, rows and columns of the window
// in order) at any thread count.
void conv_stem(const conv_stem_geometry& g, const float* src, const float* packed_weights, const float* packed_bias,
               float* dst);

}  // namespace runner::ops
