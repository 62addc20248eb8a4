// The one UTF-8 walker of the program: every place that reads UTF-8 (the JSON writer, the command line's paths,
// line decoding, script unification) steps through text with utf8_next. Header-only and without dependencies, so
// that both the tool (ocr/) and the layer below it (ocr/platform/) use it without either reaching the other.
#pragma once

#include <cstddef>
#include <string_view>

namespace ocr {

// One step through UTF-8 text: the sequence that starts at an offset.
struct Utf8Step {
  char32_t code_point = 0;  // U+FFFD for an ill-formed sequence
  std::size_t length = 0;   // bytes taken: the whole sequence, or the maximal ill-formed prefix (at least one)
  bool well_formed = false;
};

// The sequence of `text` that starts at `offset` (< text.size()), by the Unicode rules: overlong forms,
// surrogates and values above U+10FFFF are ill-formed, and an ill-formed stretch is taken as its maximal prefix
// that could begin a well-formed sequence, so that each such stretch stands for one U+FFFD.
inline Utf8Step utf8_next(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[offset + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  // The sequence length that the lead byte announces, its payload bits, and the range allowed for the second
  // byte (which excludes overlong forms, surrogates and values above U+10FFFF).
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {U'\uFFFD', 1, false};
  }
  const std::size_t available = text.size() - offset;
  if (available < 2 || byte(1) < low || byte(1) > high) return {U'\uFFFD', 1, false};
  value = (value << 6) | (byte(1) & 0x3F);
  std::size_t k = 2;
  for (; k < length && k < available && byte(k) >= 0x80 && byte(k) <= 0xBF; ++k) {
    value = (value << 6) | (byte(k) & 0x3F);
  }
  if (k < length) return {U'\uFFFD', k, false};
  return {value, length, true};
}

// Calls visit(step, bytes) for each sequence of `text` in order, `bytes` being the sequence's own bytes.
template <typename Visit>
void utf8_for_each(std::string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_next(text, i);
    visit(step, text.substr(i, step.length));
    i += step.length;
  }
}

// The first code point of `text`; 0 when it is empty or begins with an ill-formed sequence.
inline char32_t utf8_first_code_point(std::string_view text) {
  if (text.empty()) return 0;
  const Utf8Step step = utf8_next(text, 0);
  return step.well_formed ? step.code_point : 0;
}

}  // namespace ocr
