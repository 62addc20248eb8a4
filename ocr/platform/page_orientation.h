// A page's orientation: whether what the pixels show is turned a quarter, a half or three quarters, found from the
// shape of the detected regions, the direction of the ink and the direction classifier's votes over the longest
// lines, and confirmed by reading the page turned. The stored orientation (EXIF) plays no part. Private to
// ocr/platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/recognition_tuning.h"
#include "ocr/platform/text_detection.h"

namespace ocr::platform {

class RecognitionEngine;
struct RecognizedLine;

// The image turned clockwise by `quarter_turns` quarters (0 to 3; other values taken modulo 4).
Image image_turned(const Image& image, int quarter_turns);

// A box of the image turned clockwise by `quarter_turns` quarters (see image_turned), in the pixels of the image
// as stored (stored_width × stored_height), top-left origin.
PixelBox pixel_box_turned_back(const PixelBox& box, int quarter_turns, int64_t stored_width, int64_t stored_height);

// What one reading of a page shows of its orientation, gathered by RecognitionEngine::run.
struct PageEvidence {
  // Every region found: the length of its longer and shorter side, and whether the longer one runs vertically.
  struct Region {
    double length = 0;
    double thickness = 0;
    bool vertical = false;
  };
  // The classifier's view of one of the longest lines as read: the probability that it is upside down, and the
  // line's length in heights.
  struct Vote {
    float upside_down = 0;
    double length = 0;
  };
  std::vector<Region> regions;
  std::vector<Vote> votes;
};

// An ink component: its centre and the larger side of its box, in pixels.
struct InkComponent {
  double x = 0;
  double y = 0;
  double size = 0;
};

// Of the links from each ink component to its nearest neighbour at least `least_reach` and at most `reach` times
// its own size away, how many there are and the share, each link weighted by its component's size squared (whole
// characters count more than the strokes of one), that runs more vertically than horizontally. Nearer neighbours
// are left out: they are the other pieces of one character (the halves of 明 side by side, in a column too).
struct InkLinks {
  int count = 0;
  double vertical_share = 0;
};
InkLinks ink_neighbour_links(const std::vector<InkComponent>& components, double least_reach, double reach);

// The ink links of `image`'s connected components (ink against the border's colour, Otsu's threshold), chosen
// and scaled as settings say.
InkLinks ink_links_of_image(const Image& image, const PageOrientationSettings& settings);

// The turns worth trying after the reading as stored: none when it found no region.
struct OrientationCandidates {
  bool quarter = false;  // the tall regions or the ink's direction say the lines run vertically
  bool half = false;     // the classifier's weighted votes say upside down
};
OrientationCandidates page_orientation_candidates(const PageEvidence& evidence, const InkLinks& ink,
                                                  const PageOrientationSettings& settings);

// The weighted share of the votes that say upside down (0 without votes): each vote weighs its line's length
// times the classifier's confidence either way.
double upside_down_share(const std::vector<PageEvidence::Vote>& votes);

// A reading's score: over its lines, the confidence squared times the characters but one (spaces not counted), so
// that a reading which breaks columns or lines into scattered characters scores less than one that reads them whole.
double page_reading_score(const std::vector<RecognizedLine>& lines);

// A reading's score (see page_reading_score) weighed by the classifier's votes over its longest lines: times
// settings.upside_down_weight when they say upside down. A page and its half turn read the same characters, upside
// down in reverse order (Chinese as confidently as upright), and the votes are what tells the two readings apart.
double weighed_reading_score(const std::vector<RecognizedLine>& lines, const std::vector<PageEvidence::Vote>& votes,
                             const PageOrientationSettings& settings);

// The score a turned reading must beat to replace the stored reading `lines`: its weighed score, with that of its
// lines of wide boxes counted settings.min_score_gain times. A line whose box is at least vertical_line_ratio times
// as high as wide was read turned a quarter counter-clockwise already, as it would be on the page turned: on a
// page turned a quarter, the stored reading is then about as good as the turned one, which reads more of its lines.
double stored_reading_bar(const std::vector<RecognizedLine>& lines, const std::vector<PageEvidence::Vote>& votes,
                          const PageOrientationSettings& settings, double vertical_line_ratio);

// Reads `image` as RecognitionEngine::run does, in the orientation its pixels show: when the reading as stored
// gives cause, the image is read turned as well, and the best scoring reading is kept, its boxes in the pixels of
// `image` as stored. False with `error` set when a model run fails.
bool read_page_in_its_orientation(RecognitionEngine& engine, const Image& image, const RecognitionTuning& tuning,
                                  std::vector<RecognizedLine>& lines, std::string& error);

}  // namespace ocr::platform
