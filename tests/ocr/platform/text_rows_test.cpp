#include "ocr/platform/text_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ocr::platform {
namespace {

PixelBox box(double left, double top, double right, double bottom) { return PixelBox{left, top, right, bottom}; }

constexpr double kTolerance = RowAlignment{}.order_tolerance;
constexpr double kMargin = RowAlignment{}.order_margin;

struct GrowCase {
  const char* name;
  PixelBox box;
  PixelBox highest;
  int64_t image_height;
  double margin;
  bool grows;
};

class TopWithinTolerance : public ::testing::TestWithParam<GrowCase> {};

// Whatever the case, the box's reported top ends within the tolerance of the highest's, the box never moves down,
// and it grows no further than the tolerance asks (to within twice the margin).
TEST_P(TopWithinTolerance, GrowsJustEnoughAndNeverDown) {
  const GrowCase& c = GetParam();
  const double height = static_cast<double>(c.image_height);
  PixelBox grown = c.box;
  grown.top = top_within_tolerance(c.box, c.highest, kTolerance, c.margin, c.image_height);
  EXPECT_LE(std::fabs(reported_top(grown, c.image_height) - reported_top(c.highest, c.image_height)), kTolerance);
  EXPECT_LE(grown.top, c.box.top);
  if (c.grows) {
    EXPECT_LT(grown.top, c.box.top);
    EXPECT_GE(grown.top, c.highest.top + (kTolerance - 2 * c.margin) * height - 1e-9 * height);
  } else {
    EXPECT_EQ(grown.top, c.box.top);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopWithinTolerance,
    ::testing::Values(
        // Tops 25 px apart in a 1000 px image (the tolerance is 10 px): the lower grows to just inside it.
        GrowCase{"beyond_tolerance", box(40, 125, 400, 190), box(520, 100, 960, 165), 1000, kMargin, true},
        // A taller box whose bottom lies far below: the top alone decides.
        GrowCase{"taller_box_beyond", box(40, 130, 400, 400), box(520, 100, 960, 165), 1000, kMargin, true},
        GrowCase{"within_tolerance", box(40, 105, 400, 170), box(520, 100, 960, 165), 1000, kMargin, false},
        GrowCase{"same_top", box(40, 100, 400, 150), box(520, 100, 960, 165), 1000, kMargin, false},
        // Exactly the tolerance apart (9.97 px of 997): the reported tops lie within it, the box is kept.
        GrowCase{"at_the_tolerance_odd_height", box(0, 10.07, 9, 20), box(10, 0.1, 19, 20), 997, kMargin, false},
        // Without a margin the top 10 px below the highest reports 0.01 + 6e-17 below it; it must still end within.
        GrowCase{"no_margin", box(0, 311.6, 50, 351.6), box(60, 284.6, 90, 310.6), 1000, 0.0, true},
        GrowCase{"fractional_tops_large_image", box(0, 1234.5678, 50, 1500), box(60, 1000.25, 90, 1300), 20000, kMargin,
                 true}),
    [](const ::testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

struct RowCase {
  const char* name;
  int64_t image_height;
  std::vector<PixelBox> boxes;
  std::vector<std::size_t> grown;  // indices of the boxes that must grow; every other box is kept as it is
};

class TextRowsAlign : public ::testing::TestWithParam<RowCase> {};

TEST_P(TextRowsAlign, GrowsOnlyTheLowTopsOfRowsReadOutOfOrder) {
  const RowCase& c = GetParam();
  std::vector<PixelBox> boxes = c.boxes;
  text_rows_raise_tops(boxes, RowAlignment{}, c.image_height);
  ASSERT_EQ(boxes.size(), c.boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(boxes[i].left, c.boxes[i].left);
    EXPECT_EQ(boxes[i].right, c.boxes[i].right);
    EXPECT_EQ(boxes[i].bottom, c.boxes[i].bottom);
    const bool must_grow = std::find(c.grown.begin(), c.grown.end(), i) != c.grown.end();
    if (must_grow) {
      EXPECT_LT(boxes[i].top, c.boxes[i].top);
    } else {
      EXPECT_EQ(boxes[i].top, c.boxes[i].top);
    }
  }
  // The boxes that grew share a row: every pair of its reported tops, the grown ones included, lies within the
  // tolerance, so the reading order takes the row left to right.
  for (std::size_t i : c.grown) {
    for (std::size_t j = 0; j < boxes.size(); ++j) {
      const bool same_row = std::min(c.boxes[i].bottom, c.boxes[j].bottom) - std::max(c.boxes[i].top, c.boxes[j].top) >
                            0.5 * std::min(c.boxes[i].bottom - c.boxes[i].top, c.boxes[j].bottom - c.boxes[j].top);
      if (!same_row) continue;
      EXPECT_LE(std::fabs(reported_top(boxes[i], c.image_height) - reported_top(boxes[j], c.image_height)), kTolerance)
          << i << " and " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextRowsAlign,
    ::testing::Values(
        // Two words side by side on 100 px lines, the right one's top 15 px higher in a 1000 px image.
        RowCase{"right_word_higher", 1000, {box(40, 115, 400, 215), box(520, 100, 960, 200)}, {0}},
        // The left word higher: read left to right as it is, so kept.
        RowCase{"left_word_higher", 1000, {box(40, 100, 400, 200), box(520, 115, 960, 215)}, {}},
        RowCase{"tops_falling_left_to_right",
                1000,
                {box(10, 100, 200, 200), box(300, 115, 500, 215), box(600, 125, 800, 225)},
                {}},
        // 25 px apart on 65 px lines: more than 15 % of the height from the mean, slanting text rather than a row.
        RowCase{"slanting_beyond_the_slack", 1000, {box(40, 125, 400, 190), box(520, 100, 960, 165)}, {}},
        // The middle cell 25 px low and the right one 13 px above it: both grow towards the left one's top.
        RowCase{"middle_cell_low",
                1000,
                {box(10, 100, 200, 200), box(300, 125, 500, 225), box(600, 112, 800, 212)},
                {1, 2}},
        // A label and its value 2 px apart: the reading order already takes them as one row.
        RowCase{"label_and_value_within_tolerance", 1000, {box(200, 12, 260, 32), box(10, 10, 80, 30)}, {}},
        // The left cell 12 px below the middle one: it alone grows, the middle one (2 px low) is kept.
        RowCase{"one_cell_of_three_low",
                1000,
                {box(10, 114, 200, 214), box(300, 102, 500, 202), box(600, 100, 800, 200)},
                {0}},
        // Three rows, each grown towards its own highest top only; the second reads in order as it is.
        RowCase{"rows_independently",
                1000,
                {box(10, 115, 200, 215), box(300, 100, 500, 200), box(10, 400, 200, 500), box(300, 415, 500, 515),
                 box(10, 715, 200, 815), box(300, 700, 500, 800)},
                {0, 4}},
        // The same words in a taller image: 15 px is within 1 % of 3000 px.
        RowCase{"taller_image_within_tolerance", 3000, {box(40, 115, 400, 215), box(520, 100, 960, 200)}, {}},
        // Boxes that overlap horizontally are lines above one another, not a row.
        RowCase{"overlapping_columns", 1000, {box(10, 100, 200, 200), box(100, 115, 300, 215)}, {}},
        // Half their height or less in common: neighbours, not a row.
        RowCase{"little_vertical_overlap", 1000, {box(10, 100, 200, 160), box(300, 130, 500, 190)}, {}},
        RowCase{"single_box", 1000, {box(0, 5, 50, 25)}, {}}, RowCase{"empty", 1000, {}, {}}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ocr::platform
