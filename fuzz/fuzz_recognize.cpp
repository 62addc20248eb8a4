// Fuzzes text recognition over decoded images (ocr/platform/text_recognition.h) with the installed models.
//
// The input is an image file in any decoded format, or raw pixels: "RAW!", width and height (uint16,
// little-endian), then RGB bytes, repeated to fill the image (white when there are none). As Leptonica's own
// fuzzers do, images of more than 512 × 512 pixels are skipped, so that each run stays short; the last byte's low
// bit picks the fast level.
//
// Checks: perform succeeds (the models are installed); each observation has a candidate of valid UTF-8 with a
// confidence in 0..1 and a finite box; the lines made from them as ocr::recognize makes them encode to one JSON
// line, which the program would otherwise leave out.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "ocr/output.h"
#include "ocr/platform/image.h"
#include "ocr/platform/text_recognition.h"
#include "ocr/recognize.h"

namespace platform = ocr::platform;

namespace {

constexpr int64_t kMaxFuzzPixels = 512 * 512;

std::unique_ptr<platform::Image> raw_image(const uint8_t* data, size_t size) {
  if (size < 8 || std::memcmp(data, "RAW!", 4) != 0) return nullptr;
  auto image = std::make_unique<platform::Image>();
  image->width = data[4] | (data[5] << 8);
  image->height = data[6] | (data[7] << 8);
  if (image->width == 0 || image->height == 0 || image->width * image->height > kMaxFuzzPixels) return nullptr;
  image->rgb.resize(static_cast<size_t>(image->width * image->height * 3), 255);
  if (size > 8) {
    for (size_t i = 0; i < image->rgb.size(); ++i) image->rgb[i] = data[8 + i % (size - 8)];
  }
  return image;
}

std::unique_ptr<platform::Image> decoded_image(const uint8_t* data, size_t size) {
  try {
    const platform::ImageSourcePtr source =
        platform::image_source_from_bytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!source) return nullptr;
    return platform::image_decode_first(*source);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// One recogniser for every input, as one run of the tool has one.
platform::TextRecognizer& recognizer() {
  static const platform::TextRecognizerPtr instance = platform::text_recognizer_create(OSTREL_FUZZ_MODEL_DIR);
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::image_silence_decoders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<platform::Image> image = raw_image(data, size);
  if (!image) image = decoded_image(data, size);
  if (!image || image->width * image->height > kMaxFuzzPixels) return 0;
  const bool fast = size > 0 && (data[size - 1] & 1) != 0;

  // The request as ocr::recognize configures it.
  const platform::TextRequestPtr request = platform::text_request_create(recognizer());
  platform::text_request_set_recognition_level(
      *request, fast ? platform::RecognitionLevel::fast : platform::RecognitionLevel::accurate);
  platform::text_request_set_uses_language_correction(*request, true);
  std::string error;
  if (const auto supported = platform::text_request_supported_languages(*request, error)) {
    std::vector<std::string> chosen = ocr::choose_languages(*supported);
    if (!chosen.empty()) platform::text_request_set_recognition_languages(*request, std::move(chosen));
  }
  const platform::ImageRequestHandlerPtr handler = platform::image_request_handler_create(*image);
  FUZZ_CHECK(platform::image_request_handler_perform(*handler, *request, error));

  ocr::Output output;
  output.path = "fuzz.png";
  output.width = image->width;
  output.height = image->height;
  if (const std::vector<platform::TextObservation>* observations = platform::text_request_results(*request)) {
    for (const platform::TextObservation& observation : *observations) {
      const std::vector<platform::RecognizedText> candidates =
          platform::text_observation_top_candidates(observation, 1);
      FUZZ_CHECK(!candidates.empty());
      const platform::RecognizedText& best = candidates.front();
      FUZZ_CHECK(ocr::utf8_valid(best.string));
      FUZZ_CHECK(best.confidence >= 0.0f && best.confidence <= 1.0f);
      const platform::NormalizedBox box = platform::text_observation_bounding_box(observation);
      FUZZ_CHECK(std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) && std::isfinite(box.height));
      FUZZ_CHECK(box.width >= 0 && box.height >= 0);
      output.lines.push_back(
          ocr::line_from_bottom_left_box(best.string, best.confidence, box.x, box.y, box.width, box.height));
    }
  }
  ocr::sort_reading_order(output.lines);
  const std::optional<std::string> line = ocr::JsonEncoder{}.encode(output);
  FUZZ_CHECK(line.has_value() && ocr::utf8_valid(*line));
  return 0;
}
