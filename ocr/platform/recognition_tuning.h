// The recogniser's tuning: every threshold, size and ratio that trades accuracy against time or memory, in one
// record whose defaults are the accurate level; the two levels are the two constants at the end. Nothing else in
// ocr/platform holds such a value (what the models fix, such as their input height and normalisation, sits beside
// the code that feeds them). Figures quoted are from the development corpus. Private to ocr/platform.
#pragma once

#include <cstdint>

namespace ocr::platform {

// The size of the image in the detector's input, in up to two passes, and the strips of a large one (the policy
// is text_detection.h's detection_find). L is the image's longer side in pixels.
struct DetectorSizing {
  // First pass: L brought down to at most this. At 960 the small text of a 6000-pixel screenshot is too small to
  // be found at all; larger costs detector time in proportion to the canvas.
  int first_max_long_side = 1600;
  // A scaled image with a side above this is detected in horizontal strips of at most max_long_side² pixels:
  // bounds the detector's memory, at the cost of the strips' overlap.
  int max_long_side = 2560;
  // Second pass: L at most this (the image is shrunk first beyond it, with area interpolation).
  int max_tiled_long_side = 6144;
  // First pass: L raised to at least this, by at most max_upscale (0: small images measured at their own size,
  // CER 0.039 against 0.038 enlarged to 960, line F1 0.994 against 0.990, 14 % less time).
  int min_long_side = 0;
  // A first pass that finds nothing is run again as if min_long_side were this, when that enlarges the image:
  // text 5 to 7 pixels high is found, at the cost of a second run over empty images only. 0: never.
  int empty_retry_min_long_side = 960;
  // First pass: the canvas's longer side lowered to a multiple of this, shrinking the image by at most
  // max_grid_shrink (relative): fewer input shapes for the runner to plan (a new one costs about 8 ms), at the cost
  // of slightly smaller text. 0: off.
  int long_side_grid = 0;
  double max_grid_shrink = 0;
  // Second pass: L at least this (large text shrunk no further).
  int min_long_side_second = 256;
  // Enlargement at most this factor, in either pass: more finds tiny text, at four times the canvas per doubling.
  double max_upscale = 2.0;
  // Pixels of the image's border colour around it: text touching the image's edge (a tight crop of one line) is
  // seen whole; costs canvas.
  int pad = 32;
  // Second pass: the scale that brings the median height of the first pass's regions to this many input pixels,
  // where the detector separates lines best (large text at full size breaks into words, small text at 960 merges
  // or vanishes; 24 to 40 measured alike, line F1 0.97 -> 0.99 over a single pass). 0: no second pass.
  double target_text_height = 32;
  // The second pass is skipped when its scale is within this fraction of the first's: saves a detector run where
  // it would change little.
  double rescale_tolerance = 0.15;
  // Successive strips share max(strip_overlap_text_heights × target_text_height, strip_overlap_min_rows) rows, so
  // that a line cut by one strip's edge lies whole in the next; more overlap costs detector time.
  double strip_overlap_text_heights = 4;
  int strip_overlap_min_rows = 64;
};

// From the detector's probability map to regions (map pixels).
struct DetectionSettings {
  float threshold = 0.3f;      // a map pixel above it is text: lower joins lines, higher breaks them
  float box_threshold = 0.6f;  // a region is kept when its mean probability is at least this: lower keeps clutter
  double unclip_ratio = 1.5;   // expansion distance = area × ratio / perimeter: the map's cores are thinner than ink
  double min_side = 3;         // regions whose shorter side is below it are dropped (specks)
  int max_candidates = 1000;   // contours looked at, at most: bounds the time on noise
  double min_box_pixels = 3;   // regions whose box in image pixels is at most this wide or high are dropped
};

// The parts of one line that the detector found apart (a word gap wider than it bridges, as in monospaced text)
// are joined (see text_regions_join_lines): line precision 0.991 -> 0.997 (0.8 to 1.6 gap ratios alike).
struct LineJoining {
  double max_gap_ratio = 1.2;          // horizontal gap at most this times the lower height; 0: off
  double max_slope = 0.1763;           // both regions nearly horizontal: tan 10°
  double max_height_ratio = 1.4;       // of similar height: the higher at most this times the lower
  double min_vertical_overlap = 0.6;   // overlapping vertically by at least this fraction of the lower height
};

// How spaces are put back between Latin words from the ink-free columns of the recogniser's input (see
// line_decoding.h for the rule): a larger gap threshold misses spaces, a smaller one splits words.
struct SpacingSettings {
  bool enabled = true;
  double gap_over_advance = 0.25;
  double median_gap_cap = 0.3;
  double min_gap_columns = 8;  // at the input height of 48 pixels
};

// Aligned tops of the lines of one visual row (see text_rows.h).
struct RowAlignment {
  double min_vertical_overlap = 0.5;  // boxes of one row overlap vertically by more than this of the smaller height
  double top_slack = 0.15;  // aligned only when every top lies within this fraction of its height of the mean
};

// The vote on an image's Chinese script (see text_script.h).
struct ScriptVoting {
  // The model reads traditional characters in their simplified form far more often than the reverse, so a
  // traditional-only character is the stronger evidence (traditional CER 0.078 -> 0.073 at 2 against 1,
  // simplified and mixed unchanged).
  long traditional_vote_weight = 2;
  // How many more simplified-only than traditional-only characters a line may hold and still follow a
  // traditional image: one misread character is the model's error, more are the line's own script.
  long own_script_margin = 1;
};

struct RecognitionTuning {
  // A light Gaussian blur (sigma in pixels) before detection and recognition removes sensor noise, dithering and
  // JPEG artefacts (noisy CER 0.084 -> 0.068, clean 0.028 -> 0.027). Above the pixel count the detector sees the
  // image shrunk with area interpolation, which smooths it already, and a blurred copy would cost as much memory
  // as the image.
  double smoothing_sigma = 0.7;
  int64_t smoothing_max_pixels = 16'000'000;

  DetectorSizing sizing;
  DetectionSettings detection;
  LineJoining joining;

  // The crop that is read reaches this fraction of the line's height beyond each end of its region (the
  // detector's regions tend to stop short of a line's first and last marks): CER 0.057 -> 0.052; the reported
  // box is the region's. Only for regions at least crop_extension_min_length times as long as high: a region of
  // one or two characters lengthened would read its neighbours.
  double crop_extension = 0.5;
  double crop_extension_min_length = 2;
  // A crop at least this many times as high as wide is a vertical line, turned a quarter before it is read.
  double vertical_line_ratio = 1.5;

  // Crops read in one recogniser run, at most. One: on this runner a batch costs the same per input column as
  // single lines, and a batch pads every crop to its widest (recognition time -20 %, text unchanged, at 1 against
  // 6; one width per run also means fewer shapes for the runner to plan).
  int batch_size = 1;
  // A batch holds at most this many input columns in all (its width times its count), which bounds the
  // recogniser's memory for very long lines; a line alone may exceed it.
  int64_t batch_max_columns = 6 * 2048;
  // The narrowest recogniser input, in columns (eight time steps, enough for a word or two); inputs are widened
  // to a multiple of line_width_step, so that few distinct shapes reach the runner. Wider padding only costs time.
  int min_line_width = 64;
  int line_width_step = 32;
  // Lines are read at this fraction of the width that keeps their aspect ratio (the recogniser's time is in
  // proportion to its input width), and those read with a confidence below full_width_retry_below are read again
  // at full width, keeping the more confident reading: recognition time -35 %, CER 0.040 -> 0.039, no category
  // worse by more than 0.002 (7 % of the lines read twice). Narrower alone costs small text most (0.5 without the
  // second reading: small text 0.073 -> 0.131), and the confidence of a narrow misreading is low.
  double line_width_scale = 0.6;
  float full_width_retry_below = 0.9f;
  SpacingSettings spacing;
  // Lines whose confidence is below this are dropped: 0.5 (the usual setting) lost more right lines than garbage
  // (CER 0.061 at 0.5, 0.059 at 0.3 and below, line F1 unchanged); 0.3 still keeps out the readings of clutter.
  float drop_score = 0.3f;

  RowAlignment rows;
  ScriptVoting script;
};

// Accurate: a first pass at up to 1600 pixels measures the text, a second brings the median line height to 32
// pixels, large images in strips (all as the defaults above).
inline constexpr RecognitionTuning kAccurateTuning{};

// Fast: one detector pass at up to 960 pixels (the detector's usual setting), small images not enlarged, a thin
// border; lines read at half width with a second reading below 0.8 (3 % of the lines), crops lengthened by a
// tenth of their height. Recognition time -50 %, CER 0.040 -> 0.044 (small text 0.073 -> 0.070, English 0.023 ->
// 0.028; narrower still, 0.45, costs English most: 0.043). The canvas's longer side is brought down to a multiple
// of 128 when that shrinks the image by at most 12 %: the corpus's 200 images had 168 canvas sizes, 146 with the
// grid and 10 % less canvas (time -4 %, CER unchanged, line F1 0.985 -> 0.983).
inline constexpr RecognitionTuning kFastTuning = [] {
  RecognitionTuning tuning;
  tuning.sizing.first_max_long_side = 960;
  tuning.sizing.max_long_side = 960;
  tuning.sizing.max_tiled_long_side = 960;
  tuning.sizing.empty_retry_min_long_side = 0;
  tuning.sizing.long_side_grid = 128;
  tuning.sizing.max_grid_shrink = 0.12;
  tuning.sizing.max_upscale = 1.0;
  tuning.sizing.pad = 16;
  tuning.sizing.target_text_height = 0;
  tuning.crop_extension = 0.1;
  tuning.line_width_scale = 0.5;
  tuning.full_width_retry_below = 0.8f;
  return tuning;
}();

}  // namespace ocr::platform
