// Detection post-processing on synthetic probability maps, the detector's input size and tensor, crops and the
// recogniser's batch, and the box normalisation.
#include "ocr/platform/text_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/model_runs.h"
#include "ocr/platform/recognition_engine.h"
#include "ocr/platform/text_crop.h"

namespace ocr::platform {
namespace {

struct Blob {
  int left, top, right, bottom;  // inclusive map pixels
  float probability;
};

std::vector<float> map_with(int width, int height, const std::vector<Blob>& blobs) {
  std::vector<float> map(static_cast<std::size_t>(width * height), 0.02f);
  for (const Blob& b : blobs) {
    for (int y = b.top; y <= b.bottom; ++y) {
      for (int x = b.left; x <= b.right; ++x) map[static_cast<std::size_t>(y * width + x)] = b.probability;
    }
  }
  return map;
}

DetectorFrame identity_frame(int width, int height) {
  DetectorFrame frame;
  frame.image_width = width;
  frame.image_height = height;
  frame.content_width = width;
  frame.content_height = height;
  frame.input_width = width;
  frame.input_height = height;
  return frame;
}

// The box expected for a blob: the contour through the pixel centres spans (right - left) × (bottom - top), and
// grows on every side by area × 1.5 / perimeter.
PixelBox expected_box(const Blob& b) {
  const double w = b.right - b.left;
  const double h = b.bottom - b.top;
  const double d = w * h * 1.5 / (2 * (w + h));
  return PixelBox{b.left - d, b.top - d, b.right + d, b.bottom + d};
}

void expect_box_near(const PixelBox& actual, const PixelBox& expected, double tolerance) {
  EXPECT_NEAR(actual.left, expected.left, tolerance);
  EXPECT_NEAR(actual.top, expected.top, tolerance);
  EXPECT_NEAR(actual.right, expected.right, tolerance);
  EXPECT_NEAR(actual.bottom, expected.bottom, tolerance);
}

TEST(DetectionRegions, RectangleBecomesOneExpandedRegion) {
  const Blob blob{40, 20, 139, 39, 0.9f};
  const std::vector<float> map = map_with(256, 96, {blob});
  const auto regions = detection_regions(map.data(), 256, 96, identity_frame(256, 96), DetectionSettings{});
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_NEAR(regions[0].score, 0.9f, 1e-4);
  expect_box_near(text_region_bounds(regions[0]), expected_box(blob), 0.01);
  // Corners clockwise from the top-left one.
  const auto& c = regions[0].corners;
  EXPECT_LT(c[0].x, c[1].x);
  EXPECT_LT(c[1].y, c[2].y);
  EXPECT_GT(c[2].x, c[3].x);
  EXPECT_GT(c[3].y, c[0].y);
}

TEST(DetectionRegions, SeparateBlobsBecomeSeparateRegions) {
  const Blob upper{10, 10, 90, 25, 0.95f};
  const Blob lower{30, 60, 200, 80, 0.8f};
  const std::vector<float> map = map_with(256, 128, {upper, lower});
  auto regions = detection_regions(map.data(), 256, 128, identity_frame(256, 128), DetectionSettings{});
  ASSERT_EQ(regions.size(), 2u);
  if (text_region_bounds(regions[0]).top > text_region_bounds(regions[1]).top) std::swap(regions[0], regions[1]);
  expect_box_near(text_region_bounds(regions[0]), expected_box(upper), 0.01);
  expect_box_near(text_region_bounds(regions[1]), expected_box(lower), 0.01);
}

TEST(DetectionRegions, WeakAndTinyBlobsAreDropped) {
  const std::vector<float> map = map_with(256, 128,
                                          {
                                              {10, 10, 90, 25, 0.45f},   // above the threshold, mean below 0.6
                                              {10, 60, 90, 61, 0.99f},   // two pixels high
                                              {120, 60, 240, 90, 0.25f}  // below the threshold
                                          });
  EXPECT_TRUE(detection_regions(map.data(), 256, 128, identity_frame(256, 128), DetectionSettings{}).empty());
}

TEST(DetectionRegions, RegionAtTheBorderIsClampedToTheImage) {
  const Blob blob{0, 0, 59, 19, 0.9f};
  const std::vector<float> map = map_with(128, 64, {blob});
  const auto regions = detection_regions(map.data(), 128, 64, identity_frame(128, 64), DetectionSettings{});
  ASSERT_EQ(regions.size(), 1u);
  const PixelBox expected = expected_box(blob);
  expect_box_near(text_region_bounds(regions[0]), PixelBox{0, 0, expected.right, expected.bottom}, 0.01);
}

TEST(DetectionRegions, MapsBackThroughScaleAndPadding) {
  // The image was enlarged twice and put at (16, 16): map point m is image point (m - 16) / 2.
  DetectorFrame frame = identity_frame(100, 40);
  frame.scale_x = frame.scale_y = 2;
  frame.content_width = 200;
  frame.content_height = 80;
  frame.pad_left = frame.pad_top = 16;
  frame.input_width = 256;
  frame.input_height = 128;
  const Blob blob{60, 44, 175, 71, 0.9f};
  const std::vector<float> map = map_with(256, 128, {blob});
  const auto regions = detection_regions(map.data(), 256, 128, frame, DetectionSettings{});
  ASSERT_EQ(regions.size(), 1u);
  const PixelBox e = expected_box(blob);
  expect_box_near(text_region_bounds(regions[0]),
                  PixelBox{(e.left - 16) / 2, (e.top - 16) / 2, (e.right - 16) / 2, (e.bottom - 16) / 2}, 0.01);
}

TEST(DetectionRegions, MapsBackThroughAWindow) {
  // Columns 300.. and rows 40.. of the image enlarged twice, put at (0, 16): map point m is image point
  // ((m.x + 300) / 2, (m.y - 16 + 40) / 2).
  DetectorFrame frame = identity_frame(400, 100);
  frame.scale_x = frame.scale_y = 2;
  frame.content_width = 800;
  frame.content_height = 200;
  frame.strip_left = 300;
  frame.strip_width = 256;
  frame.strip_top = 40;
  frame.strip_height = 112;
  frame.pad_top = 16;
  frame.input_width = 256;
  frame.input_height = 128;
  const Blob blob{60, 44, 175, 71, 0.9f};
  const std::vector<float> map = map_with(256, 128, {blob});
  const auto regions = detection_regions(map.data(), 256, 128, frame, DetectionSettings{});
  ASSERT_EQ(regions.size(), 1u);
  const PixelBox e = expected_box(blob);
  expect_box_near(text_region_bounds(regions[0]),
                  PixelBox{(e.left + 300) / 2, (e.top + 24) / 2, (e.right + 300) / 2, (e.bottom + 24) / 2}, 0.01);
}

TEST(DetectorFramePlan, SizesAreMultiplesOf32AroundTheScaledImage) {
  struct Case {
    int64_t width, height;
    DetectorSizing sizing;
    int content_width, content_height, input_width, input_height;
  };
  const std::vector<Case> cases = {
      {100, 50, {.first_max_long_side = 960, .pad = 0}, 100, 50, 128, 64},
      {2000, 1000, {.first_max_long_side = 960, .pad = 0}, 960, 480, 960, 480},
      {300, 100, {.min_long_side = 960, .max_upscale = 2.0, .pad = 0}, 600, 200, 608, 224},
      {600, 100, {.min_long_side = 960, .max_upscale = 2.0, .pad = 32}, 960, 160, 1024, 224},
      {5120, 100, {.first_max_long_side = 2560, .pad = 16}, 2560, 50, 2592, 96},
      // On a grid of 128: 544 shrinks to 512 (4 %); 640 is on it already; 480 would need 384 (16 %), too much.
      {500,
       300,
       {.first_max_long_side = 960, .long_side_grid = 128, .max_grid_shrink = 0.12, .pad = 16},
       480,
       288,
       512,
       320},
      {600,
       300,
       {.first_max_long_side = 960, .long_side_grid = 128, .max_grid_shrink = 0.12, .pad = 16},
       600,
       300,
       640,
       352},
      {420,
       200,
       {.first_max_long_side = 960, .long_side_grid = 128, .max_grid_shrink = 0.12, .pad = 16},
       420,
       200,
       480,
       256},
  };
  for (const Case& c : cases) {
    const DetectorFrame f = detector_frame_plan(c.width, c.height, c.sizing);
    EXPECT_EQ(f.content_width, c.content_width) << c.width << "x" << c.height;
    EXPECT_EQ(f.content_height, c.content_height) << c.width << "x" << c.height;
    EXPECT_EQ(f.input_width, c.input_width) << c.width << "x" << c.height;
    EXPECT_EQ(f.input_height, c.input_height) << c.width << "x" << c.height;
    EXPECT_EQ(f.pad_left, c.sizing.pad);
    EXPECT_DOUBLE_EQ(f.scale_x, static_cast<double>(c.content_width) / static_cast<double>(c.width));
  }
}

TEST(DetectorCanvas, SidesWidenToTheSizingsSteps) {
  struct Case {
    int needed;
    DetectorSizing sizing;
    int side;
  };
  const DetectorSizing fine{.canvas_step = 128, .canvas_coarse_from = 768, .canvas_coarse_step = 256};
  const std::vector<Case> cases = {
      {1, fine, 128},
      {128, fine, 128},    // on a step already
      {129, fine, 256},    // one past it
      {700, fine, 768},    // below the coarse steps, to the fine step that reaches it
      {768, fine, 768},    // the last fine step
      {769, fine, 1024},   // aligned to 800, above 768: coarse
      {1030, fine, 1280},  // coarse
      {2560, fine, 2560},  // on a coarse step
      // Only aligned to 32: no steps, or steps of at most the alignment.
      {200, DetectorSizing{.canvas_step = 32, .canvas_coarse_from = 0, .canvas_coarse_step = 0}, 224},
      {200, DetectorSizing{.canvas_step = 0, .canvas_coarse_from = 0, .canvas_coarse_step = 0}, 224},
      // Coarse steps alone above their start.
      {200, DetectorSizing{.canvas_step = 0, .canvas_coarse_from = 256, .canvas_coarse_step = 512}, 224},
      {300, DetectorSizing{.canvas_step = 0, .canvas_coarse_from = 256, .canvas_coarse_step = 512}, 512},
  };
  for (const Case& c : cases) EXPECT_EQ(detector_canvas_side(c.needed, c.sizing), c.side) << c.needed;
}

// Every side the default levels give is one of few values: a canvas's shape comes from a short list whatever the
// image's size (each new shape costs the runner a plan).
TEST(DetectorCanvas, LevelsGiveFewSidesOverAllSizes) {
  for (const RecognitionLevel level : {RecognitionLevel::accurate, RecognitionLevel::fast}) {
    std::set<int> sides;
    for (int needed = 1; needed <= 2600; ++needed)
      sides.insert(detector_canvas_side(needed, recognition_tuning(level).sizing));
    EXPECT_LE(sides.size(), 16u);
    for (const int side : sides) EXPECT_EQ(side % 32, 0) << side;
  }
}

// A canvas side that widening would grow by a quarter or more, and that the step below is at most 8 % short of,
// is shrunk to that step by scaling the image down along that side alone; other sides are widened as before.
TEST(DetectorCanvas, SidesFarFromTheNextStepShrinkToTheStepBelow) {
  const DetectorSizing sizing{.canvas_step = 128,
                              .canvas_coarse_from = 512,
                              .canvas_coarse_step = 256,
                              .max_canvas_shrink = 0.08,
                              .min_canvas_widening_to_shrink = 0.25};
  struct Case {
    int content;  // pixels of scaled image along the side; the pad is 32 on each end
    int side;     // the canvas side
    int fitted;   // the content that goes on it
  };
  const std::vector<Case> cases = {
      {736, 768, 704},     // 800 needed: widened to 1024 would add 28 %, 768 is 4 % short of it: shrunk
      {706, 768, 704},     // 770 needed: 768 is 2 pixels short
      {771, 1024, 771},    // 835 needed: 768 is just over 8 % short: widened
      {660, 768, 660},     // 724 needed: a step within reach above, widened
      {1400, 1536, 1400},  // 1464 needed: widening adds 5 %: widened, however near the step below
      {1100, 1280, 1100},  // 1164 needed: 1024 is 12 % short: widened
      {300, 384, 300},     // 364 needed: 384 above
  };
  for (const Case& c : cases) {
    const DetectorFrame planned = detector_frame_at_scale(c.content, 100, 1.0, 32);
    const DetectorFrame fitted = detector_frame_fitted(planned, sizing);
    EXPECT_EQ(fitted.input_width, c.side) << c.content;
    EXPECT_EQ(fitted.content_width, c.fitted) << c.content;
    EXPECT_LE(fitted.content_width + 2 * fitted.pad_left, fitted.input_width) << c.content;
    // The map's points go back to the image at the scale of the content that was put on the canvas.
    EXPECT_DOUBLE_EQ(fitted.scale_x, static_cast<double>(c.fitted) / c.content) << c.content;
    EXPECT_EQ(fitted.content_height, 100) << c.content;
    EXPECT_EQ(fitted.input_height, 256) << c.content;  // 164 needed: widened to the step
  }
  // Off: every side widened.
  DetectorSizing off = sizing;
  off.max_canvas_shrink = 0;
  const DetectorFrame widened = detector_frame_fitted(detector_frame_at_scale(736, 736, 1.0, 32), off);
  EXPECT_EQ(widened.input_width, 1024);
  EXPECT_EQ(widened.content_width, 736);
  EXPECT_EQ(widened.input_height, 1024);
}

// The height of an image detected in strips is the strips' to choose: only its width is fitted.
TEST(DetectorCanvas, StrippedImagesKeepTheirHeight) {
  DetectorSizing sizing = recognition_tuning(RecognitionLevel::accurate).sizing;
  sizing.max_strip_pixels = 200'000;
  const DetectorFrame planned = detector_frame_at_scale(736, 1200, 1.0, sizing.pad);
  ASSERT_GT(detector_frame_strips(planned, sizing).size(), 1u);
  const DetectorFrame fitted = detector_frame_fitted(planned, sizing);
  EXPECT_EQ(fitted.input_width, 768);
  EXPECT_EQ(fitted.content_width, 736 - 32);
  EXPECT_EQ(fitted.content_height, 1200);
  EXPECT_EQ(fitted.strip_height, planned.strip_height);
  EXPECT_DOUBLE_EQ(fitted.scale_y, 1.0);
}

// The second pass's window over a 1000 × 600 image enlarged twice: the text grown by the margin, on canvas steps,
// filled out with the image around it, the pad of border colour only where it meets the image's edge.
TEST(DetectorWindow, HoldsTheTextGrownByTheMarginOnCanvasSteps) {
  const DetectorSizing sizing = recognition_tuning(RecognitionLevel::accurate).sizing;
  const DetectorFrame whole = detector_frame_at_scale(1000, 600, 2.0, 32);
  struct Case {
    PixelBox text;  // image pixels
    int left, width, pad_left, input_width, top, height, pad_top, input_height;
  };
  const std::vector<Case> cases = {
      // Scaled text 800..1200 × 400..600 grown by 40: 480 × 280 needed, canvases 512 × 384, the spare shared out.
      {{400, 200, 600, 300}, 744, 512, 0, 512, 308, 384, 0, 384},
      // At the image's left and top edges: the pad there, the spare all to the right and below.
      {{0, 0, 200, 100}, 0, 480, 32, 512, 0, 352, 32, 384},
      // Near the right edge: the window reaches it, with the pad after it, and is filled out to the left.
      {{800, 200, 990, 300}, 1520, 480, 0, 512, 308, 384, 0, 384},
  };
  for (const Case& c : cases) {
    const DetectorFrame w = detector_frame_window(whole, c.text, 40, sizing);
    const std::string name = std::to_string(c.text.left) + "," + std::to_string(c.text.top);
    EXPECT_EQ(w.strip_left, c.left) << name;
    EXPECT_EQ(w.strip_width, c.width) << name;
    EXPECT_EQ(w.pad_left, c.pad_left) << name;
    EXPECT_EQ(w.input_width, c.input_width) << name;
    EXPECT_EQ(w.strip_top, c.top) << name;
    EXPECT_EQ(w.strip_height, c.height) << name;
    EXPECT_EQ(w.pad_top, c.pad_top) << name;
    EXPECT_EQ(w.input_height, c.input_height) << name;
    // The whole scaled image is still what the map's points go back through.
    EXPECT_EQ(w.content_width, whole.content_width) << name;
    EXPECT_DOUBLE_EQ(w.scale_x, whole.scale_x) << name;
    EXPECT_EQ(w.input_width, detector_canvas_side(w.input_width, sizing)) << name;
    EXPECT_LE(w.pad_left + w.strip_width, w.input_width) << name;
    EXPECT_LE(w.pad_top + w.strip_height, w.input_height) << name;
    EXPECT_LE(w.strip_left, std::max(0.0, c.text.left * 2 - 40)) << name;
    EXPECT_GE(w.strip_left + w.strip_width, std::min(2000.0, c.text.right * 2 + 40)) << name;
  }
  // Text reaching across the image: the whole frame.
  const DetectorFrame all = detector_frame_window(whole, PixelBox{10, 10, 990, 590}, 40, sizing);
  EXPECT_EQ(all.strip_left, 0);
  EXPECT_EQ(all.strip_width, whole.content_width);
  EXPECT_EQ(all.strip_height, whole.content_height);
  EXPECT_EQ(all.input_width, whole.input_width);
}

TextRegion box_region(double left, double top, double right, double bottom) {
  TextRegion r;
  r.corners = {PixelPoint{left, top}, PixelPoint{right, top}, PixelPoint{right, bottom}, PixelPoint{left, bottom}};
  r.score = 0.9f;
  return r;
}

TEST(JoinLines, PartsOfOneLineBecomeOneRegion) {
  struct Case {
    std::vector<TextRegion> regions;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      // two words 20 px high with a 20 px gap: one line (gap ratio 1.2 allows 24)
      {{box_region(10, 10, 100, 30), box_region(120, 11, 200, 31)}, 1},
      // three words in a row: one line
      {{box_region(10, 10, 100, 30), box_region(120, 10, 200, 30), box_region(215, 10, 300, 30)}, 1},
      // overlapping parts: one line
      {{box_region(10, 10, 100, 30), box_region(90, 10, 200, 30)}, 1},
      // a column gap of 60 px: two
      {{box_region(10, 10, 100, 30), box_region(160, 10, 260, 30)}, 2},
      // lines above each other: two
      {{box_region(10, 10, 100, 30), box_region(10, 34, 100, 54)}, 2},
      // a title twice as high beside a line: two
      {{box_region(10, 0, 100, 40), box_region(110, 10, 200, 30)}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_regions_join_lines(c.regions, LineJoining{}).size(), c.count) << c.regions.size() << " regions";
    EXPECT_EQ(text_regions_join_lines(c.regions, LineJoining{.max_gap_ratio = 0}).size(), c.regions.size());
  }
  const auto joined =
      text_regions_join_lines({box_region(10, 10, 100, 30), box_region(120, 10, 200, 30)}, LineJoining{});
  ASSERT_EQ(joined.size(), 1u);
  expect_box_near(text_region_bounds(joined[0]), PixelBox{10, 10, 200, 30}, 0.01);
}

TEST(LengthenedRegion, ReachesBeyondBothEndsOfLinesOnly) {
  // A 100×20 line: 10 pixels more at each end; clamped at the image's left edge.
  expect_box_near(text_region_bounds(text_region_lengthened(box_region(50, 10, 150, 30), 0.5, 2, 400, 100)),
                  PixelBox{40, 10, 160, 30}, 1e-9);
  expect_box_near(text_region_bounds(text_region_lengthened(box_region(5, 10, 105, 30), 0.5, 2, 400, 100)),
                  PixelBox{0, 10, 115, 30}, 1e-9);
  // A region of one or two characters is left as it is.
  expect_box_near(text_region_bounds(text_region_lengthened(box_region(50, 10, 80, 30), 0.5, 2, 400, 100)),
                  PixelBox{50, 10, 80, 30}, 1e-9);
}

TEST(DetectorSecondPass, BringsTheMedianLineHeightToTheTargetWithinTheLimits) {
  const DetectorSizing sizing{.first_max_long_side = 960,
                              .max_tiled_long_side = 2560,
                              .min_long_side = 960,
                              .min_long_side_second = 256,
                              .max_upscale = 2.0,
                              .pad = 32,
                              .target_text_height = 32,
                              .rescale_tolerance = 0.15};
  struct Case {
    int64_t width, height;
    double median_height;  // image pixels, found by the first pass
    double scale;          // of the second pass, 0 for none
  };
  const std::vector<Case> cases = {
      {2000, 1000, 12, 1.28},  // small text in a large image: up to 2560 pixels on the longer side
      {2000, 1000, 64, 0},     // 0.5, close enough to the first pass (0.48): no second one
      {2000, 1000, 100, 0.32}, {800, 400, 100, 0.32},  // large text: down to 256 pixels on the longer side
      {800, 400, 20, 1.6},                             // the first pass enlarged by 1.2; 1.6 is a third more
      {400, 200, 10, 0},                               // the first pass enlarged twice already, the most allowed
  };
  for (const Case& c : cases) {
    const DetectorFrame first = detector_frame_plan(c.width, c.height, sizing);
    EXPECT_NEAR(detector_second_scale(first, c.median_height, sizing), c.scale, 1e-9)
        << c.width << "x" << c.height << " median " << c.median_height;
  }
  DetectorSizing single = sizing;
  single.target_text_height = 0;
  EXPECT_EQ(detector_second_scale(detector_frame_plan(2000, 1000, single), 12, single), 0);
}

// The first pass is shrunk only where the ink says the text is larger than the first pass needs, and only at the
// accurate level's two passes.
TEST(DetectorFirstPass, ShrunkToTheInkSizeOnlyWhereTheTextIsLarge) {
  const DetectorSizing sizing = kAccurateTuning.sizing;  // first_ink_height 24, tolerance 0.15, second pass >= 256
  DetectorSizing off = sizing;
  off.first_ink_height = 0;
  DetectorSizing single = sizing;
  single.target_text_height = 0;
  struct Case {
    const char* what;
    int64_t width, height;
    double ink_size;
    const DetectorSizing& sizing;
    double scale;  // 0: the planned first pass
  };
  const std::vector<Case> cases = {
      {"60-pixel characters: brought to 24", 1000, 800, 60, sizing, 0.4},
      {"26-pixel characters: within the tolerance", 1000, 800, 26, sizing, 0},
      {"small text: never enlarged", 1000, 800, 12, sizing, 0},
      {"no ink", 1000, 800, 0, sizing, 0},
      {"huge characters: L no shorter than 256", 400, 300, 200, sizing, 256.0 / 400},
      {"above 1600 pixels: against the planned 1600", 3200, 1000, 100, sizing, 0.24},
      {"above 1600 pixels, within the tolerance of it", 3200, 1000, 52, sizing, 0},
      {"off", 1000, 800, 60, off, 0},
      {"one pass only", 1000, 800, 60, single, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DetectorFrame planned = detector_frame_plan(c.width, c.height, c.sizing);
    const DetectorFrame first = detector_frame_first(c.width, c.height, c.ink_size, c.sizing);
    const DetectorFrame expected =
        c.scale > 0 ? detector_frame_at_scale(c.width, c.height, c.scale, c.sizing.pad) : planned;
    EXPECT_EQ(first.content_width, expected.content_width);
    EXPECT_EQ(first.content_height, expected.content_height);
    EXPECT_EQ(first.input_width, expected.input_width);
    EXPECT_EQ(first.input_height, expected.input_height);
  }
}

// The letters' size from the ink's components, dark on light and light on dark, measured on the image shrunk
// and given back in image pixels; specks do not count.
TEST(InkSize, MedianLargerSideOfTheComponentsInImagePixels) {
  const auto page = [](bool dark) {
    const uint8_t paper = dark ? 20 : 250;
    const uint8_t ink = dark ? 230 : 10;
    Image image{400, 200, std::vector<uint8_t>(400 * 200 * 3, paper)};
    const auto fill = [&](int x0, int y0, int w, int h) {
      for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
          for (int c = 0; c < 3; ++c) image.rgb[static_cast<std::size_t>((y * 400 + x) * 3 + c)] = ink;
        }
      }
    };
    // Five letters 12 × 40 and 30 × 16 (larger sides 40, 40, 40, 30, 30), and six specks of 2 × 2.
    for (int k = 0; k < 3; ++k) fill(20 + 40 * k, 40, 12, 40);
    for (int k = 0; k < 2; ++k) fill(200 + 60 * k, 120, 30, 16);
    for (int k = 0; k < 6; ++k) fill(20 + 30 * k, 170, 2, 2);
    return image;
  };
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "light on dark" : "dark on light");
    EXPECT_NEAR(ink_median_size(page(dark), 1600), 40, 1e-9);
    EXPECT_NEAR(ink_median_size(page(dark), 200), 40, 2);  // measured at half size
    const InkMeasure measure = ink_measure(page(dark), 1600);
    EXPECT_EQ(measure.components, 5);
    EXPECT_NEAR(measure.median_size, 40, 1e-9);
  }
  const Image blank{64, 64, std::vector<uint8_t>(64 * 64 * 3, 255)};
  EXPECT_EQ(ink_median_size(blank, 1600), 0);
  EXPECT_EQ(ink_measure(blank, 1600).components, 0);
}

// One pass instead of two only where the ink says the text is large enough to shrink the image below the first
// pass's plan, at the scale that brings 1.4 times its median size to the target; two passes where the ink is
// scarce or says nothing, where the text would be enlarged or kept, and at the fast level.
TEST(DetectorSinglePass, OnlyWhereTheInkSaysTheImageShrinks) {
  const DetectorSizing sizing = kAccurateTuning.sizing;  // ratio 1.4, 10 components, target 32 (24 in budget)
  DetectorSizing off = sizing;
  off.ink_height_ratio = 0;
  const DetectorSizing fast = kFastTuning.sizing;
  const auto ink = [](int64_t components, double median) { return InkMeasure{components, median}; };
  struct Case {
    const char* what;
    int64_t width, height;
    InkMeasure ink;
    const DetectorSizing& sizing;
    double scale;  // 0: two passes
  };
  const std::vector<Case> cases = {
      {"60-pixel characters: lines of 84 brought to 32", 1000, 800, ink(200, 60), sizing, 32 / 84.0},
      {"26-pixel characters: within the tolerance of the plan", 1000, 800, ink(200, 26), sizing, 0},
      {"small text: enlarged, so two passes", 1000, 800, ink(200, 10), sizing, 0},
      {"nine components: too few to trust", 1000, 800, ink(9, 60), sizing, 0},
      {"ten components", 1000, 800, ink(10, 60), sizing, 32 / 84.0},
      {"no ink", 1000, 800, InkMeasure{}, sizing, 0},
      {"huge characters: L no shorter than 256", 400, 300, ink(50, 300), sizing, 256.0 / 400},
      {"above 1600 pixels: against the planned 0.5", 3200, 1000, ink(500, 100), sizing, 32 / 140.0},
      {"above 1600 pixels, the budget's scale above the plan", 3200, 1000, ink(500, 40), sizing, 0},
      {"a large page: the budget lowers the target to 24", 2000, 2000, ink(500, 30), sizing, 24 / 42.0},
      {"off", 1000, 800, ink(200, 60), off, 0},
      {"one pass only (fast)", 1000, 800, ink(200, 60), fast, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DetectorFrame single = detector_frame_single(c.width, c.height, c.ink, c.sizing);
    if (c.scale == 0) {
      EXPECT_EQ(single.image_width, 0);
      continue;
    }
    const DetectorFrame expected = detector_frame_at_scale(c.width, c.height, c.scale, c.sizing.pad);
    EXPECT_EQ(single.image_width, c.width);
    EXPECT_EQ(single.content_width, expected.content_width);
    EXPECT_EQ(single.content_height, expected.content_height);
    EXPECT_EQ(single.input_width, expected.input_width);
    EXPECT_EQ(single.input_height, expected.input_height);
  }
}

TEST(DetectorStrips, TheFewestOfOneHeightWithOverlapAndCoresThatPartitionTheRows) {
  struct Case {
    int width, height;
    int64_t max_pixels;
    int overlap;
    std::size_t count;  // strips
    int rows;           // rows of each
  };
  const std::vector<Case> cases = {
      {1000, 800, 1000 * 800, 128, 1, 800},  // fits: one strip
      // 1000 rows at most: three strips would need 2744 rows, four share 3000 + 3 × 128 rows.
      {6000, 3000, 6000 * 1000, 128, 4, 846},
      // One row more than two full strips hold: three, not two full ones and a sliver.
      {1000, 1873, 1000 * 1000, 128, 3, 710},
      // A 3453 × 1942 scaled screenshot: two strips of 1035 rows, not 1897 and 173.
      {3453, 1942, 2560 * 2560, 128, 2, 1035},
      // At 579 rows at most, n strips cover 451 n + 128 rows: four are 10 rows short.
      {3453, 1942, 2'000'000, 128, 5, 491},
      // Very wide images: strips keep at least four overlaps of rows (512, covering 384 n + 128).
      {60000, 3000, 6000 * 1000, 128, 8, 487},
      // A budget below one row, without overlap: strips of one row, never a strip that adds none.
      {100, 5, 10, 0, 5, 1},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::vector<DetectorStrip> strips = detector_strips(c.width, c.height, c.max_pixels, c.overlap);
    ASSERT_EQ(strips.size(), c.count) << name;
    EXPECT_EQ(strips.front().top, 0) << name;
    EXPECT_EQ(strips.front().core_top, 0) << name;
    EXPECT_EQ(strips.back().top + strips.back().height, c.height) << name;
    EXPECT_EQ(strips.back().core_bottom, c.height) << name;
    for (std::size_t i = 0; i < strips.size(); ++i) {
      EXPECT_EQ(strips[i].height, c.rows) << name << " strip " << i;
      if (i + 1 == strips.size()) continue;
      const DetectorStrip& next = strips[i + 1];
      // The cores partition the rows, and each stays half the overlap away from its strip's inner edges, so that a
      // line up to that high whose centre is in the core lies in the strip whole.
      EXPECT_GE(strips[i].top + strips[i].height - next.top, c.overlap) << name << " strip " << i;
      EXPECT_EQ(next.core_top, strips[i].core_bottom) << name << " strip " << i;
      EXPECT_GE(strips[i].top + strips[i].height - strips[i].core_bottom, c.overlap / 2) << name << " strip " << i;
      EXPECT_GE(next.core_top - next.top, c.overlap / 2) << name << " strip " << i;
    }
  }
}

TEST(DetectorSecondPass, LargeImagesKeepNearTheAreaBudgetWithTextNoSmallerThanTheLowerTarget) {
  const DetectorSizing sizing{.first_max_long_side = 1600,
                              .max_strip_pixels = 4'000'000,
                              .max_tiled_long_side = 6144,
                              .max_upscale = 2.0,
                              .pad = 32,
                              .target_text_height = 32,
                              .min_target_text_height = 24,
                              .target_area_pixels = 1'000'000,
                              .rescale_tolerance = 0.15};
  DetectorSizing unbudgeted = sizing;
  unbudgeted.target_area_pixels = 0;
  struct Case {
    const char* what;
    const DetectorSizing& sizing;
    int64_t width, height;
    double median_height;  // image pixels, found by the first pass
    double scale;          // of the second pass
    std::size_t strips;
  };
  const std::vector<Case> cases = {
      {"a 1920x1080 screenshot: text at 24, in one run", sizing, 1920, 1080, 18, 24.0 / 18, 1},
      {"the same without a budget: text at 32, in two strips", unbudgeted, 1920, 1080, 17.8, 32 / 17.8, 2},
      {"a 1280x720 screenshot: text at 24", sizing, 1280, 720, 19.5, 24 / 19.5, 1},
      {"a small page: text at 32 within the budget", sizing, 600, 400, 20, 1.6, 1},
      {"between the targets: the budget's scale", sizing, 800, 600, 20, std::sqrt(1e6 / (800 * 600)), 1},
      {"a HiDPI screenshot, shrunk: text at 24", sizing, 2880, 1800, 35.7, 24 / 35.7, 1},
      {"text at 24 is within the tolerance of the first pass's 20: no second pass", sizing, 2560, 1440, 35, 0, 0},
      {"large text: the budget only lowers", sizing, 2000, 1000, 100, 0.32, 1},
      {"tiny text in a 4K screenshot: the long side's limit, 6144 x 3456 in strips of 651 rows", sizing, 3840, 2160, 10,
       6144.0 / 3840, 7},
  };
  for (const Case& c : cases) {
    const DetectorFrame first = detector_frame_plan(c.width, c.height, c.sizing);
    const double scale = detector_second_scale(first, c.median_height, c.sizing);
    EXPECT_NEAR(scale, c.scale, 1e-9) << c.what;
    if (scale == 0) continue;
    const DetectorFrame second = detector_frame_at_scale(c.width, c.height, scale, c.sizing.pad);
    const std::vector<DetectorStrip> strips = detector_frame_strips(second, c.sizing);
    EXPECT_EQ(strips.size(), c.strips) << c.what;
    for (const DetectorStrip& strip : strips) EXPECT_EQ(strip.height, strips[0].height) << c.what;
  }
}

TEST(DetectionRegions, MapsBackFromAStrip) {
  // The strip of scaled rows from 1000, unscaled, unpadded: map row m is image row m + 1000.
  DetectorFrame whole = detector_frame_at_scale(256, 3000, 1.0, 0);
  const DetectorFrame frame = detector_frame_strip(whole, DetectorStrip{1000, 128, 1064, 1100}, 0);
  EXPECT_EQ(frame.input_height, 128);
  const Blob blob{60, 44, 175, 71, 0.9f};
  const std::vector<float> map = map_with(256, 128, {blob});
  const auto regions = detection_regions(map.data(), 256, 128, frame, DetectionSettings{});
  ASSERT_EQ(regions.size(), 1u);
  const PixelBox e = expected_box(blob);
  expect_box_near(text_region_bounds(regions[0]), PixelBox{e.left, e.top + 1000, e.right, e.bottom + 1000}, 0.01);
}

// A page taller than one detector run: the lines found in strips are those of one run over the whole page, none
// lost or found twice where the strips meet, each at its place. The page is a fixture's lines stacked below a
// blank band, so that lines cross the strips' edges.
TEST(TextDetection, StripsFindTheLinesOfOneRun) {
  const ImageSourcePtr source = image_source_open(std::string(OSTREL_TEXT_FIXTURES) + "/rotation_0.png");
  ASSERT_TRUE(source);
  const std::unique_ptr<Image> block = image_decode_first(*source);
  ASSERT_TRUE(block);
  constexpr int kBlocks = 8;
  constexpr int64_t kBand = 50;
  Image page{block->width, kBand + kBlocks * block->height, {}};
  page.rgb.assign(static_cast<std::size_t>(page.width * kBand * 3), 255);
  for (int i = 0; i < kBlocks; ++i) page.rgb.insert(page.rgb.end(), block->rgb.begin(), block->rgb.end());

  std::unique_ptr<runner::Model> detector;
  std::string error;
  ASSERT_TRUE(model_load(std::string(OSTREL_TEST_MODEL_DIR) + "/ch_PP-OCRv4_det_infer.onnx", detector, error)) << error;
  // The page at its own size in one pass, in one run or in strips sharing 128 rows (as the accurate level's, four
  // lines' height).
  RecognitionTuning tuning = kAccurateTuning;
  tuning.sizing.first_max_long_side = static_cast<int>(page.height);
  tuning.sizing.target_text_height = 0;
  tuning.sizing.empty_retry_min_long_side = 0;
  tuning.sizing.max_strip_pixels = 0;
  tuning.sizing.strip_overlap_min_rows = 128;
  RecognitionTuning striped = tuning;
  striped.sizing.max_strip_pixels = page.width * 300;
  const std::vector<DetectorStrip> strips =
      detector_strips(static_cast<int>(page.width), static_cast<int>(page.height), striped.sizing.max_strip_pixels,
                      detector_strip_overlap(striped.sizing));
  ASSERT_GE(strips.size(), 4u);  // 512 rows each (four times the overlap), three edges within the page

  const auto lines_of = [&](const RecognitionTuning& t) {
    runner::Tensor input;
    runner::Tensor output;
    std::vector<DetectedLine> lines;
    EXPECT_TRUE(text_detection_run(*detector, page, t, input, output, lines, error)) << error;
    std::vector<PixelBox> boxes;
    for (const DetectedLine& line : lines) boxes.push_back(text_region_bounds(line.region));
    std::sort(boxes.begin(), boxes.end(), [](const PixelBox& a, const PixelBox& b) { return a.top < b.top; });
    return boxes;
  };
  const std::vector<PixelBox> whole = lines_of(tuning);
  const std::vector<PixelBox> parts = lines_of(striped);
  ASSERT_EQ(whole.size(), 2u * kBlocks);
  ASSERT_EQ(parts.size(), whole.size());
  int cut = 0;  // lines of the single run that a strip's inner edge cuts near their middle
  for (std::size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    // The detector's squeeze-and-excitation blocks weigh their channels by means over the whole input, so a strip's
    // map differs a little from the whole page's: boxes move by a few pixels, a fifth of the line's height.
    expect_box_near(parts[i], whole[i], 6.0);
    const double centre = 0.5 * (whole[i].top + whole[i].bottom);
    const double reach = (whole[i].bottom - whole[i].top) / 3;
    for (const DetectorStrip& strip : strips) {
      for (const int edge : {strip.top, strip.top + strip.height}) {
        if (edge > 0 && edge < page.height && std::fabs(edge - centre) < reach) ++cut;
      }
    }
  }
  EXPECT_GE(cut, 2);
}

TEST(DetectorInput, ChannelsInBgrOrderNormalisedOnABorderColouredCanvas) {
  // 3×3 white image with one red pixel in the middle; the canvas around it is white (the border colour).
  Image image{3, 3, std::vector<uint8_t>(27, 255)};
  image.rgb[12] = 255;
  image.rgb[13] = 0;
  image.rgb[14] = 0;
  const DetectorFrame frame = detector_frame_plan(3, 3, DetectorSizing{.first_max_long_side = 960, .pad = 4});
  runner::Tensor input;
  detector_input_fill(image, frame, input);
  ASSERT_EQ(input.shape, (std::vector<int64_t>{1, 3, 32, 32}));
  const auto at = [&](int c, int y, int x) { return input.data[static_cast<std::size_t>((c * 32 + y) * 32 + x)]; };
  // Tensor channel 0 is blue (mean 0.485, std 0.229), channel 2 red (mean 0.406, std 0.225).
  EXPECT_NEAR(at(0, 5, 5), (0.0f - 0.485f) / 0.229f, 1e-5);
  EXPECT_NEAR(at(1, 5, 5), (0.0f - 0.456f) / 0.224f, 1e-5);
  EXPECT_NEAR(at(2, 5, 5), (1.0f - 0.406f) / 0.225f, 1e-5);
  for (int c = 0; c < 3; ++c) {
    const float white = (1.0f - std::array{0.485f, 0.456f, 0.406f}[c]) / std::array{0.229f, 0.224f, 0.225f}[c];
    EXPECT_NEAR(at(c, 4, 4), white, 1e-5);    // the image's corner
    EXPECT_NEAR(at(c, 0, 0), white, 1e-5);    // padding
    EXPECT_NEAR(at(c, 31, 31), white, 1e-5);  // rounding to 32
  }
}

// A window's canvas holds its columns and rows of the image from (pad_left, pad_top), the border colour beside.
TEST(DetectorInput, WindowShowsItsPartOfTheImage) {
  Image image{301, 203, std::vector<uint8_t>(301 * 203 * 3)};
  for (std::size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<uint8_t>((i * 7919) % 251);
  const std::array<uint8_t, 3> background{10, 200, 90};
  DetectorSizing sizing = recognition_tuning(RecognitionLevel::accurate).sizing;
  sizing.canvas_step = sizing.canvas_coarse_step = 32;
  const DetectorFrame whole = detector_frame_at_scale(301, 203, 1.0, 11);
  // Text at the bottom-right corner: a window of the image's last columns and rows, with the pad after them.
  const DetectorFrame window = detector_frame_window(whole, PixelBox{200, 150, 301, 203}, 4, sizing);
  ASSERT_GT(window.strip_left, 0);
  ASSERT_GT(window.strip_top, 0);
  ASSERT_EQ(window.pad_left, 0);
  ASSERT_EQ(window.strip_left + window.strip_width, 301);
  ASSERT_LT(window.strip_width, window.input_width);
  runner::Tensor input;
  detector_input_fill(image_as_mat(image), background, window, input);
  ASSERT_EQ(input.shape, (std::vector<int64_t>{1, 3, window.input_height, window.input_width}));
  const auto at = [&](int c, int y, int x) {
    return input.data[static_cast<std::size_t>((c * window.input_height + y) * window.input_width + x)];
  };
  const auto value = [](int c, uint8_t v) {
    return (v / 255.0f - std::array{0.485f, 0.456f, 0.406f}[static_cast<std::size_t>(c)]) /
           std::array{0.229f, 0.224f, 0.225f}[static_cast<std::size_t>(c)];
  };
  for (int c = 0; c < 3; ++c) {
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {17, 5}, {window.strip_width - 1, 9}}) {
      const int image_x = window.strip_left + x;
      const int image_y = window.strip_top + y;
      const uint8_t v = image.rgb[static_cast<std::size_t>((image_y * 301 + image_x) * 3 + (2 - c))];
      EXPECT_NEAR(at(c, window.pad_top + y, window.pad_left + x), value(c, v), 1e-5) << x << "," << y;
    }
    // Past the image's last column and row: the border colour.
    const float border = value(c, background[static_cast<std::size_t>(2 - c)]);
    EXPECT_NEAR(at(c, 0, window.strip_width), border, 1e-5);
    EXPECT_NEAR(at(c, window.input_height - 1, 0), border, 1e-5);
  }
}

// The input filled by a pool's workers, a band of rows each, is the one filled on one thread: a padded canvas
// taller than one band, a strip of the middle of the image, an image narrower than its canvas, and a window.
TEST(DetectorInput, FilledBySeveralWorkersIsTheSameAsOnOne) {
  Image image{301, 203, std::vector<uint8_t>(301 * 203 * 3)};
  for (std::size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<uint8_t>((i * 7919) % 251);
  const cv::Mat pixels = image_as_mat(image);
  const std::array<uint8_t, 3> background{10, 200, 90};
  DetectorFrame whole = detector_frame_at_scale(301, 203, 1.0, 11);
  DetectorFrame strip = whole;
  strip.strip_top = 70;
  strip.strip_height = 90;
  strip.input_height = 128;
  DetectorFrame wide = whole;
  wide.input_width = 416;
  wide.input_height = 288;
  DetectorSizing sizing = recognition_tuning(RecognitionLevel::accurate).sizing;
  sizing.pad = 11;
  const DetectorFrame window = detector_frame_window(whole, PixelBox{120, 90, 200, 120}, 8, sizing);
  ASSERT_GT(window.strip_left, 0);
  for (const int helpers : {0, 1, 3}) {
    WorkerPool pool(helpers);
    for (const DetectorFrame& frame : {whole, strip, wide, window}) {
      runner::Tensor one;
      runner::Tensor shared;
      shared.data.assign(5, -1.0f);  // storage of another shape is reused
      detector_input_fill(pixels, background, frame, one);
      detector_input_fill(pixels, background, frame, shared, pool);
      EXPECT_EQ(shared.shape, one.shape);
      EXPECT_TRUE(shared.data == one.data) << helpers << " helpers, canvas " << frame.input_width << " x "
                                           << frame.input_height << " from row " << frame.strip_top;
    }
  }
}

TEST(TextCrop, AxisAlignedRegionIsCutOutAtItsSize) {
  // A horizontal gradient: the crop of columns 20..80 keeps the gradient's values.
  Image image{100, 40, std::vector<uint8_t>(100 * 40 * 3)};
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 100; ++x) {
      for (int c = 0; c < 3; ++c)
        image.rgb[static_cast<std::size_t>((y * 100 + x) * 3 + c)] = static_cast<uint8_t>(2 * x);
    }
  }
  TextRegion region;
  region.corners = {PixelPoint{20, 10}, PixelPoint{80, 10}, PixelPoint{80, 30}, PixelPoint{20, 30}};
  const cv::Mat crop = text_crop_upright(image_as_mat(image), region, kAccurateTuning.vertical_line_ratio);
  ASSERT_EQ(crop.cols, 60);
  ASSERT_EQ(crop.rows, 20);
  EXPECT_NEAR(crop.at<cv::Vec3b>(10, 0)[0], 40, 1);
  EXPECT_NEAR(crop.at<cv::Vec3b>(10, 30)[0], 100, 1);
}

TEST(TextCrop, TallRegionIsTurnedCounterClockwise) {
  // A 20×60 region whose top third is black: turned a quarter counter-clockwise, its top becomes the left end.
  Image image{40, 80, std::vector<uint8_t>(40 * 80 * 3, 255)};
  for (int y = 10; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 3; ++c) image.rgb[static_cast<std::size_t>((y * 40 + x) * 3 + c)] = 0;
    }
  }
  TextRegion region;
  region.corners = {PixelPoint{10, 10}, PixelPoint{30, 10}, PixelPoint{30, 70}, PixelPoint{10, 70}};
  const cv::Mat crop = text_crop_upright(image_as_mat(image), region, kAccurateTuning.vertical_line_ratio);
  ASSERT_EQ(crop.cols, 60);
  ASSERT_EQ(crop.rows, 20);
  EXPECT_EQ(crop.at<cv::Vec3b>(10, 5)[0], 0);
  EXPECT_EQ(crop.at<cv::Vec3b>(10, 55)[0], 255);
}

// The recogniser's widths on their ladder, at 8 an octave and at each level's own count: every line fits, the
// padding is at most the ladder's step (1/N of the width's octave, or 32 where that is more), a longer line never
// gets a narrower input, and the values are few: about N an octave over 64 to 8192 columns.
TEST(LineBatch, WidthLadderFitsEveryLineWithFewValues) {
  const std::vector<int> counts = {8, recognition_tuning(RecognitionLevel::accurate).line_widths_per_octave,
                                   recognition_tuning(RecognitionLevel::fast).line_widths_per_octave};
  for (const int per_octave : counts) {
    ASSERT_GT(per_octave, 0);
    std::set<int> widths;
    int previous = 0;
    for (int needed = 1; needed <= 8192; ++needed) {
      const int width = line_batch_width(needed / 48.0 + 1e-9, 64, 32, per_octave);
      EXPECT_GE(width, std::max(needed, 64)) << needed << " at " << per_octave;
      EXPECT_EQ(width % 32, 0) << needed;
      EXPECT_LT(width - std::max(needed, 64), std::max(32, needed / per_octave)) << needed << " at " << per_octave;
      EXPECT_GE(width, previous) << needed;
      previous = width;
      widths.insert(width);
    }
    // Seven octaves; the step is rounded down to a multiple of 32, which may give an octave one value more.
    EXPECT_LE(widths.size(), static_cast<std::size_t>(per_octave + 1) * 7 + 1) << per_octave;
  }
  struct Case {
    int needed, per_octave, width;
  };
  const std::vector<Case> cases = {
      {600, 8, 640},   {1025, 8, 1152}, {2100, 8, 2304}, {4097, 8, 4608},  // steps of 64, 128, 256, 512
      {1025, 6, 1120}, {2100, 6, 2240}, {331, 6, 352},   {100, 6, 128},    // 160 and 320; 32 below 512
  };
  for (const Case& c : cases)
    EXPECT_EQ(line_batch_width(c.needed / 48.0 + 1e-9, 64, 32, c.per_octave), c.width) << c.needed;
}

// A power of two is a value of every ladder (a line of 1930 or 2048 columns is read at 2048, not at the 2080 of
// 1/6 of 1024 above it), and from an octave of `wide_from` columns the ladder takes `wide_per_octave` values an
// octave: the accurate level's lines up to 8192 columns take no more than that, each within a step of its width.
TEST(LineBatch, WideLinesTakeTheCoarserLadderAndOctaveTopsAreValues) {
  struct Case {
    int needed, per_octave, wide_from, wide_per_octave, width;
  };
  for (const Case& c : {
           Case{1024, 6, 0, 0, 1024}, Case{1930, 6, 0, 0, 2048}, Case{2048, 6, 0, 0, 2048},  // octave tops
           Case{1500, 6, 2048, 4, 1600}, Case{2000, 6, 2048, 4, 2048},  // below wide_from: 1/6 of 1024
           Case{2100, 6, 2048, 4, 2560}, Case{3200, 6, 2048, 4, 3584},  // steps of 512 above 2048
           Case{4096, 6, 2048, 4, 4096}, Case{4100, 6, 2048, 4, 5120},  // 1024 above 4096
           Case{2100, 6, 4096, 4, 2240},                                // below a higher wide_from: 1/6
       })
    EXPECT_EQ(line_batch_width(c.needed / 48.0 + 1e-9, 64, 32, c.per_octave, c.wide_from, c.wide_per_octave), c.width)
        << c.needed << " from " << c.wide_from;
  const RecognitionTuning& accurate = recognition_tuning(RecognitionLevel::accurate);
  ASSERT_GT(accurate.wide_line_widths_per_octave, 0);
  std::set<int> wide;
  int previous = 0;
  for (int needed = 1; needed <= 8192; ++needed) {
    const int width = line_batch_width(needed / 48.0 + 1e-9, accurate.min_line_width, accurate.line_width_step,
                                       accurate.line_widths_per_octave, accurate.wide_line_from,
                                       accurate.wide_line_widths_per_octave);
    EXPECT_GE(width, needed);
    EXPECT_GE(width, previous) << needed;
    previous = width;
    if (needed > accurate.wide_line_from) {
      EXPECT_LE(width - needed, needed / accurate.wide_line_widths_per_octave) << needed;
      wide.insert(width);
    }
  }
  int octaves = 0;
  for (int octave = accurate.wide_line_from; octave < 8192; octave *= 2) ++octaves;
  EXPECT_EQ(wide.size(), static_cast<std::size_t>(octaves * accurate.wide_line_widths_per_octave));
}

TEST(LineBatch, ClassifierReadsWindowsOfALongLineAtItsOwnAspectRatio) {
  using Windows = std::vector<std::pair<int, int>>;
  struct Case {
    int cols, rows, max_windows;
    Windows windows;
  };
  for (const Case& c : {
           Case{100, 48, 3, {{0, 100}}},                            // shorter than 4 heights: all of it
           Case{192, 48, 3, {{0, 192}}},                            // exactly 4 heights
           Case{1000, 40, 1, {{420, 580}}},                         // one window: the 160 columns in the middle
           Case{1001, 40, 1, {{420, 580}}},                         // an odd remainder rounds the start down
           Case{1000, 40, 3, {{0, 160}, {420, 580}, {840, 1000}}},  // both ends and the middle
           Case{300, 40, 3, {{70, 230}}},                           // room for one: in the middle
           Case{330, 40, 3, {{0, 160}, {170, 330}}},                // room for two: both ends
           Case{30, 5, 0, {{5, 25}}},                               // 4 × 5 = 20 columns, at least one window
           Case{0, 10, 3, {}},                                      // an empty crop
       }) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " up to " + std::to_string(c.max_windows));
    EXPECT_EQ(text_crop_classifier_windows(c.cols, c.rows, 4.0, c.max_windows), c.windows);
  }
}

// A 24 × 240 crop (480 input columns at full width): white, with `bars` black bars 2 pixels wide on a regular
// pitch in rows 4 to 19, and, when asked, a one-pixel rule under them across the whole crop (an underline).
cv::Mat barred_crop(int bars, int bar_width, bool underlined, bool light_on_dark) {
  const uint8_t paper = light_on_dark ? 30 : 255;
  const uint8_t ink = light_on_dark ? 230 : 0;
  cv::Mat crop(24, 240, CV_8UC3, cv::Scalar(paper, paper, paper));
  for (int b = 0; b < bars; ++b) {
    const int left = 2 + b * (236 / std::max(bars, 1));
    crop(cv::Rect(left, 4, bar_width, 16)).setTo(cv::Scalar(ink, ink, ink));
  }
  if (underlined) crop(cv::Rect(0, 21, 240, 1)).setTo(cv::Scalar(ink, ink, ink));
  return crop;
}

TEST(LineBatch, WidthScaleGivesEachRunOfInkItsColumns) {
  struct Case {
    const char* name;
    cv::Mat crop;
    double columns_per_run;
    double expected;
  };
  const std::vector<Case> cases = {
      // 16 × 20 runs need 320 of the 480 columns: 0.667, rounded up to a multiple of 0.05.
      {"letters", barred_crop(20, 2, false, false), 16, 0.7},
      {"light letters on dark", barred_crop(20, 2, false, true), 16, 0.7},
      {"an underline joins no letters", barred_crop(20, 2, true, false), 16, 0.7},
      {"fewer columns a run", barred_crop(20, 2, false, false), 12, 0.5},
      {"dense print at full width at most", barred_crop(39, 2, false, false), 16, 1.0},
      {"a few wide characters at the least scale", barred_crop(4, 40, false, false), 16, 0.5},
      {"no ink", barred_crop(0, 2, false, false), 16, 0.5},
      {"off", barred_crop(39, 2, false, false), 0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(line_width_scale_for_ink(c.crop, c.columns_per_run, 0.5, 0.05), c.expected, 1e-9);
  }
  EXPECT_EQ(line_width_scale_for_ink(cv::Mat(), 16, 0.5, 0.05), 0.5);
}

TEST(LineBatch, WidthsAndContent) {
  EXPECT_EQ(line_batch_width(0.5, 64, 32, 0), 64);  // never narrower than 64
  EXPECT_EQ(line_batch_width(1.0, 64, 32, 0), 64);
  EXPECT_EQ(line_batch_width(2.1, 64, 32, 0), 128);  // 100 rounded up
  EXPECT_EQ(line_batch_width(320.0 / 48, 64, 32, 0), 320);
  EXPECT_EQ(line_batch_width(6.9, 64, 32, 0), 352);  // 331 rounded up to a multiple of 32
  EXPECT_EQ(line_batch_width(10.0, 64, 32, 0), 480);

  // A pure blue 24×12 crop (ratio 2 → 96 wide at height 48) in a 320-wide batch next to a red 96×48 one.
  const cv::Mat blue(12, 24, CV_8UC3, cv::Scalar(0, 0, 255));  // RGB
  const cv::Mat red(48, 96, CV_8UC3, cv::Scalar(255, 0, 0));
  runner::Tensor input;
  line_batch_fill({&blue, &red}, 320, 1.0, input);
  ASSERT_EQ(input.shape, (std::vector<int64_t>{2, 3, 48, 320}));
  const auto at = [&](int n, int c, int y, int x) {
    return input.data[static_cast<std::size_t>(((n * 3 + c) * 48 + y) * 320 + x)];
  };
  EXPECT_FLOAT_EQ(at(0, 0, 20, 50), 1.0f);  // channel 0 is blue
  EXPECT_FLOAT_EQ(at(0, 2, 20, 50), -1.0f);
  EXPECT_FLOAT_EQ(at(0, 0, 20, 95), 1.0f);
  EXPECT_FLOAT_EQ(at(0, 0, 20, 96), 0.0f);  // zero padding to the right
  EXPECT_FLOAT_EQ(at(1, 2, 47, 0), 1.0f);   // channel 2 is red
  EXPECT_FLOAT_EQ(at(1, 2, 0, 200), 0.0f);

  // At half width the red crop fills 48 columns of a 64-wide batch, and the blue one 48 of them too.
  line_batch_fill({&blue, &red}, 64, 0.5, input);
  ASSERT_EQ(input.shape, (std::vector<int64_t>{2, 3, 48, 64}));
  const auto narrow = [&](int n, int c, int y, int x) {
    return input.data[static_cast<std::size_t>(((n * 3 + c) * 48 + y) * 64 + x)];
  };
  EXPECT_FLOAT_EQ(narrow(0, 0, 20, 47), 1.0f);
  EXPECT_FLOAT_EQ(narrow(0, 0, 20, 48), 0.0f);
  EXPECT_FLOAT_EQ(narrow(1, 2, 47, 47), 1.0f);
  EXPECT_FLOAT_EQ(narrow(1, 2, 47, 48), 0.0f);
}

TEST(NormalizedBox, OriginAtTheBottomLeft) {
  // A region 100 px wide from x = 10 and 40 px high from y = 20 (top-left origin) in a 200×100 image: its
  // bottom edge is 40 px above the image's bottom.
  const NormalizedBox box = normalized_box_from_pixels(PixelBox{10, 20, 110, 60}, 200, 100);
  EXPECT_DOUBLE_EQ(box.x, 0.05);
  EXPECT_DOUBLE_EQ(box.y, 0.4);
  EXPECT_DOUBLE_EQ(box.width, 0.5);
  EXPECT_DOUBLE_EQ(box.height, 0.4);
}

}  // namespace
}  // namespace ocr::platform
