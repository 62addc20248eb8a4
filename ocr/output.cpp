/*
 * Builds the records for failed images and turns a record into JSON text. The encoder first
 * rejects non-finite numbers, then appends each member in order to one string, pairing a key with
 * either escaped text or a number. Escaping, validation and sanitising all rely on the UTF-8 steps
 * from ocr/utf8.h, and the first and last put U+FFFD in place of ill-formed bytes.
 */
#include "ocr/output.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <type_traits>

#include "ocr/utf8.h"

namespace ocr {

Output image_failure(std::string path) {
  Output output;
  output.path = std::move(path);
  output.error = std::string(kImageFailedMessage);
  output.errorCode = std::string(kImageFailedCode);
  return output;
}

// Unlike image_failure, which leaves both dimensions at 0, this keeps the size, as the image was
// already decoded.
Output recognition_failure(std::string path, int64_t width, int64_t height) {
  Output output;
  output.path = std::move(path);
  output.width = width;
  output.height = height;
  output.error = std::string(kRecognitionFailedMessage);
  output.errorCode = std::string(kRecognitionFailedCode);
  return output;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, a byte such as 0xE6 would be negative without this cast and miss the
    // test for multi-byte sequences.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Step step = utf8_next(text, i);
      if (step.well_formed) {
        out.append(text.substr(i, step.length));
      } else {
        out.append(kReplacement);  // one U+FFFD for each maximal ill-formed stretch
      }
      // Ill-formed input advances by its step too, so the loop ends only if utf8_next gives a
      // length of at least 1.
      i += step.length;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '/': out.append("\\/"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Shortest text that reads back to the same value at the value's own width.
template <typename Number>
void append_number(std::string& out, Number value) {
  // Room for the longest int64_t (20 characters) and shortest-form double (24). The type matters:
  // 0.1f gives 0.1, but widened to double it would give 0.10000000149011612.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

// `"key":` preceded by a comma unless it is the object's first member.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  // Keys are copied unescaped, so they must hold no quote, backslash or control character.
  out.append(key);
  out.append("\":");
}

void append_member(std::string& out, std::string_view key, std::string_view text, bool first = false) {
  append_key(out, key, first);
  append_escaped(out, text);
}

// There is no `first` parameter here, so a number cannot open an object.
template <typename Number>
requires std::is_arithmetic_v<Number>
void append_member(std::string& out, std::string_view key, Number value) {
  append_key(out, key);
  append_number(out, value);
}

// JSON has no NaN or infinity, which to_chars would write as bare words.
bool line_is_finite(const Line& line) {
  return std::isfinite(line.confidence) && std::isfinite(line.x) && std::isfinite(line.y) && std::isfinite(line.w) &&
         std::isfinite(line.h);
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  bool valid = true;
  utf8_for_each(bytes, [&](const Utf8Step& step, std::string_view) { valid = valid && step.well_formed; });
  return valid;
}

std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8_for_each(bytes, [&](const Utf8Step& step, std::string_view sequence) {
    // The result can outgrow the reserved size, since U+FFFD takes three bytes: "a", 0xFF, "b"
    // becomes five bytes.
    out.append(step.well_formed ? sequence : kReplacement);
  });
  return out;
}

std::optional<std::string> JsonEncoder::encode(const Output& output) const {
  for (const Line& line : output.lines) {
    if (!line_is_finite(line)) return std::nullopt;
  }
  std::string out;
  out.reserve(96 + output.path.size() + output.lines.size() * 96);
  out.push_back('{');
  append_member(out, "path", output.path, /*first=*/true);
  append_member(out, "width", output.width);
  append_member(out, "height", output.height);
  append_key(out, "lines");
  out.push_back('[');
  for (size_t i = 0; i < output.lines.size(); ++i) {
    const Line& line = output.lines[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    append_member(out, "text", line.text, /*first=*/true);
    append_member(out, "confidence", line.confidence);
    append_member(out, "x", line.x);
    append_member(out, "y", line.y);
    append_member(out, "w", line.w);
    append_member(out, "h", line.h);
    out.push_back('}');
  }
  out.push_back(']');
  // A failure record still carries its size and an empty "lines" array before these members.
  if (output.error) append_member(out, "error", *output.error);
  if (output.errorCode) append_member(out, "errorCode", *output.errorCode);
  out.push_back('}');
  return out;
}

}  // namespace ocr
