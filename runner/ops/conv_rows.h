// Hand-written convolutions along rows on channels-last float or bfloat16 values, at AVX-512 (bfloat16 at
// AVX512_BF16): 1x1 (stride 1, no padding) and 1x3 (stride 1, one pixel of padding left and right, none above or
// below), one group, any channel and map counts. They take the recogniser's 1x3 neck, for which oneDNN 2.6 makes a
// kernel for each layer and input shape (2 to 5 ms each, a cold process reading one image making four), and the 1x1
// convolutions on small maps, where a oneDNN primitive takes about as long to make as to run (larger ones are
// oneDNN's, whose kernels run them faster: runner/ops/conv.cpp, lower_conv_rows). Each map's sum runs in vectors along
// the maps (64 at a time), one input channel broadcast at a time; relu, linear, clip and hard swish and a residual
// added after them are applied as the sums are stored. Internal to the runner (runner/ops/conv.cpp makes its step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runner/graph.h"

namespace runner::ops {

struct conv_rows_geometry {
  int64_t rows, channels, maps, w;  // rows: batch times height
  int taps;                         // 1 or 3
  bool bfloat16 = false;            // the values (source, residual, result) are bfloat16, not float
};

// Whether the kernel takes post-ops `ops` (relu, linear, clip and hard swish only), and this CPU and oneDNN's
// instruction-set cap (ONEDNN_MAX_CPU_ISA) allow AVX-512.
bool conv_rows_takes(const std::vector<post_op>& ops);
// Whether the CPU and oneDNN's cap also allow AVX512_BF16, which bfloat16 values need.
bool conv_rows_takes_bf16();

// The weights [maps, channels, 1, taps] in the kernel's order, written to `to` (packed_weights_size floats): for each
// group of 64 maps, each tap and input channel, that group's maps padded with zeros to whole vectors of 16; the bias
// (maps values, or none) padded the same way (packed_bias_size floats).
size_t conv_rows_packed_weights_size(int64_t maps, int64_t channels, int taps);
void conv_rows_pack_weights(const float* weights, int64_t maps, int64_t channels, int taps, float* to);
size_t conv_rows_packed_bias_size(int64_t maps);
void conv_rows_pack_bias(const float* bias, int64_t maps, float* to);

// dst = ops(conv(src) + bias) (+ residual, when not null), src [rows, w, channels], residual and dst [rows, w, maps]
// channels-last, float or bfloat16 (g.bfloat16), on the calling thread's OpenMP threads; each result is the same
// float sum (bias, then taps left to right, each over the channels in order, the weights as given) at any thread
// count, rounded once to bfloat16 when stored as such.
void conv_rows(const conv_rows_geometry& g, const void* src, const float* packed_weights, const float* packed_bias,
               const std::vector<post_op>& ops, const void* residual, void* dst);

}  // namespace runner::ops
