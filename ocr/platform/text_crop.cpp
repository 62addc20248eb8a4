/*
 * Turns detected text regions of a page into input for a line recogniser and a direction
 * classifier. Each region is warped to an upright crop, and column ranges are chosen from the
 * crop's size for the classifier. For the recogniser, the ink columns of a crop give a width
 * scale, the largest ratio gives a batch width, and the crops are then resized into one float
 * tensor. The ink count serves both the scale choice and the batch fill. The functions share no
 * state beyond the fixed line height.
 */
#include "ocr/platform/text_crop.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace ocr::platform {

// No row stride is passed, so the pixels must be packed at exactly width × 3 bytes per row. The
// const_cast is there because the cv::Mat constructor takes a non-const pointer.
cv::Mat image_as_mat(const Image& image) {
  return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                 const_cast<uint8_t*>(image.rgb.data()));
}

cv::Mat text_crop_upright(const cv::Mat& image, const TextRegion& region, double vertical_line_ratio) {
  const auto point = [&](std::size_t i) {
    return cv::Point2f(static_cast<float>(region.corners[i].x), static_cast<float>(region.corners[i].y));
  };
  // Corners must run top-left, top-right, bottom-right, bottom-left, since they are paired by
  // index with the target rectangle below.
  const std::array<cv::Point2f, 4> source{point(0), point(1), point(2), point(3)};
  const auto length = [](const cv::Point2f& a, const cv::Point2f& b) { return std::hypot(a.x - b.x, a.y - b.y); };
  // Lengths are truncated, so a side of 99.7 gives 99 pixels and one under a pixel gives 0, which
  // returns an empty crop.
  const int width = static_cast<int>(std::max(length(source[0], source[1]), length(source[2], source[3])));
  const int height = static_cast<int>(std::max(length(source[0], source[3]), length(source[1], source[2])));
  if (width < 1 || height < 1) return {};
  const std::array<cv::Point2f, 4> target{cv::Point2f(0, 0), cv::Point2f(static_cast<float>(width), 0),
                                          cv::Point2f(static_cast<float>(width), static_cast<float>(height)),
                                          cv::Point2f(0, static_cast<float>(height))};
  const cv::Mat transform = cv::getPerspectiveTransform(source.data(), target.data());
  cv::Mat crop;
  cv::warpPerspective(image, crop, transform, cv::Size(width, height), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  if (static_cast<double>(crop.rows) / crop.cols >= vertical_line_ratio) {
    cv::Mat turned;
    cv::rotate(crop, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    return turned;
  }
  return crop;
}

std::vector<std::pair<int, int>> text_crop_classifier_windows(int cols, int rows, double max_ratio, int max_windows) {
  if (cols <= 0) return {};
  const int width = std::max(1, static_cast<int>(std::floor(max_ratio * rows)));
  if (cols <= width) return {{0, cols}};
  // 1000 columns with windows of 192 hold 5; a limit of 3 gives starts 0, 404 and 808. Windows
  // never overlap, because count × width is at most cols.
  const int count = std::clamp(cols / width, 1, std::max(max_windows, 1));
  // Also keeps the division by count - 1 below from dividing by zero.
  if (count == 1) return {{(cols - width) / 2, (cols - width) / 2 + width}};
  std::vector<std::pair<int, int>> windows;
  for (int k = 0; k < count; ++k) {
    const int first = static_cast<int>(std::lround(static_cast<double>(k) * (cols - width) / (count - 1)));
    windows.emplace_back(first, first + width);
  }
  return windows;
}

double line_width_scale_for_ink(const cv::Mat& crop, double columns_per_ink_run, double min_scale, double step) {
  if (crop.empty() || columns_per_ink_run <= 0) return min_scale;
  int runs = 0;
  bool inked = false;
  for (const uint8_t ink : line_column_ink(crop)) {
    if (ink > 0 && !inked) ++runs;
    inked = ink > 0;
  }
  // The crop's full width in input columns is kLineHeight × cols / rows.
  const double needed = columns_per_ink_run * runs * crop.rows / (static_cast<double>(kLineHeight) * crop.cols);
  // The small subtraction stops rounding error from lifting an exact multiple to the next step. 60
  // runs at 8 columns in a 960 × 48 crop need 0.5, which a step of 0.2 raises to 0.6.
  const double stepped = step > 0 ? std::ceil(needed / step - 1e-9) * step : needed;
  return std::clamp(stepped, min_scale, 1.0);
}

int line_batch_width(double max_ratio, int min_width, int step, int steps_per_octave, int wide_from,
                     int wide_steps_per_octave) {
  const int width = std::max(min_width, static_cast<int>(kLineHeight * max_ratio));
  if (steps_per_octave <= 0) return (width + step - 1) / step * step;
  int octave = 1;  // the largest power of two below `width`: the ladder's octave is (octave, 2 × octave]
  while (octave < (width + 1) / 2) octave *= 2;
  const int per_octave = wide_steps_per_octave > 0 && octave >= wide_from ? wide_steps_per_octave : steps_per_octave;
  // With width 700, step 32 and 4 steps per octave, the octave is 512, the step becomes 128 and
  // the result 768. The cap below cannot cut under the width, which is at most twice the octave.
  step = std::max(step, octave / per_octave / step * step);
  // The octave's top is a value of every ladder, where the step does not divide it too.
  return std::min((width + step - 1) / step * step, std::max(2 * octave, step));
}

std::vector<uint8_t> line_column_ink(const cv::Mat& line, double max_ink_run_heights) {
  std::vector<uint8_t> ink(static_cast<std::size_t>(line.cols), 0);
  if (line.empty()) return ink;
  cv::Mat grey;
  cv::cvtColor(line, grey, cv::COLOR_RGB2GRAY);
  cv::Mat binary;
  const double threshold = cv::threshold(grey, binary, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU);
  std::vector<uint8_t> edge;
  edge.reserve(2 * static_cast<std::size_t>(grey.cols));
  for (const int y : {0, grey.rows - 1})
    edge.insert(edge.end(), grey.ptr<uint8_t>(y), grey.ptr<uint8_t>(y) + grey.cols);
  // A median is little affected by a few letters touching the top or bottom edge.
  std::nth_element(edge.begin(), edge.begin() + static_cast<std::ptrdiff_t>(edge.size() / 2), edge.end());
  const uint8_t ink_value = edge[edge.size() / 2] > threshold ? 0 : 1;  // dark text on a light background, or not
  // A run of ink along a row longer than that is an underline or a rule, not a letter (SpacingSettings).
  const int max_run = static_cast<int>(max_ink_run_heights * binary.rows);
  for (int y = 0; y < binary.rows; ++y) {
    const uint8_t* row = binary.ptr<uint8_t>(y);
    for (int x = 0; x < binary.cols;) {
      if (row[x] != ink_value) {
        ++x;
        continue;
      }
      int end = x;
      while (end < binary.cols && row[end] == ink_value) ++end;
      // Overlong runs are dropped row by row, so letters above an underline still count.
      if (end - x <= max_run) {
        for (int i = x; i < end; ++i) ++ink[static_cast<std::size_t>(i)];
      }
      x = end;
    }
  }
  return ink;
}

void line_batch_fill(const std::vector<const cv::Mat*>& crops, int batch_width, double width_scale,
                     runner::Tensor& input, std::vector<std::vector<uint8_t>>* column_ink, double max_ink_run_heights) {
  if (column_ink != nullptr) column_ink->assign(crops.size(), {});
  const std::size_t plane = static_cast<std::size_t>(kLineHeight) * static_cast<std::size_t>(batch_width);
  input.shape = {static_cast<int64_t>(crops.size()), 3, kLineHeight, batch_width};
  // Zeroing everything also clears reused storage, so padding and the slots of empty crops hold 0.
  input.data.assign(crops.size() * 3 * plane, 0.0f);
  cv::Mat resized;
  for (std::size_t n = 0; n < crops.size(); ++n) {
    const cv::Mat& crop = *crops[n];
    if (crop.empty()) continue;
    const double ratio = width_scale * crop.cols / crop.rows;
    // A 300 × 30 crop at scale 0.5 becomes 240 wide; a crop too wide for the batch is squeezed,
    // not cut.
    const int width = std::clamp(static_cast<int>(std::ceil(kLineHeight * ratio)), 1, batch_width);
    cv::resize(crop, resized, cv::Size(width, kLineHeight), 0, 0, cv::INTER_LINEAR);
    // Counted after resizing, so that ink indices match the tensor's columns.
    if (column_ink != nullptr) (*column_ink)[n] = line_column_ink(resized, max_ink_run_heights);
    float* base = input.data.data() + n * 3 * plane;
    for (int y = 0; y < kLineHeight; ++y) {
      const uint8_t* row = resized.ptr<uint8_t>(y);
      for (std::size_t c = 0; c < 3; ++c) {
        // Channels are stored as separate planes; plane 0 reads byte 2 of each RGB pixel, its
        // blue.
        float* out = base + c * plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(batch_width);
        for (int x = 0; x < width; ++x)
          out[x] = static_cast<float>(row[x * 3 + static_cast<int>(2 - c)]) / 127.5f - 1.0f;
      }
    }
  }
}

}  // namespace ocr::platform
