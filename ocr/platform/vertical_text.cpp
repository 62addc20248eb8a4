#include "ocr/platform/vertical_text.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace ocr::platform {

std::vector<CellSpan> vertical_text_cells(const std::vector<int>& column_ink, int ink_height,
                                          const VerticalTextSettings& settings) {
  if (!settings.enabled || ink_height <= 0) return {};
  const double blank = settings.blank_column_ink * ink_height;
  std::vector<CellSpan> runs;
  for (int x = 0, n = static_cast<int>(column_ink.size()); x < n;) {
    if (column_ink[static_cast<std::size_t>(x)] <= blank) {
      ++x;
      continue;
    }
    CellSpan run{x, x};
    while (x < n && column_ink[static_cast<std::size_t>(x)] > blank) ++x;
    run.end = x;
    runs.push_back(run);
  }
  const double shortest = settings.min_cell_ratio * ink_height;
  const double longest = settings.max_cell_ratio * ink_height;
  std::vector<CellSpan> cells;
  for (std::size_t i = 0; i < runs.size();) {
    CellSpan cell = runs[i++];
    // The strokes of one character can stand apart (川, 小): a short run takes in its neighbours while they fit.
    while (i < runs.size() && cell.end - cell.begin < shortest && runs[i].end - cell.begin <= longest) {
      cell.end = runs[i++].end;
    }
    cells.push_back(cell);
  }
  const auto square = [&](const CellSpan& c) {
    const int length = c.end - c.begin;
    return length >= shortest && length <= longest;
  };
  const auto squares = std::count_if(cells.begin(), cells.end(), square);
  if (static_cast<int>(cells.size()) < settings.min_cells ||
      static_cast<double>(squares) < settings.min_square_share * static_cast<double>(cells.size())) {
    return {};
  }
  return cells;
}

bool text_region_is_column(const TextRegion& region, double vertical_line_ratio) {
  const auto side = [&](std::size_t a, std::size_t b) {
    return std::hypot(region.corners[a].x - region.corners[b].x, region.corners[a].y - region.corners[b].y);
  };
  // The crop's size as text_crop_upright computes it, whole pixels.
  const double width = std::floor(std::max(side(0, 1), side(3, 2)));
  const double height = std::floor(std::max(side(0, 3), side(1, 2)));
  return width >= 1 && height / width >= vertical_line_ratio;
}

namespace {

// The ink mask of a line (1 where ink): pixels on the other side of the grey level's Otsu threshold from the
// median grey of the line's outermost rows and columns, which is also returned as the background.
cv::Mat ink_mask(const cv::Mat& line, uint8_t& background) {
  cv::Mat grey;
  cv::cvtColor(line, grey, cv::COLOR_RGB2GRAY);
  cv::Mat binary;
  const double threshold = cv::threshold(grey, binary, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU);
  background = grey_border_median(grey);
  if (background > threshold) binary = 1 - binary;  // dark ink on a light background: ink is below the threshold
  return binary;
}

}  // namespace

cv::Mat vertical_text_cell_line(const cv::Mat& line, const VerticalTextSettings& settings) {
  if (!settings.enabled || line.empty() || line.rows < 4 || line.cols < 4) return {};
  uint8_t background = 255;
  const cv::Mat ink = ink_mask(line, background);
  std::vector<int> column_ink(static_cast<std::size_t>(line.cols), 0);
  int ink_top = line.rows;
  int ink_bottom = -1;
  for (int y = 0; y < ink.rows; ++y) {
    const uint8_t* row = ink.ptr<uint8_t>(y);
    int count = 0;
    for (int x = 0; x < ink.cols; ++x) {
      column_ink[static_cast<std::size_t>(x)] += row[x];
      count += row[x];
    }
    // A row counts as inked above the same share that makes a column blank, so that specks do not widen it.
    if (count > settings.blank_column_ink * line.cols) {
      ink_top = std::min(ink_top, y);
      ink_bottom = std::max(ink_bottom, y);
    }
  }
  if (ink_bottom < ink_top) return {};
  const std::vector<CellSpan> cells = vertical_text_cells(column_ink, ink_bottom - ink_top + 1, settings);
  if (cells.empty()) return {};

  // Each cell keeps the line's full height and half the blank columns on either side, so that its glyph is not
  // cut; turned clockwise, the cell's length along the line becomes its height in the new line.
  const cv::Scalar fill(background, background, background);
  std::vector<cv::Mat> turned;
  int tallest = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const int before = i == 0 ? cells[i].begin : (cells[i].begin - cells[i - 1].end) / 2;
    const int after = i + 1 == cells.size() ? line.cols - cells[i].end : (cells[i + 1].begin - cells[i].end) / 2;
    const int margin = static_cast<int>(std::lround(0.1 * line.rows));
    const int left = std::max(0, cells[i].begin - std::min(before, margin));
    const int right = std::min(line.cols, cells[i].end + std::min(after, margin));
    cv::Mat cell;
    cv::rotate(line(cv::Rect(left, 0, right - left, line.rows)), cell, cv::ROTATE_90_CLOCKWISE);
    tallest = std::max(tallest, cell.rows);
    turned.push_back(std::move(cell));
  }
  const int gap = std::max(1, static_cast<int>(std::lround(settings.cell_gap * line.rows)));
  int width = 0;
  for (const cv::Mat& cell : turned) width += cell.cols + gap;
  cv::Mat out(tallest, width + gap, line.type(), fill);
  int x = gap;
  for (const cv::Mat& cell : turned) {
    cell.copyTo(out(cv::Rect(x, (tallest - cell.rows) / 2, cell.cols, cell.rows)));
    x += cell.cols + gap;
  }
  return out;
}

bool vertical_text_reading_is_cjk(const std::string& text) {
  long characters = 0;
  long ideographs = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    if (c == U' ') continue;
    ++characters;
    if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF)) ++ideographs;
  }
  return characters > 0 && 2 * ideographs >= characters;
}

}  // namespace ocr::platform
