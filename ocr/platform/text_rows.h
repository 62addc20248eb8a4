// Aligns the top edges of the lines that share a visual row. Private to ocr/platform.
#pragma once

#include <vector>

#include "ocr/platform/text_detection.h"

namespace ocr::platform {

// A row is a set of side-by-side boxes (no horizontal overlap) that overlap vertically by more than half the
// smaller height. The detector places the top edge of each box where its own glyphs start, so the lines of one
// row (a label and its value, two columns) come with tops a few pixels apart, enough to read them out of row
// order. When every box of a row lies within kRowTopSlack of its height from the row's mean top, each box's top is
// set to that mean and its bottom kept. Rows whose tops differ more (a box that is merely near another) are left
// as they are. Boxes are in image pixels, top-left origin; their order is kept.
inline constexpr double kRowTopSlack = 0.15;

void text_rows_align(std::vector<PixelBox>& boxes);

}  // namespace ocr::platform
