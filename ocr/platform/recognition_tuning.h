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
  // A scaled image of more pixels than this is detected in overlapping horizontal strips of equal height, each of
  // at most this many: the detector's buffers take about 48 bytes per input pixel (80 when a 1920 × 1080
  // screenshot of small text, enlarged to 3450 × 1940, needed 570 MB in one run), so this bounds the peak memory
  // whatever the image's size. Smaller costs detector time and accuracy where strips cut lines: with the second
  // pass's area budget (below), a 1920 × 1080 screenshot of 18-pixel text is scaled to 2560 × 1440, which 2 million
  // would cut into three strips (screenshots: CER 0.052 against 0.045 at 4 million, CPU time +12 %, peak 700 MB against
  // 856 MB over the 44).
  int64_t max_strip_pixels = 4'000'000;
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
  // The canvas's sides are widened with the border colour, to the right and below the image, to a multiple of
  // canvas_step, and above canvas_coarse_from to a multiple of canvas_coarse_step: the runner plans each new input
  // shape (about 75 oneDNN primitives, 13 ms), and canvases only aligned to 32 pixels took 218 shapes over the 200
  // images of the development corpus. At 128 up to 512 and 256 above, oneDNN primitive creations per image after
  // the first 10 images 110 -> 13 (fast level 58 -> 8.5), CPU time +1.5 % (fast -7 %), CER 0.0383 -> 0.0392, line
  // F1 0.9895 -> 0.9883 (fast 0.0436 -> 0.0447, 0.9834 -> 0.9838); screenshots CER 0.0545 -> 0.0540 (fast 0.1419
  // -> 0.1427). At 256 throughout: 10 creations per image, CPU time +8.5 %. 32 and 0: only aligned.
  int canvas_step = 128;
  int canvas_coarse_from = 512;
  int canvas_coarse_step = 256;
  // A side that widening would grow by at least min_canvas_widening_to_shrink, and that the next smaller step is at
  // most max_canvas_shrink short of, is shrunk to that step instead, the image scaled down along that side alone.
  // The detector's squeeze-and-excitation blocks average every channel over the whole canvas, so a wide band of
  // border colour changes its response everywhere (40 of the 200 images read differently with the steps above);
  // a few per cent less scale changes it less. Development corpus, accurate level: CER 0.0363 -> 0.0343, line F1
  // 0.9891 -> 0.9927, CPU time -4 % (with the recogniser's width ladder), primitive creations per image after the
  // first 10 +0.9 (two more canvases); fast level CER 0.0406 unchanged, F1 0.9838 -> 0.9851. Screenshots
  // unchanged (their sides widen by less). Shrinking wherever the step below is near (no widening limit):
  // screenshots CER 0.0446 -> 0.0482, line F1 0.964 -> 0.962 (their text is already at the smallest target
  // height); scaling the image up to fill the widened side instead of padding it: CER 0.0377 and 0.0508.
  // 0: always widened.
  double max_canvas_shrink = 0.08;
  double min_canvas_widening_to_shrink = 0.25;
  // First pass, when there is a second: shrunk further where the ink's connected components say the text is large,
  // to the scale that brings their median size to this many input pixels (the regions' heights are 1.0 to 1.9
  // times that size over the development corpus, 5th to 95th percentile), when that shrinks it by more than
  // rescale_tolerance: a first pass over large text at full size spends most of the detector's time on what the
  // second pass shrinks away. At 24, 34 of the 200 images change; CPU time at one core -8 % (45.6 s -> 42.1 s),
  // CER 0.036 alike, line F1 0.989 -> 0.990, order 0.990 alike, no category's CER worse by more than 0.001
  // (large 0.028 -> 0.026, clean 0.020 -> 0.018); screenshots unchanged (their text is small). At 32, 10 images
  // change and the time hardly; at 20, order 0.990 -> 0.989 (skew 0.963 -> 0.959). 0: off. Since the single pass
  // (below) replaces both passes wherever this would shrink the first, it now only acts where that pass does not
  // run or finds nothing. With the single pass, 20 read the corpus at CER 0.0351 and line F1 0.9923 and 18 at
  // 0.0352 / 0.9915 (24: 0.0350 / 0.9927), screenshots unchanged, at no time saving the host's noise showed (one
  // core, Zen 5, a loaded host).
  double first_ink_height = 24;
  // One detector pass instead of two where the ink's components say the text is large (detector_frame_single):
  // the lines' height taken as ink_height_ratio times the components' median size (the first pass's median region
  // height over it: development corpus 1.04 to 1.84, 5th to 95th percentile, median 1.36; screenshots 1.17 to
  // 2.12, median 1.58), the pass at the scale that brings that height to the target (as the second pass's, in
  // bf16 as it), only where that shrinks the image by more than rescale_tolerance below the first pass's plan; a
  // second pass follows where the single pass's regions ask for a scale more than single_pass_tolerance away, and
  // the two passes run where it finds nothing or the ink has fewer than min_ink_components components (no image of
  // the two sets that the single pass would take has fewer: a guard for a logo or a word). 45 of the corpus's 200
  // images run the single pass, 9 of them with a second; CER 0.0349 -> 0.0350, line F1 0.9931 -> 0.9927,
  // screenshots unchanged (their text is never shrunk); the corpus's CPU time at one core 0.96 of the two passes'
  // (4 alternated pairs, the same build with the single pass off: 16.8 s -> 16.0 s for the 200, ratios 0.95 to
  // 1.00; the screenshots 1.00; Zen 5, a host at load 11 to 24), primitive creations per image
  // after the first 10 7.3 (screenshots 7.1). Where the ink asks to enlarge too (the text's height guessed alike
  // wherever the ink is measured): CER 0.0385, F1 0.9935, screenshots 0.0485, F1 0.9647, at about 13 % less CPU
  // time over the corpus; a ratio of 1.6: 0.0369, F1 0.9875, screenshots 0.0497; that single pass in f32: 0.0395
  // and 0.0486; enlarging only where the area budget does not lower the target: screenshots unchanged, the corpus
  // as at 1.4. The ink misses the first pass's measure by more than 25 % on 42 of the 200 images, and a reading
  // moves with its scale by chance (a screenshot read at 3 % less scale had 58 more errors). A second pass where
  // the single pass's regions are off by more than 0.15 instead of 0.25 (enlarging too): screenshots CER 0.0498.
  // 0: always two passes.
  double ink_height_ratio = 1.4;
  int64_t min_ink_components = 10;
  double single_pass_tolerance = 0.25;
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
  // When the image so scaled would have more than target_area_pixels, the target is lowered, as far as
  // min_target_text_height, to keep it at that many: the detector's time grows with its canvas, and text at 24
  // input pixels is found as well. A 1920×1080 screenshot of 18-pixel text is then detected at 2590×1460 in one
  // run instead of 3428×1928 in two strips (screenshots: CER 0.055 -> 0.049, line F1 0.958 -> 0.966); the pages of
  // the development corpus are smaller and keep 32. A budget of 2,000,000: screenshots CER 0.050.
  double min_target_text_height = 24;
  int64_t target_area_pixels = 1'000'000;
  // The second pass is skipped when its scale is within this fraction of the first's: saves a detector run where
  // it would change little. At 0.25: CPU time at one core -2.5 % (development corpus) and -6 % (screenshots),
  // but line F1 0.990 -> 0.988 (large text 1.000 -> 0.993) and screenshots 0.964 -> 0.963; at 0.35 CER 0.036 ->
  // 0.038.
  double rescale_tolerance = 0.15;
  // Second pass: run over the window of the scaled image that holds the first pass's regions, grown by this many
  // of their median heights on each side (and filled out to its canvas with the image around it), when that
  // saves at least min_text_window_saving of the canvas: screenshots have wide empty margins and panels. At 1 and
  // 0.15 the second pass's canvas pixels over the screenshots 120.6 M -> 88.4 M (its forward runs 8.0 s -> 5.5 s
  // for the 44, one core, Zen 5), over the development corpus 40.1 M -> 31.4 M (1.9 s -> 1.5 s); CER 0.0448 ->
  // 0.0450, line F1 0.9641 -> 0.9639, development corpus 0.0353 -> 0.0352, F1 0.9931 alike. The window changes
  // the squeeze-and-excitation blocks' channel means (above), so the readings move by chance on lines that sit at
  // the edge of merging: margins of 0.75, 1.5 and 2 read the screenshots at CER 0.0461, 0.0458 and 0.0466 (a
  // paragraph's two lines found as one at 2); at 1 with a saving of 0.05, 0.0459 (85.1 M pixels). A window for
  // each group of regions that a gap of 2 median heights parts left to right: line F1 0.9591 (at 4: CER 0.0456,
  // no time saved that the host's noise showed). The first pass over the window that holds the ink's components
  // (grown by 2 or 5 of their median sizes): screenshots 4 % faster, but CER 0.0485 (its measure of the text moves
  // the second pass's scale). Off: each window's canvas is a shape of its own, which the runner plans anew (about 42
  // oneDNN primitives); with the window the screenshots made 17.0 creations an image after the first 10 (7.2 without)
  // and the development corpus 14.7 (7.8), at a saving of 0.15; at 0.45, 11.8 and 8.1, and at 0.6, 9.3 and 8.0, but
  // then no time saved (screenshots 34.8 s against 34.9 s for the 44 at one core, two alternated pairs, Zen 5). Windows
  // of canvas sides on multiples of 384, 512 or 1024 made more shapes, not fewer (25.7, 25.4, 20.8 an image: their
  // other side is the image's), at screenshots CER 0.0465 to 0.0492. Off, the screenshots read at CER 0.0451 and line
  // F1 0.9649 (0.0445 and 0.9639 with it), the development corpus 0.0349 and 0.9931 (0.0352, 0.9931), and the time
  // over the screenshots is 6 % more (36.7 s against 34.5 s), over the corpus alike; a cold process reading a
  // 900 x 160 image of two small lines takes 160 ms against 137 (two lines of larger text 143 against 137). 0: the
  // whole image.
  double text_window_margin = 0;
  double min_text_window_saving = 0.15;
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
  double max_gap_ratio = 1.2;         // horizontal gap at most this times the lower height; 0: off
  double max_slope = 0.1763;          // both regions nearly horizontal: tan 10°
  double max_height_ratio = 1.4;      // of similar height: the higher at most this times the lower
  double min_vertical_overlap = 0.6;  // overlapping vertically by at least this fraction of the lower height
};

// A horizontal region is split where its ink leaves a blank run of columns wider than max_blank_ratio times the
// height of the ink (see text_region_split_at_gaps): neighbouring cells of a table, or columns, that the detector
// or the joining took for one line. A column is blank when at most blank_column_ink of its ink-height pixels are
// ink. 0: off.
struct ColumnSplitting {
  double max_blank_ratio = 1.5;
  double blank_column_ink = 0.0;
  double max_slope = 0.1763;  // tan 10°: only nearly horizontal regions are split; a steeper one is left whole
};

// A line whose ink the image's top or bottom edge cuts is read only when its ink is at least min_height_share as
// high as the median ink height of the image's regions (see text_regions_drop_cut_lines). Under whole lines of
// 28 pixels of ink, 28-point capitals cut 14 of their 20 pixels down (0.50) read right at both levels; cut 11 down
// (0.39) they read as garbage of high confidence ("Half of thic lino", 0.94). The region's own height is no
// measure: it follows the detector's scale (0.51 against 0.58 of the whole lines' for the same cut). 0: off.
struct CutLineSettings {
  double min_height_share = 0.45;
};

// How spaces are put back between Latin words from the ink-free columns of the recogniser's input (see
// line_decoding.h for the rule): a larger gap threshold misses spaces, a smaller one splits words.
struct SpacingSettings {
  bool enabled = true;
  double gap_over_advance = 0.25;
  double median_gap_cap = 0.3;
  double min_gap_columns = 8;  // at the input height of 48 pixels
  // Beside a hyphen or an underscore the threshold is higher by this many advances: the mark's narrow ink leaves
  // wide blanks in its own cell ("full - upgrade", "#d- i" in monospaced code).
  double hyphen_extra_advances = 0.25;
  // A run of ink along a row longer than this many line heights is an underline or a rule, not a letter, and is
  // left out of the ink-free columns: it would fill the blanks between the words of a link. Lower, and wide letters
  // ("m", "W" in a bold face) lose their ink.
  double max_ink_run_heights = 2.0;
  // A gap is a space only where the recogniser gives the space class at least this probability somewhere from the
  // first character's last time step to the second's first: the wide blanks beside the narrow letters of
  // monospaced code ("st ring", "configu ration") are gaps it reads as none (below 0.001), while between words it
  // leaves at least a few per cent even where it emits no space. 0: the gap alone decides.
  float min_space_probability = 0.003f;
};

// The lines of one visual row kept together in the reading order (see text_rows.h).
struct RowAlignment {
  double min_vertical_overlap = 0.5;  // boxes of one row overlap vertically by more than this of the smaller height
  // ... and every top within this fraction of its height from the row's mean top. Without it, every such set of
  // boxes is a row: screenshot CER 0.055 -> 0.051, but the development corpus's skewed rows grow too (CER 0.038 ->
  // 0.040, line F1 0.990 -> 0.985).
  double top_slack = 0.15;
  // The reading order's row tolerance (ocr::rowTolerance, a fraction of the image height), and how far inside it a
  // grown top is put so that the reported tops, computed in double precision, lie strictly within it.
  double order_tolerance = 0.01;
  double order_margin = 1e-6;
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
  // The runner-ups the decoder keeps for the vote and the conversion (see text_script.h), at least this probable:
  // left-out characters put back at 0.05, traditional CER 0.073 -> 0.063 (0.02 alike, 0.1 0.064); a simplified
  // character's traditional form is its runner-up at 0.05 for 75 of 168 in traditional images, for none of 659 in
  // simplified ones.
  float min_alternative_probability = 0.05f;
};

// How a page's orientation is found (see page_orientation.h): the page is read as stored, and read again turned
// only when its regions, its ink or the direction classifier say it may be turned; a turned reading is kept only
// when it scores better. Upright pages pay for the classifier's runs over a few lines and for one pass over the
// ink's connected components.
struct PageOrientationSettings {
  bool enabled = true;
  // Regions at least this many times as long as high, laid vertically, are tall (a line of a page turned a
  // quarter, or a column of vertical text).
  double tall_region_ratio = 1.5;
  // A page whose tall regions hold at least this share of the regions' length may be turned a quarter.
  double min_tall_share = 0.5;
  // A page whose ink's nearest-neighbour links run vertically in at least this share may be turned a quarter
  // (letters of a turned line follow each other down the page, as do the characters of a column), when at least
  // min_ink_links links are counted; fewer say nothing.
  double min_vertical_ink_share = 0.6;
  int min_ink_links = 6;
  // The ink is looked at with the image's longer side at most ink_max_long_side (the region heights are no
  // measure of it: on a turned page one region may cover many lines). A component counts when its larger side is
  // within ink_min_size to ink_max_size of the components' median (specks, rules and blocks do not), and links to
  // its nearest neighbour at least ink_min_link and at most ink_max_link times its own size away. A nearer one is
  // another piece of the same character: linked to it, the halves of the characters of a column in Noto Serif CJK
  // TC (明, 頭, 城) linked across the column, and two of our poems in it came to a share of 0.52 and 0.56, read as
  // scattered characters. Leaving out those nearer than 0.6: the development corpus's upright pages at most 0.48
  // (0.50 before), the screenshots' at most 0.37, 77 other dev pages turned a quarter each way at least 0.68, and
  // 20 poems of our own (Noto Serif CJK TC, HK, KR, JP, Sans TC; 24 to 48 points, spaced 1.2 to 1.5 down and 0.5
  // to 1.0 across) at least 0.67.
  int ink_max_long_side = 1600;
  double ink_min_size = 0.5;
  double ink_max_size = 3.0;
  double ink_min_link = 0.6;
  double ink_max_link = 2.0;
  // The direction classifier looks at this many of the longest lines (about 0.6 ms each); their votes, weighted by
  // each line's length and the classifier's confidence, turn the page a half when their weighted share for
  // "upside down" is above min_upside_down_share. Of the development corpus's 200 upright pages, none is voted
  // upside down at the accurate level and one at the fast level (read again turned, and kept as stored).
  // A line longer than the classifier's input is read in up to classified_windows windows at its own aspect
  // ratio (text_crop_classifier_windows), each voting with its share of the line's length: squeezed whole into
  // the input, a long line is no longer text to the classifier, and 13 of the 44 upright screenshots were voted
  // upside down and read again turned for nothing (a third of the accurate level's time on them: 160 s -> 109 s
  // at one core, output unchanged at both levels on both sets). Of 100 development pages and 23 screenshots
  // turned a half, all are still voted upside down and read upright (outputs unchanged); one window in the
  // middle did as well there (lowest share 0.70 against 0.84 squeezed) but missed a single long Chinese line
  // turned a half (tests/fixtures/text/long_line_chinese.png), which three find.
  // A batch of more than one window but fewer than classified_windows is filled up with blank windows (their votes
  // not counted), so that the classifier has two input shapes to plan, not three: the screenshots' batch of two,
  // first met in the 30th of the 44 (28th at the fast level), was 45 oneDNN primitive creations (1.3 an image after
  // the first 10, one CPU, Zen 5); output unchanged on both sets at both levels.
  int classified_lines = 4;
  int classified_windows = 3;
  double min_upside_down_share = 0.5;
  // A turned reading replaces the reading as stored when its score (the sum over its lines of confidence squared
  // times characters but one) is at least the stored reading's with that of its wide lines counted this many times:
  // a page read about as well either way stays as stored. Its tall lines were read turned already and count once:
  // counting them 1.25 times too, pages turned 90 degrees whose detector found fewer lines as stored than turned
  // kept the stored reading (80 other dev pages turned 90 degrees, fast level: CER 0.044; counted once, 0.038).
  // Counting every character, a poem in vertical columns read as stored (scattered single characters and pieces of rows
  // across the columns, at high confidence) kept that reading over the columns read whole: 4 of 10 poems of our own
  // (Noto Serif CJK TC, HK, JP, Sans TC; 24 to 44 points) at CER 0.264; less one a line, none, CER 0.063 (the rest
  // characters missing from the recogniser's dictionary).
  double min_score_gain = 1.25;
  // A reading whose votes say upside down counts for this share of its score (each turned reading is voted on as
  // the stored one is): a page turned a quarter clockwise, read as stored and turned counter-clockwise, reads
  // upside down, Chinese at the confidence of the upright reading, its characters in reverse order. At 1 (the
  // votes only choosing the turns to try) 5 of 40 dev pages turned 270 degrees came out reversed, CER 0.087
  // against 0.054 upright; at 0.5 none, and 80 other dev pages turned 270 degrees CER 0.035 -> 0.032 (0.032
  // upright).
  double upside_down_weight = 0.5;
};

// Vertical text (see vertical_text.h): a line whose ink forms stacked, nearly square cells is cut into its cells,
// which are read side by side as one line; the reading is kept when it is more confident than the line's own.
struct VerticalTextSettings {
  bool enabled = true;
  int min_cells = 2;
  // A cell is square when its length along the line is within these fractions of the line's height (narrower
  // runs of ink are joined with their neighbours up to max_cell_ratio first).
  double min_cell_ratio = 0.6;
  double max_cell_ratio = 1.3;
  // At least this share of the cells must be square.
  double min_square_share = 0.75;
  // A column of ink counts as blank when it holds at most this share of the line's height in ink pixels.
  double blank_column_ink = 0.02;
  // Gap put between cells laid side by side, as a fraction of the line's height.
  double cell_gap = 0.15;
  // Only lines of tall regions are looked at, unless this is set: in a page turned a quarter counter-clockwise,
  // the columns of vertical text are lines (the page's reader sets it for that turn only).
  bool every_line = false;
};

// Which models run their convolutions in bf16 (runner/precision.h) where the CPU has bfloat16 dot products
// (AVX512_BF16 or AMX: runner::cpu_runs_natively); elsewhere, and for the direction classifier, f32. The output
// then differs between CPUs with and without them, never with the thread count. Measured on an AMD EPYC (Zen 5,
// AVX512_BF16), one core, against f32 (CER / line F1; corpus 0.0343 / 0.9931, fast 0.0400 / 0.9851; screenshots
// 0.0444 / 0.9644, fast 0.1279 / 0.9145; runner/README.md has the rest):
// - the recogniser: corpus 0.0349 / 0.9931 (fast 0.0411 / 0.9851), screenshots 0.0446 / 0.9647 (fast 0.1284 /
//   0.9145); the whole program's CPU time over the corpus 0.89 of f32's at both levels. All in bf16, the
//   traditional-Chinese vertical poem of the tests loses a column's last character at the accurate level
//   (好雨知時節 read as 好雨知時 at 0.98, above the f32 reading's 0.96), with any of its first 0 to 8 convolutions
//   left in f32, or its character cells (vertical_text.h) or its full-width second readings read in f32: the
//   misreading is the page's, turned a quarter, whose columns are its lines. With recogniser_float_columns the
//   lines read as columns (tall regions, and every line of a reading that takes its lines for columns) stay in
//   f32, and the poem reads as in f32: at the accurate level corpus 0.0349 / 0.9931, screenshots 0.0445 /
//   0.9647, CPU time at one core 0.87 of f32's over the corpus (20.5 s -> 17.9 s for the 200) and 0.73 over the
//   screenshots (58.3 s -> 42.6 s for the 44; recognition 32.2 s -> 18.6 s): on. The fast level keeps every line
//   in bf16 (its poem reads within its error rate).
// - the detector's second pass alone (detector_second_pass_bf16, which also sets the single pass over large text
//   that replaces both; the first, which measures the text for the second, and the single pass over text already
//   at its target height stay in f32), with the recogniser as above and the
//   first 5 convolutions in f32: corpus 0.0356 / 0.9939, screenshots 0.0451 / 0.9654.
//   Both changes together, against f32 at one core (Zen 5, a host loaded by other work, 3 alternated runs): CPU
//   time over the corpus 0.82 of f32's (17.4 s -> 14.7 s, 20.5 -> 16.9, 23.4 -> 18.9 for the 200), over the
//   screenshots 0.69 (55.2 s -> 38.0 s, 73.7 -> 51.0; a third run 0.86).
//   All in bf16 it read them at 0.0354 / 0.9931 and 0.0452 / 0.9649, its forward runs 0.67 of f32's over the
//   screenshots (10.2 s -> 6.9 s for the 44), but the regions of a long Chinese line turned a half
//   (tests/fixtures/text/long_line_chinese.png) changed enough for the classifier's windows to vote it upright
//   (upside-down share 0.46). With the first 11 in f32: 0.0353 / 0.9931 and 0.0448 / 0.9641, the pass 0.83 of
//   f32's. On: 11, since with the bf16 head, gates and enlarging Adds as hand-written steps (runner/README.md) the
//   first 5 in f32 left that line voted upright too (share 0.46); with 11 the same CER and F1 as above. Both passes in
//   bf16 but the first 11 convolutions: screenshots 0.0475 (the first pass's measure of the text moves the second's
//   scale). Measured again later (corpus 0.0347 / 0.9927, screenshots 0.0448 / 0.9659 in f32 before; one core,
//   Zen 5, a loaded host): 0.0344 / 0.9923 and 0.0479 / 0.9674, CPU time 0.91 to 0.93 of before over the corpus
//   (3 alternated pairs), 0.92 to 1.05 over the screenshots. The bf16 measure moves the median height by more than
//   1 % on 3 of the 200 and 8 of the 44 (the most 19.05 -> 18.39 pixels, one screenshot +101 errors), and turns
//   the second pass on or off (rescale_tolerance) on 1 of the 200. A ladder for the second scale (the target over
//   the median height rounded to powers of 2^(1/n)) to keep it where the measure moves a little costs more than it
//   saves, since it moves every image's scale by up to half a step and a reading moves with its scale by chance
//   (every scale times 0.97, 0.985, 1.015, 1.03 in f32: screenshots 0.0477, 0.0476, 0.0477, 0.0495, corpus 0.0364
//   to 0.0372): with the first pass in f32, n = 6, 8, 12, 16, 24: screenshots 0.0492, 0.0494, 0.0474, 0.0487,
//   0.0489 (corpus 0.0352 to 0.0370); in bf16, n = 6, 8, 12, 16, 24, 32: 0.0490, 0.0491, 0.0491, 0.0505, 0.0505,
//   0.0524 (n = 8 with the steps shifted by a quarter, a half, three quarters: 0.0492, 0.0496, 0.0479). The first
//   pass in bf16 with more of its first convolutions in f32 (15, 20, 25, 30, 39; the second pass's 11 unchanged):
//   screenshots 0.0474, 0.0470, 0.0468, 0.0469, 0.0471, corpus 0.0342 to 0.0344; at 25 CPU time 0.89 to 1.10 of
//   before over the corpus (median 0.96, 6 pairs) and 0.80 to 1.12 over the screenshots (no saving the host's
//   noise showed), primitive creations per image after the first 10 at 20: 6.1 and 9.3 (7.3 and 7.2 before). Off:
//   most of the screenshots' margin for a few per cent of the corpus's time.
// - the detector, all in bf16: corpus 0.0371 / 0.9927 (fast 0.0411 / 0.9822), past the bounds (0.003 of CER,
//   0.001 of F1); its backbone's first convolutions cost most of it. With its first 11 in f32 (the forward pass
//   0.64 of f32's, against 0.57 all bf16) and the recogniser in bf16: fast level corpus 0.0419 / 0.9847,
//   screenshots 0.1291 / 0.9168, CPU time 0.85 of f32's: on. At the accurate level the screenshots read 0.0475 /
//   0.9669 (0.0031 of CER lost), and with the first 39 (the backbone) in f32 0.0463 / 0.9634 (0.0010 of F1): off.
struct ModelArithmetic {
  bool detector_bf16 = false;
  int detector_float_leading = 11;  // in bf16, the detector's first convolutions left in f32
  bool recogniser_bf16 = true;
  bool recogniser_float_columns = true;   // in bf16, the lines read as columns still read in f32
  bool detector_second_pass_bf16 = true;  // the second detector pass in bf16 where detector_bf16 is off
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
  ColumnSplitting splitting;
  CutLineSettings cut_lines;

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
  // to a multiple of line_width_step, and of 1/line_widths_per_octave of the largest power of two at most their
  // width where that is wider, so that few distinct shapes reach the runner (each new width costs it a plan of 50
  // oneDNN primitives). Wider padding only costs time. Only aligned to 32, the 44 screenshots took 106 widths up
  // to 3968 columns, more than the runner keeps plans for, and their primitive creations per image after the first
  // 10 were 204 (fast level 75); with 6 an octave 12 (8.8), screenshots CER 0.0447 -> 0.0444 (fast 0.1383 ->
  // 0.1339), the development corpus's text unchanged, CPU time on the screenshots +4 % (the wide lines' padding).
  // With 8 an octave 14 (10.3); with 8 up to 1024 columns and 4 above 11 (4.4), CER 0.0448; each line read at the
  // nearest width of the ladder instead of the next wider one, CER 0.0452. 0: aligned only.
  int min_line_width = 64;
  // The narrowest input of the lines read in f32 where the rest read in bf16 (ModelArithmetic::
  // recogniser_float_columns): most are tall regions of one or two characters (a digit, a letter read turned),
  // and each of their widths is an f32 plan that the bf16 lines' plans do not share. The screenshots' only such
  // lines (in the 14th of the 44) took f32 plans at 64 and 96 columns, 101 oneDNN primitive creations; at 128 one
  // plan, 67 (1.0 fewer an image after the first 10, one CPU, Zen 5), output unchanged on both sets (the
  // development corpus has none). Such lines are rare: the padding costs no measurable time.
  int min_float_line_width = 128;
  int line_width_step = 32;
  int line_widths_per_octave = 6;
  // Lines of more than wide_line_from columns take wide_line_widths_per_octave an octave instead (0: as the rest),
  // and a power of two is a width of every ladder (1921 to 2048 columns were read at 2080): such lines are rare,
  // so each of their widths was a new plan on some later image. The screenshots' new widths after the first 10
  // images 4 -> 2 (creations per image 12.6 -> 9.7, one CPU), 5 lines read differently, CER 0.0444 and line F1
  // 0.9644 alike; the development corpus has no such line (output unchanged).
  int wide_line_from = 2048;
  int wide_line_widths_per_octave = 4;
  // Lines are read at this fraction of the width that keeps their aspect ratio (the recogniser's time is in
  // proportion to its input width), and those read with a confidence below full_width_retry_below are read again
  // at full width, keeping the more confident reading: recognition time -35 %, CER 0.040 -> 0.039, no category
  // worse by more than 0.002 (7 % of the lines read twice). Narrower alone costs small text most (0.5 without the
  // second reading: small text 0.073 -> 0.131), and the confidence of a narrow misreading is low. At 0.55
  // (after the detector's first pass was shrunk for large text): CPU time at one core -3.5 % (development
  // corpus) and -4 % (screenshots), CER 0.036 -> 0.035 and 0.045 -> 0.046, line F1 alike, but a character of
  // tests/fixtures/text/traditional_missing_keys.png is lost ("連接線" read "連接"); at 0.5 the screenshots' CER
  // is 0.049.
  double line_width_scale = 0.6;
  float full_width_retry_below = 0.9f;
  // With line_columns_per_ink_run, each line is read at the scale that gives every run of its ink columns (a
  // letter, or a part of a character) that many input columns, at least line_width_scale and at most full width,
  // rounded up to a multiple of line_width_scale_step (see line_width_scale_for_ink); 0: every line at
  // line_width_scale. The small Latin print of screenshots misreads at half width (a third of its characters
  // wrong against the full-width reading where its lines have 20 to 25 full-width columns a run), while CJK lines
  // (40 to 50 a run) read at half width within 0.05 of it. At the accurate level, 20 a run at least 0.45, with the
  // doubtful lines (below 0.88) read again at 0.8 of the width, took the recogniser's input columns over the
  // development corpus 392 k -> 324 k (CPU time at one core 0.94, five alternated runs; CER 0.0349 and line F1 0.9931
  // alike) and over the screenshots 1228 k -> 1180 k (0.98; CER 0.0451 -> 0.0448), but examples/security-notes.jpg
  // lost a character ("有關Debian" read "有Debian" at 0.915, also at least 0.5 and 0.55), examples/two-column.jpg
  // read its full-width brackets as ASCII ones and "使得 Debian" with a space, and the screenshots' new widths (their
  // small print read wider) took the oneDNN primitive creations per image after the first 10 in the bench's order
  // 9.3 -> 16.3; a coarser ladder for the wide lines brought that to 13.4 (4 an octave from 1024 columns), 12.0 (3)
  // and 9.2 (2, but 6 % more CPU time over the screenshots). 18 and 19 a run save more but leave a line of
  // two-column.jpg on the threshold of a space, read differently in f32 and bf16; 16 and 17 cost the screenshots'
  // small text 0.009 of CER (one core, Zen 5). Off.
  double line_columns_per_ink_run = 0;
  double line_width_scale_step = 0.05;
  SpacingSettings spacing;
  // Lines whose confidence is below this are dropped: 0.5 (the usual setting) lost more right lines than garbage
  // (CER 0.061 at 0.5, 0.059 at 0.3 and below, line F1 unchanged); 0.3 still keeps out the readings of clutter.
  float drop_score = 0.3f;

  RowAlignment rows;
  ScriptVoting script;
  PageOrientationSettings orientation;
  VerticalTextSettings vertical;
  ModelArithmetic arithmetic;
};

// Accurate: a first pass at up to 1600 pixels measures the text, a second brings the median line height to 32
// pixels (large text in one pass at the scale its ink gives), large images in strips (all as the defaults above).
inline constexpr RecognitionTuning kAccurateTuning{};

// Fast: one detector pass at up to 960 pixels (the detector's usual setting), small images not enlarged, a thin
// border; lines read at half width with a second reading below 0.8 (3 % of the lines), crops lengthened by a
// tenth of their height. Recognition time -50 %, CER 0.040 -> 0.044 (small text 0.073 -> 0.070, English 0.023 ->
// 0.028; narrower still, 0.45, costs English most: 0.043). The canvas's longer side is brought down to a multiple
// of 128 when that shrinks the image by at most 12 %: the corpus's 200 images had 168 canvas sizes, 146 with the
// grid and 10 % less canvas (time -4 %, CER unchanged, line F1 0.985 -> 0.983).
// On the 44 screenshots (one core, Zen 3) the level took 2.03 s an image, 0.55 of the accurate level's time: 24 %
// of it went to reading 8 upright pages again turned a half, which the classifier had voted upside down from
// long lines squeezed into its input; 39 % to the second, full-width reading of 30 % of the lines, misread at
// half width (small Latin print); the detector 8 %. The classifier then saw each line's start (none of the 44
// voted upside down, every page turned a half still was; it now reads windows of each line, at both levels), and
// each line is read as wide as 14 input columns per
// run of its ink need (at least half width): screenshots 2.03 -> 1.35 s an image, 0.36 of the accurate level's
// time in the same run (59.5 s against 164.3 s for the 44), CER 0.138 -> 0.129, line F1 0.910 and order 0.926 ->
// 0.929, lines read twice 655 -> 136; the development corpus CER 0.041 -> 0.040, line F1 0.984, order 0.990, time
// alike (median of three 26.6 s against 26.5 s for the 200).
// 15 and 16 columns a run read screenshots at CER 0.129 and 0.124 in about the same time, but at 16 a line of
// doubled narrow letters ("will still fail") reads "wil sill fil" at 0.83, above the second reading's threshold;
// 18 gives CER 0.119 at 5 % more time, and the development corpus 4 % more columns. Detecting screenshots at up to 1280
// pixels reads them at CER 0.059 and line F1 0.96, but costs the development corpus's larger images 13 % more detector
// time.
inline constexpr RecognitionTuning kFastTuning = [] {
  RecognitionTuning tuning;
  tuning.sizing.first_max_long_side = 960;
  tuning.sizing.max_tiled_long_side = 960;
  tuning.sizing.empty_retry_min_long_side = 0;
  tuning.sizing.long_side_grid = 128;
  tuning.sizing.max_grid_shrink = 0.12;
  tuning.sizing.max_upscale = 1.0;
  tuning.sizing.pad = 16;
  tuning.sizing.target_text_height = 0;
  tuning.sizing.first_ink_height = 0;
  tuning.sizing.ink_height_ratio = 0;
  tuning.crop_extension = 0.1;
  tuning.line_width_scale = 0.5;
  tuning.line_columns_per_ink_run = 14;
  tuning.full_width_retry_below = 0.8f;
  tuning.arithmetic.detector_bf16 = true;
  tuning.arithmetic.detector_float_leading = 11;
  tuning.arithmetic.recogniser_float_columns = false;
  return tuning;
}();

}  // namespace ocr::platform
