// Upright crops of detected regions and the recogniser's input batch built from them. Private to ocr/platform.
#pragma once

#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/text_detection.h"
#include "runner/runner.h"

namespace ocr::platform {

// The recogniser's input height in pixels, fixed by the model.
inline constexpr int kLineHeight = 48;

// A header over the image's pixels (8-bit RGB, three channels), without a copy. The image must outlive it and
// it is never written through.
cv::Mat image_as_mat(const Image& image);

// The region warped upright at its own size: width = the longer of its top and bottom sides, height = the longer
// of its left and right sides (cubic interpolation, border replicated); turned a quarter counter-clockwise when it
// is at least `vertical_line_ratio` times as high as wide (a vertical line). RGB like `image`. Empty when the
// region is degenerate.
cv::Mat text_crop_upright(const cv::Mat& image, const TextRegion& region, double vertical_line_ratio);

// The column ranges [first, second) of a crop `cols` wide and `rows` high that the direction classifier reads
// (see PageOrientationSettings::classified_windows): all of them when the crop is at most `max_ratio` times as
// wide as high; else windows that wide, as many as lie side by side in the crop up to `max_windows`, the first
// at its left end and the last at its right (one: in the middle). Empty for an empty crop.
std::vector<std::pair<int, int>> text_crop_classifier_windows(int cols, int rows, double max_ratio, int max_windows);

// The fraction of its aspect-keeping width at which `crop` is read so that each run of ink columns (a letter, or
// a part of a character) gets `columns_per_ink_run` of the recogniser's input columns: at least `min_scale`, at
// most 1, rounded up to a multiple of `step` (lines of one scale are read together). Dense small print needs
// more columns than the characters of a CJK line; a crop without ink is read at `min_scale`.
double line_width_scale_for_ink(const cv::Mat& crop, double columns_per_ink_run, double min_scale, double step);

// The width of the batch tensor for crops whose largest width/height ratio is `max_ratio`: 48 × that ratio, at
// least `min_width`, rounded up to a multiple of `step`, and with `steps_per_octave` > 0 to a multiple of the
// width's octave divided by it (the octave: the largest power of two below the width), where that is a wider
// multiple of `step`, and at most twice the octave: a ladder whose values lie a fixed fraction apart, so that few
// distinct shapes reach the runner whatever the line's length. From an octave of `wide_from` columns, with
// `wide_steps_per_octave` > 0, the octave is divided by that instead.
int line_batch_width(double max_ratio, int min_width, int step, int steps_per_octave, int wide_from = 0,
                     int wide_steps_per_octave = 0);

// Fills `input` with the N×3×48×W batch of `crops` (W = `batch_width`): each crop resized to height 48 and to
// `width_scale` times the width that keeps its aspect ratio (bilinear, at most W wide), channels in B, G, R
// order, (v/255 - 0.5) / 0.5, zeros to the right. Reuses `input`'s storage. When `column_ink` is given, it
// receives for each crop the number of ink pixels in each column of its resized form (see line_column_ink).
void line_batch_fill(const std::vector<const cv::Mat*>& crops, int batch_width, double width_scale,
                     runner::Tensor& input, std::vector<std::vector<uint8_t>>* column_ink = nullptr,
                     double max_ink_run_heights = SpacingSettings{}.max_ink_run_heights);

// The number of ink pixels in each column of a line image (RGB): pixels on the other side of the grey level's
// Otsu threshold from the line's background, the median grey of its top and bottom rows.
std::vector<uint8_t> line_column_ink(const cv::Mat& line,
                                     double max_ink_run_heights = SpacingSettings{}.max_ink_run_heights);

}  // namespace ocr::platform
