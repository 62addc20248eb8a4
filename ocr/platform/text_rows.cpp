#include "ocr/platform/text_rows.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ocr::platform {

namespace {

double box_height(const PixelBox& box) { return box.bottom - box.top; }

bool overlap_horizontally(const PixelBox& a, const PixelBox& b) {
  return std::min(a.right, b.right) - std::max(a.left, b.left) > 0;
}

struct Row {
  std::vector<std::size_t> members;
  double top = 0;
  double bottom = 0;
  double min_height = 0;
};

// True when every top of the row lies within `slack` of its own height from the row's mean top: the lines of one
// row of text. Lines whose tops differ more (a box merely near another, a short line beside a tall one, text
// skewed enough that its rows slant into each other) are not taken as one row.
bool tops_level(const std::vector<PixelBox>& boxes, const std::vector<std::size_t>& members, double slack) {
  double mean_top = 0;
  for (std::size_t index : members) mean_top += boxes[index].top;
  mean_top /= static_cast<double>(members.size());
  return std::all_of(members.begin(), members.end(), [&](std::size_t index) {
    return std::fabs(boxes[index].top - mean_top) <= slack * box_height(boxes[index]);
  });
}

// True when the reading order would take a box of the row before one further left: its reported top lies more
// than `tolerance` above the other's. A row whose tops fall from left to right reads left to right as it is.
bool read_out_of_order(const std::vector<PixelBox>& boxes, const std::vector<std::size_t>& members, double tolerance,
                       int64_t image_height) {
  for (std::size_t left : members) {
    for (std::size_t right : members) {
      if (boxes[right].left <= boxes[left].left) continue;
      if (reported_top(boxes[left], image_height) - reported_top(boxes[right], image_height) > tolerance) return true;
    }
  }
  return false;
}

}  // namespace

double reported_top(const PixelBox& box, int64_t image_height) {
  const NormalizedBox normalized = normalized_box_from_pixels(box, 1, image_height);
  return (1.0 - normalized.y) - normalized.height;
}

double top_within_tolerance(const PixelBox& box, const PixelBox& highest, double tolerance, double margin,
                            int64_t image_height) {
  const double highest_top = reported_top(highest, image_height);
  if (box.top <= highest.top || std::fabs(reported_top(box, image_height) - highest_top) <= tolerance) return box.top;
  PixelBox grown = box;
  grown.top = std::min(box.top, highest.top + (tolerance - margin) * static_cast<double>(image_height));
  // A margin below the conversion's rounding can leave the grown top outside by a few units in the last place;
  // the highest top itself always lies within.
  while (grown.top > highest.top && std::fabs(reported_top(grown, image_height) - highest_top) > tolerance) {
    grown.top = std::nextafter(grown.top, highest.top);
  }
  return grown.top;
}

void text_rows_raise_tops(std::vector<PixelBox>& boxes, const RowAlignment& alignment, int64_t image_height) {
  std::vector<std::size_t> by_top(boxes.size());
  std::iota(by_top.begin(), by_top.end(), std::size_t{0});
  std::stable_sort(by_top.begin(), by_top.end(),
                   [&](std::size_t a, std::size_t b) { return boxes[a].top < boxes[b].top; });

  // Each box joins the first row, in order of the rows' first tops, that it overlaps enough vertically and
  // whose boxes it does not overlap horizontally. A row's first member has its highest top.
  std::vector<Row> rows;
  for (std::size_t index : by_top) {
    const PixelBox& box = boxes[index];
    Row* joined = nullptr;
    for (Row& row : rows) {
      const double overlap = std::min(row.bottom, box.bottom) - std::max(row.top, box.top);
      if (overlap <= alignment.min_vertical_overlap * std::min(row.min_height, box_height(box))) continue;
      const bool beside_all = std::none_of(row.members.begin(), row.members.end(),
                                           [&](std::size_t other) { return overlap_horizontally(boxes[other], box); });
      if (beside_all) {
        joined = &row;
        break;
      }
    }
    if (joined == nullptr) {
      rows.push_back(Row{{index}, box.top, box.bottom, box_height(box)});
    } else {
      joined->members.push_back(index);
      joined->top = std::min(joined->top, box.top);
      joined->bottom = std::max(joined->bottom, box.bottom);
      joined->min_height = std::min(joined->min_height, box_height(box));
    }
  }

  // Rows are found over the boxes as detected, so a grown box changes no row.
  for (const Row& row : rows) {
    if (!tops_level(boxes, row.members, alignment.top_slack)) continue;
    if (!read_out_of_order(boxes, row.members, alignment.order_tolerance, image_height)) continue;
    const PixelBox highest = boxes[row.members.front()];
    for (std::size_t index : row.members) {
      boxes[index].top =
          top_within_tolerance(boxes[index], highest, alignment.order_tolerance, alignment.order_margin, image_height);
    }
  }
}

}  // namespace ocr::platform
