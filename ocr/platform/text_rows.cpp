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

}  // namespace

void text_rows_align(std::vector<PixelBox>& boxes, const RowAlignment& alignment) {
  std::vector<std::size_t> by_top(boxes.size());
  std::iota(by_top.begin(), by_top.end(), std::size_t{0});
  std::stable_sort(by_top.begin(), by_top.end(),
                   [&](std::size_t a, std::size_t b) { return boxes[a].top < boxes[b].top; });

  // Each box joins the first row, in order of the rows' first tops, that it overlaps enough vertically and
  // whose boxes it does not overlap horizontally.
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

  for (const Row& row : rows) {
    if (row.members.size() < 2) continue;
    double mean_top = 0;
    for (std::size_t index : row.members) mean_top += boxes[index].top;
    mean_top /= static_cast<double>(row.members.size());
    const bool close = std::all_of(row.members.begin(), row.members.end(), [&](std::size_t index) {
      return std::fabs(boxes[index].top - mean_top) <= alignment.top_slack * box_height(boxes[index]);
    });
    if (!close) continue;
    for (std::size_t index : row.members) boxes[index].top = mean_top;
  }
}

}  // namespace ocr::platform
