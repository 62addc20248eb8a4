// The arithmetic a plan makes its convolutions with: float, int8 from calibrated activation ranges, or float while
// recording the ranges of the values they read (a calibration). Internal to the runner; the int8 lowering and the
// recording step are in ops/conv_int8.cpp.
#pragma once

#include <dnnl.hpp>
#include <optional>
#include <vector>

#include "runner/precision.h"

namespace runner {

class plan_builder;
struct node;

// The values one convolution read, one entry per run.
struct range_record {
  float lowest = 0;                // over every run so far
  std::vector<float> run_highest;  // the largest magnitude of each run
};

struct conv_arithmetic {
  precision mode = precision::f32;
  // In bf16, the first this many convolutions (Conv and ConvTranspose, in graph order) stay f32.
  int float_leading = 0;
  // The element type of the values that convolutions and the steps between them read and write.
  dnnl::memory::data_type activation_type() const {
    return mode == precision::bf16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32;
  }
  // By node index: the range each int8 convolution quantizes its input with; none for a node left in float.
  std::vector<std::optional<activation_range>> ranges;
  bool recording = false;
  std::vector<range_record> records;  // by node index, filled while recording (f32 runs only)
  // The float weights of int8_emulated, rounded to their int8 steps, by node, in the layouts plans chose; kept apart
  // from the model's float weights, which have the same layouts.
  struct emulated_weights {
    const node* owner = nullptr;
    dnnl::memory memory;
  };
  std::vector<emulated_weights> emulated;
};

namespace ops {
// A step before convolution `n` that records the range of its input, when the plan records; else nothing.
void record_conv_input(plan_builder& b, const node& n);
// The int8 steps of convolution `n` when the plan is int8, the node has a range and oneDNN has an int8 kernel for
// it; false otherwise (it is then made in float).
bool lower_conv_int8(plan_builder& b, const node& n);
}  // namespace ops

}  // namespace runner
