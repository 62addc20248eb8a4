#include "ocr/recognize.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "ocr/platform/image.h"
#include "ocr/platform/text_recognition.h"

namespace ocr {

bool readingOrder(const Line& a, const Line& b) {
  if (std::fabs(a.y - b.y) > rowTolerance) return a.y < b.y;
  return a.x < b.x;
}

void sort_reading_order(std::vector<Line>& lines) {
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t j = i;
    while (j > 0 && readingOrder(lines[i], lines[j - 1])) --j;
    if (j != i)
      std::rotate(lines.begin() + static_cast<std::ptrdiff_t>(j), lines.begin() + static_cast<std::ptrdiff_t>(i),
                  lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

std::vector<std::string> choose_languages(const std::vector<std::string>& supported) {
  std::vector<std::string> chosen;
  for (std::string_view language : preferredLanguages) {
    if (std::find(supported.begin(), supported.end(), language) != supported.end()) {
      chosen.emplace_back(language);
    }
  }
  return chosen;
}

Line line_from_bottom_left_box(std::string text, float confidence, double box_x, double box_y, double box_w,
                               double box_h) {
  Line line;
  line.text = std::move(text);
  line.confidence = confidence;
  line.x = box_x;
  line.y = (1.0 - box_y) - box_h;
  line.w = box_w;
  line.h = box_h;
  return line;
}

namespace {

void configure_request(platform::TextRequest& request, bool fast) {
  platform::text_request_set_recognition_level(
      request, fast ? platform::RecognitionLevel::fast : platform::RecognitionLevel::accurate);
  platform::text_request_set_uses_language_correction(request, true);
  if (platform::text_recognition_offers_automatic_language_detection()) {
    platform::text_request_set_automatically_detects_language(request, true);
  }
  // The supported languages depend on the level, so they are asked for after it is set. A failed query and
  // an empty choice both leave the request's own languages in place.
  std::string ignored_error;
  if (const auto supported = platform::text_request_supported_languages(request, ignored_error)) {
    std::vector<std::string> chosen = choose_languages(*supported);
    if (!chosen.empty()) platform::text_request_set_recognition_languages(request, std::move(chosen));
  }
}

std::vector<Line> collect_lines(const platform::TextRequest& request) {
  std::vector<Line> lines;
  const std::vector<platform::TextObservation>* observations = platform::text_request_results(request);
  if (observations == nullptr) return lines;
  lines.reserve(observations->size());
  for (const platform::TextObservation& observation : *observations) {
    std::vector<platform::RecognizedText> candidates = platform::text_observation_top_candidates(observation, 1);
    if (candidates.empty()) continue;
    const platform::NormalizedBox box = platform::text_observation_bounding_box(observation);
    lines.push_back(line_from_bottom_left_box(std::move(candidates.front().string), candidates.front().confidence,
                                              box.x, box.y, box.width, box.height));
  }
  return lines;
}

}  // namespace

Output recognize(const std::string& path, bool fast, platform::TextRecognizer& recognizer) {
  platform::image_silence_decoders();
  std::unique_ptr<platform::Image> image;
  try {
    const platform::ImageSourcePtr source = platform::image_source_open(path);
    if (!source) return image_failure(path);
    // The models are read while the first image that opens is decoded (decoding one takes about 30 ms, loading them
    // 10, each on one core); an image that then fails to decode has them read for the next.
    platform::text_recognizer_load_ahead(recognizer);
    image = platform::image_decode_first(*source);
  } catch (const std::bad_alloc&) {
    image.reset();  // the decoded image does not fit in memory: it cannot be opened
  }
  if (!image) return image_failure(path);
  const int64_t width = platform::image_width(*image);
  const int64_t height = platform::image_height(*image);

  try {
    const platform::TextRequestPtr request = platform::text_request_create(recognizer);
    configure_request(*request, fast);
    const platform::ImageRequestHandlerPtr handler = platform::image_request_handler_create(*image);
    std::string ignored_error;
    if (!platform::image_request_handler_perform(*handler, *request, ignored_error)) {
      return recognition_failure(path, width, height);
    }
    Output output;
    output.path = path;
    output.width = width;
    output.height = height;
    output.lines = collect_lines(*request);
    sort_reading_order(output.lines);
    return output;
  } catch (const std::bad_alloc&) {
    // The recogniser reports its own failures through perform; only the request's own records can end here.
    return recognition_failure(path, width, height);
  }
}

}  // namespace ocr
