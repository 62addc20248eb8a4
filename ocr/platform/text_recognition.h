// Text recognition over a decoded image: a request configured with a level and languages, performed by a
// handler over one image, yielding observations with their best candidates. Boxes are normalised to the image
// with the origin at its BOTTOM-LEFT corner.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ocr/platform/image.h"

namespace ocr::platform {

enum class RecognitionLevel { accurate = 0, fast = 1 };

// A region's box: origin (bottom-left corner of the box) and size, as fractions of the image's width and
// height, measured from the image's bottom-left corner. Not clamped to the unit square.
struct NormalizedBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct RecognizedText {
  std::string string;       // UTF-8
  float confidence = 0.0f;  // 0..1
};

struct TextObservation {
  std::vector<RecognizedText> candidates;  // best first
  NormalizedBox bounding_box;
};

// The recogniser: the models of one model directory, read at the first request that needs them and kept for the
// recogniser's lifetime (a failed load is kept too: every later request fails the same way). Not thread-safe.
struct TextRecognizer;  // defined in text_recognition.cpp
struct TextRecognizerDeleter {
  void operator()(TextRecognizer* recognizer) const;
};
using TextRecognizerPtr = std::unique_ptr<TextRecognizer, TextRecognizerDeleter>;

// A recogniser over the models in `model_directory`; nothing is read yet.
TextRecognizerPtr text_recognizer_create(std::string model_directory);
// Begins reading the models on a thread of the recogniser's own, unless that has begun, while the caller decodes the
// image they are for; the first request performed waits for it (and reports its failure). Results are the same either
// way.
void text_recognizer_load_ahead(TextRecognizer& recognizer);

struct TextRequest;  // defined in text_recognition.cpp
struct TextRequestDeleter {
  void operator()(TextRequest* request) const;
};
using TextRequestPtr = std::unique_ptr<TextRequest, TextRequestDeleter>;

struct ImageRequestHandler;
struct ImageRequestHandlerDeleter {
  void operator()(ImageRequestHandler* handler) const;
};
using ImageRequestHandlerPtr = std::unique_ptr<ImageRequestHandler, ImageRequestHandlerDeleter>;

// A request to `recognizer`, which must outlive it, with the defaults: accurate level, language correction on, the
// model's own languages.
TextRequestPtr text_request_create(TextRecognizer& recognizer);
void text_request_set_recognition_level(TextRequest& request, RecognitionLevel level);
// Language correction (on by default) makes the Chinese script of an image consistent (see text_script.h) when
// both "zh-Hans" and "zh-Hant" are among the request's recognition languages.
// Language detection is accepted and kept; the model reads all of its languages at once, so it has no stage.
void text_request_set_uses_language_correction(TextRequest& request, bool on);
void text_request_set_automatically_detects_language(TextRequest& request, bool on);
bool text_recognition_offers_automatic_language_detection();

// The languages the request supports as configured so far (the answer depends on the level), or nullopt with
// `error` set when the installed recognition model's character list cannot be read.
std::optional<std::vector<std::string>> text_request_supported_languages(const TextRequest& request,
                                                                         std::string& error);
void text_request_set_recognition_languages(TextRequest& request, std::vector<std::string> languages);

// A handler over the image as decoded; keeps a reference to `image`, which must outlive it.
ImageRequestHandlerPtr image_request_handler_create(const Image& image);

// Runs the request over the whole image to its end before returning. False with `error` set when the
// recogniser fails (for instance when its models cannot be loaded).
bool image_request_handler_perform(ImageRequestHandler& handler, TextRequest& request, std::string& error);

// After a successful perform: the observations, in the recogniser's order, or null when there are none.
const std::vector<TextObservation>* text_request_results(const TextRequest& request);

// At most `max_count` candidates, best first.
std::vector<RecognizedText> text_observation_top_candidates(const TextObservation& observation, std::size_t max_count);
inline NormalizedBox text_observation_bounding_box(const TextObservation& observation) {
  return observation.bounding_box;
}

}  // namespace ocr::platform
