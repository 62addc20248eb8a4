/*
 * Checks the steps that turn recognised text boxes into ordered lines, without loading a model or
 * an image. One group asks the pairwise order directly which of two lines comes first, then sorts
 * whole lists with it. Another flips boxes from a bottom-left origin to a top-left one, and the
 * last picks the languages to request. Coordinates are fractions of the image, so row distances
 * such as 0.01 are shares of its height.
 */
#include "ocr/recognize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ocr {
namespace {

// Size and confidence are the same for every line, so only the corner can decide the order.
Line at(std::string text, double x, double y) { return Line{std::move(text), 1.0f, x, y, 0.1, 0.05}; }

struct OrderCase {
  const char* name;
  double ax, ay, bx, by;
  bool a_first;
};

class ReadingOrder : public ::testing::TestWithParam<OrderCase> {};

// Each case asks in one direction only, so most pairs appear twice with the arguments swapped to
// pin the reverse answer as well.
TEST_P(ReadingOrder, DecidesByRowThenColumn) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(readingOrder(at("a", c.ax, c.ay), at("b", c.bx, c.by)), c.a_first);
}

// A difference of exactly the tolerance still counts as one row: tops 0.0 and 0.01 are ordered by
// x. Equal lines must give false, as a strict order requires.
INSTANTIATE_TEST_SUITE_P(Cases, ReadingOrder,
                         ::testing::Values(OrderCase{"same_row_005_left_first", 0.1, 0.205, 0.5, 0.2, true},
                                           OrderCase{"same_row_005_right_not_first", 0.5, 0.2, 0.1, 0.205, false},
                                           OrderCase{"rows_002_apart_by_y_whatever_x", 0.9, 0.2, 0.1, 0.22, true},
                                           OrderCase{"rows_002_apart_lower_not_first", 0.1, 0.22, 0.9, 0.2, false},
                                           OrderCase{"tops_0_and_001_are_one_row", 0.9, 0.0, 0.1, 0.01, false},
                                           OrderCase{"tops_0_and_001_left_first", 0.1, 0.01, 0.9, 0.0, true},
                                           // 0.51 - 0.5 is 0.010000000000000009 in double precision: two rows.
                                           OrderCase{"tops_05_and_051_are_two_rows", 0.9, 0.5, 0.1, 0.51, true},
                                           OrderCase{"tops_05_and_051_lower_not_first", 0.1, 0.51, 0.9, 0.5, false},
                                           OrderCase{"equal_lines_neither_first", 0.3, 0.3, 0.3, 0.3, false},
                                           OrderCase{"negative_top_first", 0.5, -0.02, 0.1, 0.0, true}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) out.push_back(line.text);
  return out;
}

// The order is not transitive here: second precedes first (0.015 apart), third precedes second
// (0.008 apart, further left), yet first and third tie (0.007 apart, same x). The result therefore
// depends on which pairs are compared. Inserting third from the back stops at first, with which it
// ties, and never reaches second; another algorithm could put it in front.
TEST(SortReadingOrder, InsertionSortGivesTheReferenceOrder) {
  // Collected as (x 0.5, y 0.100), (x 0.9, y 0.085), (x 0.5, y 0.093).
  std::vector<Line> lines = {at("first", 0.5, 0.100), at("second", 0.9, 0.085), at("third", 0.5, 0.093)};
  sort_reading_order(lines);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"second", "first", "third"}));
}

TEST(SortReadingOrder, RowsTopToBottomAndLeftToRight) {
  std::vector<Line> lines = {at("r2c2", 0.6, 0.503), at("r1c2", 0.6, 0.1), at("r2c1", 0.1, 0.5), at("r1c1", 0.1, 0.104),
                             at("r3", 0.3, 0.9)};
  sort_reading_order(lines);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"r1c1", "r1c2", "r2c1", "r2c2", "r3"}));
}

// "top" has to pass three equal lines without disturbing them, so the sort must be stable.
TEST(SortReadingOrder, TiedLinesKeepTheRecognisersOrder) {
  std::vector<Line> lines = {at("a", 0.2, 0.3), at("b", 0.2, 0.3), at("c", 0.2, 0.3), at("top", 0.9, 0.1)};
  sort_reading_order(lines);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"top", "a", "b", "c"}));
}

TEST(SortReadingOrder, EmptyAndSingleAreUnchanged) {
  std::vector<Line> none;
  sort_reading_order(none);
  EXPECT_TRUE(none.empty());
  std::vector<Line> one = {at("only", 0.5, 0.5)};
  sort_reading_order(one);
  EXPECT_EQ(texts(one), std::vector<std::string>{"only"});
}

struct BoxCase {
  const char* name;
  double bx, by, bw, bh;
  double y;
};

class BoxConversion : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxConversion, FlipsToTopLeftOriginWithoutClamping) {
  const BoxCase& c = GetParam();
  const Line line = line_from_bottom_left_box("t", 0.75f, c.bx, c.by, c.bw, c.bh);
  EXPECT_EQ(line.x, c.bx);
  // The flipped y is computed and may carry a rounding error, unlike the fields compared exactly.
  // For "above_the_image" it is 1 - 0.9 - 0.2 = -0.1, kept negative.
  EXPECT_DOUBLE_EQ(line.y, c.y);
  EXPECT_EQ(line.w, c.bw);
  EXPECT_EQ(line.h, c.bh);
  EXPECT_EQ(line.confidence, 0.75f);
  EXPECT_EQ(line.text, "t");
}

INSTANTIATE_TEST_SUITE_P(Cases, BoxConversion,
                         ::testing::Values(BoxCase{"touching_top", 0.1, 0.75, 0.5, 0.25, 0.0},
                                           BoxCase{"touching_bottom", 0.2, 0.0, 0.3, 0.25, 0.75},
                                           BoxCase{"above_the_image", 0.0, 0.9, 1.0, 0.2, -0.1},
                                           BoxCase{"left_of_the_image", -0.05, 0.5, 0.2, 0.1, 0.4}),
                         [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

TEST(BoxConversion, SubtractsTheOriginFirst) {
  // (1 - by) - bh, in that order, in double precision.
  const double by = 0.3, bh = 0.1;
  // Exact equality is intended: 1 - (by + bh) may round differently in the last bit.
  EXPECT_EQ(line_from_bottom_left_box("", 0, 0, by, 0, bh).y, (1.0 - by) - bh);
}

TEST(ChooseLanguages, KeepsPreferredOrderAndDropsUnsupported) {
  // The result follows the preferred order, not that of the argument, where en-US comes first.
  EXPECT_EQ(choose_languages({"en-US", "zh-Hant", "zh-Hans", "fr-FR"}),
            (std::vector<std::string>{"zh-Hans", "zh-Hant", "en-US"}));
  EXPECT_EQ(choose_languages({"en-US", "de-DE"}), std::vector<std::string>{"en-US"});
  EXPECT_TRUE(choose_languages({"en", "zh", "zh-hans"}).empty());  // whole-string equality only
  EXPECT_TRUE(choose_languages({}).empty());
}

}  // namespace
}  // namespace ocr
