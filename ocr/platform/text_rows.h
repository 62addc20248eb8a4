// Aligns the top edges of the lines that share a visual row. Private to ocr/platform.
#pragma once

#include <vector>

#include "ocr/platform/text_detection.h"

namespace ocr::platform {

// A row is a set of side-by-side boxes (no horizontal overlap) that overlap vertically by more than
// `min_vertical_overlap` of the smaller height. The detector places the top edge of each box where its own glyphs
// start, so the lines of one row (a label and its value, two columns) come with tops a few pixels apart, enough to
// read them out of row order. When every box of a row lies within `top_slack` of its height from the row's mean
// top, each box's top is set to that mean and its bottom kept. Rows whose tops differ more (a box that is merely
// near another) are left as they are. Boxes are in image pixels, top-left origin; their order is kept.
void text_rows_align(std::vector<PixelBox>& boxes, const RowAlignment& alignment);

}  // namespace ocr::platform
