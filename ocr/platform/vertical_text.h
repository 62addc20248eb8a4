// Vertical text: a column of characters, seen as a line whose glyphs are turned a quarter counter-clockwise (a
// tall region turned upright, or a column found in a page turned a quarter), is cut into its character cells,
// which are turned back and laid side by side as one horizontal line for the recogniser. Private to ocr/platform.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "ocr/platform/recognition_tuning.h"
#include "ocr/platform/text_detection.h"

namespace ocr::platform {

// The columns [begin, end) of a line image that one character cell covers.
struct CellSpan {
  int begin = 0;
  int end = 0;
};

// The character cells of a line from its ink per column (column_ink[x] ink pixels in column x) and the height of
// its ink across the line (`ink_height` pixels): the runs of non-blank columns, a run shorter than
// min_cell_ratio × ink_height joined with the next while the two fit in max_cell_ratio × ink_height. Empty
// unless there are at least min_cells cells, at least min_square_share of them square (their length within
// min_cell_ratio to max_cell_ratio of ink_height): the ink is not a column of stacked cells.
std::vector<CellSpan> vertical_text_cells(const std::vector<int>& column_ink, int ink_height,
                                          const VerticalTextSettings& settings);

// Whether the region is read as a column: its left and right sides at least `vertical_line_ratio` times as long as
// its top and bottom (text_crop_upright turns its crop a quarter counter-clockwise).
bool text_region_is_column(const TextRegion& region, double vertical_line_ratio);

// The line of `line`'s character cells (see vertical_text_cells), each turned a quarter clockwise, centred in
// height and laid left to right with settings.cell_gap × the cells' size of the line's background colour between
// them (RGB like `line`). Empty when `line` is not a column of stacked cells.
cv::Mat vertical_text_cell_line(const cv::Mat& line, const VerticalTextSettings& settings);

// Whether a reading of a line's cells can be vertical text: at least half of its characters are CJK ideographs
// (cells of Latin letters read as confident garbage, full-width letters included).
bool vertical_text_reading_is_cjk(const std::string& text);

}  // namespace ocr::platform
