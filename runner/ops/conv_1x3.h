// A hand-written 1x3 convolution (stride 1, no padding above or below, one pixel left and right, one group) on
// channels-last float values, to at most 64 maps: the recogniser's neck (480 or 960 channels to 60 maps at one
// row). Its work is a fraction of a millisecond, where oneDNN 2.6 takes 2 to 5 ms to make each shape's kernel, and
// a cold process reading one image makes four. Each map's sums are vectors along the maps, one input channel
// broadcast at a time. Internal to the runner (runner/ops/conv.cpp makes its step).
#pragma once

#include <cstdint>
#include <vector>

namespace runner::ops {

struct conv1x3_geometry {
  int64_t rows, channels, maps, w;  // rows: batch times height
};

// Whether the kernel takes `maps` output channels, and this CPU and oneDNN's instruction-set cap
// (ONEDNN_MAX_CPU_ISA) allow AVX-512.
bool conv1x3_takes(int64_t maps);

// The weights [maps, channels, 1, 3] in the kernel's order: for each tap and input channel, the maps padded with
// zeros to whole vectors of 16; the bias (maps values, or none) padded the same way.
std::vector<float> conv1x3_packed_weights(const float* weights, int64_t maps, int64_t channels);
std::vector<float> conv1x3_packed_bias(const float* bias, int64_t maps);

// dst = conv(src) + bias, src [rows, w, channels] and dst [rows, w, maps] channels-last, on the calling thread's
// OpenMP threads; each result is the same sum (bias, then taps left to right, each over the channels in order) at
// any thread count.
void conv1x3_channels_last(const conv1x3_geometry& g, const float* src, const float* packed_weights,
                           const float* packed_bias, float* dst);

}  // namespace runner::ops
