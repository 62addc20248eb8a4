// The parts of turned-page and vertical-text reading that need no model: turning an image and its boxes back,
// the ink's direction, the choice of turns to try, and the cells of a column of characters; and, over the models,
// the direction classifier's votes on a page of long lines.
#include "ocr/platform/page_orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/recognition_engine.h"
#include "ocr/platform/text_crop.h"
#include "ocr/platform/vertical_text.h"
#include "runner/runner.h"

namespace ocr::platform {
namespace {

// The bounds of the black pixels of an RGB image, top-left origin (empty box when there are none).
PixelBox black_bounds(const Image& image) {
  PixelBox box{1e9, 1e9, -1, -1};
  for (int64_t y = 0; y < image.height; ++y) {
    for (int64_t x = 0; x < image.width; ++x) {
      if (image.rgb[static_cast<std::size_t>((y * image.width + x) * 3)] != 0) continue;
      box = {std::min(box.left, double(x)), std::min(box.top, double(y)), std::max(box.right, double(x + 1)),
             std::max(box.bottom, double(y + 1))};
    }
  }
  return box;
}

// A white 9x5 image with a black 3x2 block whose top-left pixel is (1, 1), and one black pixel at the top-left
// corner: the block's box turned and turned back is the block's box, and the corner pixel shows the turn's sense.
TEST(PageOrientation, TurnedImageBoxesTurnBackToTheStoredImage) {
  Image image{9, 5, std::vector<uint8_t>(9 * 5 * 3, 255)};
  const auto paint = [&](int x, int y) {
    for (int c = 0; c < 3; ++c) image.rgb[static_cast<std::size_t>((y * 9 + x) * 3 + c)] = 0;
  };
  for (int y = 1; y < 3; ++y) {
    for (int x = 1; x < 4; ++x) paint(x, y);
  }
  Image block = image;
  paint(0, 0);
  struct Case {
    int turns;
    int64_t width, height;
    int64_t corner_x, corner_y;  // where the stored top-left pixel is after the turn
  };
  for (const Case& c : {Case{0, 9, 5, 0, 0}, Case{1, 5, 9, 4, 0}, Case{2, 9, 5, 8, 4}, Case{3, 5, 9, 0, 8},
                        Case{-1, 5, 9, 0, 8}, Case{5, 5, 9, 4, 0}}) {
    SCOPED_TRACE(c.turns);
    const Image turned = image_turned(image, c.turns);
    ASSERT_EQ(turned.width, c.width);
    ASSERT_EQ(turned.height, c.height);
    EXPECT_EQ(turned.rgb[static_cast<std::size_t>((c.corner_y * turned.width + c.corner_x) * 3)], 0);
    const PixelBox back = pixel_box_turned_back(black_bounds(image_turned(block, c.turns)), c.turns, 9, 5);
    EXPECT_EQ(back.left, 1);
    EXPECT_EQ(back.top, 1);
    EXPECT_EQ(back.right, 4);
    EXPECT_EQ(back.bottom, 3);
  }
}

// Components of `size` on a grid of `columns` × `rows` with the given pitches.
std::vector<InkComponent> grid(int columns, int rows, double pitch_x, double pitch_y, double size) {
  std::vector<InkComponent> components;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) components.push_back({c * pitch_x, r * pitch_y, size});
  }
  return components;
}

TEST(PageOrientation, InkLinksFollowTheNearerNeighbours) {
  struct Case {
    const char* name;
    std::vector<InkComponent> components;
    double least_reach;
    int links;
    double vertical_share;
  };
  // Lines of characters 20 apart, 60 between lines; between the lines, pairs of small marks stacked 3 apart.
  std::vector<InkComponent> marks_and_characters = grid(6, 3, 20, 60, 16);
  for (const InkComponent& c : grid(6, 3, 20, 60, 4)) {
    marks_and_characters.push_back({c.x, c.y + 30, 4});
    marks_and_characters.push_back({c.x, c.y + 33, 4});
  }
  // A column of characters 27 apart whose each character is two halves of size 20 side by side, 10 apart (as 明):
  // the halves are each other's nearest neighbours, but nearer than 0.6 times their size.
  std::vector<InkComponent> halves;
  for (const InkComponent& c : grid(1, 6, 0, 27, 20)) {
    halves.push_back({c.x, c.y, 20});
    halves.push_back({c.x + 10, c.y, 20});
  }
  const std::vector<Case> cases = {
      {"lines of letters", grid(8, 3, 10, 25, 9), 0, 24, 0.0},
      {"lines of letters, the nearest at least 0.6 apart", grid(8, 3, 10, 25, 9), 0.6, 24, 0.0},
      {"halves of characters", halves, 0, 12, 0.0},
      {"halves of characters, the nearest at least 0.6 apart", halves, 0.6, 12, 1.0},
      {"columns of characters", grid(3, 8, 25, 10, 9), 0, 24, 1.0},
      // Apart by more than twice their size: no links.
      {"scattered marks", grid(3, 3, 40, 40, 9), 0, 0, 0.0},
      // The marks link vertically, but the characters, weighing 16 times as much each, along their lines.
      {"marks between lines of characters", marks_and_characters, 0, 54, 36 * 16.0 / (18 * 256 + 36 * 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InkLinks links = ink_neighbour_links(c.components, c.least_reach, 2.0);
    EXPECT_EQ(links.count, c.links);
    EXPECT_NEAR(links.vertical_share, c.vertical_share, 1e-9);
  }
}

TEST(PageOrientation, UpsideDownVotesWeighTheirLengthAndConfidence) {
  EXPECT_EQ(upside_down_share({}), 0);
  // 1 × 0.9 upside down against 4 × 0.8 upright.
  EXPECT_NEAR(upside_down_share({{0.9f, 1.0}, {0.2f, 4.0}}), 0.9 / (0.9 + 3.2), 1e-6);
  EXPECT_NEAR(upside_down_share({{0.99f, 3.0}, {0.6f, 1.0}}), 1.0, 1e-9);
}

// Long lines, as on a screenshot (long_line_*.png, made by scripts/make-orientation-fixtures.sh): the direction
// classifier's votes call each upright as stored and upside down turned a half. Squeezed whole into the
// classifier's input, such lines were voted upside down and the page read a second time for nothing.
TEST(PageOrientation, ClassifierVotesOnLongLinesFollowTheirTurn) {
  RecognitionEngine engine(OSTREL_TEST_MODEL_DIR);
  for (const char* file : {"long_line_english.png", "long_line_chinese.png"}) {
    const ImageSourcePtr source = image_source_open(std::string(OSTREL_TEXT_FIXTURES) + "/" + file);
    ASSERT_TRUE(source) << file;
    const std::unique_ptr<Image> image = image_decode_first(*source);
    ASSERT_TRUE(image) << file;
    for (const int turns : {0, 2}) {
      SCOPED_TRACE(std::string(file) + " turned " + std::to_string(turns) + " quarters");
      std::vector<RecognizedLine> lines;
      std::string error;
      PageEvidence evidence;
      ASSERT_TRUE(
          engine.run(image_turned(*image, turns), kAccurateTuning, lines, error, LineDetails::omitted, &evidence))
          << error;
      ASSERT_FALSE(evidence.votes.empty());
      const double share = upside_down_share(evidence.votes);
      if (turns == 0) {
        EXPECT_LT(share, kAccurateTuning.orientation.min_upside_down_share);
      } else {
        EXPECT_GT(share, kAccurateTuning.orientation.min_upside_down_share);
      }
    }
  }
}

TEST(PageOrientation, CandidatesComeFromTallRegionsVerticalInkAndVotes) {
  const PageEvidence::Region wide{100, 20, false};
  const PageEvidence::Region tall{100, 20, true};
  const PageEvidence::Region square_tall{25, 20, true};  // higher than wide but not tall
  const PageEvidence::Vote upright_vote{0.1f, 5};
  const PageEvidence::Vote upside_down_vote{0.9f, 5};
  const InkLinks no_ink;
  const InkLinks vertical_ink{40, 0.8};
  const InkLinks few_vertical_links{3, 1.0};
  struct Case {
    const char* name;
    PageEvidence evidence;
    InkLinks ink;
    bool quarter, half;
  };
  const std::vector<Case> cases = {
      {"upright lines", {{wide, wide, tall}, {upright_vote}}, no_ink, false, false},
      {"mostly tall regions", {{wide, tall, tall}, {upright_vote}}, no_ink, true, false},
      {"higher than wide is not tall", {{square_tall, square_tall}, {}}, no_ink, false, false},
      {"vertical ink over one wide region", {{wide}, {}}, vertical_ink, true, false},
      {"vertical ink without a region", {{}, {}}, vertical_ink, false, false},
      {"too few links say nothing", {{wide}, {}}, few_vertical_links, false, false},
      {"upside-down votes without a region", {{}, {upside_down_vote}}, no_ink, false, false},
      {"upside-down votes", {{wide}, {upside_down_vote, upright_vote, upside_down_vote}}, no_ink, false, true},
      {"tied votes stay", {{wide}, {upside_down_vote, upright_vote}}, no_ink, false, false},
  };
  const PageOrientationSettings settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrientationCandidates candidates = page_orientation_candidates(c.evidence, c.ink, settings);
    EXPECT_EQ(candidates.quarter, c.quarter);
    EXPECT_EQ(candidates.half, c.half);
  }
  PageOrientationSettings off;
  off.enabled = false;
  const OrientationCandidates none = page_orientation_candidates(cases[1].evidence, vertical_ink, off);
  EXPECT_FALSE(none.quarter || none.half);
}

// A page of two lines about 50 heights long (long_lines_*.png, made by scripts/make-orientation-fixtures.sh), as
// written and turned a half: the classifier's votes say upright and upside down. Squeezed whole into the
// classifier's input of four heights, the page as written was voted upside down (share 0.56) and read a second
// time turned; the classifier now reads windows of each line at its own aspect ratio.
TEST(PageOrientation, ClassifierVotesOnLongLinesFollowThePage) {
  RecognitionEngine engine(OSTREL_TEST_MODEL_DIR);
  struct Case {
    const char* file;
    bool upside_down;
  };
  for (const Case& c : {Case{"long_lines_0.png", false}, Case{"long_lines_180.png", true}}) {
    SCOPED_TRACE(c.file);
    const ImageSourcePtr source = image_source_open(std::string(OSTREL_TEXT_FIXTURES) + "/" + c.file);
    ASSERT_TRUE(source);
    const std::unique_ptr<Image> image = image_decode_first(*source);
    ASSERT_TRUE(image);
    std::vector<RecognizedLine> lines;
    PageEvidence evidence;
    std::string error;
    ASSERT_TRUE(engine.run(*image, kFastTuning, lines, error, LineDetails::omitted, &evidence)) << error;
    ASSERT_GE(evidence.votes.size(), 2u);  // a vote for each window the classifier read of the two lines
    for (const PageEvidence::Vote& vote : evidence.votes) EXPECT_EQ(vote.upside_down > 0.5f, c.upside_down);
    EXPECT_EQ(page_orientation_candidates(evidence, InkLinks{}, kFastTuning.orientation).half, c.upside_down);
  }
}

// The classifier reads the windows of a line in one run, a batch of as many: each window's two classes are what it
// gets read alone (the votes do not depend on the windows beside it), to the last bits here.
TEST(PageOrientation, ClassifierReadsEachWindowOfABatchAsAlone) {
  runner::result<std::unique_ptr<runner::Model>> loaded =
      runner::Model::load_file(std::string(OSTREL_TEST_MODEL_DIR) + "/ch_ppocr_mobile_v2.0_cls_infer.onnx");
  ASSERT_TRUE(loaded);
  runner::Model& classifier = *loaded.value();
  // Three windows of different content: stripes of ink at different pitches.
  std::vector<cv::Mat> windows;
  for (int pitch : {3, 7, 11}) {
    cv::Mat window(kLineHeight, 192, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int x = 0; x < window.cols; x += pitch) window.col(x).setTo(cv::Scalar(0, 0, 0));
    window.rowRange(0, kLineHeight / 3).setTo(cv::Scalar(255, 255, 255));
    windows.push_back(window);
  }
  std::vector<const cv::Mat*> all;
  for (const cv::Mat& window : windows) all.push_back(&window);
  runner::Tensor input, together;
  line_batch_fill(all, 192, 1.0, input);
  ASSERT_TRUE(classifier.run(input, together).ok());
  ASSERT_EQ(together.data.size(), 2 * windows.size());
  // The windows read differently, so that a window given another's classes would show.
  EXPECT_GT(std::fabs(together.data[1] - together.data[3]), 1e-4f);
  EXPECT_GT(std::fabs(together.data[3] - together.data[5]), 1e-4f);
  for (std::size_t k = 0; k < windows.size(); ++k) {
    SCOPED_TRACE(k);
    runner::Tensor alone;
    line_batch_fill({&windows[k]}, 192, 1.0, input);
    ASSERT_TRUE(classifier.run(input, alone).ok());
    ASSERT_EQ(alone.data.size(), 2u);
    EXPECT_NEAR(together.data[2 * k], alone.data[0], 1e-6f);
    EXPECT_NEAR(together.data[2 * k + 1], alone.data[1], 1e-6f);
  }
}

// Each line counts its characters but one, by its confidence squared: a column read whole outscores the same
// characters read one by one, or in pieces.
TEST(PageOrientation, ReadingScoreCountsCharactersByConfidenceSquared) {
  const auto reading = [](std::vector<std::pair<std::string, float>> read) {
    std::vector<RecognizedLine> lines(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      lines[i].text = read[i].first;
      lines[i].confidence = read[i].second;
    }
    return lines;
  };
  struct Case {
    const char* name;
    std::vector<RecognizedLine> lines;
    double score;
  };
  const std::vector<Case> cases = {
      {"spaces left out", reading({{"ab c", 0.5f}, {"旋转", 1.0f}}), 0.25 * 2 + 1},
      {"a column whole", reading({{"床前明月光", 1.0f}}), 4},
      {"the column in pieces", reading({{"床前", 1.0f}, {"明月光", 1.0f}}), 3},
      {"the column's characters one by one",
       reading({{"床", 1.0f}, {"前", 1.0f}, {"明", 1.0f}, {"月", 1.0f}, {"光", 1.0f}}), 0},
      {"an empty line", reading({{"", 0.9f}}), 0},
      {"nothing read", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(page_reading_score(c.lines), c.score, 1e-9);
  }
}

// A reading and its half turn read the same characters, Chinese as confidently either way: only the classifier's
// votes over the reading's lines tell them apart, and a reading voted upside down scores the less.
TEST(PageOrientation, ReadingsVotedUpsideDownScoreLess) {
  std::vector<RecognizedLine> lines(1);
  lines[0].text = "两岸青山相对出";
  lines[0].confidence = 1.0f;
  const PageEvidence::Vote upright{0.05f, 5};
  const PageEvidence::Vote upside_down{0.95f, 5};
  struct Case {
    const char* name;
    std::vector<PageEvidence::Vote> votes;
    double score;
  };
  PageOrientationSettings settings;
  settings.upside_down_weight = 0.5;
  const std::vector<Case> cases = {
      {"no votes", {}, 6},
      {"voted upright", {upright, upright}, 6},
      {"voted upside down", {upside_down, upside_down, upright}, 3},
      {"tied votes", {upside_down, upright}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(weighed_reading_score(lines, c.votes, settings), c.score, 1e-9);
  }
}

// The stored reading's lines of tall boxes were read turned already, as on the page turned: only its wide lines
// give it the lead a turned reading must make up.
TEST(PageOrientation, OnlyTheStoredReadingsWideLinesLeadTheTurnedReadings) {
  const auto line = [](double width, double height) {
    RecognizedLine read;
    read.text = "床前明月光";  // scores 4 at full confidence
    read.confidence = 1.0f;
    read.box = {10, 10, 10 + width, 10 + height};
    return read;
  };
  const RecognizedLine wide = line(150, 30);
  const RecognizedLine tall = line(30, 150);
  const RecognizedLine barely_tall = line(20, 30);  // 1.5 times as high as wide
  const PageEvidence::Vote upside_down{0.95f, 5};
  struct Case {
    const char* name;
    std::vector<RecognizedLine> lines;
    std::vector<PageEvidence::Vote> votes;
    double bar;
  };
  PageOrientationSettings settings;
  settings.min_score_gain = 1.25;
  settings.upside_down_weight = 0.5;
  const std::vector<Case> cases = {
      {"a wide line", {wide}, {}, 5},
      {"a tall line", {tall}, {}, 4},
      {"a line 1.5 times as high as wide", {barely_tall}, {}, 4},
      {"a wide and a tall line", {wide, tall}, {}, 9},
      {"a wide line voted upside down", {wide}, {upside_down}, 2.5},
      {"nothing read", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(stored_reading_bar(c.lines, c.votes, settings, 1.5), c.bar, 1e-9);
  }
}

// A profile of ink per column: `value` over [begin, end) for each run.
std::vector<int> profile(int width, const std::vector<CellSpan>& runs, int value = 10) {
  std::vector<int> ink(static_cast<std::size_t>(width), 0);
  for (const CellSpan& run : runs) {
    for (int x = run.begin; x < run.end; ++x) ink[static_cast<std::size_t>(x)] = value;
  }
  return ink;
}

TEST(VerticalText, CellsAreStackedSquaresOfInk) {
  struct Case {
    const char* name;
    std::vector<int> ink;
    std::vector<CellSpan> cells;
  };
  const std::vector<Case> cases = {
      {"three characters", profile(70, {{0, 20}, {24, 44}, {48, 68}}), {{0, 20}, {24, 44}, {48, 68}}},
      // The three strokes of 川 apart are one cell: short runs are joined while they fit.
      {"strokes of one character",
       profile(70, {{0, 4}, {7, 11}, {14, 18}, {24, 44}, {48, 68}}),
       {{0, 18}, {24, 44}, {48, 68}}},
      // Specks in the gaps do not count as ink.
      {"specks between characters",
       [] {
         std::vector<int> ink = profile(70, {{0, 20}, {24, 44}, {48, 68}});
         ink[22] = 0;
         ink[46] = 0;
         return ink;
       }(),
       {{0, 20}, {24, 44}, {48, 68}}},
      {"one character", profile(30, {{0, 20}}), {}},
      {"a word of touching letters", profile(130, {{0, 60}, {66, 126}}), {}},
      {"one square among long runs", profile(130, {{0, 20}, {24, 70}, {74, 120}}), {}},
      {"no ink", profile(70, {}), {}},
  };
  const VerticalTextSettings settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CellSpan> cells = vertical_text_cells(c.ink, 20, settings);
    ASSERT_EQ(cells.size(), c.cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(cells[i].begin, c.cells[i].begin);
      EXPECT_EQ(cells[i].end, c.cells[i].end);
    }
  }
  VerticalTextSettings off;
  off.enabled = false;
  EXPECT_TRUE(vertical_text_cells(cases[0].ink, 20, off).empty());
}

// A line of three 16x16 black glyphs lying on their left side (as a column turned counter-clockwise shows them),
// 24 pixels apart; the first and the last with a white hole near their top-left corner, which turned back
// clockwise lies near the top-right corner. The cells come out in the line's order, each turned clockwise.
TEST(VerticalText, CellLineTurnsEachCellBackInOrder) {
  cv::Mat line(20, 74, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int g = 0; g < 3; ++g) {
    const int x0 = 2 + 24 * g;
    line(cv::Rect(x0, 2, 16, 16)).setTo(cv::Scalar(0, 0, 0));
    if (g != 1) line(cv::Rect(x0 + 2, 4, 5, 5)).setTo(cv::Scalar(255, 255, 255));
  }
  const cv::Mat cells = vertical_text_cell_line(line, VerticalTextSettings{});
  ASSERT_FALSE(cells.empty());
  // The glyphs of the new line: runs of dark columns, left to right.
  std::vector<CellSpan> glyphs;
  for (int x = 0; x < cells.cols; ++x) {
    bool dark = false;
    for (int y = 0; y < cells.rows; ++y) dark = dark || cells.at<cv::Vec3b>(y, x)[0] < 128;
    if (dark && (glyphs.empty() || glyphs.back().end != x)) glyphs.push_back({x, x + 1});
    if (dark) glyphs.back().end = x + 1;
  }
  ASSERT_EQ(glyphs.size(), 3u);
  for (std::size_t g = 0; g < 3; ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(glyphs[g].end - glyphs[g].begin, 16);
    // Rows of the glyph: the dark rows within its columns.
    int top = cells.rows;
    for (int y = 0; y < cells.rows; ++y) {
      for (int x = glyphs[g].begin; x < glyphs[g].end; ++x) {
        if (cells.at<cv::Vec3b>(y, x)[0] < 128) top = std::min(top, y);
      }
    }
    const auto white = [&](int dx, int dy) { return cells.at<cv::Vec3b>(top + dy, glyphs[g].begin + dx)[0] > 128; };
    EXPECT_EQ(white(11, 4), g != 1) << "hole near the top-right corner";
    EXPECT_FALSE(white(4, 4)) << "no hole near the top-left corner";
  }
}

TEST(VerticalText, CellLineIsEmptyForLinesThatAreNotColumns) {
  cv::Mat word(20, 90, CV_8UC3, cv::Scalar(255, 255, 255));
  word(cv::Rect(2, 4, 86, 12)).setTo(cv::Scalar(0, 0, 0));  // one long run of ink
  EXPECT_TRUE(vertical_text_cell_line(word, VerticalTextSettings{}).empty());
  EXPECT_TRUE(vertical_text_cell_line(cv::Mat(20, 90, CV_8UC3, cv::Scalar(255, 255, 255)), {}).empty());
  EXPECT_TRUE(vertical_text_cell_line(cv::Mat(), {}).empty());
}

TEST(VerticalText, ReadingsOfCellsAreKeptOnlyWhenMostlyIdeographs) {
  struct Case {
    const char* text;
    bool cjk;
  };
  for (const Case& c :
       {Case{"床前明月光", true}, Case{"字 a", true}, Case{"月a1", false}, Case{"ｅｎｏｅｎｉｅｔｎｏｕａｒ", false},
        Case{"Rotation", false}, Case{"", false}, Case{"   ", false}}) {
    EXPECT_EQ(vertical_text_reading_is_cjk(c.text), c.cjk) << c.text;
  }
}

TEST(VerticalText, OnlyRegionsMuchHigherThanWideAreColumns) {
  const auto region = [](double width, double height) {
    return TextRegion{{PixelPoint{0, 0}, PixelPoint{width, 0}, PixelPoint{width, height}, PixelPoint{0, height}}, 1};
  };
  EXPECT_TRUE(text_region_is_column(region(10, 30), 1.5));
  EXPECT_TRUE(text_region_is_column(region(10, 15), 1.5));
  EXPECT_FALSE(text_region_is_column(region(20, 25), 1.5));
  EXPECT_FALSE(text_region_is_column(region(40, 10), 1.5));
  EXPECT_FALSE(text_region_is_column(region(0.5, 10), 1.5));
}

}  // namespace
}  // namespace ocr::platform
