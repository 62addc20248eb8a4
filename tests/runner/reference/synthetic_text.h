// Synthetic text images as model inputs: the formula of synthetic_text.mjs, repeated bit for bit, so the tests and
// the benchmark rebuild the reference inputs without a file. The formula is written out in synthetic_text.mjs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runner/runner.h"

namespace synthetic_text {

// One line of 5x7 glyphs (digits, capitals, space), each glyph scaled by `scale` and placed in a cell 6*scale
// pixels wide from the top-left corner (x0, y0), in pixels, origin top-left.
struct line {
  std::string_view text;
  int x0 = 0;
  int y0 = 0;
  int scale = 1;
  int ink = 24;  // 8-bit ink level of channel 0; channel c adds 8*c
};

struct scene {
  int width = 0;
  int height = 0;
  std::vector<line> lines;
  bool turned = false;  // turned 180 degrees, noise included
};

enum class normalization {
  detector,  // (p/255 - mean[c]) / std[c] with ImageNet's mean and std
  line,      // (p/255 - 0.5) / 0.5, the recogniser's and the classifier's
};

// The N x 3 x H x W tensor of the scenes, stacked in order; all scenes must have one size and known glyphs
// (asserted: the scenes are the caller's own constants).
runner::Tensor make_input(std::span<const scene> scenes, normalization norm);

// 32-bit FNV-1a hash of the floats' little-endian bytes, as the fixtures' `input_fnv1a`.
uint32_t fnv1a(std::span<const float> values);

}  // namespace synthetic_text
