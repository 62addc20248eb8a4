#include "ocr/platform/text_detection.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "ocr/platform/model_runs.h"
#include "runner/precision.h"

namespace ocr::platform {

namespace {

constexpr int kAlignment = 32;

int round_up(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

std::array<uint8_t, 3> detector_border_colour(const Image& image) {
  std::array<std::vector<uint8_t>, 3> values;
  const auto add = [&](int64_t x, int64_t y) {
    const uint8_t* pixel = image.rgb.data() + (y * image.width + x) * 3;
    for (int c = 0; c < 3; ++c) values[static_cast<std::size_t>(c)].push_back(pixel[c]);
  };
  for (int64_t x = 0; x < image.width; ++x) {
    add(x, 0);
    add(x, image.height - 1);
  }
  for (int64_t y = 1; y + 1 < image.height; ++y) {
    add(0, y);
    add(image.width - 1, y);
  }
  std::array<uint8_t, 3> colour{255, 255, 255};
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<uint8_t>& v = values[c];
    if (v.empty()) continue;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    colour[c] = v[v.size() / 2];
  }
  return colour;
}

uint8_t grey_border_median(const cv::Mat& grey) {
  std::vector<uint8_t> border;
  border.reserve(2 * static_cast<std::size_t>(grey.cols + grey.rows));
  for (const int y : {0, grey.rows - 1}) {
    border.insert(border.end(), grey.ptr<uint8_t>(y), grey.ptr<uint8_t>(y) + grey.cols);
  }
  for (int y = 0; y < grey.rows; ++y) {
    border.push_back(grey.at<uint8_t>(y, 0));
    border.push_back(grey.at<uint8_t>(y, grey.cols - 1));
  }
  std::nth_element(border.begin(), border.begin() + static_cast<std::ptrdiff_t>(border.size() / 2), border.end());
  return border[border.size() / 2];
}

namespace {

// The corners of a rotated rectangle ordered top-left, top-right, bottom-right, bottom-left: the two leftmost
// points form the left side, the upper of each pair comes first.
std::array<cv::Point2f, 4> ordered_corners(const cv::RotatedRect& rect) {
  std::array<cv::Point2f, 4> p;
  rect.points(p.data());
  std::sort(p.begin(), p.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  const bool first_upper = p[0].y <= p[1].y;
  const bool third_upper = p[2].y <= p[3].y;
  const cv::Point2f top_left = first_upper ? p[0] : p[1];
  const cv::Point2f bottom_left = first_upper ? p[1] : p[0];
  const cv::Point2f top_right = third_upper ? p[2] : p[3];
  const cv::Point2f bottom_right = third_upper ? p[3] : p[2];
  return {top_left, top_right, bottom_right, bottom_left};
}

// The mean probability inside the polygon `corners`, over its bounding box's pixels that the polygon covers.
float mean_inside(const cv::Mat& map, const std::array<cv::Point2f, 4>& corners) {
  float min_x = corners[0].x, max_x = corners[0].x, min_y = corners[0].y, max_y = corners[0].y;
  for (const cv::Point2f& p : corners) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  const int x0 = std::clamp(static_cast<int>(std::floor(min_x)), 0, map.cols - 1);
  const int x1 = std::clamp(static_cast<int>(std::ceil(max_x)), 0, map.cols - 1);
  const int y0 = std::clamp(static_cast<int>(std::floor(min_y)), 0, map.rows - 1);
  const int y1 = std::clamp(static_cast<int>(std::ceil(max_y)), 0, map.rows - 1);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
  std::array<cv::Point, 4> polygon;
  for (std::size_t i = 0; i < 4; ++i) {
    polygon[i] = cv::Point(static_cast<int>(corners[i].x) - x0, static_cast<int>(corners[i].y) - y0);
  }
  cv::fillConvexPoly(mask, polygon.data(), 4, cv::Scalar(1));
  const cv::Mat roi = map(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1));
  return static_cast<float>(cv::mean(roi, mask)[0]);
}

}  // namespace

DetectorFrame detector_frame_at_scale(int64_t image_width, int64_t image_height, double scale, int pad) {
  DetectorFrame frame;
  frame.image_width = image_width;
  frame.image_height = image_height;
  frame.content_width = std::max(1, static_cast<int>(std::lround(static_cast<double>(image_width) * scale)));
  frame.content_height = std::max(1, static_cast<int>(std::lround(static_cast<double>(image_height) * scale)));
  frame.scale_x = static_cast<double>(frame.content_width) / static_cast<double>(std::max<int64_t>(image_width, 1));
  frame.scale_y = static_cast<double>(frame.content_height) / static_cast<double>(std::max<int64_t>(image_height, 1));
  frame.strip_top = 0;
  frame.strip_height = frame.content_height;
  frame.strip_width = frame.content_width;
  frame.pad_left = pad;
  frame.pad_top = pad;
  frame.input_width = round_up(frame.content_width + 2 * pad, kAlignment);
  frame.input_height = round_up(frame.content_height + 2 * pad, kAlignment);
  return frame;
}

std::vector<DetectorStrip> detector_strips(int width, int height, int64_t max_pixels, int overlap) {
  // Each strip brings at least one row the one before did not cover, whatever the budget.
  const int max_rows =
      static_cast<int>(std::max<int64_t>({max_pixels / std::max(width, 1), int64_t{4} * overlap, overlap + 1}));
  if (height <= max_rows) return {DetectorStrip{0, height, 0, height}};
  // The fewest strips that fit, all of one height (one input shape, so one plan for the runner), spread evenly:
  // a short last strip would cost a run of its own shape for a few rows.
  const int count = (height - overlap + (max_rows - overlap) - 1) / (max_rows - overlap);
  const int rows = (height + (count - 1) * overlap + count - 1) / count;
  std::vector<DetectorStrip> strips(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    DetectorStrip& strip = strips[static_cast<std::size_t>(i)];
    strip.top = i + 1 == count ? height - rows : i * (rows - overlap);
    strip.height = rows;
  }
  // Each core ends halfway through the rows its strip shares with the next.
  for (std::size_t i = 0; i < strips.size(); ++i) {
    strips[i].core_top = i == 0 ? 0 : strips[i - 1].core_bottom;
    strips[i].core_bottom =
        i + 1 == strips.size() ? height : (strips[i + 1].top + strips[i].top + strips[i].height) / 2;
  }
  return strips;
}

DetectorFrame detector_frame_strip(const DetectorFrame& whole, const DetectorStrip& strip, int pad) {
  DetectorFrame frame = whole;
  frame.strip_top = strip.top;
  frame.strip_height = strip.height;
  frame.input_height = round_up(strip.height + 2 * pad, kAlignment);
  return frame;
}

DetectorFrame detector_frame_plan(int64_t image_width, int64_t image_height, const DetectorSizing& sizing) {
  const double long_side = static_cast<double>(std::max<int64_t>(std::max(image_width, image_height), 1));
  double scale = 1.0;
  if (sizing.min_long_side > 0 && long_side < sizing.min_long_side) {
    scale = std::min(sizing.min_long_side / long_side, std::max(sizing.max_upscale, 1.0));
  }
  const int limit = sizing.first_max_long_side;
  if (limit > 0 && long_side * scale > limit) scale = limit / long_side;
  if (sizing.long_side_grid > 0) {
    const int canvas = round_up(static_cast<int>(std::lround(long_side * scale)) + 2 * sizing.pad, kAlignment);
    const int snapped = canvas / sizing.long_side_grid * sizing.long_side_grid;
    // Half a pixel short of the snapped side, so that rounding the content cannot step over it.
    const double snapped_scale = (snapped - 2 * sizing.pad - 0.5) / long_side;
    if (snapped > 2 * sizing.pad && snapped_scale < scale && snapped_scale >= scale * (1 - sizing.max_grid_shrink)) {
      scale = snapped_scale;
    }
  }
  return detector_frame_at_scale(image_width, image_height, scale, sizing.pad);
}

int detector_canvas_side(int needed, const DetectorSizing& sizing) {
  const int aligned = round_up(needed, kAlignment);
  const int step = sizing.canvas_coarse_step > 0 && aligned > sizing.canvas_coarse_from ? sizing.canvas_coarse_step
                                                                                        : sizing.canvas_step;
  return step > kAlignment ? round_up(aligned, step) : aligned;
}

namespace {

// The canvas side for `needed` pixels of image and pad, and the content that fills it: `content` itself on a side
// widened to its step, less where the side is shrunk to the step below (see detector_frame_fitted).
std::pair<int, int> fitted_side(int needed, int content, const DetectorSizing& sizing) {
  const int widened = detector_canvas_side(needed, sizing);
  int below = widened - kAlignment;  // the largest step under `widened`
  while (below > 0 && detector_canvas_side(below, sizing) == widened) below -= kAlignment;
  if (below > 0) {
    below = detector_canvas_side(below, sizing);
    const int shrunk = content - (needed - below);
    if (shrunk > 0 && below >= needed * (1 - sizing.max_canvas_shrink) &&
        widened >= needed * (1 + sizing.min_canvas_widening_to_shrink)) {
      return {below, shrunk};
    }
  }
  return {widened, content};
}

}  // namespace

DetectorFrame detector_frame_fitted(const DetectorFrame& frame, const DetectorSizing& sizing) {
  DetectorFrame fitted = frame;
  const auto [width, content_width] =
      fitted_side(frame.content_width + 2 * frame.pad_left, frame.content_width, sizing);
  fitted.input_width = width;
  fitted.content_width = content_width;
  fitted.strip_width = content_width;
  fitted.scale_x = static_cast<double>(content_width) / static_cast<double>(std::max<int64_t>(frame.image_width, 1));
  if (detector_frame_strips(fitted, sizing).size() > 1) return fitted;
  const auto [height, content_height] =
      fitted_side(frame.content_height + 2 * frame.pad_top, frame.content_height, sizing);
  fitted.input_height = height;
  fitted.content_height = content_height;
  fitted.strip_height = content_height;
  fitted.scale_y = static_cast<double>(content_height) / static_cast<double>(std::max<int64_t>(frame.image_height, 1));
  return fitted;
}

namespace {

// One side of a window (see detector_frame_window) over `length` scaled pixels whose text spans [low, high):
// its first pixel, its length, the border colour before it and its canvas side.
struct WindowSide {
  int start = 0;
  int length = 0;
  int pad_before = 0;
  int canvas = 0;
};

WindowSide window_side(int length, double low, double high, int margin, int pad, const DetectorSizing& sizing) {
  int start = std::clamp(static_cast<int>(std::floor(low)) - margin, 0, length);
  int end = std::clamp(static_cast<int>(std::ceil(high)) + margin, start, length);
  const int pad_before = start == 0 ? pad : 0;
  const int pad_after = end == length ? pad : 0;
  const int canvas = detector_canvas_side(end - start + pad_before + pad_after, sizing);
  // The canvas's spare pixels show the image around the window, evenly on both sides where it reaches.
  int spare = canvas - (end - start + pad_before + pad_after);
  const int before = std::min(start, spare / 2);
  start -= before;
  spare -= before;
  const int after = std::min(length - end, spare);
  end += after;
  spare -= after;
  const int more_before = std::min(start, spare);
  start -= more_before;
  return WindowSide{start, end - start, pad_before, canvas};
}

}  // namespace

DetectorFrame detector_frame_window(const DetectorFrame& whole, const PixelBox& text, int margin,
                                    const DetectorSizing& sizing) {
  const WindowSide x = window_side(whole.content_width, text.left * whole.scale_x, text.right * whole.scale_x, margin,
                                   whole.pad_left, sizing);
  const WindowSide y = window_side(whole.content_height, text.top * whole.scale_y, text.bottom * whole.scale_y, margin,
                                   whole.pad_top, sizing);
  if (x.length == whole.content_width && y.length == whole.content_height) return whole;
  DetectorFrame window = whole;
  window.strip_left = x.start;
  window.strip_width = x.length;
  window.pad_left = x.pad_before;
  window.input_width = x.canvas;
  window.strip_top = y.start;
  window.strip_height = y.length;
  window.pad_top = y.pad_before;
  window.input_height = y.canvas;
  return window;
}

int detector_strip_overlap(const DetectorSizing& sizing) {
  return static_cast<int>(std::max(sizing.strip_overlap_text_heights * sizing.target_text_height,
                                   static_cast<double>(sizing.strip_overlap_min_rows)));
}

std::vector<DetectorStrip> detector_frame_strips(const DetectorFrame& frame, const DetectorSizing& sizing) {
  const int64_t strip_pixels =
      sizing.max_strip_pixels > 0 ? sizing.max_strip_pixels : int64_t{frame.content_width} * frame.content_height;
  return detector_strips(frame.content_width, frame.content_height, strip_pixels, detector_strip_overlap(sizing));
}

DetectorFrame detector_frame_first(int64_t image_width, int64_t image_height, double ink_size,
                                   const DetectorSizing& sizing) {
  const DetectorFrame planned = detector_frame_plan(image_width, image_height, sizing);
  if (sizing.target_text_height <= 0 || sizing.first_ink_height <= 0 || ink_size <= 0) return planned;
  const double long_side = static_cast<double>(std::max<int64_t>(std::max(image_width, image_height), 1));
  const double scale =
      std::max(sizing.first_ink_height / ink_size, std::min(1.0, sizing.min_long_side_second / long_side));
  if (scale >= std::max(planned.scale_x, planned.scale_y) * (1 - sizing.rescale_tolerance)) return planned;
  return detector_frame_at_scale(image_width, image_height, scale, sizing.pad);
}

std::vector<cv::Rect> ink_component_boxes(const Image& image, int max_long_side, double& scale) {
  scale = 1.0;
  if (image.width <= 0 || image.height <= 0) return {};
  const double long_side = static_cast<double>(std::max(image.width, image.height));
  if (max_long_side > 0) scale = std::min(1.0, max_long_side / long_side);
  const cv::Mat source(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                       const_cast<uint8_t*>(image.rgb.data()));  // only read
  cv::Mat grey;
  cv::cvtColor(source, grey, cv::COLOR_RGB2GRAY);
  if (scale < 1.0) {
    cv::Mat small;
    cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
    grey = small;
  }
  if (grey.rows < 2 || grey.cols < 2) return {};
  cv::Mat ink;
  const double threshold = cv::threshold(grey, ink, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  if (grey_border_median(grey) > threshold) ink = 255 - ink;
  // findContours runs on one thread, as the process does.
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(ink, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Rect> boxes;
  for (std::size_t k = 0; k < contours.size(); ++k) {
    if (hierarchy[k][3] < 0) boxes.push_back(cv::boundingRect(contours[k]));
  }
  return boxes;
}

InkMeasure ink_measure(const Image& image, int max_long_side) {
  double scale = 1.0;
  std::vector<double> sizes;
  for (const cv::Rect& box : ink_component_boxes(image, max_long_side, scale)) {
    const double size = std::max(box.width, box.height);
    if (size > 2) sizes.push_back(size);
  }
  InkMeasure measure;
  if (sizes.empty()) return measure;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  measure.components = static_cast<int64_t>(sizes.size());
  measure.median_size = sizes[sizes.size() / 2] / scale;
  return measure;
}

double ink_median_size(const Image& image, int max_long_side) { return ink_measure(image, max_long_side).median_size; }

double detector_target_scale(int64_t image_width, int64_t image_height, double median_height,
                             const DetectorSizing& sizing) {
  if (sizing.target_text_height <= 0 || median_height <= 0) return 0;
  const double long_side = static_cast<double>(std::max<int64_t>(std::max(image_width, image_height), 1));
  double scale = sizing.target_text_height / median_height;
  if (sizing.target_area_pixels > 0) {
    const double area = static_cast<double>(std::max<int64_t>(image_width, 1)) *
                        static_cast<double>(std::max<int64_t>(image_height, 1));
    const double within_area = std::sqrt(static_cast<double>(sizing.target_area_pixels) / area);
    scale = std::min(scale, std::max(within_area, sizing.min_target_text_height / median_height));
  }
  scale = std::min(scale, std::max(sizing.max_upscale, 1.0));
  const int limit = sizing.max_tiled_long_side;
  if (limit > 0) scale = std::min(scale, limit / long_side);
  return std::max(scale, std::min(1.0, sizing.min_long_side_second / long_side));
}

double detector_second_scale(const DetectorFrame& first, double median_height, const DetectorSizing& sizing) {
  const double scale = detector_target_scale(first.image_width, first.image_height, median_height, sizing);
  if (scale <= 0) return 0;
  const double first_scale = std::max(first.scale_x, first.scale_y);
  if (std::fabs(scale / first_scale - 1.0) <= sizing.rescale_tolerance) return 0;
  return scale;
}

DetectorFrame detector_frame_single(int64_t image_width, int64_t image_height, const InkMeasure& ink,
                                    const DetectorSizing& sizing) {
  if (sizing.ink_height_ratio <= 0 || ink.components < std::max<int64_t>(sizing.min_ink_components, 1)) return {};
  const double scale =
      detector_target_scale(image_width, image_height, sizing.ink_height_ratio * ink.median_size, sizing);
  if (scale <= 0) return {};
  const DetectorFrame planned = detector_frame_plan(image_width, image_height, sizing);
  // Only where it shrinks the image below the first pass's plan (see DetectorSizing::ink_height_ratio).
  if (scale >= std::max(planned.scale_x, planned.scale_y) * (1 - sizing.rescale_tolerance)) return {};
  return detector_frame_at_scale(image_width, image_height, scale, sizing.pad);
}

cv::Mat detector_scaled_image(const Image& image, const DetectorFrame& frame) {
  // The source is only read: OpenCV's header over it does not copy and is never written through.
  const cv::Mat source(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                       const_cast<uint8_t*>(image.rgb.data()));
  if (frame.content_width == source.cols && frame.content_height == source.rows) return source;
  cv::Mat scaled;
  const bool shrinking = frame.content_width < source.cols;
  cv::resize(source, scaled, cv::Size(frame.content_width, frame.content_height), 0, 0,
             shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
  return scaled;
}

void detector_input_allocate(const DetectorFrame& frame, runner::Tensor& input) {
  input.shape = {1, 3, frame.input_height, frame.input_width};
  input.data.resize(3 * static_cast<std::size_t>(frame.input_width) * static_cast<std::size_t>(frame.input_height));
}

namespace {

// Fills the canvas rows [y0, y1) of the detector tensor (allocated for `frame`) with `table`'s values of the
// background and of the strip of `scaled` (see detector_input_fill).
void detector_input_fill_rows(const cv::Mat& scaled, const std::array<uint8_t, 3>& background,
                              const DetectorFrame& frame, const std::array<std::array<float, 256>, 3>& table,
                              runner::Tensor& input, int y0, int y1) {
  const std::size_t width = static_cast<std::size_t>(frame.input_width);
  const std::size_t plane = width * static_cast<std::size_t>(frame.input_height);
  const int rows = std::min(frame.strip_height, scaled.rows - frame.strip_top);
  const int columns = std::min(frame.strip_width, scaled.cols - frame.strip_left);
  for (std::size_t c = 0; c < 3; ++c) {
    // Tensor channel c holds source channel 2 - c (B, G, R from RGB).
    const std::array<float, 256>& map = table[c];
    float* channel = input.data.data() + c * plane;
    std::fill(channel + static_cast<std::size_t>(y0) * width, channel + static_cast<std::size_t>(y1) * width,
              map[background[2 - c]]);
    for (int y = std::max(y0 - frame.pad_top, 0); y < std::min(y1 - frame.pad_top, rows); ++y) {
      const uint8_t* row = scaled.ptr<uint8_t>(y + frame.strip_top) + static_cast<std::ptrdiff_t>(frame.strip_left) * 3;
      float* out =
          channel + static_cast<std::size_t>(y + frame.pad_top) * width + static_cast<std::size_t>(frame.pad_left);
      for (int x = 0; x < columns; ++x) out[x] = map[row[x * 3 + static_cast<int>(2 - c)]];
    }
  }
}

// The tensor's value of each byte, per tensor channel (whose source channel is 2 - c).
std::array<std::array<float, 256>, 3> detector_input_table() {
  static constexpr std::array<float, 3> kMean{0.485f, 0.456f, 0.406f};
  static constexpr std::array<float, 3> kStd{0.229f, 0.224f, 0.225f};
  std::array<std::array<float, 256>, 3> table;
  for (std::size_t c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v)
      table[c][static_cast<std::size_t>(v)] = (static_cast<float>(v) / 255.0f - kMean[c]) / kStd[c];
  }
  return table;
}

// Canvas rows a worker fills at a time: small enough to share a strip's rows evenly among 4 workers.
constexpr int kFillRows = 64;

}  // namespace

void detector_input_fill(const cv::Mat& scaled, const std::array<uint8_t, 3>& background, const DetectorFrame& frame,
                         runner::Tensor& input) {
  detector_input_allocate(frame, input);
  detector_input_fill_rows(scaled, background, frame, detector_input_table(), input, 0, frame.input_height);
}

void detector_input_fill(const cv::Mat& scaled, const std::array<uint8_t, 3>& background, const DetectorFrame& frame,
                         runner::Tensor& input, WorkerPool& pool) {
  detector_input_allocate(frame, input);
  const std::array<std::array<float, 256>, 3> table = detector_input_table();
  const int height = frame.input_height;
  pool.run(static_cast<std::size_t>((height + kFillRows - 1) / kFillRows), [&](std::size_t part, int) {
    const int y0 = static_cast<int>(part) * kFillRows;
    detector_input_fill_rows(scaled, background, frame, table, input, y0, std::min(y0 + kFillRows, height));
  });
}

void detector_input_fill(const Image& image, const DetectorFrame& frame, runner::Tensor& input) {
  detector_input_fill(detector_scaled_image(image, frame), detector_border_colour(image), frame, input);
}

std::vector<TextRegion> detection_regions(const float* probabilities, int map_width, int map_height,
                                          const DetectorFrame& frame, const DetectionSettings& settings) {
  std::vector<TextRegion> regions;
  if (map_width <= 0 || map_height <= 0) return regions;
  // A header over the caller's map: only read.
  const cv::Mat map(map_height, map_width, CV_32FC1, const_cast<float*>(probabilities));
  cv::Mat bitmap;
  cv::compare(map, cv::Scalar(settings.threshold), bitmap, cv::CMP_GT);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  const double image_width = static_cast<double>(frame.image_width);
  const double image_height = static_cast<double>(frame.image_height);
  const std::size_t count = std::min(contours.size(), static_cast<std::size_t>(std::max(settings.max_candidates, 0)));
  for (std::size_t k = 0; k < count; ++k) {
    const cv::RotatedRect rect = cv::minAreaRect(contours[k]);
    if (std::min(rect.size.width, rect.size.height) < settings.min_side) continue;
    const float score = mean_inside(map, ordered_corners(rect));
    if (score < settings.box_threshold) continue;

    // Expansion of the rectangle by `distance` on every side: the minimum-area rectangle of the rounded offset
    // polygon is the rectangle grown by the distance.
    const double area = static_cast<double>(rect.size.width) * rect.size.height;
    const double perimeter = 2.0 * (static_cast<double>(rect.size.width) + rect.size.height);
    if (perimeter <= 0) continue;
    const float distance = static_cast<float>(area * settings.unclip_ratio / perimeter);
    const cv::RotatedRect grown(
        rect.center, cv::Size2f(rect.size.width + 2 * distance, rect.size.height + 2 * distance), rect.angle);
    if (std::min(grown.size.width, grown.size.height) < settings.min_side + 2) continue;

    TextRegion region;
    region.score = score;
    const std::array<cv::Point2f, 4> corners = ordered_corners(grown);
    for (std::size_t i = 0; i < 4; ++i) {
      const double x = (corners[i].x - frame.pad_left + frame.strip_left) / frame.scale_x;
      const double y = (corners[i].y - frame.pad_top + frame.strip_top) / frame.scale_y;
      region.corners[i] = PixelPoint{std::clamp(x, 0.0, image_width), std::clamp(y, 0.0, image_height)};
    }
    const PixelBox bounds = text_region_bounds(region);
    const double min_box = settings.min_box_pixels;
    if (bounds.right - bounds.left <= min_box || bounds.bottom - bounds.top <= min_box) continue;
    regions.push_back(region);
  }
  return regions;
}

std::vector<TextRegion> text_regions_join_lines(std::vector<TextRegion> regions, const LineJoining& joining) {
  if (joining.max_gap_ratio <= 0) return regions;
  const auto horizontal = [&](const TextRegion& r) {
    const double dx = r.corners[1].x - r.corners[0].x;
    const double dy = r.corners[1].y - r.corners[0].y;
    return dx > 0 && std::fabs(dy) <= joining.max_slope * dx;
  };
  const auto joinable = [&](const TextRegion& a, const TextRegion& b) {
    if (!horizontal(a) || !horizontal(b)) return false;
    const PixelBox p = text_region_bounds(a);
    const PixelBox q = text_region_bounds(b);
    const double hp = p.bottom - p.top;
    const double hq = q.bottom - q.top;
    const double low = std::min(hp, hq);
    if (low <= 0 || std::max(hp, hq) > joining.max_height_ratio * low) return false;
    const double vertical = std::min(p.bottom, q.bottom) - std::max(p.top, q.top);
    if (vertical < joining.min_vertical_overlap * low) return false;
    const double gap = std::max(p.left, q.left) - std::min(p.right, q.right);
    return gap <= joining.max_gap_ratio * low;
  };
  const auto join = [](const TextRegion& a, const TextRegion& b) {
    std::vector<cv::Point2f> points;
    for (const TextRegion* r : {&a, &b}) {
      for (const PixelPoint& p : r->corners) points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    TextRegion joined;
    joined.score = std::max(a.score, b.score);
    const std::array<cv::Point2f, 4> corners = ordered_corners(cv::minAreaRect(points));
    for (std::size_t i = 0; i < 4; ++i) joined.corners[i] = PixelPoint{corners[i].x, corners[i].y};
    return joined;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < regions.size() && !changed; ++i) {
      for (std::size_t j = i + 1; j < regions.size() && !changed; ++j) {
        if (!joinable(regions[i], regions[j])) continue;
        regions[i] = join(regions[i], regions[j]);
        regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(j));
        changed = true;
      }
    }
  }
  return regions;
}

namespace {

TextRegion box_region(double left, double top, double right, double bottom, float score) {
  TextRegion region;
  region.score = score;
  region.corners = {PixelPoint{left, top}, PixelPoint{right, top}, PixelPoint{right, bottom}, PixelPoint{left, bottom}};
  return region;
}

// The ink of the image's pixels [x0, x1) × [y0, y1): the pixels of the Otsu class that the rectangle's border
// does not hold (dark text on a light background or light on dark alike), counted per column, and the first and
// last rows holding any (last_row < first_row: none).
struct InkProfile {
  std::vector<int> columns;
  int first_row = 0;
  int last_row = -1;
};

InkProfile ink_profile(const cv::Mat& image, int x0, int y0, int x1, int y1) {
  InkProfile ink;
  if (x1 <= x0 || y1 <= y0) return ink;
  cv::Mat grey;
  cv::cvtColor(image(cv::Rect(x0, y0, x1 - x0, y1 - y0)), grey, cv::COLOR_RGB2GRAY);
  cv::Mat binary;
  const double threshold = cv::threshold(grey, binary, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU);
  const uint8_t ink_value = grey_border_median(grey) > threshold ? 0 : 1;
  ink.columns.assign(static_cast<std::size_t>(grey.cols), 0);
  ink.first_row = grey.rows;
  for (int y = 0; y < grey.rows; ++y) {
    const uint8_t* row = binary.ptr<uint8_t>(y);
    bool any = false;
    for (int x = 0; x < grey.cols; ++x) {
      if (row[x] != ink_value) continue;
      ++ink.columns[static_cast<std::size_t>(x)];
      any = true;
    }
    if (any) {
      ink.first_row = std::min(ink.first_row, y);
      ink.last_row = y;
    }
  }
  return ink;
}

// The pixel rectangle of a region's bounds, clipped to the image: x0, y0, x1, y1.
std::array<int, 4> pixel_rect(const PixelBox& box, const cv::Mat& image) {
  return {std::max(0, static_cast<int>(std::floor(box.left))), std::max(0, static_cast<int>(std::floor(box.top))),
          std::min(image.cols, static_cast<int>(std::ceil(box.right))),
          std::min(image.rows, static_cast<int>(std::ceil(box.bottom)))};
}

// The parts of one region (see text_regions_split_at_gaps); the region alone when it has no wide gap.
std::vector<TextRegion> split_region(const cv::Mat& image, const TextRegion& region, const ColumnSplitting& splitting) {
  const PixelBox box = text_region_bounds(region);
  const double dx = region.corners[1].x - region.corners[0].x;
  const double dy = region.corners[1].y - region.corners[0].y;
  const auto [x0, y0, x1, y1] = pixel_rect(box, image);
  if (dx <= 0 || std::fabs(dy) > splitting.max_slope * dx || x1 - x0 < 2 * (y1 - y0) || y1 - y0 < 4) return {region};
  const InkProfile ink = ink_profile(image, x0, y0, x1, y1);
  const std::vector<int>& column = ink.columns;
  if (ink.last_row < ink.first_row) return {region};
  const double ink_height = ink.last_row - ink.first_row + 1;
  const double blank = splitting.blank_column_ink * ink_height;
  const auto inked = [&](int x) { return column[static_cast<std::size_t>(x)] > blank; };
  // Runs of ink columns separated by blanks wider than the limit: [begin, end) in crop columns.
  std::vector<std::pair<int, int>> parts;
  int last_ink = -1;
  for (int x = 0; x < static_cast<int>(column.size()); ++x) {
    if (!inked(x)) continue;
    if (parts.empty() || x - last_ink - 1 > splitting.max_blank_ratio * ink_height) parts.emplace_back(x, x + 1);
    parts.back().second = x + 1;
    last_ink = x;
  }
  if (parts.size() < 2) return {region};
  const double margin = std::max(0.0, x0 + parts.front().first - box.left);
  std::vector<TextRegion> split;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const double before = i == 0 ? margin : std::min(margin, 0.5 * (parts[i].first - parts[i - 1].second));
    const double after = i + 1 == parts.size() ? std::max(0.0, box.right - (x0 + parts[i].second))
                                               : std::min(margin, 0.5 * (parts[i + 1].first - parts[i].second));
    split.push_back(box_region(std::max(box.left, x0 + parts[i].first - before), box.top,
                               std::min(box.right, x0 + parts[i].second + after), box.bottom, region.score));
  }
  return split;
}

}  // namespace

std::vector<TextRegion> text_regions_split_at_gaps(const Image& image, std::vector<TextRegion> regions,
                                                   const ColumnSplitting& splitting) {
  if (splitting.max_blank_ratio <= 0 || image.width <= 0 || image.height <= 0) return regions;
  const cv::Mat pixels(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                       const_cast<uint8_t*>(image.rgb.data()));  // only read
  std::vector<TextRegion> split;
  split.reserve(regions.size());
  for (const TextRegion& region : regions) {
    for (TextRegion& part : split_region(pixels, region, splitting)) split.push_back(part);
  }
  return split;
}

std::vector<TextRegion> text_regions_drop_cut_lines(const Image& image, std::vector<TextRegion> regions,
                                                    const CutLineSettings& settings) {
  if (settings.min_height_share <= 0 || regions.size() < 2) return regions;
  const cv::Mat pixels(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                       const_cast<uint8_t*>(image.rgb.data()));  // only read
  std::vector<int> heights;
  std::vector<bool> cut;
  for (const TextRegion& region : regions) {
    const auto [x0, y0, x1, y1] = pixel_rect(text_region_bounds(region), pixels);
    const InkProfile ink = ink_profile(pixels, x0, y0, x1, y1);
    heights.push_back(std::max(0, ink.last_row - ink.first_row + 1));
    // Its ink reaches the image's first or last row.
    const bool at_top = y0 == 0 && ink.first_row == 0;
    const bool at_bottom = y1 == pixels.rows && y0 + ink.last_row == pixels.rows - 1;
    cut.push_back(ink.last_row >= ink.first_row && (at_top || at_bottom));
  }
  std::vector<int> sorted = heights;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double limit = settings.min_height_share * sorted[sorted.size() / 2];
  std::vector<TextRegion> kept;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (!cut[i] || heights[i] >= limit) kept.push_back(regions[i]);
  }
  return kept;
}

TextRegion text_region_lengthened(const TextRegion& region, double extension, double min_length_ratio,
                                  int64_t image_width, int64_t image_height) {
  const PixelPoint& a = region.corners[0];
  const PixelPoint& b = region.corners[1];
  const double length = std::hypot(b.x - a.x, b.y - a.y);
  const double height = text_region_height(region);
  // Only lines: a region of one or two characters lengthened reads its neighbours instead.
  if (extension <= 0 || length < min_length_ratio * height) return region;
  const double shift = extension * height;
  const double ux = (b.x - a.x) / length * shift;
  const double uy = (b.y - a.y) / length * shift;
  TextRegion longer = region;
  const double w = static_cast<double>(image_width);
  const double h = static_cast<double>(image_height);
  for (std::size_t i = 0; i < 4; ++i) {
    const double sign = (i == 1 || i == 2) ? 1.0 : -1.0;  // right corners move on, left corners back
    longer.corners[i].x = std::clamp(region.corners[i].x + sign * ux, 0.0, w);
    longer.corners[i].y = std::clamp(region.corners[i].y + sign * uy, 0.0, h);
  }
  return longer;
}

double text_region_height(const TextRegion& region) {
  const auto length = [&](std::size_t a, std::size_t b) {
    return std::hypot(region.corners[a].x - region.corners[b].x, region.corners[a].y - region.corners[b].y);
  };
  return std::min(std::max(length(0, 3), length(1, 2)), std::max(length(0, 1), length(2, 3)));
}

PixelBox text_region_bounds(const TextRegion& region) {
  PixelBox box{region.corners[0].x, region.corners[0].y, region.corners[0].x, region.corners[0].y};
  for (const PixelPoint& p : region.corners) {
    box.left = std::min(box.left, p.x);
    box.top = std::min(box.top, p.y);
    box.right = std::max(box.right, p.x);
    box.bottom = std::max(box.bottom, p.y);
  }
  return box;
}

namespace {

// The detector's runs over one image: the model and its buffers, the image and the level's tuning.
struct DetectorRun {
  runner::Model& detector;
  runner::Tensor& input;
  runner::Tensor& output;
  const Image& image;
  const RecognitionTuning& tuning;
  WorkerPool* pool;  // null: all on the calling thread
};

// Runs the detector over the canvas of `part` (a strip or window of `frame`'s scaled image, which `scaled` holds
// once made, released after the run when `last`); adds the regions whose centre row in the scaled image lies in
// [core_top, core_bottom) to `regions`, in image pixels.
bool detect_canvas(DetectorRun& run, const DetectorFrame& frame, const DetectorFrame& part,
                   const std::array<uint8_t, 3>& background, cv::Mat& scaled, bool last, int core_top, int core_bottom,
                   std::vector<TextRegion>& regions, std::string& error) {
  if (run.pool == nullptr) {
    if (scaled.empty()) scaled = detector_scaled_image(run.image, frame);
    detector_input_fill(scaled, background, part, run.input);
  } else {
    // The plan for the canvas's shape is made here (a run would make it first, on this thread) while the helpers
    // scale the image and lay out the input's memory; then all fill its rows.
    const bool scaling = scaled.empty();
    run.pool->run(
        2,
        [&](std::size_t task, int) {
          if (task == 0 && scaling) scaled = detector_scaled_image(run.image, frame);
          if (task == 1) detector_input_allocate(part, run.input);
        },
        [&] {
          // A failure here is the run's to report: it meets the same one.
          static_cast<void>(run.detector.prepare({1, 3, part.input_height, part.input_width}));
        });
    detector_input_fill(scaled, background, part, run.input, *run.pool);
  }
  if (last) scaled.release();  // read no more: not kept beside the detector's buffers
  // The input is given back before the detector's buffers fill: each canvas fills it anew.
  if (!model_succeeded(run.detector.run(std::move(run.input), run.output), error)) return false;
  const std::vector<int64_t>& shape = run.output.shape;
  if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] != part.input_height ||
      shape[3] != part.input_width) {
    error = "the detection model's output does not match its input";
    return false;
  }
  for (const TextRegion& region :
       detection_regions(run.output.data.data(), part.input_width, part.input_height, part, run.tuning.detection)) {
    const PixelBox box = text_region_bounds(region);
    const double centre = 0.5 * (box.top + box.bottom) * frame.scale_y;
    if (centre >= core_top && centre < core_bottom) regions.push_back(region);
  }
  return true;
}

// Runs the detector over the image scaled as `planned` says, fitted to the canvas steps (detector_frame_fitted), in
// one run or in strips (see DetectorSizing); fills `regions` in image pixels.
bool detect_at(DetectorRun& run, const DetectorFrame& planned, std::vector<TextRegion>& regions, std::string& error) {
  regions.clear();
  const DetectorSizing& sizing = run.tuning.sizing;
  const DetectorFrame frame = detector_frame_fitted(planned, sizing);
  cv::Mat scaled;
  const std::array<uint8_t, 3> background = detector_border_colour(run.image);
  const std::vector<DetectorStrip> strips = detector_frame_strips(frame, sizing);
  for (const DetectorStrip& strip : strips) {
    DetectorFrame part = detector_frame_strip(frame, strip, sizing.pad);
    part.input_width = detector_canvas_side(part.input_width, sizing);
    part.input_height = detector_canvas_side(part.input_height, sizing);
    if (!detect_canvas(run, frame, part, background, scaled, &strip == &strips.back(), strip.core_top,
                       strip.core_bottom, regions, error)) {
      return false;
    }
  }
  return true;
}

// The canvas pixels that detect_at spends on the image scaled as `planned` says.
int64_t detect_at_pixels(const DetectorFrame& planned, const DetectorSizing& sizing) {
  const DetectorFrame frame = detector_frame_fitted(planned, sizing);
  int64_t pixels = 0;
  for (const DetectorStrip& strip : detector_frame_strips(frame, sizing)) {
    const DetectorFrame part = detector_frame_strip(frame, strip, sizing.pad);
    pixels += int64_t{detector_canvas_side(part.input_width, sizing)} * detector_canvas_side(part.input_height, sizing);
  }
  return pixels;
}

// The second pass at `frame` (the whole image at its scale): over the window that holds the first pass's regions
// (`found`, whose median height is `height` image pixels) when that saves enough of the canvas (see
// DetectorSizing::text_window_margin), else as detect_at.
bool detect_second_pass(DetectorRun& run, const DetectorFrame& frame, double height, std::vector<TextRegion>& found,
                        std::string& error) {
  const DetectorSizing& sizing = run.tuning.sizing;
  if (sizing.text_window_margin <= 0 || found.empty()) return detect_at(run, frame, found, error);
  PixelBox text = text_region_bounds(found.front());
  for (const TextRegion& region : found) {
    const PixelBox box = text_region_bounds(region);
    text = PixelBox{std::min(text.left, box.left), std::min(text.top, box.top), std::max(text.right, box.right),
                    std::max(text.bottom, box.bottom)};
  }
  const int margin = static_cast<int>(std::ceil(sizing.text_window_margin * height * frame.scale_y));
  const DetectorFrame window = detector_frame_window(frame, text, margin, sizing);
  const int64_t window_pixels = int64_t{window.input_width} * window.input_height;
  if (window_pixels > sizing.max_strip_pixels ||
      static_cast<double>(window_pixels) >
          (1 - sizing.min_text_window_saving) * static_cast<double>(detect_at_pixels(frame, sizing))) {
    return detect_at(run, frame, found, error);
  }
  found.clear();
  cv::Mat scaled;
  return detect_canvas(run, window, window, detector_border_colour(run.image), scaled, true, 0, window.content_height,
                       found, error);
}

// The first pass (shrunk where the ink says the text is large, see detector_frame_first; run again as planned when
// that finds nothing), and its enlarged retry when it finds nothing in a small image; `frame` becomes the frame of
// the pass whose regions are kept.
bool detect_first_pass(DetectorRun& run, double ink_size, DetectorFrame& frame, std::vector<TextRegion>& regions,
                       std::string& error) {
  const DetectorSizing& sizing = run.tuning.sizing;
  frame = detector_frame_plan(run.image.width, run.image.height, sizing);
  if (sizing.target_text_height > 0 && sizing.first_ink_height > 0) {
    const DetectorFrame shrunk = detector_frame_first(run.image.width, run.image.height, ink_size, sizing);
    if (shrunk.scale_x < frame.scale_x) {
      if (!detect_at(run, shrunk, regions, error)) return false;
      if (!regions.empty()) {
        frame = shrunk;
        return true;
      }
    }
  }
  if (!detect_at(run, frame, regions, error)) return false;
  if (!regions.empty() || sizing.empty_retry_min_long_side <= 0) return true;
  DetectorSizing enlarged = sizing;
  enlarged.min_long_side = enlarged.empty_retry_min_long_side;
  const DetectorFrame retry = detector_frame_plan(run.image.width, run.image.height, enlarged);
  if (retry.scale_x <= frame.scale_x) return true;
  frame = retry;
  return detect_at(run, frame, regions, error);
}

double median_height(const std::vector<TextRegion>& regions) {
  std::vector<double> heights;
  heights.reserve(regions.size());
  for (const TextRegion& region : regions) heights.push_back(text_region_height(region));
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  return heights[heights.size() / 2];
}

}  // namespace

bool text_detection_run(runner::Model& detector, const Image& image, const RecognitionTuning& tuning,
                        runner::Tensor& input, runner::Tensor& output, std::vector<DetectedLine>& lines,
                        std::string& error, WorkerPool* pool) {
  lines.clear();
  DetectorRun run{detector, input, output, image, tuning, pool};
  const DetectorSizing& sizing = tuning.sizing;
  // The passes that only find the text at a scale chosen for it run in bf16 where the arithmetic says so; the
  // first of two passes measures it in the model's own precision.
  const runner::precision usual = detector.current_precision();
  const bool in_bf16 = tuning.arithmetic.detector_second_pass_bf16 && usual == runner::precision::f32 &&
                       runner::cpu_runs_natively(runner::precision::bf16);
  const auto finding = [&](const auto& pass) {
    if (in_bf16 && !model_succeeded(detector.set_precision(runner::precision::bf16), error)) return false;
    const bool detected = pass();
    if (in_bf16 && !model_succeeded(detector.set_precision(usual), error)) return false;
    return detected;
  };
  const bool measuring_ink =
      sizing.target_text_height > 0 && (sizing.first_ink_height > 0 || sizing.ink_height_ratio > 0);
  const InkMeasure ink = measuring_ink ? ink_measure(image, sizing.first_max_long_side) : InkMeasure{};
  DetectorFrame frame = detector_frame_single(image.width, image.height, ink, sizing);
  std::vector<TextRegion> regions;
  bool single = false;
  if (frame.image_width > 0) {
    if (!finding([&] { return detect_at(run, frame, regions, error); })) return false;
    single = !regions.empty();
  }
  if (!single && !detect_first_pass(run, ink.median_size, frame, regions, error)) return false;
  if (!regions.empty()) {
    // After a single pass, a second only where the ink's measure missed the text's height by more than it allows.
    DetectorSizing second = sizing;
    if (single) second.rescale_tolerance = sizing.single_pass_tolerance;
    const double scale = detector_second_scale(frame, median_height(regions), second);
    if (scale > 0) {
      const double height = median_height(regions);
      frame = detector_frame_at_scale(image.width, image.height, scale, sizing.pad);
      if (!finding([&] { return detect_second_pass(run, frame, height, regions, error); })) return false;
    }
  }
  regions = text_regions_join_lines(std::move(regions), tuning.joining);
  regions = text_regions_split_at_gaps(image, std::move(regions), tuning.splitting);
  regions = text_regions_drop_cut_lines(image, std::move(regions), tuning.cut_lines);
  lines.reserve(regions.size());
  for (const TextRegion& region : regions) {
    lines.push_back(
        DetectedLine{region, text_region_lengthened(region, tuning.crop_extension, tuning.crop_extension_min_length,
                                                    image.width, image.height)});
  }
  return true;
}

NormalizedBox normalized_box_from_pixels(const PixelBox& box, int64_t width, int64_t height) {
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  return NormalizedBox{box.left / w, (h - box.bottom) / h, (box.right - box.left) / w, (box.bottom - box.top) / h};
}

}  // namespace ocr::platform
