// Recognition of one image: decode its first image, recognise its text once over the whole image, and return
// the lines in reading order.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ocr/output.h"
#include "ocr/platform/text_recognition.h"

namespace ocr {

// The recognition languages asked for, in order of preference.
inline constexpr std::array<std::string_view, 3> preferredLanguages = {"zh-Hans", "zh-Hant", "en-US"};

// Two lines whose top edges lie no more than this fraction of the image height apart share a row.
inline constexpr double rowTolerance = 0.01;

// True when `a` comes before `b`: the higher top edge first, or, within one row, the line further left.
// Not transitive across chains of rows closer than rowTolerance; sort_reading_order fixes the order of those.
bool readingOrder(const Line& a, const Line& b);

// Straight insertion sort under readingOrder: each line moves towards the front past every earlier line that it
// must precede and stops at the first that it need not. Lines that neither precedes keep their order.
void sort_reading_order(std::vector<Line>& lines);

// The languages to request: the entries of preferredLanguages, in that order, that `supported` contains.
std::vector<std::string> choose_languages(const std::vector<std::string>& supported);

// A line from a recogniser box normalised with its origin at the image's bottom-left corner (box_x, box_y is the
// box's bottom-left corner), converted to the top-left origin. Values are not clamped.
Line line_from_bottom_left_box(std::string text, float confidence, double box_x, double box_y, double box_w,
                               double box_h);

// Never fails and never throws: an unreadable image gives the image failure, a failed recognition the recognition
// failure (with the image's size). Keeps nothing between calls but the models that `recognizer` loaded.
Output recognize(const std::string& path, bool fast, platform::TextRecognizer& recognizer);

}  // namespace ocr
