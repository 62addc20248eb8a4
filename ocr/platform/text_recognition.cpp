// The text recogniser's request and handler over the detection and recognition engine.
#include "ocr/platform/text_recognition.h"

#include <algorithm>
#include <exception>
#include <new>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "ocr/platform/model_precision.h"
#include "ocr/platform/page_orientation.h"
#include "ocr/platform/recognition_engine.h"
#include "ocr/platform/text_rows.h"
#include "ocr/platform/text_script.h"
#include "ocr/platform/worker_pool.h"

namespace ocr::platform {

namespace {

// The languages the model's character list covers, at both levels.
const std::vector<std::string>& model_languages() {
  static const std::vector<std::string> languages{"zh-Hans", "zh-Hant", "en-US"};
  return languages;
}

// Sensor noise, dithering and JPEG artefacts break the detector's probability map into specks and make the
// recogniser misread strokes: a blurred copy of `image`, or nothing when it is not to be smoothed (see
// RecognitionTuning::smoothing_sigma).
std::optional<Image> image_smoothed(const Image& image, const RecognitionTuning& tuning) {
  if (image.width * image.height > tuning.smoothing_max_pixels) return std::nullopt;
  Image smoothed;
  smoothed.width = image.width;
  smoothed.height = image.height;
  smoothed.rgb.resize(image.rgb.size());
  const cv::Mat source(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                       const_cast<uint8_t*>(image.rgb.data()));
  cv::Mat target(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3, smoothed.rgb.data());
  cv::GaussianBlur(source, target, cv::Size(0, 0), tuning.smoothing_sigma, tuning.smoothing_sigma,
                   cv::BORDER_REPLICATE);
  return smoothed;
}

}  // namespace

struct TextRecognizer {
  RecognitionEngine engine;
  ScriptTablesPtr script_tables = script_tables_create();
};

struct TextRequest {
  TextRecognizer* recognizer = nullptr;
  RecognitionLevel level = RecognitionLevel::accurate;
  bool uses_language_correction = true;
  bool automatically_detects_language = false;
  std::vector<std::string> languages = model_languages();
  bool performed = false;
  std::vector<TextObservation> results;
};

struct ImageRequestHandler {
  const Image* image = nullptr;
};

void TextRecognizerDeleter::operator()(TextRecognizer* recognizer) const { delete recognizer; }
void TextRequestDeleter::operator()(TextRequest* request) const { delete request; }
void ImageRequestHandlerDeleter::operator()(ImageRequestHandler* handler) const { delete handler; }

TextRecognizerPtr text_recognizer_create(std::string model_directory) {
  // On one core OpenCV's image operations run on the calling thread, without its thread pool: a second thread has no
  // core to run on, and making the pool (TBB's, which opens TBB's allocator and thread-server libraries) costs a
  // cold process more than a small image's resizing and crops. Set before any image is handled.
  if (affinity_core_count() == 1) cv::setNumThreads(0);
  return TextRecognizerPtr(new TextRecognizer{RecognitionEngine(std::move(model_directory))});
}

void text_recognizer_load_ahead(TextRecognizer& recognizer) { recognizer.engine.load_ahead(); }

void text_recognizer_force_precisions(TextRecognizer& recognizer, ModelPrecisions precisions) {
  recognizer.engine.force_precisions(precisions);
}

void text_recognizer_record_activation_ranges(TextRecognizer& recognizer) {
  recognizer.engine.record_activation_ranges();
}

RecordedRanges text_recognizer_recorded_ranges(const TextRecognizer& recognizer) {
  return recognizer.engine.recorded_ranges();
}

TextRequestPtr text_request_create(TextRecognizer& recognizer) {
  auto request = TextRequestPtr(new TextRequest);
  request->recognizer = &recognizer;
  return request;
}

void text_request_set_recognition_level(TextRequest& request, RecognitionLevel level) { request.level = level; }

void text_request_set_uses_language_correction(TextRequest& request, bool on) { request.uses_language_correction = on; }

void text_request_set_automatically_detects_language(TextRequest& request, bool on) {
  request.automatically_detects_language = on;
}

// The model reads all of its languages at once, so the language of a line is always found by itself.
bool text_recognition_offers_automatic_language_detection() { return true; }

std::optional<std::vector<std::string>> text_request_supported_languages(const TextRequest& request,
                                                                         std::string& error) {
  // The same list at both levels: both run the same recognition model.
  if (request.recognizer->engine.characters(error) == nullptr) return std::nullopt;
  return model_languages();
}

void text_request_set_recognition_languages(TextRequest& request, std::vector<std::string> languages) {
  request.languages = std::move(languages);
}

ImageRequestHandlerPtr image_request_handler_create(const Image& image) {
  auto handler = ImageRequestHandlerPtr(new ImageRequestHandler);
  handler->image = &image;
  return handler;
}

namespace {

// Language correction chooses between the two Chinese scripts, so it runs only when both are among the request's
// languages: a request for one of them alone gets the script as the model read it.
bool corrects_script(const std::vector<std::string>& languages) {
  const auto requested = [&](const char* language) {
    return std::find(languages.begin(), languages.end(), language) != languages.end();
  };
  return requested("zh-Hans") && requested("zh-Hant");
}

// The observations of `image` for `request`, as image_request_handler_perform says; may throw what the libraries
// and the allocator throw.
bool perform(const Image& image, TextRequest& request, std::string& error) {
  RecognitionEngine& engine = request.recognizer->engine;
  if (!engine.load(error)) return false;
  const RecognitionTuning& tuning = recognition_tuning(request.level);
  std::vector<RecognizedLine> lines;
  const std::optional<Image> smoothed = image_smoothed(image, tuning);
  const Image& pixels = smoothed ? *smoothed : image;
  if (!read_page_in_its_orientation(engine, pixels, tuning, lines, error)) return false;
  std::vector<PixelBox> boxes;
  boxes.reserve(lines.size());
  for (const RecognizedLine& line : lines) boxes.push_back(line.box);
  text_rows_raise_tops(boxes, tuning.rows, image.height);
  if (request.uses_language_correction && corrects_script(request.languages)) {
    std::vector<ScriptLine> texts;
    texts.reserve(lines.size());
    for (RecognizedLine& line : lines)
      texts.push_back(ScriptLine{std::move(line.text), std::move(line.unemitted), std::move(line.runner_ups)});
    text_script_unify(texts, *engine.characters(error), tuning.script, *request.recognizer->script_tables);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].text = std::move(texts[i].text);
  }
  request.results.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    TextObservation observation;
    observation.candidates.push_back(RecognizedText{std::move(lines[i].text), lines[i].confidence});
    observation.bounding_box = normalized_box_from_pixels(boxes[i], image.width, image.height);
    request.results.push_back(std::move(observation));
  }
  return true;
}

}  // namespace

bool image_request_handler_perform(ImageRequestHandler& handler, TextRequest& request, std::string& error) {
  request.performed = false;
  request.results.clear();
  // The recogniser's failures all become this call's false and `error`; what was thrown keeps its own message.
  try {
    request.performed = perform(*handler.image, request, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory while recognising the image";
  } catch (const std::exception& thrown) {
    error = thrown.what();
  }
  if (!request.performed) request.results.clear();
  return request.performed;
}

const std::vector<TextObservation>* text_request_results(const TextRequest& request) {
  if (!request.performed || request.results.empty()) return nullptr;
  return &request.results;
}

std::vector<RecognizedText> text_observation_top_candidates(const TextObservation& observation, std::size_t max_count) {
  const std::size_t count = std::min(max_count, observation.candidates.size());
  return std::vector<RecognizedText>(observation.candidates.begin(),
                                     observation.candidates.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace ocr::platform
