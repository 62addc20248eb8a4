#include "ocr/platform/line_decoding.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "ocr/utf8.h"

namespace ocr::platform {

namespace {

double median(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

bool is_cjk_code_point(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) ||  // radicals, CJK punctuation, kana, CJK ideographs and extension A
         (c >= 0xAC00 && c <= 0xD7AF) ||  // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||  // compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||  // compatibility forms
         (c >= 0xFF00 && c <= 0xFFEF) ||  // half-width and full-width forms
         (c >= 0x20000 && c <= 0x2FFFF);  // supplementary ideographs
}

std::optional<CharacterList> character_list_load(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open the character list " + path;
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    error = "cannot read the character list " + path;
    return std::nullopt;
  }
  const std::string text = content.str();
  CharacterList list;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > begin && text[stop - 1] == '\r') --stop;
    list.characters.emplace_back(text, begin, stop - begin);
    begin = end + 1;
  }
  if (list.characters.empty()) {
    error = "the character list " + path + " is empty";
    return std::nullopt;
  }
  return list;
}

DecodedLine ctc_decode(const float* probabilities, int steps, int classes, const CharacterList& characters,
                       const SpacingSettings& spacing, const std::vector<uint8_t>* column_ink,
                       double columns_per_step) {
  DecodedLine line;
  const int space_label = static_cast<int>(characters.characters.size()) + 1;
  int previous = -1;
  for (int t = 0; t < steps; ++t) {
    const float* row = probabilities + static_cast<std::ptrdiff_t>(t) * classes;
    const int best = static_cast<int>(std::max_element(row, row + classes) - row);
    if (best == previous) {
      if (best != 0 && !line.emitted.empty()) line.emitted.back().last_step = t;
      continue;
    }
    previous = best;
    if (best == 0 || best > space_label) continue;
    line.emitted.push_back(EmittedCharacter{best, t, t, row[best]});
  }
  // Spaces the model reads in the margins before the first and after the last character are no text.
  while (!line.emitted.empty() && line.emitted.back().label == space_label) line.emitted.pop_back();
  std::size_t leading = 0;
  while (leading < line.emitted.size() && line.emitted[leading].label == space_label) ++leading;
  line.emitted.erase(line.emitted.begin(), line.emitted.begin() + static_cast<std::ptrdiff_t>(leading));

  const auto text_of = [&](int label) -> const std::string& {
    static const std::string space = " ";
    return label == space_label ? space : characters.characters[static_cast<std::size_t>(label - 1)];
  };
  const auto is_latin = [&](int label) {
    return label != space_label && !is_cjk_code_point(utf8_first_code_point(text_of(label)));
  };
  // Letters of alphabetic scripts (Latin, Greek, Cyrillic and their extensions), as opposed to digits and
  // punctuation.
  const auto is_letter = [&](int label) {
    if (label == space_label) return false;
    const char32_t c = utf8_first_code_point(text_of(label));
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c < 0x2000 && c != 0xD7 && c != 0xF7);
  };

  // space_before[i]: a space goes between emitted characters i - 1 and i.
  const std::size_t count = line.emitted.size();
  std::vector<bool> space_before(count, false);
  if (spacing.enabled && column_ink != nullptr && count >= 2) {
    const std::vector<uint8_t>& ink = *column_ink;
    const auto centre = [&](const EmittedCharacter& e) {
      return static_cast<int>(columns_per_step * (0.5 * (e.first_step + e.last_step) + 0.5));
    };
    std::vector<std::size_t> pairs;
    std::vector<int> gaps;
    std::vector<int> advances;
    std::vector<int> gap_of(count, 0);
    for (std::size_t i = 1; i < count; ++i) {
      const EmittedCharacter& before = line.emitted[i - 1];
      const EmittedCharacter& current = line.emitted[i];
      if (!is_latin(before.label) || !is_latin(current.label)) continue;
      const int end = std::min(centre(current), static_cast<int>(ink.size()));
      int run = 0;
      for (int x = std::max(centre(before), 0); x < end; ++x) {
        run = ink[static_cast<std::size_t>(x)] == 0 ? run + 1 : 0;
        gap_of[i] = std::max(gap_of[i], run);
      }
      pairs.push_back(i);
      gaps.push_back(gap_of[i]);
      advances.push_back(static_cast<int>(columns_per_step * (current.first_step - before.first_step)));
    }
    if (!pairs.empty()) {
      const double advance = median(advances);
      const double threshold =
          std::max(spacing.min_gap_columns,
                   std::min(median(gaps), spacing.median_gap_cap * advance) + spacing.gap_over_advance * advance);
      // Digits and punctuation among themselves (9.3.6, 10:45, full-width digits) are never split, nor is a
      // word at its apostrophe (don't), whose narrow mark leaves wide blanks on both sides.
      const auto is_apostrophe = [&](int label) {
        const char32_t c = utf8_first_code_point(text_of(label));
        return c == U'\'' || c == U'\u2019';
      };
      // Nor does a space go before closing punctuation or after an opening bracket, whatever the font's blanks.
      const auto closes = [&](int label) {
        const char32_t c = utf8_first_code_point(text_of(label));
        return c == U'.' || c == U',' || c == U':' || c == U';' || c == U'!' || c == U'?' || c == U')' || c == U']' ||
               c == U'}' || c == U'%';
      };
      const auto opens = [&](int label) {
        const char32_t c = utf8_first_code_point(text_of(label));
        return c == U'(' || c == U'[' || c == U'{';
      };
      for (const std::size_t i : pairs) {
        const int before = line.emitted[i - 1].label;
        const int current = line.emitted[i].label;
        const bool letter_pair = is_letter(before) || is_letter(current);
        const bool joined = is_apostrophe(before) || is_apostrophe(current) || closes(current) || opens(before);
        space_before[i] = letter_pair && !joined && gap_of[i] >= threshold;
      }
      // A straight double quote after a space (or at the start) opens a quotation: its word follows without
      // a space. Curly quotes say which they are.
      for (std::size_t i = 0; i + 1 < count; ++i) {
        const char32_t c = utf8_first_code_point(text_of(line.emitted[i].label));
        const bool after_space = i == 0 || space_before[i] || line.emitted[i - 1].label == space_label;
        if ((c == U'"' && after_space) || c == U'\u201C') space_before[i + 1] = false;
        if (c == U'\u201D') space_before[i] = false;
      }
    }
  }

  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (space_before[i]) line.text += ' ';
    line.text += text_of(line.emitted[i].label);
    sum += line.emitted[i].probability;
  }
  if (count > 0) line.confidence = static_cast<float>(sum / static_cast<double>(count));
  return line;
}

}  // namespace ocr::platform
