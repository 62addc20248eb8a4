// Fuzzes the JSON line writer and the UTF-8 helpers (ocr/output.h).
//
// The input is read as one record: a flags byte (bit 0: error present, bit 1: errorCode present, bits 2..7: the
// number of lines), width and height (int64, little-endian), the path, then for each line its text, confidence
// (float) and box x, y, w, h (doubles), then the error and the errorCode. Each string is a length byte and that
// many bytes; a short input reads as zeros.
//
// Checks, against code written here rather than the writer's own helpers: utf8_valid agrees with an independent
// decoder; utf8_sanitize yields valid UTF-8, keeps valid text as it is and is idempotent; encode yields nothing
// exactly when a number is not finite, and otherwise one line of valid UTF-8 with no raw control character and no
// unescaped '/', which parses as JSON back to the record: keys in order, strings equal to the sanitised inputs,
// numbers in JSON's grammar that read back to the same values (sign of zero included).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "ocr/output.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T value() {
    unsigned char bytes[sizeof(T)] = {};
    const size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    std::memcpy(bytes, data_, n);
    data_ += n;
    size_ -= n;
    T out;
    std::memcpy(&out, bytes, sizeof(T));
    return out;
  }

  std::string string() {
    size_t length = value<uint8_t>();
    if (length > size_) length = size_;
    std::string out(reinterpret_cast<const char*>(data_), length);
    data_ += length;
    size_ -= length;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// UTF-8 validity by decoding each sequence to its code point (RFC 3629): the right number of continuation
// bytes, no overlong form, no surrogate, nothing above U+10FFFF.
bool independent_utf8_valid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A strict reader of the subset of JSON that the writer produces; every failure is a failed check.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  void expect(std::string_view token) {
    FUZZ_CHECK(text_.substr(at_, token.size()) == token);
    at_ += token.size();
  }
  bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool at_end() const { return at_ == text_.size(); }

  std::string string() {
    expect("\"");
    std::string out;
    for (;;) {
      FUZZ_CHECK(at_ < text_.size());
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      FUZZ_CHECK(at_ < text_.size());
      switch (text_[at_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const uint32_t code = hex4();
          FUZZ_CHECK(code < 0xD800 || code > 0xDFFF);  // the writer escapes only control characters this way
          append_utf8(out, code);
          break;
        }
        default: FUZZ_CHECK(!"unknown escape");
      }
    }
  }

  // A number token, checked against JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::string_view number() {
    const size_t start = at_;
    const auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
    const auto digits = [&] {
      FUZZ_CHECK(digit());
      while (digit()) ++at_;
    };
    if (next_is('-')) ++at_;
    if (next_is('0')) {
      ++at_;
    } else {
      digits();
    }
    if (next_is('.')) {
      ++at_;
      digits();
    }
    if (next_is('e') || next_is('E')) {
      ++at_;
      if (next_is('+') || next_is('-')) ++at_;
      digits();
    }
    return text_.substr(start, at_ - start);
  }

 private:
  uint32_t hex4() {
    FUZZ_CHECK(at_ + 4 <= text_.size());
    uint32_t code = 0;
    const auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
    FUZZ_CHECK(error == std::errc() && end == text_.data() + at_ + 4);
    at_ += 4;
    return code;
  }

  std::string_view text_;
  size_t at_ = 0;
};

template <typename Number>
void check_number(JsonReader& reader, Number expected) {
  const std::string_view token = reader.number();
  Number parsed{};
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), parsed);
  FUZZ_CHECK(error == std::errc() && end == token.data() + token.size());
  FUZZ_CHECK(parsed == expected);
  if constexpr (std::is_floating_point_v<Number>) FUZZ_CHECK(std::signbit(parsed) == std::signbit(expected));
}

void check_string(JsonReader& reader, const std::string& original) {
  FUZZ_CHECK(reader.string() == ocr::utf8_sanitize(original));
}

void check_utf8_helpers(const std::string& text) {
  const bool valid = ocr::utf8_valid(text);
  FUZZ_CHECK(valid == independent_utf8_valid(text));
  const std::string clean = ocr::utf8_sanitize(text);
  FUZZ_CHECK(independent_utf8_valid(clean));
  FUZZ_CHECK(ocr::utf8_sanitize(clean) == clean);
  FUZZ_CHECK(valid == (clean == text));
}

bool finite(const ocr::Line& line) {
  return std::isfinite(line.confidence) && std::isfinite(line.x) && std::isfinite(line.y) && std::isfinite(line.w) &&
         std::isfinite(line.h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader reader(data, size);
  const auto flags = reader.value<uint8_t>();
  ocr::Output output;
  output.width = reader.value<int64_t>();
  output.height = reader.value<int64_t>();
  output.path = reader.string();
  bool all_finite = true;
  for (int i = 0; i < (flags >> 2); ++i) {
    ocr::Line line;
    line.text = reader.string();
    line.confidence = reader.value<float>();
    line.x = reader.value<double>();
    line.y = reader.value<double>();
    line.w = reader.value<double>();
    line.h = reader.value<double>();
    all_finite = all_finite && finite(line);
    output.lines.push_back(std::move(line));
  }
  if (flags & 1) output.error = reader.string();
  if (flags & 2) output.errorCode = reader.string();

  check_utf8_helpers(output.path);
  for (const ocr::Line& line : output.lines) check_utf8_helpers(line.text);
  if (output.error) check_utf8_helpers(*output.error);

  const std::optional<std::string> encoded = ocr::JsonEncoder{}.encode(output);
  FUZZ_CHECK(encoded.has_value() == all_finite);
  if (!encoded) return 0;
  const std::string& json = *encoded;
  FUZZ_CHECK(independent_utf8_valid(json));
  for (size_t i = 0; i < json.size(); ++i) {
    FUZZ_CHECK(static_cast<unsigned char>(json[i]) >= 0x20);
    if (json[i] == '/') FUZZ_CHECK(i > 0 && json[i - 1] == '\\');
  }

  JsonReader json_reader(json);
  json_reader.expect("{\"path\":");
  check_string(json_reader, output.path);
  json_reader.expect(",\"width\":");
  check_number(json_reader, output.width);
  json_reader.expect(",\"height\":");
  check_number(json_reader, output.height);
  json_reader.expect(",\"lines\":[");
  for (size_t i = 0; i < output.lines.size(); ++i) {
    const ocr::Line& line = output.lines[i];
    if (i > 0) json_reader.expect(",");
    json_reader.expect("{\"text\":");
    check_string(json_reader, line.text);
    json_reader.expect(",\"confidence\":");
    check_number(json_reader, line.confidence);
    json_reader.expect(",\"x\":");
    check_number(json_reader, line.x);
    json_reader.expect(",\"y\":");
    check_number(json_reader, line.y);
    json_reader.expect(",\"w\":");
    check_number(json_reader, line.w);
    json_reader.expect(",\"h\":");
    check_number(json_reader, line.h);
    json_reader.expect("}");
  }
  json_reader.expect("]");
  if (output.error) {
    json_reader.expect(",\"error\":");
    check_string(json_reader, *output.error);
  }
  if (output.errorCode) {
    json_reader.expect(",\"errorCode\":");
    check_string(json_reader, *output.errorCode);
  }
  json_reader.expect("}");
  FUZZ_CHECK(json_reader.at_end());
  return 0;
}
