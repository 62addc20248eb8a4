#include "ocr/platform/text_rows.h"

#include <gtest/gtest.h>

#include <vector>

namespace ocr::platform {
namespace {

PixelBox box(double left, double top, double right, double bottom) { return PixelBox{left, top, right, bottom}; }

TEST(TextRowsAlign, SideBySideBoxesShareTheMeanTop) {
  // A label and its value, tops 2 px apart on 20 px lines.
  std::vector<PixelBox> boxes = {box(200, 12, 260, 32), box(10, 10, 80, 30)};
  text_rows_align(boxes, RowAlignment{});
  EXPECT_DOUBLE_EQ(boxes[0].top, 11);
  EXPECT_DOUBLE_EQ(boxes[1].top, 11);
  EXPECT_DOUBLE_EQ(boxes[0].bottom, 32);  // bottoms and sides are kept
  EXPECT_DOUBLE_EQ(boxes[1].bottom, 30);
  EXPECT_DOUBLE_EQ(boxes[0].left, 200);
  EXPECT_DOUBLE_EQ(boxes[1].right, 80);
}

struct UnchangedCase {
  const char* name;
  std::vector<PixelBox> boxes;
};

class TextRowsLeftAlone : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(TextRowsLeftAlone, BoxesAreUnchanged) {
  std::vector<PixelBox> boxes = GetParam().boxes;
  text_rows_align(boxes, RowAlignment{});
  ASSERT_EQ(boxes.size(), GetParam().boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(boxes[i].top, GetParam().boxes[i].top) << i;
    EXPECT_EQ(boxes[i].bottom, GetParam().boxes[i].bottom) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextRowsLeftAlone,
    ::testing::Values(UnchangedCase{"single_box", {box(0, 5, 50, 25)}},
                      UnchangedCase{"stacked_lines", {box(10, 10, 200, 30), box(10, 34, 200, 54)}},
                      // Overlapping horizontally: one line above another that touches it, not a row.
                      UnchangedCase{"overlapping_columns", {box(10, 10, 200, 30), box(100, 14, 300, 34)}},
                      // Tops 8 px apart on 20 px lines: 4 px from the mean is more than 15 % of the height.
                      UnchangedCase{"tops_too_far_apart", {box(10, 10, 80, 30), box(200, 18, 260, 38)}},
                      UnchangedCase{"little_vertical_overlap", {box(10, 10, 80, 30), box(200, 25, 260, 45)}},
                      UnchangedCase{"empty", {}}),
    [](const ::testing::TestParamInfo<UnchangedCase>& info) { return std::string(info.param.name); });

TEST(TextRowsAlign, RowsAreAlignedIndependently) {
  std::vector<PixelBox> boxes = {box(10, 10, 80, 30), box(200, 12, 260, 32), box(10, 100, 80, 120),
                                 box(200, 101, 260, 121)};
  text_rows_align(boxes, RowAlignment{});
  EXPECT_DOUBLE_EQ(boxes[0].top, 11);
  EXPECT_DOUBLE_EQ(boxes[1].top, 11);
  EXPECT_DOUBLE_EQ(boxes[2].top, 100.5);
  EXPECT_DOUBLE_EQ(boxes[3].top, 100.5);
}

}  // namespace
}  // namespace ocr::platform
