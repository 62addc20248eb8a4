// The README's table of the two levels says what the tuning record holds: each cell is made here from the record
// and compared with the README's, so that a value changed on one side only fails.
#include "ocr/platform/recognition_tuning.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ocr::platform {
namespace {

// Numbers as the README writes them: at most six significant digits, no trailing zeros.
std::string number(double value) {
  // "%g" switches to an exponent once six digits can't hold the whole part, so 1500000 becomes
  // "1.5e+06"; cells with large counts avoid that by dividing first or by using std::to_string.
  // Even with sign, point and exponent the result fits well within the 32 bytes.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}
std::string pixels(double value) { return number(value) + " px"; }
// Takes a fraction, not a percentage: 0.15 gives "15 %". Rounding to six digits also hides the
// binary noise of the multiplication.
std::string percent(double fraction) { return number(fraction * 100) + " %"; }
// The README must use this same dash character, since cells are compared as exact strings.
const std::string kOff = "—";

// A positive target height is what switches the second pass on; several rows below show the dash
// without it, whatever their own fields hold.
bool has_second_pass(const RecognitionTuning& t) { return t.sizing.target_text_height > 0; }

// The table's rows: label, then the cells of the accurate and the fast level made from their tuning.
std::vector<std::vector<std::string>> expected_rows() {
  // The cell is a plain function pointer, so its lambda can't capture anything: the text depends
  // on the record passed in, and one function serves both levels.
  struct Row {
    const char* label;
    std::string (*cell)(const RecognitionTuning&);
  };
  // Order matters as much as wording: the test pairs these rows with the README's by position, so
  // a row added, moved or relabelled here needs the same change there.
  static const Row rows[] = {
      {"first detector pass: the longer side at most",
       [](const RecognitionTuning& t) { return pixels(t.sizing.first_max_long_side); }},
      {"first detector pass: shrunk where the text is large, to bring the ink's median component to",
       [](const RecognitionTuning& t) {
         return has_second_pass(t) && t.sizing.first_ink_height > 0 ? pixels(t.sizing.first_ink_height) : kOff;
       }},
      {"nothing found in a small image: looked at again with the longer side enlarged to",
       [](const RecognitionTuning& t) {
         if (t.sizing.empty_retry_min_long_side <= 0) return kOff;
         // With a side of 640 and an upscale of 2 this reads "640 px, by at most 2×".
         return pixels(t.sizing.empty_retry_min_long_side) + ", by at most " + number(t.sizing.max_upscale) + "×";
       }},
      {"second detector pass: the median line height brought to",
       [](const RecognitionTuning& t) {
         if (!has_second_pass(t)) return kOff;
         return pixels(t.sizing.target_text_height) + ", skipped within " + percent(t.sizing.rescale_tolerance);
       }},
      {"second detector pass: that height lowered to keep the scaled image within a budget, as far as",
       [](const RecognitionTuning& t) {
         if (!has_second_pass(t) || t.sizing.target_area_pixels <= 0) return kOff;
         // std::to_string prints every digit of the budget, where number() would round it or turn
         // it into an exponent.
         return pixels(t.sizing.min_target_text_height) + ", budget " + std::to_string(t.sizing.target_area_pixels) +
                " px";
       }},
      // Without a second pass the only pass is at most first_max_long_side: strips and shrinking never happen.
      {"a scaled image detected in overlapping strips of equal height when it holds more than",
       [](const RecognitionTuning& t) {
         // The square of the longer side is the largest area the first pass can have. Widening the
         // first factor makes the product 64-bit, as a side of 50000 already gives 2500000000, too
         // much for 32 bits.
         const int64_t first_pass = int64_t{t.sizing.first_max_long_side} * t.sizing.first_max_long_side;
         const bool ever = has_second_pass(t) || first_pass > t.sizing.max_strip_pixels;
         // The division is done in double to keep the fraction: 1500000 reads "1.5 million
         // pixels".
         return ever ? number(static_cast<double>(t.sizing.max_strip_pixels) / 1e6) + " million pixels" : kOff;
       }},
      {"the image shrunk first when its longer side is over",
       [](const RecognitionTuning& t) { return has_second_pass(t) ? pixels(t.sizing.max_tiled_long_side) : kOff; }},
      {"border of the image's border colour around the detector's input (a tight crop of one line is found)",
       [](const RecognitionTuning& t) { return pixels(t.sizing.pad); }},
      {"longer side of the detector's input snapped to a multiple of (fewer input shapes for the runner)",
       [](const RecognitionTuning& t) {
         if (t.sizing.long_side_grid <= 0) return kOff;
         return pixels(t.sizing.long_side_grid) + ", shrinking the image by at most " +
                percent(t.sizing.max_grid_shrink);
       }},
      {"sides of the detector's input widened with the border colour to a multiple of (fewer input shapes)",
       [](const RecognitionTuning& t) {
         const DetectorSizing& s = t.sizing;
         // A step of 32 or less counts as off in this table. The two parts below are appended
         // independently of it: step 64, then 128 from 960, reads "64 px, over 960 px 128 px".
         std::string cell = s.canvas_step > 32 ? pixels(s.canvas_step) : kOff;
         if (s.canvas_coarse_step > 0)
           cell += ", over " + pixels(s.canvas_coarse_from) + " " + pixels(s.canvas_coarse_step);
         if (s.max_canvas_shrink > 0)
           cell += "; shrunk by at most " + percent(s.max_canvas_shrink) + " to the step below where widening adds " +
                   percent(s.min_canvas_widening_to_shrink) + " or more";
         return cell;
       }},
      {"detector: map threshold, region score, unclip ratio",
       [](const RecognitionTuning& t) {
         return number(t.detection.threshold) + ", " + number(t.detection.box_threshold) + ", " +
                number(t.detection.unclip_ratio);
       }},
      {"a line split where its ink leaves a blank gap wider than, of the ink's height",
       [](const RecognitionTuning& t) {
         return t.splitting.max_blank_ratio > 0 ? number(t.splitting.max_blank_ratio) + "×" : kOff;
       }},
      {"a line that the image's top or bottom edge cuts dropped when its ink is lower than, of the median line's",
       [](const RecognitionTuning& t) {
         return t.cut_lines.min_height_share > 0 ? number(t.cut_lines.min_height_share) : kOff;
       }},
      {"crops lengthened at each end by, of the line's height",
       [](const RecognitionTuning& t) { return number(t.crop_extension); }},
      {"the recogniser's input widened to a multiple of (fewer input shapes)",
       [](const RecognitionTuning& t) {
         // Built up in stages. With a step of 32, 4 widths per octave, 8 for wide lines and wide
         // from 1024 it reads "32 px or, where wider, 1/4 of the largest power of two below the
         // width (1/8 where that is at least 1024 px), and at most twice that power". The wide
         // setting shows only when the per-octave one is on.
         std::string cell = pixels(t.line_width_step);
         if (t.line_widths_per_octave > 0) {
           cell += " or, where wider, 1/" + std::to_string(t.line_widths_per_octave) +
                   " of the largest power of two below the width";
           if (t.wide_line_widths_per_octave > 0)
             cell += " (1/" + std::to_string(t.wide_line_widths_per_octave) + " where that is at least " +
                     pixels(t.wide_line_from) + ")";
           cell += ", and at most twice that power";
         }
         cell += "; at least " + pixels(t.min_line_width);
         // The second minimum is mentioned only where it makes a difference: the recogniser runs
         // in bfloat16, some lines are still read in f32, and their minimum is the larger one.
         if (t.arithmetic.recogniser_bf16 && t.arithmetic.recogniser_float_columns &&
             t.min_float_line_width > t.min_line_width)
           cell += " (" + pixels(t.min_float_line_width) + " for the lines read in f32)";
         return cell;
       }},
      {"lines read at, of the width that keeps their aspect ratio",
       [](const RecognitionTuning& t) {
         // Without a column target the scale is the whole answer; with one, the same field becomes
         // the lower limit.
         if (t.line_columns_per_ink_run <= 0) return number(t.line_width_scale);
         return "enough for " + number(t.line_columns_per_ink_run) + " input columns per run of ink, at least " +
                number(t.line_width_scale);
       }},
      {"read again at full width below the confidence",
       [](const RecognitionTuning& t) { return number(t.full_width_retry_below); }},
      {"lines dropped below the confidence", [](const RecognitionTuning& t) { return number(t.drop_score); }},
      {"models in bfloat16 where the CPU has AVX512_BF16 or AMX",
       [](const RecognitionTuning& t) {
         // Stays empty until a model is found to use bfloat16, which is how the recogniser part
         // knows whether it needs a separator and the end whether to show the dash.
         std::string cell;
         // Bfloat16 for the whole detector takes precedence over the second-pass flag, which in
         // turn counts only if there is a second pass.
         if (t.arithmetic.detector_bf16)
           cell =
               t.arithmetic.detector_float_leading > 0
                   ? "detector but its first " + std::to_string(t.arithmetic.detector_float_leading) + " convolutions"
                   : "detector";
         else if (t.arithmetic.detector_second_pass_bf16 && t.sizing.target_text_height > 0)
           cell = t.arithmetic.detector_float_leading > 0
                      ? "detector's second pass but its first " + std::to_string(t.arithmetic.detector_float_leading) +
                            " convolutions"
                      : "detector's second pass";
         if (t.arithmetic.recogniser_bf16) {
           cell += cell.empty() ? "recogniser" : ", recogniser";
           if (t.arithmetic.recogniser_float_columns) cell += " but its lines read as columns";
         }
         return cell.empty() ? kOff : cell;
       }},
  };
  std::vector<std::vector<std::string>> table;
  // Label, accurate, fast: the README's columns have to be in this order.
  for (const Row& row : rows) table.push_back({row.label, row.cell(kAccurateTuning), row.cell(kFastTuning)});
  return table;
}

std::string trimmed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  // The last non-space exists because a first one was found; the + 1 includes it. For "  ab " the
  // bounds are 2 and 3, so the length is 2.
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// The body rows of the first table after the heading `heading`, each split into its trimmed cells.
std::vector<std::vector<std::string>> readme_table(const std::string& heading) {
  // The macro is a string literal joined to the path at compile time. If the file can't be opened,
  // both loops end at once and the empty result fails the test's row count.
  std::ifstream file(OSTREL_SOURCE_DIR "/README.md");
  std::string line;
  // The heading must be the entire line, with no trailing space. Without a match this reads to the
  // end and the table comes back empty.
  while (std::getline(file, line) && line != heading) {
  }
  std::vector<std::vector<std::string>> rows;
  bool in_table = false;
  while (std::getline(file, line)) {
    // True unless the line starts with a pipe. Such lines are skipped before the table and end it
    // afterwards.
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    std::vector<std::string> cells;
    // Dropping the leading pipe avoids an empty first cell, and nothing follows the closing one,
    // so "| a | b | c |" gives three cells. A pipe inside a cell would split it.
    std::stringstream stream(line.substr(1));
    for (std::string cell; std::getline(stream, cell, '|');) cells.push_back(trimmed(cell));
    rows.push_back(cells);
  }
  if (rows.size() >= 2) rows.erase(rows.begin(), rows.begin() + 2);  // the header and the separator
  return rows;
}

TEST(RecognitionTuning, ReadmeLevelTableMatchesTheRecord) {
  const auto readme = readme_table("### Levels");
  const auto expected = expected_rows();
  // Must stop the test on a mismatch, because the loop indexes the README's rows by the expected
  // count.
  ASSERT_EQ(readme.size(), expected.size()) << "rows in the README's table of levels";
  // Compares label and both cells together, and carries on after a failure so that one run reports
  // each differing row.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(readme[i], expected[i]);
}

}  // namespace
}  // namespace ocr::platform
