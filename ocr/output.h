// The result records of one image and their JSON line form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ocr {

// One recognised line. The box is normalised to the image (x and w as fractions of its width, y and h of its
// height) with the origin at the image's TOP-LEFT corner; values outside 0..1 are kept as they are.
struct Line {
  std::string text;
  float confidence = 0.0f;  // 0..1
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// The result for one path. `error` and `errorCode` are both present or both absent; when present, `lines` is empty.
struct Output {
  std::string path;  // as given on the command line
  int64_t width = 0;
  int64_t height = 0;
  std::vector<Line> lines;  // in reading order
  std::optional<std::string> error;
  std::optional<std::string> errorCode;
};

// The two failure outcomes.
inline constexpr std::string_view kImageFailedCode = "OCR_IMAGE_FAILED";
inline constexpr std::string_view kImageFailedMessage = "打不开这张图片";
inline constexpr std::string_view kRecognitionFailedCode = "OCR_FAILED";
inline constexpr std::string_view kRecognitionFailedMessage = "文字识别未完成";

Output image_failure(std::string path);
Output recognition_failure(std::string path, int64_t width, int64_t height);

// Writes an Output as one compact JSON object: keys in field order, `error`/`errorCode` left out when absent,
// strings as raw UTF-8 with `"`, `\`, `/` and control characters escaped, numbers in their shortest round-trip
// form (float for confidence, double for the box). Keeps no state between calls.
struct JsonEncoder {
  // Returns nullopt, and produces nothing, when any number is not finite.
  std::optional<std::string> encode(const Output& output) const;
};

// Replaces each invalid UTF-8 sequence in `bytes` with U+FFFD.
std::string utf8_sanitize(std::string_view bytes);
bool utf8_valid(std::string_view bytes);

}  // namespace ocr
