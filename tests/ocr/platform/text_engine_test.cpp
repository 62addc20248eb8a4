// The recogniser end to end over the models, through its public interface, on small images of the development
// corpus (tests/fixtures/text/, each with its ground truth in the .json beside it; the expected lines below are
// copied from those files).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/text_recognition.h"
#include "ocr/utf8.h"

namespace ocr::platform {

namespace {

const char* const kModelDirectory = OSTREL_TEST_MODEL_DIR;

// One recogniser for the tests of this program, as one run of the tool has one.
TextRecognizer& recognizer() {
  static const TextRecognizerPtr instance = text_recognizer_create(kModelDirectory);
  return *instance;
}

std::u32string code_points(const std::string& text) {
  std::u32string out;
  utf8_for_each(text, [&](const Utf8Step& step, std::string_view) { out.push_back(step.code_point); });
  return out;
}

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// The text as the corpus scorer compares it: spaces next to a CJK character do not count.
std::u32string comparable(const std::string& text) {
  const std::u32string in = code_points(text);
  std::u32string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == U' ' && ((!out.empty() && is_cjk(out.back())) || (i + 1 < in.size() && is_cjk(in[i + 1])))) continue;
    out.push_back(in[i]);
  }
  return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

struct Recognised {
  std::string text;
  float confidence;
  NormalizedBox box;
};

std::unique_ptr<Image> load_fixture(const std::string& name) {
  const ImageSourcePtr source = image_source_open(std::string(OSTREL_TEXT_FIXTURES) + "/" + name);
  if (!source) return nullptr;
  return image_decode_first(*source);
}

// How a request is configured beyond its level; the defaults are the request's own.
struct RequestOptions {
  bool language_correction = true;
  std::vector<std::string> languages;  // empty: the request's own
};

std::vector<Recognised> recognise(const Image& image, RecognitionLevel level, const RequestOptions& options = {}) {
  const TextRequestPtr request = text_request_create(recognizer());
  text_request_set_recognition_level(*request, level);
  text_request_set_uses_language_correction(*request, options.language_correction);
  if (!options.languages.empty()) text_request_set_recognition_languages(*request, options.languages);
  const ImageRequestHandlerPtr handler = image_request_handler_create(image);
  std::string error;
  EXPECT_TRUE(image_request_handler_perform(*handler, *request, error)) << error;
  std::vector<Recognised> lines;
  if (const auto* observations = text_request_results(*request)) {
    for (const TextObservation& observation : *observations) {
      const auto candidates = text_observation_top_candidates(observation, 1);
      if (candidates.empty()) continue;
      lines.push_back({candidates[0].string, candidates[0].confidence, text_observation_bounding_box(observation)});
    }
  }
  return lines;
}

// The recognised line closest to `expected`, by edit distance over comparable code points; `error_rate` is that
// distance over the expected length.
const Recognised* closest(const std::vector<Recognised>& lines, const std::string& expected, double& error_rate) {
  const Recognised* best = nullptr;
  error_rate = 1e9;
  for (const Recognised& line : lines) {
    const double rate = static_cast<double>(edit_distance(comparable(line.text), comparable(expected))) /
                        static_cast<double>(comparable(expected).size());
    if (rate < error_rate) {
      error_rate = rate;
      best = &line;
    }
  }
  return best;
}

struct ExpectedLine {
  std::string text;
  double x, y, w, h;  // top-left origin, as in the ground truth
};

struct Fixture {
  std::string file;
  std::vector<ExpectedLine> lines;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> list = {
      {"english_two_column.png",
       {{"Q: What do you", 0.01514, 0.09091, 0.30486, 0.16667},
        {"call the", 0.01622, 0.39394, 0.17189, 0.13131},
        {"scratches that", 0.01622, 0.69697, 0.3027, 0.13131},
        {"Don't kiss an", 0.59351, 0.09091, 0.28324, 0.13131}}},
      {"simplified_lines.png",
       {{"江头落日照平沙，", 0.20161, 0.32432, 0.5672, 0.12613}, {"者杜甫", 0.38978, 0.51351, 0.22043, 0.12162}}},
      {"traditional_line.png", {{"互動選擇在可視-模", 0.1393, 0.37107, 0.66667, 0.18239}}},
      {"mixed_lines.jpg",
       {{"有關 Debian 怎樣處理安全缺陷，", 0.14149, 0.14583, 0.69784, 0.08333},
        {"請參見 Debian安全常問問題。", 0.17266, 0.30417, 0.64029, 0.08333},
        {"dpkg 的指令列選項", 0.29496, 0.45833, 0.41007, 0.09583},
        {"你可以在第 9 章系统技巧中的第 9.3.6 节", 0.07194, 0.61667, 0.85612, 0.08333},
        {"“有颜色输出的命令”找到更多关于", 0.14388, 0.775, 0.73861, 0.08333}}},
  };
  return list;
}

double overlap(const NormalizedBox& a, const ExpectedLine& b) {
  // `a` has its origin at the bottom-left: its top edge is at 1 - (y + height) from the top.
  const double a_top = 1.0 - (a.y + a.height);
  const double ix = std::max(0.0, std::min(a.x + a.width, b.x + b.w) - std::max(a.x, b.x));
  const double iy = std::max(0.0, std::min(a_top + a.height, b.y + b.h) - std::max(a_top, b.y));
  const double intersection = ix * iy;
  return intersection / (a.width * a.height + b.w * b.h - intersection);
}

// Every ground-truth line is found (at most 15 % of its code points wrong: the character list lacks a few
// traditional characters, such as 擇) with a box that overlaps it (IoU at least 0.5), and nothing else is
// reported.
TEST(TextRecognition, ReadsTheFixturesLines) {
  for (const Fixture& fixture : fixtures()) {
    SCOPED_TRACE(fixture.file);
    const auto image = load_fixture(fixture.file);
    ASSERT_TRUE(image);
    const std::vector<Recognised> lines = recognise(*image, RecognitionLevel::accurate);
    EXPECT_EQ(lines.size(), fixture.lines.size());
    for (const ExpectedLine& expected : fixture.lines) {
      double error_rate = 0;
      const Recognised* line = closest(lines, expected.text, error_rate);
      ASSERT_NE(line, nullptr) << expected.text;
      EXPECT_LE(error_rate, 0.15) << expected.text << " read as " << line->text;
      EXPECT_GE(overlap(line->box, expected), 0.5) << expected.text;
      EXPECT_GE(line->confidence, 0.5f);
      EXPECT_LE(line->confidence, 1.0f);
    }
  }
}

// Images of one line, each read as that line: a traditional line at the fast level, and text 5 pixels high in a
// 260x40 image at the accurate level, which is not found at the image's own size and needs the enlarged second
// look (tiny_text_line.png, made by scripts/make-image-fixtures.sh).
TEST(TextRecognition, ReadsImagesOfOneLine) {
  struct Case {
    const char* file;
    RecognitionLevel level;
    const char* text;
    double max_error_rate;
  };
  const std::vector<Case> cases = {
      {"traditional_line.png", RecognitionLevel::fast, "互動選擇在可視-模", 0.25},
      {"tiny_text_line.png", RecognitionLevel::accurate, "Invoice total 42.50 due today", 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto image = load_fixture(c.file);
    ASSERT_TRUE(image);
    const std::vector<Recognised> lines = recognise(*image, c.level);
    ASSERT_EQ(lines.size(), 1u);
    double error_rate = 0;
    closest(lines, c.text, error_rate);
    EXPECT_LE(error_rate, c.max_error_rate) << lines[0].text;
  }
}

// The fraction of `expected`'s area (top-left origin) that the reported box `a` (bottom-left origin) covers.
double coverage(const NormalizedBox& a, const ExpectedLine& expected) {
  const double a_top = 1.0 - (a.y + a.height);
  const double ix = std::max(0.0, std::min(a.x + a.width, expected.x + expected.w) - std::max(a.x, expected.x));
  const double iy = std::max(0.0, std::min(a_top + a.height, expected.y + expected.h) - std::max(a_top, expected.y));
  return ix * iy / (expected.w * expected.h);
}

// A box of the upright page (top-left origin, fractions) where it lies on the page turned clockwise by
// `degrees` (ImageMagick's -rotate).
ExpectedLine turned_clockwise(const ExpectedLine& line, int degrees) {
  switch (degrees) {
    case 90: return {line.text, 1 - (line.y + line.h), line.x, line.h, line.w};
    case 180: return {line.text, 1 - (line.x + line.w), 1 - (line.y + line.h), line.w, line.h};
    case 270: return {line.text, line.y, 1 - (line.x + line.w), line.h, line.w};
    default: return line;
  }
}

// Pages turned clockwise (made by scripts/make-orientation-fixtures.sh) read as upright, at both levels: each line
// within 0.02 of its text, once, with a box that covers the line's ink where the turned page holds it (the ink's
// bounds on the upright page turned with it). A page of two lines at 0, 90, 180 and 270 degrees (rotation_*.png),
// and a line of Chinese alone turned 270 degrees, which read turned counter-clockwise is upside down and reads as
// confidently, its characters in reverse order.
TEST(TextRecognition, ReadsTurnedPagesAsUpright) {
  struct Case {
    std::string file;
    int degrees;
    int64_t upright_width;
    std::vector<ExpectedLine> upright;
  };
  const std::vector<ExpectedLine> two_lines = {
      {"Rotation test line one", 34.0 / 560, 37.0 / 170, 340.0 / 560, 29.0 / 170},
      {"旋转测试第二行文字", 33.0 / 560, 102.0 / 170, 282.0 / 560, 30.0 / 170},
  };
  std::vector<Case> cases;
  for (const int degrees : {0, 90, 180, 270})
    cases.push_back({"rotation_" + std::to_string(degrees) + ".png", degrees, 560, two_lines});
  cases.push_back(
      {"chinese_line_270.png", 270, 220, {{"两岸青山相对出", 21.0 / 220, 17.0 / 60, 192.0 / 220, 28.0 / 60}}});
  for (const RecognitionLevel level : {RecognitionLevel::accurate, RecognitionLevel::fast}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file + (level == RecognitionLevel::fast ? " fast" : " accurate"));
      const auto image = load_fixture(c.file);
      ASSERT_TRUE(image);
      ASSERT_EQ(c.degrees % 180 == 0 ? image->width : image->height, c.upright_width);
      const std::vector<Recognised> lines = recognise(*image, level);
      EXPECT_EQ(lines.size(), c.upright.size());
      for (const ExpectedLine& line : c.upright) {
        double error_rate = 0;
        const Recognised* read = closest(lines, line.text, error_rate);
        ASSERT_NE(read, nullptr) << line.text;
        EXPECT_LE(error_rate, 0.02) << line.text << " read as " << read->text;
        const ExpectedLine ink = turned_clockwise(line, c.degrees);
        EXPECT_GE(overlap(read->box, ink), 0.5) << line.text;
        EXPECT_GE(coverage(read->box, ink), 0.8) << line.text;
      }
    }
  }
}

// Poems in four vertical columns, the first on the right (made by scripts/make-orientation-fixtures.sh): one line
// per column, each within its error rate of its column's text (0.10; at most one character of five where the fast
// level misreads one), its box the column's (tall, over the column's characters from the first to the last).
// vertical_poem.png in Noto Sans CJK SC; in Noto Serif CJK TC, whose characters fall into pieces,
// vertical_poem_serif_tc.png, which read as stored comes out as scattered characters and pieces of rows across the
// columns, and vertical_poem_serif_wide.png, whose pieces side by side make its ink seem to run across.
TEST(TextRecognition, ReadsVerticalColumnsAsOneLineEach) {
  // The first column's ink (left edge, top, glyph width, column height) and the step to the next column on its left,
  // in pixels.
  struct Geometry {
    double first_left, top, glyph, column_height, step;
  };
  struct Case {
    std::string file;
    std::vector<std::string> columns;
    Geometry ink;
    double max_error_rate = 0.10;
  };
  const std::vector<Case> cases = {
      {"vertical_poem.png", {"床前明月光", "疑是地上霜", "举头望明月", "低头思故乡"}, {270, 34, 34, 218, 70}},
      {"vertical_poem_serif_tc.png", {"好雨知時節", "當春乃發生", "夜來風雨聲", "花落知多少"}, {238, 64, 32, 204, 58}},
      {"vertical_poem_serif_wide.png",
       {"空山新雨後", "天氣晚來秋", "明月松間照", "清泉石上流"},
       {304, 76, 38, 266, 76},
       0.20},
  };
  for (const Case& poem : cases) {
    const auto image = load_fixture(poem.file);
    ASSERT_TRUE(image) << poem.file;
    for (const RecognitionLevel level : {RecognitionLevel::accurate, RecognitionLevel::fast}) {
      SCOPED_TRACE(poem.file + (level == RecognitionLevel::fast ? " fast" : " accurate"));
      const std::vector<Recognised> lines = recognise(*image, level);
      EXPECT_EQ(lines.size(), poem.columns.size());
      for (std::size_t c = 0; c < poem.columns.size(); ++c) {
        double error_rate = 0;
        const Recognised* read = closest(lines, poem.columns[c], error_rate);
        ASSERT_NE(read, nullptr) << poem.columns[c];
        EXPECT_LE(error_rate, poem.max_error_rate) << poem.columns[c] << " read as " << read->text;
        const double width = static_cast<double>(image->width);
        const double height = static_cast<double>(image->height);
        const ExpectedLine column{poem.columns[c], (poem.ink.first_left - poem.ink.step * c) / width,
                                  poem.ink.top / height, poem.ink.glyph / width, poem.ink.column_height / height};
        EXPECT_GE(overlap(read->box, column), 0.5) << poem.columns[c];
        EXPECT_GE(coverage(read->box, column), 0.8) << poem.columns[c];
      }
    }
  }
}

// Layout (fixtures made by scripts/make-layout-fixtures.sh), at both levels. A table row whose cells stand 38
// pixels apart (1.6 times the text's height, less than the detector and the joining of a line's parts bridge)
// reads as one line per cell, each box over its own cell only. A page whose bottom edge cuts its second line
// reads that line where the capitals are cut 14 of their 20 pixels down, and drops it where they are cut 11 down
// (read then as "Half of thic lino").
TEST(TextRecognition, ReadsTableCellsApartAndDropsLinesTheEdgeCutsAway) {
  struct Case {
    std::string file;
    std::vector<std::string> lines;
    std::vector<double> lefts;  // of each line's ink, as a fraction of the width; empty: not checked
  };
  const std::vector<Case> cases = {
      {"table_row.png", {"流行度排名", "文件大小", "类型说明"}, {20.0 / 520, 178.0 / 520, 312.0 / 520}},
      {"cut_line_142.png", {"The first line stays whole", "Half of this line is lost"}, {}},
      {"cut_line_139.png", {"The first line stays whole"}, {}},
  };
  for (const Case& c : cases) {
    const auto image = load_fixture(c.file);
    ASSERT_TRUE(image) << c.file;
    for (const RecognitionLevel level : {RecognitionLevel::accurate, RecognitionLevel::fast}) {
      SCOPED_TRACE(c.file + (level == RecognitionLevel::fast ? " fast" : " accurate"));
      const std::vector<Recognised> lines = recognise(*image, level);
      ASSERT_EQ(lines.size(), c.lines.size());
      for (std::size_t i = 0; i < c.lines.size(); ++i) {
        double error_rate = 0;
        const Recognised* read = closest(lines, c.lines[i], error_rate);
        ASSERT_NE(read, nullptr);
        EXPECT_LE(error_rate, 0.1) << c.lines[i] << " read as " << read->text;
        if (c.lefts.empty()) continue;
        // Each cell's box starts at its own ink and ends before the next cell's.
        EXPECT_NEAR(read->box.x, c.lefts[i], 0.03) << c.lines[i];
        if (i + 1 < c.lefts.size()) {
          EXPECT_LT(read->box.x + read->box.width, c.lefts[i + 1]) << c.lines[i];
        }
      }
    }
  }
}

// An underlined link, light on dark (dark_link.png, made by scripts/make-layout-fixtures.sh): the rule under
// the line fills its word gaps with ink, yet the words are read apart. Ten gaps; the reading may run two words
// together or split one, never lose the spaces wholesale (the fast level read it without a single one).
TEST(TextRecognition, SpacesWordsOfAnUnderlinedLinkOnDark) {
  const auto image = load_fixture("dark_link.png");
  ASSERT_TRUE(image);
  for (const RecognitionLevel level : {RecognitionLevel::accurate, RecognitionLevel::fast}) {
    SCOPED_TRACE(level == RecognitionLevel::fast ? "fast" : "accurate");
    const std::vector<Recognised> lines = recognise(*image, level);
    ASSERT_EQ(lines.size(), 1u);
    const auto spaces = std::count(lines[0].text.begin(), lines[0].text.end(), ' ');
    EXPECT_GE(spaces, 8) << lines[0].text;
    EXPECT_LE(spaces, 12) << lines[0].text;
  }
}

// Words whose narrow letters leave wide blanks are read whole (made by scripts/make-layout-fixtures.sh): in
// monospaced code the cells of r, t and i ("st ring", "t rue", "ent ry"), and the second of two equal narrow letters
// before a space, emitted late into the gap ("wil l take").
TEST(TextRecognition, ReadsWordsOfNarrowLettersWhole) {
  struct Case {
    std::string file;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"monospaced_code.png", {"string", "from", "true", "entry"}},
      {"double_letters.png", {"will", "take", "you", "still", "fail"}},
  };
  for (const Case& c : cases) {
    const auto image = load_fixture(c.file);
    ASSERT_TRUE(image) << c.file;
    for (const RecognitionLevel level : {RecognitionLevel::accurate, RecognitionLevel::fast}) {
      SCOPED_TRACE(c.file + (level == RecognitionLevel::fast ? " fast" : " accurate"));
      const std::vector<Recognised> lines = recognise(*image, level);
      ASSERT_EQ(lines.size(), 1u);
      std::vector<std::string> read;
      std::istringstream stream(lines[0].text);
      for (std::string word; stream >> word;) read.push_back(word);
      for (const std::string& word : c.words) {
        EXPECT_NE(std::find(read.begin(), read.end(), word), read.end()) << word << " in " << lines[0].text;
      }
    }
  }
}

// Nothing of one image changes the result of another: B after A is B as it was before A.
TEST(TextRecognition, ImagesDoNotInfluenceEachOther) {
  const auto a = load_fixture("mixed_lines.jpg");
  const auto b = load_fixture("english_two_column.png");
  ASSERT_TRUE(a && b);
  const std::vector<Recognised> before = recognise(*b, RecognitionLevel::accurate);
  recognise(*a, RecognitionLevel::accurate);
  const std::vector<Recognised> after = recognise(*b, RecognitionLevel::accurate);
  ASSERT_EQ(before.size(), after.size());
  ASSERT_FALSE(before.empty());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].text, after[i].text);
    EXPECT_EQ(before[i].confidence, after[i].confidence);
    EXPECT_EQ(before[i].box.x, after[i].box.x);
    EXPECT_EQ(before[i].box.y, after[i].box.y);
  }
}

TEST(TextRecognition, BlankImageHasNoResults) {
  Image image{200, 100, std::vector<uint8_t>(200 * 100 * 3, 255)};
  const TextRequestPtr request = text_request_create(recognizer());
  const ImageRequestHandlerPtr handler = image_request_handler_create(image);
  std::string error;
  ASSERT_TRUE(image_request_handler_perform(*handler, *request, error)) << error;
  EXPECT_EQ(text_request_results(*request), nullptr);
}

std::vector<std::string> texts(const std::vector<Recognised>& lines) {
  std::vector<std::string> out;
  for (const Recognised& line : lines) out.push_back(line.text);
  return out;
}

// Language correction turns the simplified forms that the model reads inside traditional text into traditional
// ones; it chooses between the two scripts, so a request that asks for only one of them gets the model's reading.
TEST(TextRecognition, LanguageCorrectionOnlyWhenBothChineseScriptsAreAskedFor) {
  const auto image = load_fixture("mixed_lines.jpg");
  ASSERT_TRUE(image);
  const auto corrected = texts(recognise(*image, RecognitionLevel::accurate));
  const auto as_read =
      texts(recognise(*image, RecognitionLevel::accurate, {.language_correction = false, .languages = {}}));
  ASSERT_NE(corrected, as_read) << "the fixture must hold text that the correction changes";
  EXPECT_EQ(texts(recognise(*image, RecognitionLevel::accurate, {.languages = {"zh-Hans", "zh-Hant", "en-US"}})),
            corrected);
  EXPECT_EQ(texts(recognise(*image, RecognitionLevel::accurate, {.languages = {"zh-Hant", "en-US"}})), as_read);
  EXPECT_EQ(texts(recognise(*image, RecognitionLevel::accurate, {.languages = {"zh-Hans", "en-US"}})), as_read);
}

// 圓, 橢 and 斷 are missing from the model's keys: the model reads the first two in their simplified forms and
// leaves 斷 out (断 its runner-up); in traditional text all three come back.
TEST(TextRecognition, TraditionalTextGetsBackCharactersMissingFromTheModelsKeys) {
  const auto image = load_fixture("traditional_missing_keys.png");
  ASSERT_TRUE(image);
  const auto as_read =
      texts(recognise(*image, RecognitionLevel::accurate, {.language_correction = false, .languages = {}}));
  for (const std::string& text : as_read) {
    for (const char* missing : {"圓", "橢", "斷"}) {
      ASSERT_EQ(text.find(missing), std::string::npos) << "the model cannot write " << missing << ": " << text;
    }
  }
  std::vector<std::string> corrected = texts(recognise(*image, RecognitionLevel::accurate));
  std::sort(corrected.begin(), corrected.end());  // the lines come in detection order
  std::vector<std::string> truth{"以圓開始的連接線，橢圓形", "網路連線中斷"};
  std::sort(truth.begin(), truth.end());
  EXPECT_EQ(corrected, truth);
}

TEST(TextRecognition, SupportsTheModelsLanguagesAtBothLevels) {
  for (RecognitionLevel level : {RecognitionLevel::accurate, RecognitionLevel::fast}) {
    const TextRequestPtr request = text_request_create(recognizer());
    text_request_set_recognition_level(*request, level);
    std::string error;
    const auto languages = text_request_supported_languages(*request, error);
    ASSERT_TRUE(languages) << error;
    EXPECT_EQ(*languages, (std::vector<std::string>{"zh-Hans", "zh-Hant", "en-US"}));
  }
}

}  // namespace
}  // namespace ocr::platform
