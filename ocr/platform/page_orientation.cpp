/*
 * Reads a page as stored, judges from that one reading whether its lines may be turned, and
 * rereads it turned only where there is cause. read_page_in_its_orientation drives it: the engine
 * fills a PageEvidence, the ink's nearest-neighbour links add a second sign, and
 * page_orientation_candidates picks the turns to try. Each turned reading then competes on its
 * weighed score against a bar set by the stored one. The winner's boxes are mapped back to stored
 * pixels at the end, so callers never see turned coordinates.
 */
#include "ocr/platform/page_orientation.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <unordered_map>

#include "ocr/platform/recognition_engine.h"

namespace ocr::platform {

Image image_turned(const Image& image, int quarter_turns) {
  const int turns = ((quarter_turns % 4) + 4) % 4;
  if (turns == 0) return image;
  // Both matrices wrap the images' own buffers, with rows packed at three bytes a pixel and no
  // padding.
  const cv::Mat source(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                       const_cast<uint8_t*>(image.rgb.data()));  // only read
  Image turned;
  turned.width = turns == 2 ? image.width : image.height;
  turned.height = turns == 2 ? image.height : image.width;
  turned.rgb.resize(image.rgb.size());
  // The target must already have the turned size and type: cv::rotate then writes into turned.rgb,
  // whereas with any other shape it would allocate its own buffer and leave turned.rgb zeroed.
  cv::Mat target(static_cast<int>(turned.height), static_cast<int>(turned.width), CV_8UC3, turned.rgb.data());
  static constexpr cv::RotateFlags kFlags[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE};
  // kFlags starts at one quarter turn, hence the minus one; zero turns has returned above.
  cv::rotate(source, target, kFlags[turns - 1]);
  return turned;
}

// Box edges are continuous coordinates, so they mirror as h - y, not h - 1 - y. Mirroring swaps
// opposite edges, which keeps left below right and top below bottom. For one quarter turn of an
// image 50 high, the turned box left 40, top 10, right 45, bottom 30 comes back as left 10, top 5,
// right 30, bottom 10.
PixelBox pixel_box_turned_back(const PixelBox& box, int quarter_turns, int64_t stored_width, int64_t stored_height) {
  const double w = static_cast<double>(stored_width);
  const double h = static_cast<double>(stored_height);
  switch (((quarter_turns % 4) + 4) % 4) {
    case 1:  // stored (x, y) went to (h - y, x)
      return {box.top, h - box.right, box.bottom, h - box.left};
    case 2:  // (x, y) went to (w - x, h - y)
      return {w - box.right, h - box.bottom, w - box.left, h - box.top};
    case 3:  // (x, y) went to (y, w - x)
      return {w - box.bottom, box.left, w - box.top, box.right};
    default: return box;
  }
}

// Links are directed: each component looks for its own nearest neighbour, so two that choose each
// other count twice. The grid spares comparing every pair.
InkLinks ink_neighbour_links(const std::vector<InkComponent>& components, double least_reach, double reach) {
  InkLinks links;
  double reach_max = 0;
  // The cell width comes from the largest component, so the nine cells cover every component's
  // reach; smaller ones are held to their own reach by the distance test below.
  for (const InkComponent& c : components) reach_max = std::max(reach_max, reach * c.size);
  if (components.size() < 2 || reach_max <= 0) return links;
  // A grid of cells reach_max wide: a neighbour within reach lies in the cell or the eight around it.
  const auto key = [&](double x, double y) {
    const auto gx = static_cast<int64_t>(std::floor(x / reach_max));
    const auto gy = static_cast<int64_t>(std::floor(y / reach_max));
    // The column fills the upper 32 bits and the row the lower; the mask stops a negative row's
    // sign bits from spilling into the column.
    return (gx << 32) ^ (gy & 0xffffffff);
  };
  std::unordered_map<int64_t, std::vector<std::size_t>> grid;
  for (std::size_t i = 0; i < components.size(); ++i) grid[key(components[i].x, components[i].y)].push_back(i);
  double total = 0;
  double vertical = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const InkComponent& p = components[i];
    // Distances stay squared throughout. With a reach of 2, a component of size 20 starts at 1600,
    // so a neighbour exactly 40 pixels away still links.
    double best = (reach * p.size) * (reach * p.size);
    const double least = (least_reach * p.size) * (least_reach * p.size);
    const InkComponent* nearest = nullptr;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const auto cell = grid.find(key(p.x + dx * reach_max, p.y + dy * reach_max));
        if (cell == grid.end()) continue;
        for (const std::size_t j : cell->second) {
          const InkComponent& q = components[j];
          const double d = (q.x - p.x) * (q.x - p.x) + (q.y - p.y) * (q.y - p.y);
          if (j != i && d <= best && d >= least) {
            best = d;
            nearest = &q;
          }
        }
      }
    }
    if (nearest == nullptr) continue;
    ++links.count;
    const double weight = p.size * p.size;
    total += weight;
    // An exact diagonal counts as horizontal.
    if (std::fabs(nearest->y - p.y) > std::fabs(nearest->x - p.x)) vertical += weight;
  }
  if (total > 0) links.vertical_share = vertical / total;
  return links;
}

InkLinks ink_links_of_image(const Image& image, const PageOrientationSettings& settings) {
  double scale = 1.0;
  // The result holds a count and a share but no coordinates, so the boxes are not mapped back by
  // scale.
  const std::vector<cv::Rect> boxes = ink_component_boxes(image, settings.ink_max_long_side, scale);
  const std::size_t count = boxes.size();
  const auto size_of = [&](std::size_t k) { return static_cast<double>(std::max(boxes[k].width, boxes[k].height)); };
  // The components' median size (specks of a pixel or two left out) measures the letters and characters.
  std::vector<double> sizes;
  for (std::size_t k = 0; k < count; ++k) {
    if (size_of(k) > 2) sizes.push_back(size_of(k));
  }
  if (sizes.empty()) return {};
  // Puts only the middle element in its sorted place, the upper one for an even count: 10, 12, 20,
  // 30 give 20.
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  const double reference = sizes[sizes.size() / 2];
  std::vector<InkComponent> components;
  for (std::size_t k = 0; k < count; ++k) {
    // Specks kept out of the median are tested again here, now against the reference size.
    if (size_of(k) < settings.ink_min_size * reference || size_of(k) > settings.ink_max_size * reference) continue;
    components.push_back({boxes[k].x + 0.5 * boxes[k].width, boxes[k].y + 0.5 * boxes[k].height, size_of(k)});
  }
  return ink_neighbour_links(components, settings.ink_min_link, settings.ink_max_link);
}

// A vote of 0.9 over length 10 weighs 9 and one of 0.2 over length 20 weighs 16, giving 9 / 25 =
// 0.36. A vote of exactly 0.5 adds to the total only.
double upside_down_share(const std::vector<PageEvidence::Vote>& votes) {
  double total = 0;
  double upside_down = 0;
  for (const PageEvidence::Vote& vote : votes) {
    const double confidence = std::max(vote.upside_down, 1.0f - vote.upside_down);
    const double weight = vote.length * confidence;
    total += weight;
    if (vote.upside_down > 0.5f) upside_down += weight;
  }
  return total > 0 ? upside_down / total : 0;
}

OrientationCandidates page_orientation_candidates(const PageEvidence& evidence, const InkLinks& ink,
                                                  const PageOrientationSettings& settings) {
  OrientationCandidates candidates;
  // Without a region there is no text to turn (a photo's ink can run any way).
  if (!settings.enabled || evidence.regions.empty()) return candidates;
  double total = 0;
  double tall = 0;
  for (const PageEvidence::Region& region : evidence.regions) {
    total += region.length;
    if (region.vertical && region.length >= settings.tall_region_ratio * region.thickness) tall += region.length;
  }
  // The check on total matters when all lengths are zero, as 0 >= 0 would otherwise pass.
  const bool tall_regions = total > 0 && tall >= settings.min_tall_share * total;
  const bool vertical_ink =
      ink.count >= settings.min_ink_links && ink.vertical_share >= settings.min_vertical_ink_share;
  candidates.quarter = tall_regions || vertical_ink;
  candidates.half = upside_down_share(evidence.votes) > settings.min_upside_down_share;
  return candidates;
}

// "ab cd" read at 0.9 has four characters, counts three and scores 0.81 × 3 = 2.43. A line of one
// character scores nothing.
double page_reading_score(const std::vector<RecognizedLine>& lines) {
  double score = 0;
  for (const RecognizedLine& line : lines) {
    long characters = 0;
    for (const char c : line.text) {
      // UTF-8 lead bytes only, spaces left out.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != ' ') ++characters;
    }
    // Each line counts one character less: a reading that breaks columns into scattered characters scores less
    // than one that reads them whole.
    const auto counted = static_cast<double>(std::max(characters - 1, 0L));
    score += static_cast<double>(line.confidence) * line.confidence * counted;
  }
  return score;
}

double weighed_reading_score(const std::vector<RecognizedLine>& lines, const std::vector<PageEvidence::Vote>& votes,
                             const PageOrientationSettings& settings) {
  const bool upside_down = upside_down_share(votes) > settings.min_upside_down_share;
  return page_reading_score(lines) * (upside_down ? settings.upside_down_weight : 1.0);
}

double stored_reading_bar(const std::vector<RecognizedLine>& lines, const std::vector<PageEvidence::Vote>& votes,
                          const PageOrientationSettings& settings, double vertical_line_ratio) {
  std::vector<RecognizedLine> wide;
  for (const RecognizedLine& line : lines) {
    if (line.box.bottom - line.box.top < vertical_line_ratio * (line.box.right - line.box.left)) wide.push_back(line);
  }
  // The first term already counts the wide lines once, so only the gain beyond 1 is added. With a
  // gain of 1.2, wide lines scoring 10 and tall ones scoring 5 set a bar of 15 + 2 = 17. Both
  // terms use the same votes and so the same weight.
  return weighed_reading_score(lines, votes, settings) +
         (settings.min_score_gain - 1) * weighed_reading_score(wide, votes, settings);
}

// The stored reading stays in `lines` until a turned one has won, so a turned run that fails
// returns false with `lines` still holding it.
bool read_page_in_its_orientation(RecognitionEngine& engine, const Image& image, const RecognitionTuning& tuning,
                                  std::vector<RecognizedLine>& lines, std::string& error) {
  const PageOrientationSettings& settings = tuning.orientation;
  PageEvidence evidence;
  if (!engine.run(image, tuning, lines, error, LineDetails::omitted, settings.enabled ? &evidence : nullptr)) {
    return false;
  }
  if (!settings.enabled || image.width <= 0 || image.height <= 0) return true;
  const InkLinks ink = ink_links_of_image(image, settings);
  const OrientationCandidates candidates = page_orientation_candidates(evidence, ink, settings);
  if (!candidates.quarter && !candidates.half) return true;

  double best_score = stored_reading_bar(lines, evidence.votes, settings, tuning.vertical_line_ratio);
  int best_turns = 0;
  std::vector<RecognizedLine> best;
  // Reads the image turned clockwise by `turns` quarters and keeps the reading if it scores best so far.
  PageEvidence turned_evidence;
  const auto try_turned = [&](int turns) {
    // A copy, since every_line depends on the turn; it is assigned for each turn, overriding the
    // caller's value.
    RecognitionTuning turned_tuning = tuning;
    // Turned a quarter counter-clockwise, the columns of vertical text are lines of glyphs lying on their left side.
    turned_tuning.vertical.every_line = turns == 3;
    std::vector<RecognizedLine> turned_lines;
    if (!engine.run(image_turned(image, turns), turned_tuning, turned_lines, error, LineDetails::omitted,
                    &turned_evidence)) {
      return false;
    }
    const double score = weighed_reading_score(turned_lines, turned_evidence.votes, settings);
    // Strictly greater, so on a tie the earlier reading stays. Losing still returns true: false
    // means only that the engine failed.
    if (score > best_score) {
      best_score = score;
      best_turns = turns;
      best = std::move(turned_lines);
    }
    return true;
  };
  if (candidates.half && !try_turned(2)) return false;
  if (candidates.quarter) {
    // Counter-clockwise first; the classifier's votes over that reading tell whether clockwise reads upright.
    if (!try_turned(3)) return false;
    // This test belongs between the two attempts: try_turned(3) fills turned_evidence, and
    // try_turned(1) hands the same object to the engine again.
    if (upside_down_share(turned_evidence.votes) > settings.min_upside_down_share && !try_turned(1)) return false;
  }
  // No turned reading beat the bar, so `best` is empty and must not replace `lines`.
  if (best_turns == 0) return true;
  // Until here the boxes are in the turned image's pixels; the sizes passed are those of the
  // stored image, not the turned one.
  for (RecognizedLine& line : best) line.box = pixel_box_turned_back(line.box, best_turns, image.width, image.height);
  lines = std::move(best);
  return true;
}

}  // namespace ocr::platform
