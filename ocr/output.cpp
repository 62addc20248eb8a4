#include "ocr/output.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <type_traits>

namespace ocr {

Output image_failure(std::string path) {
  Output output;
  output.path = std::move(path);
  output.error = std::string(kImageFailedMessage);
  output.errorCode = std::string(kImageFailedCode);
  return output;
}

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

// What a UTF-8 lead byte announces: the sequence length (0 for a byte that cannot start one) and the range
// allowed for the second byte, which excludes overlong forms, surrogates and values above U+10FFFF.
struct Utf8Lead {
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {0};
}

// Number of bytes of `bytes` from `i` that belong to the sequence begun there and fit its rules: the whole
// length for a well-formed sequence, otherwise the maximal ill-formed prefix (at least one byte).
size_t utf8_prefix_length(std::string_view bytes, size_t i, bool& well_formed) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const Utf8Lead lead = utf8_lead(byte(i));
  well_formed = lead.length == 1;
  if (lead.length <= 1) return 1;
  if (i + 1 >= bytes.size() || byte(i + 1) < lead.low || byte(i + 1) > lead.high) return 1;
  size_t k = 2;
  while (k < lead.length && i + k < bytes.size() && byte(i + k) >= 0x80 && byte(i + k) <= 0xBF) ++k;
  well_formed = k == lead.length;
  return k;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      bool well_formed = false;
      const size_t length = utf8_prefix_length(text, i, well_formed);
      if (well_formed) {
        out.append(text.substr(i, length));
      } else {
        out.append(kReplacement);  // one U+FFFD for each maximal ill-formed stretch
      }
      i += length;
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
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

// `"key":` preceded by a comma unless it is the object's first member.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void append_member(std::string& out, std::string_view key, std::string_view text, bool first = false) {
  append_key(out, key, first);
  append_escaped(out, text);
}

template <typename Number>
  requires std::is_arithmetic_v<Number>
void append_member(std::string& out, std::string_view key, Number value) {
  append_key(out, key);
  append_number(out, value);
}

bool line_is_finite(const Line& line) {
  return std::isfinite(line.confidence) && std::isfinite(line.x) && std::isfinite(line.y) &&
         std::isfinite(line.w) && std::isfinite(line.h);
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    bool well_formed = false;
    i += utf8_prefix_length(bytes, i, well_formed);
    if (!well_formed) return false;
  }
  return true;
}

std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    bool well_formed = false;
    const size_t length = utf8_prefix_length(bytes, i, well_formed);
    if (well_formed) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += length;
  }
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
  if (output.error) append_member(out, "error", *output.error);
  if (output.errorCode) append_member(out, "errorCode", *output.errorCode);
  out.push_back('}');
  return out;
}

}  // namespace ocr
