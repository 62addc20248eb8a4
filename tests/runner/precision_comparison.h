// A model's output in a reduced precision against its f32 output, for the int8 and bf16 tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "runner/runner.h"
#include "tests/runner/status_assertion.h"

namespace runner::testing {

inline Tensor run_one(Model& model, const Tensor& input) {
  Tensor out;
  EXPECT_TRUE(succeeded(model.run(input, out)));
  return out;
}

struct difference {
  float largest = 0;    // largest absolute difference
  float magnitude = 0;  // largest magnitude of the f32 result
  size_t nonzero = 0;   // elements of the f32 result that are not 0
  size_t changed = 0;   // of those, the elements whose bits differ
};

inline difference compare(const Tensor& got, const Tensor& f32) {
  EXPECT_EQ(got.shape, f32.shape);
  difference d;
  for (size_t k = 0; k < std::min(got.data.size(), f32.data.size()); ++k) {
    const float off = std::fabs(got.data[k] - f32.data[k]);
    d.largest = std::isfinite(off) ? std::max(d.largest, off) : std::numeric_limits<float>::infinity();
    d.magnitude = std::max(d.magnitude, std::fabs(f32.data[k]));
    d.nonzero += f32.data[k] != 0;
    d.changed += f32.data[k] != 0 && got.data[k] != f32.data[k];
  }
  return d;
}

// A detector's probability map against its f32 map, both thresholded at `threshold` into text and background.
struct map_agreement {
  size_t text = 0;         // pixels of text in the f32 map
  size_t disagree = 0;     // pixels on which the two maps differ
  double mean_change = 0;  // mean absolute difference over the whole map
};

inline map_agreement agreement_at(float threshold, const Tensor& got, const Tensor& f32) {
  map_agreement a;
  double total = 0;
  for (size_t k = 0; k < f32.data.size(); ++k) {
    a.text += f32.data[k] > threshold;
    a.disagree += (f32.data[k] > threshold) != (got.data[k] > threshold);
    total += std::fabs(f32.data[k] - got.data[k]);
  }
  a.mean_change = f32.data.empty() ? 0 : total / static_cast<double>(f32.data.size());
  return a;
}

}  // namespace runner::testing
