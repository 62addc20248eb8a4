// Lines of one row whose tops stand apart by more than the reading order's row tolerance, read by the tool over
// the models at both levels (left_right_*.png, made by scripts/make-layout-fixtures.sh): each box covers its word's
// ink, and the words of one row read left to right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/recognition_tuning.h"
#include "ocr/recognize.h"

namespace ocr {
namespace {

platform::TextRecognizer& recognizer() {
  static const platform::TextRecognizerPtr instance = platform::text_recognizer_create(OSTREL_TEST_MODEL_DIR);
  return *instance;
}

// The bounds of the dark pixels in columns [first_column, end_column), in pixels: left, top, right, bottom
// (exclusive).
struct Ink {
  int64_t left, top, right, bottom;
};

Ink ink_between(const platform::Image& image, int64_t first_column, int64_t end_column) {
  Ink ink{image.width, image.height, 0, 0};
  for (int64_t y = 0; y < image.height; ++y) {
    for (int64_t x = first_column; x < end_column; ++x) {
      if (image.rgb[static_cast<std::size_t>((y * image.width + x) * 3)] >= 128) continue;
      ink = Ink{std::min(ink.left, x), std::min(ink.top, y), std::max(ink.right, x + 1), std::max(ink.bottom, y + 1)};
    }
  }
  return ink;
}

// The grown top is computed in the platform layer from its own copy of the row tolerance.
TEST(RowTolerance, IsTheOneTheReadingOrderUses) {
  EXPECT_EQ(platform::kAccurateTuning.rows.order_tolerance, rowTolerance);
  EXPECT_EQ(platform::kFastTuning.rows.order_tolerance, rowTolerance);
}

TEST(RecognizeRows, BoxesCoverTheirInkAndOneRowReadsLeftToRight) {
  struct Case {
    std::string file;
    // Whether the two words must come out as one row. With the 25 px drop the detector's boxes (73 px high at the
    // fast level, tops 23 px apart) may lie further from their mean top than the row slack allows, depending on
    // the detector's scale: then no box grows, and only the rule over the boxes as reported is checked.
    bool must_be_one_row;
  };
  for (const Case& c : {Case{"left_right_15.png", true}, Case{"left_right_25.png", false}}) {
    const std::string path = std::string(OSTREL_TEXT_FIXTURES) + "/" + c.file;
    const platform::ImageSourcePtr source = platform::image_source_open(path);
    ASSERT_TRUE(source) << path;
    const auto image = platform::image_decode_first(*source);
    ASSERT_TRUE(image) << path;
    const double width = static_cast<double>(image->width);
    const double height = static_cast<double>(image->height);
    const Ink left_ink = ink_between(*image, 0, 400);
    const Ink right_ink = ink_between(*image, 400, image->width);
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(c.file + (fast ? " fast" : " accurate"));
      const Output output = recognize(path, fast, recognizer());
      ASSERT_EQ(output.lines.size(), 2u);
      const bool left_first = output.lines[0].text == "LEFT";
      const Line& left = output.lines[left_first ? 0 : 1];
      const Line& right = output.lines[left_first ? 1 : 0];
      ASSERT_EQ(left.text, "LEFT");
      ASSERT_EQ(right.text, "RIGHT");
      // The fast level detects at 0.96 of this size, and its region's bounds leave out up to 1.7 px of the grey
      // edge of the G's round top: that much is allowed. Moving RIGHT's top to the row's mean cut 5.6 px.
      const double slack = 2.0;
      for (const auto& [line, ink] : {std::pair{&left, left_ink}, std::pair{&right, right_ink}}) {
        SCOPED_TRACE(line->text);
        EXPECT_LE(line->x * width, static_cast<double>(ink.left) + slack);
        EXPECT_LE(line->y * height, static_cast<double>(ink.top) + slack);
        EXPECT_GE((line->x + line->w) * width, static_cast<double>(ink.right) - slack);
        EXPECT_GE((line->y + line->h) * height, static_cast<double>(ink.bottom) - slack);
      }
      // The order is the rule over the boxes as reported: tops within the tolerance are one row, read left to
      // right; otherwise the higher word (RIGHT) comes first.
      const bool one_row = std::fabs(left.y - right.y) <= rowTolerance;
      EXPECT_EQ(left_first, one_row);
      if (c.must_be_one_row) {
        EXPECT_TRUE(one_row);
      }
      if (!one_row) {
        EXPECT_GT(left.y - right.y, rowTolerance);
      }
    }
  }
}

}  // namespace
}  // namespace ocr
