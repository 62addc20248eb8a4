// CTC greedy decoding, spaces put back between Latin words, and the character list file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "ocr/platform/line_decoding.h"

namespace ocr::platform {
namespace {

// Classes: 0 blank, 1 "a", 2 "b", 3 "c", 4 "中", 5 "文", 6 space.
const CharacterList& test_characters() {
  static const CharacterList list{{"a", "b", "c", "中", "文"}};
  return list;
}
constexpr int kClasses = 7;
constexpr int kSpace = 6;

// One step per entry: the label gets `probability`, the rest is shared by the other classes.
std::vector<float> rows_for(const std::vector<int>& labels, const std::vector<float>& probabilities = {}) {
  std::vector<float> rows(labels.size() * kClasses);
  for (std::size_t t = 0; t < labels.size(); ++t) {
    const float p = probabilities.empty() ? 0.9f : probabilities[t];
    for (int c = 0; c < kClasses; ++c) rows[t * kClasses + static_cast<std::size_t>(c)] = (1.0f - p) / (kClasses - 1);
    rows[t * kClasses + static_cast<std::size_t>(labels[t])] = p;
  }
  return rows;
}

DecodedLine decode(const std::vector<int>& labels, const std::vector<float>& probabilities = {},
                   const SpacingSettings& spacing = SpacingSettings{.enabled = false}) {
  const std::vector<float> rows = rows_for(labels, probabilities);
  return ctc_decode(rows.data(), static_cast<int>(labels.size()), kClasses, test_characters(), spacing);
}

TEST(CtcDecode, CollapsesRepeatsAndDropsBlanks) {
  struct Case {
    std::vector<int> labels;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1}, "a"},
      {{1, 0, 1}, "aa"},
      {{0, 1, 1, 0, 2, 2, 0, 0, 3}, "abc"},
      {{0, 0, 0}, ""},
      {{}, ""},
      {{4, 4, 0, 5}, "中文"},
      {{1, kSpace, kSpace, 2}, "a b"},
      {{kSpace, 0, 1, kSpace, 0, 2, 0, kSpace, kSpace}, "a b"},
      {{kSpace, 0, kSpace}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.labels).text, c.text) << "labels of size " << c.labels.size();
  }
}

TEST(CtcDecode, ConfidenceIsTheMeanOfTheFirstStepOfEachEmittedCharacter) {
  // "a" emitted at step 0 (0.8; its repeat at 0.99 is not counted), "b" at step 3 (0.6); blanks do not count.
  const DecodedLine line = decode({1, 1, 0, 2}, {0.8f, 0.99f, 0.95f, 0.6f});
  EXPECT_EQ(line.text, "ab");
  EXPECT_FLOAT_EQ(line.confidence, 0.7f);
  ASSERT_EQ(line.emitted.size(), 2u);
  EXPECT_EQ(line.emitted[0].first_step, 0);
  EXPECT_EQ(line.emitted[0].last_step, 1);
  EXPECT_EQ(line.emitted[1].first_step, 3);
}

TEST(CtcDecode, EmptyLineHasZeroConfidence) {
  const DecodedLine line = decode({0, 0, 0, 0});
  EXPECT_EQ(line.text, "");
  EXPECT_EQ(line.confidence, 0.0f);
}

TEST(CtcDecode, TiesGoToTheFirstClass) {
  std::vector<float> rows(kClasses, 0.0f);
  rows[2] = 0.5f;
  rows[3] = 0.5f;
  EXPECT_EQ(ctc_decode(rows.data(), 1, kClasses, test_characters(), SpacingSettings{}).text, "b");
}

// Among many classes (read several at a time): ties go to the first class wherever the two fall, NaNs are passed
// over (as by std::max_element: all of them, unless the first class is one), and a runner-up is never the
// character itself, even where it ties with it.
TEST(CtcDecode, TiesAndNansAmongManyClasses) {
  static const CharacterList list = [] {
    CharacterList characters;
    for (char32_t c = U'\u4E00'; c < U'\u4E00' + 68; ++c) {
      const uint32_t v = static_cast<uint32_t>(c);  // three bytes of UTF-8
      characters.characters.push_back(std::string{static_cast<char>(0xE0 | (v >> 12)),
                                                  static_cast<char>(0x80 | ((v >> 6) & 0x3F)),
                                                  static_cast<char>(0x80 | (v & 0x3F))});
    }
    return characters;
  }();
  constexpr int kMany = 70;  // blank, 68 characters, space
  const auto row = [](std::vector<std::pair<int, float>> set) {
    std::vector<float> values(kMany, 0.001f);
    for (const auto& [label, value] : set) values[static_cast<std::size_t>(label)] = value;
    return values;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> values;
    int emitted;    // 0: none
    int runner_up;  // 0: none
  };
  const std::vector<Case> cases = {
      {"tie_across_blocks", row({{37, 0.4f}, {53, 0.4f}, {5, 0.1f}}), 37, 53},
      {"tie_within_four", row({{33, 0.4f}, {34, 0.4f}, {60, 0.1f}}), 33, 34},
      {"runner_up_tied_before_the_character", row({{9, 0.4f}, {12, 0.4f}}), 9, 12},
      {"runner_up_at_the_last_character", row({{2, 0.6f}, {68, 0.2f}}), 2, 68},
      {"nan_passed_over", row({{20, nan}, {40, 0.5f}, {41, 0.2f}}), 40, 41},
      {"first_class_nan", row({{0, nan}, {40, 0.5f}}), 0, 0},
  };
  for (const Case& c : cases) {
    DecodedLine line = ctc_decode(c.values.data(), 1, kMany, list, SpacingSettings{.enabled = false});
    ctc_find_alternatives(c.values.data(), 1, kMany, list, 0.05f, line);
    EXPECT_EQ(line.text, c.emitted == 0 ? "" : list.characters[static_cast<std::size_t>(c.emitted - 1)]) << c.name;
    if (c.runner_up == 0) {
      EXPECT_TRUE(line.runner_ups.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(line.runner_ups.size(), 1u) << c.name;
    EXPECT_EQ(line.runner_ups[0].text, list.characters[static_cast<std::size_t>(c.runner_up - 1)]) << c.name;
  }
}

// The ink of a line image in which each non-blank step's character is drawn 12 columns wide around the step's
// centre (8 columns a step): characters two steps apart leave 4 blank columns, four steps apart 20.
std::vector<uint8_t> ink_under(const std::vector<int>& labels) {
  std::vector<uint8_t> ink(labels.size() * 8, 0);
  for (std::size_t t = 0; t < labels.size(); ++t) {
    if (labels[t] == 0) continue;
    const int centre = static_cast<int>(t) * 8 + 4;
    for (int x = centre - 6; x < centre + 6; ++x) {
      if (x >= 0 && x < static_cast<int>(ink.size())) ink[static_cast<std::size_t>(x)] = 20;
    }
  }
  return ink;
}

// Rows of `classes` classes (the last one the space) in which each step's label has all the probability, except
// that a blank step leaves the space class 5 %, as the recogniser does between words.
std::vector<float> one_hot_rows(const std::vector<int>& labels, int classes) {
  std::vector<float> rows(labels.size() * static_cast<std::size_t>(classes), 0.0f);
  for (std::size_t t = 0; t < labels.size(); ++t) {
    float* row = rows.data() + t * static_cast<std::size_t>(classes);
    row[labels[t]] = 1.0f;
    if (labels[t] == 0) {
      row[0] = 0.95f;
      row[classes - 1] = 0.05f;
    }
  }
  return rows;
}

DecodedLine decode_with_ink(const std::vector<int>& labels, const CharacterList& list = test_characters()) {
  const std::vector<float> rows = rows_for(labels);
  const std::vector<uint8_t> ink = ink_under(labels);
  return ctc_decode(rows.data(), static_cast<int>(labels.size()), kClasses, list, SpacingSettings{}, &ink, 8);
}

// A space only where the blank gap is wide compared with the line's letter gaps and advance, and only between
// non-CJK characters.
TEST(CtcDecode, PutsSpacesBackBetweenLatinWordsOnly) {
  struct Case {
    std::vector<int> labels;
    std::string text;
  };
  const std::vector<Case> cases = {
      // a _ b _ c _ _ _ a _ b: 4 blank columns between letters, 20 before the second "a".
      {{1, 0, 2, 0, 3, 0, 0, 0, 1, 0, 2}, "abc ab"},
      // evenly spaced letters: no space.
      {{1, 0, 2, 0, 3, 0, 1, 0, 2}, "abcab"},
      // the same gaps between CJK characters: never a space.
      {{4, 0, 5, 0, 4, 0, 0, 0, 5, 0, 4}, "中文中文中"},
      // CJK next to Latin: no space either.
      {{1, 0, 2, 0, 3, 0, 0, 0, 4, 0, 5}, "abc中文"},
      // a space the model emitted is not doubled.
      {{1, 0, 2, 0, 3, 0, 0, kSpace, 0, 1, 0, 2}, "abc ab"},
      // two letters alone: far apart they are two words, close together one.
      {{1, 0, 0, 0, 2}, "a b"},
      {{1, 0, 2}, "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_with_ink(c.labels).text, c.text);
}

TEST(CtcDecode, NeverSplitsNumbersApostrophesOrPunctuationFromItsWord) {
  // Classes: 1 "1", 2 ".", 3 "x", 4 "'", 5 "(", 6 '"'; the same wide gap is a space after the "." only before
  // a letter, and never next to an apostrophe, before a "." or after a "(" or an opening quote.
  const CharacterList list{{"1", ".", "x", "'", "(", "\""}};
  const auto decode_list = [&](const std::vector<int>& labels) {
    const std::vector<float> rows = one_hot_rows(labels, 8);
    const std::vector<uint8_t> ink = ink_under(labels);
    return ctc_decode(rows.data(), static_cast<int>(labels.size()), 8, list, SpacingSettings{}, &ink, 8).text;
  };
  EXPECT_EQ(decode_list({1, 0, 1, 0, 2, 0, 0, 0, 1, 0, 1}), "11.11");
  EXPECT_EQ(decode_list({1, 0, 1, 0, 2, 0, 0, 0, 3, 0, 3}), "11. xx");
  EXPECT_EQ(decode_list({3, 0, 3, 0, 4, 0, 0, 0, 3, 0, 3}), "xx'xx");
  EXPECT_EQ(decode_list({3, 0, 3, 0, 3, 0, 0, 0, 2, 0, 3}), "xxx.x");
  EXPECT_EQ(decode_list({3, 0, 3, 0, 5, 0, 0, 0, 3, 0, 3}), "xx(xx");
  // x x _ _ _ " _ _ _ x x: a space before the quote, none after it; closing (no space before): one after.
  EXPECT_EQ(decode_list({3, 0, 3, 0, 0, 0, 6, 0, 0, 0, 3, 0, 3}), "xx \"xx");
  EXPECT_EQ(decode_list({3, 0, 3, 0, 6, 0, 0, 0, 3, 0, 3}), "xx\" xx");
}

// A hyphen's narrow ink leaves blanks in its own cell as wide as a letter gap plus a space ("full - upgrade" in
// monospaced code): beside it a space needs a wider gap, so "xx-xx" stays one word while a gap of a further
// character's width before the hyphen ("rm -rf") is still a space.
TEST(CtcDecode, HyphensKeepTheirWordTogether) {
  // Classes: 1 "x", 2 "-"; the letters 12 columns wide (see ink_under), the hyphen 2, 8 columns a step.
  const CharacterList list{{"x", "-"}};
  const auto decode_list = [&](const std::vector<int>& labels, const SpacingSettings& spacing = {}) {
    const std::vector<float> rows = one_hot_rows(labels, 4);
    std::vector<uint8_t> ink = ink_under(labels);
    for (std::size_t t = 0; t < labels.size(); ++t) {
      if (labels[t] != 2) continue;
      for (std::size_t x = t * 8 - 2; x < t * 8 + 10; ++x) ink[x] = x >= t * 8 + 3 && x < t * 8 + 5 ? 20 : 0;
    }
    return ctc_decode(rows.data(), static_cast<int>(labels.size()), 4, list, spacing, &ink, 8).text;
  };
  // Blank runs of 9 columns on each side of the hyphen: above the threshold between letters (8.8).
  EXPECT_EQ(decode_list({1, 0, 1, 0, 2, 0, 1, 0, 1}), "xx-xx");
  // 17 blank columns before the hyphen, 9 after it.
  EXPECT_EQ(decode_list({1, 0, 1, 0, 0, 2, 0, 1, 0, 1}), "xx -xx");
  // Without the hyphen's allowance the narrow mark splits its word.
  EXPECT_EQ(decode_list({1, 0, 1, 0, 2, 0, 1, 0, 1}, SpacingSettings{.hyphen_extra_advances = 0}), "xx - xx");
}

// The blank gap "abc ab" leaves is a space only where the recogniser gave the space class at least
// min_space_probability between the two letters: monospaced code leaves wide blanks beside narrow letters
// ("st ring") that it reads as no space at all.
TEST(CtcDecode, AGapIsASpaceOnlyWhereTheRecogniserSawOne) {
  const std::vector<int> labels{1, 0, 2, 0, 3, 0, 0, 0, 1, 0, 2};
  const std::vector<uint8_t> ink = ink_under(labels);
  struct Case {
    float gap_space_probability;  // at the three blank steps between "c" and "a"
    float min_space_probability;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0f, 0.0f, "abc ab"},     {0.0f, 0.003f, "abcab"},  {0.001f, 0.003f, "abcab"},
      {0.004f, 0.003f, "abc ab"}, {0.2f, 0.003f, "abc ab"}, {0.2f, 0.3f, "abcab"},
  };
  for (const Case& c : cases) {
    std::vector<float> rows = one_hot_rows(labels, kClasses);
    for (const std::size_t t : {5, 6, 7}) {
      rows[t * kClasses] = 1.0f - c.gap_space_probability;
      rows[t * kClasses + kSpace] = c.gap_space_probability;
    }
    // Elsewhere the space class has nothing: only the gap's own steps count.
    for (const std::size_t t : {1, 3, 9}) {
      rows[t * kClasses] = 1.0f;
      rows[t * kClasses + kSpace] = 0.0f;
    }
    const SpacingSettings spacing{.min_space_probability = c.min_space_probability};
    EXPECT_EQ(
        ctc_decode(rows.data(), static_cast<int>(labels.size()), kClasses, test_characters(), spacing, &ink, 8).text,
        c.text)
        << "space probability " << c.gap_space_probability << " against " << c.min_space_probability;
  }
}

// The path must pass a blank between two equal letters, so the second of two narrow ones ("ll") is emitted a step
// late, in the gap after its ink: it is measured a step earlier, and the word's space goes after it, not before.
// Ink (8 columns a step): "a" 0-7, "b" 8-11, the second narrow letter 14-17, a gap of 14 columns, then 32-39.
TEST(CtcDecode, TheSecondOfTwoEqualLettersStandsOnItsInk) {
  std::vector<uint8_t> ink(40, 0);
  for (const auto& [begin, end] : {std::pair{0, 12}, std::pair{14, 18}, std::pair{32, 40}}) {
    for (int x = begin; x < end; ++x) ink[static_cast<std::size_t>(x)] = 20;
  }
  struct Case {
    std::vector<int> labels;
    std::string text;
  };
  const std::vector<Case> cases = {
      // "b", blank, "b" (its spike in the gap), "c": the space after the second "b".
      {{1, 2, 0, 2, 3}, "abb c"},
      // "c" after "b" needs no blank between: its spike is taken where it is, in the gap, which then lies before it.
      {{1, 2, 0, 3, 1}, "ab ca"},
  };
  for (const Case& c : cases) {
    const std::vector<float> rows = rows_for(c.labels);
    EXPECT_EQ(ctc_decode(rows.data(), static_cast<int>(c.labels.size()), kClasses, test_characters(), SpacingSettings{},
                         &ink, 8)
                  .text,
              c.text);
  }
}

// In a line without CJK characters the full-width punctuation the model reads is the ASCII mark ("server，
// uncomment"), spaced like one; beside a CJK character it stays as read.
TEST(CtcDecode, LatinLinesReadFullWidthPunctuationAsAscii) {
  // Classes: 1 "a", 2 "b", 3 "，", 4 "中", 5 "（", 6 space.
  const CharacterList list{{"a", "b", "，", "中", "（"}};
  struct Case {
    std::vector<int> labels;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1, 0, 2, 0, 3, 0, 0, 0, 1, 0, 2}, "ab, ab"},
      {{1, 0, 2, 0, 3, 0, 1, 0, 2}, "ab,ab"},
      {{1, 0, 2, 0, 0, 0, 5, 0, 1, 0, 2}, "ab (ab"},
      {{4, 0, 3, 0, 0, 0, 1, 0, 2}, "中，ab"},
      {{3, 0, 3}, "，，"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_with_ink(c.labels, list).text, c.text);
}

// A middle dot that opens a line is a list's bullet; inside a line it stays a middle dot.
TEST(CtcDecode, AMiddleDotOpeningALineIsABullet) {
  const CharacterList list{{"a", "b", "\u00B7", "中", "文"}};
  struct Case {
    std::vector<int> labels;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{3, 0, 0, 0, 1, 0, 2}, "\u2022 ab"},
      {{3, 0, 4}, "\u2022中"},
      {{1, 0, 3, 0, 2}, "a\u00B7b"},
      {{0, 0, 3}, "\u2022"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_with_ink(c.labels, list).text, c.text);
}

TEST(CtcDecode, NoSpacesPutBackWithoutTheLineImageOrWhenDisabled) {
  const std::vector<int> labels{1, 0, 2, 0, 3, 0, 0, 0, 1, 0, 2};
  EXPECT_EQ(decode(labels, {}, SpacingSettings{}).text, "abcab");
  const std::vector<float> rows = rows_for(labels);
  const std::vector<uint8_t> ink = ink_under(labels);
  EXPECT_EQ(ctc_decode(rows.data(), static_cast<int>(labels.size()), kClasses, test_characters(),
                       SpacingSettings{.enabled = false}, &ink, 8)
                .text,
            "abcab");
}

TEST(CtcDecode, SpacesPutBackDoNotCountInTheConfidence) {
  const DecodedLine line = decode_with_ink({1, 0, 2, 0, 3, 0, 0, 0, 1, 0, 2});
  EXPECT_EQ(line.text, "abc ab");
  EXPECT_EQ(line.emitted.size(), 5u);
  EXPECT_FLOAT_EQ(line.confidence, 0.9f);
}

TEST(CtcDecode, LabelsBeyondTheListDecodeToNothing) {
  // A model with more classes than the list: the extra class is skipped rather than read out of bounds.
  constexpr int classes = kClasses + 1;
  std::vector<float> rows(2 * classes, 0.0f);
  rows[1] = 1.0f;                      // "a"
  rows[classes + classes - 1] = 1.0f;  // the class past the space
  EXPECT_EQ(ctc_decode(rows.data(), 2, classes, test_characters(), SpacingSettings{}).text, "a");
}

// One step: `runner_up` (when not the blank) at `runner_up_probability`, every other class at 0.01 and `label`
// the rest.
struct Step {
  int label = 0;
  int runner_up = 0;
  float runner_up_probability = 0.0f;
};

std::vector<float> rows_of(const std::vector<Step>& steps) {
  std::vector<float> rows;
  for (const Step& step : steps) {
    std::vector<float> row(kClasses, 0.01f);
    float rest = 1.0f - 0.01f * (kClasses - 1);
    if (step.runner_up != 0) {
      row[static_cast<std::size_t>(step.runner_up)] = step.runner_up_probability;
      rest -= step.runner_up_probability - 0.01f;
    }
    row[static_cast<std::size_t>(step.label)] = rest;
    rows.insert(rows.end(), row.begin(), row.end());
  }
  return rows;
}

using Alternatives = std::vector<std::tuple<std::size_t, std::string, float>>;  // offset, text, probability

Alternatives alternatives_of(const std::vector<AlternativeCharacter>& found) {
  Alternatives alternatives;
  for (const AlternativeCharacter& a : found) alternatives.emplace_back(a.text_offset, a.text, a.probability);
  return alternatives;
}

TEST(CtcFindAlternatives, TheBestCjkCharacterOfEachBlankRunAndOfEachEmittedCharacter) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string text;
    Alternatives unemitted;
    Alternatives runner_ups;
  };
  constexpr int kZhong = 4;
  constexpr int kWen = 5;
  const std::vector<Case> cases = {
      {"between", {{kZhong}, {0, kWen, 0.3f}, {kZhong}}, "中中", {{3, "文", 0.3f}}, {}},
      {"before_the_first_and_after_the_last",
       {{0, kWen, 0.2f}, {kZhong}, {0, kWen, 0.25f}},
       "中",
       {{0, "文", 0.2f}, {3, "文", 0.25f}},
       {}},
      {"largest_over_the_run",
       {{kZhong}, {0, kWen, 0.1f}, {0, kZhong, 0.2f}, {0, kWen, 0.3f}, {1}},
       "中a",
       {{3, "文", 0.3f}},
       {}},
      {"one_for_each_run",
       {{0, kWen, 0.3f}, {kZhong}, {0, kZhong, 0.3f}, {kZhong}},
       "中中",
       {{0, "文", 0.3f}, {3, "中", 0.3f}},
       {}},
      {"below_the_least_probability", {{kZhong}, {0, kWen, 0.04f}, {kZhong, kWen, 0.04f}}, "中中", {}, {}},
      {"latin_runner_up", {{kZhong}, {0, 1, 0.3f}, {kZhong, 2, 0.3f}}, "中中", {}, {}},
      {"space_runner_up", {{kZhong}, {0, kSpace, 0.3f}, {kZhong, kSpace, 0.3f}}, "中中", {}, {}},
      {"after_a_space", {{1}, {kSpace}, {0, kWen, 0.3f}, {kZhong}}, "a 中", {{2, "文", 0.3f}}, {}},
      {"beside_latin_only", {{1}, {0, kWen, 0.3f}, {2}}, "ab", {}, {}},
      // The runner-up of an emitted character: the largest over its run, never itself.
      {"runner_up_over_the_run",
       {{kWen}, {kZhong, kWen, 0.1f}, {kZhong, kWen, 0.3f}, {kZhong}, {0}, {kWen, kZhong, 0.2f}},
       "文中文",
       {},
       {{3, "文", 0.3f}, {6, "中", 0.2f}}},
      // A Latin character has none, whatever its rival.
      {"latin_has_no_runner_up", {{1, kZhong, 0.3f}}, "a", {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<float> rows = rows_of(c.steps);
    const int steps = static_cast<int>(c.steps.size());
    DecodedLine line = ctc_decode(rows.data(), steps, kClasses, test_characters(), SpacingSettings{.enabled = false});
    ctc_find_alternatives(rows.data(), steps, kClasses, test_characters(), 0.05f, line);
    EXPECT_EQ(line.text, c.text) << c.name;
    EXPECT_EQ(alternatives_of(line.unemitted), c.unemitted) << c.name;
    EXPECT_EQ(alternatives_of(line.runner_ups), c.runner_ups) << c.name;
  }
}

TEST(CjkCodePoints, ScriptsWithoutWordSpaces) {
  for (char32_t c : {U'中', U'文', U'。', U'，', U'あ', U'カ', U'한', U'Ａ'}) EXPECT_TRUE(is_cjk_code_point(c));
  for (char32_t c : {U'a', U'Z', U'0', U'.', U'é', U'-', U' '}) EXPECT_FALSE(is_cjk_code_point(c));
}

class CharacterListFile : public ::testing::Test {
 protected:
  std::string write(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
    return path_.string();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("text_keys_" + std::to_string(::getpid()) + ".txt");
};

TEST_F(CharacterListFile, ReadsLinesWithEitherLineEnd) {
  std::string error;
  const auto list = character_list_load(write("a\r\n中\nb"), error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->characters, (std::vector<std::string>{"a", "中", "b"}));
  EXPECT_EQ(list->class_count(), 5u);
  const auto with_final_end = character_list_load(write("a\nb\n"), error);
  ASSERT_TRUE(with_final_end) << error;
  EXPECT_EQ(with_final_end->characters, (std::vector<std::string>{"a", "b"}));
}

TEST_F(CharacterListFile, EmptyOrMissingFileIsAnError) {
  std::string error;
  EXPECT_FALSE(character_list_load(write(""), error));
  EXPECT_NE(error.find("empty"), std::string::npos);
  error.clear();
  EXPECT_FALSE(character_list_load("/nonexistent/keys.txt", error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace ocr::platform
