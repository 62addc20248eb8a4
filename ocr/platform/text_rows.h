// Keeps the lines of one visual row together in the reading order without moving their boxes. Private to
// ocr/platform.
#pragma once

#include <cstdint>
#include <vector>

#include "ocr/platform/recognition_tuning.h"
#include "ocr/platform/text_detection.h"

namespace ocr::platform {

// The top edge of `box` as the tool's reading order sees it: the box normalised with its origin at the image's
// bottom-left corner, then flipped back to the top-left origin, y = (1 - y) - height, in double precision.
double reported_top(const PixelBox& box, int64_t image_height);

// The top that `box` needs so that its reported top lies no more than `tolerance` (a fraction of the image height)
// below the reported top of `highest`: its own top when it already does or when it lies higher, else a top just
// inside the tolerance (short of it by `margin` of the image height). Never lower than its own top.
double top_within_tolerance(const PixelBox& box, const PixelBox& highest, double tolerance, double margin,
                            int64_t image_height);

// A row is a set of side-by-side boxes (no horizontal overlap) that overlap vertically by more than
// `min_vertical_overlap` of the smaller height and whose tops each lie within `top_slack` of their height from
// the row's mean top; boxes whose tops differ more (a box merely near another, skewed text) form no row. The
// detector places each box's top where its own glyphs start, so the lines of one row (a label and its value, two
// columns) may have tops far enough apart for the reading order (tops within `order_tolerance` of the image
// height share a row, which reads left to right; else the higher first) to read a box before one to its left. In
// such a row only, each box whose top lies beyond the tolerance below the row's highest top is grown upward to
// just inside it; every other box keeps its bounds, those of a row whose tops fall from left to right included.
// Boxes only grow, so each still covers its ink. Boxes are in image pixels, top-left origin; their order is kept.
void text_rows_raise_tops(std::vector<PixelBox>& boxes, const RowAlignment& alignment, int64_t image_height);

}  // namespace ocr::platform
