#include "ocr/platform/line_decoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

namespace {

// What the decoder needs to know of a class label: its text and the script of its first code point.
// Full-width forms of ASCII (U+FF01 to U+FF5E) can be read as their ASCII characters (see half_width_forms).
class LabelText {
 public:
  explicit LabelText(const CharacterList& characters)
      : characters_(characters), space_label_(static_cast<int>(characters.characters.size()) + 1) {}

  int space_label() const { return space_label_; }
  const std::string& text(int label) const {
    static const std::string space = " ";
    if (label == space_label_) return space;
    const std::string& own = characters_.characters[static_cast<std::size_t>(label - 1)];
    if (half_width_) {
      const char32_t c = utf8_first_code_point(own);
      if (c >= 0xFF01 && c <= 0xFF5E) return ascii_text(static_cast<char>(c - 0xFF01 + 0x21));
    }
    return own;
  }
  void read_half_width_forms() { half_width_ = true; }
  char32_t first(int label) const { return utf8_first_code_point(text(label)); }
  // Neither a space nor a CJK character: a character of a script written with spaces between words.
  bool is_latin(int label) const { return label != space_label_ && !is_cjk_code_point(first(label)); }
  // Letters of alphabetic scripts (Latin, Greek, Cyrillic and their extensions), as opposed to digits and
  // punctuation.
  bool is_letter(int label) const {
    if (label == space_label_) return false;
    const char32_t c = first(label);
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c < 0x2000 && c != 0xD7 && c != 0xF7);
  }
  // A word is never split at its apostrophe (don't), whose narrow mark leaves wide blanks on both sides.
  bool is_apostrophe(int label) const {
    const char32_t c = first(label);
    return c == U'\'' || c == U'\u2019';
  }
  // No space goes before closing punctuation or after an opening bracket, whatever the font's blanks.
  bool closes(int label) const {
    const char32_t c = first(label);
    return c == U'.' || c == U',' || c == U':' || c == U';' || c == U'!' || c == U'?' || c == U')' || c == U']' ||
           c == U'}' || c == U'%';
  }
  bool is_hyphen(int label) const {
    const char32_t c = first(label);
    return c == U'-' || c == U'_' || c == U'\u2010' || c == U'\u2011';
  }
  bool opens(int label) const {
    const char32_t c = first(label);
    return c == U'(' || c == U'[' || c == U'{';
  }

 private:
  static const std::string& ascii_text(char c) {
    static const std::vector<std::string> table = [] {
      std::vector<std::string> texts;
      for (int k = 0; k < 128; ++k) texts.emplace_back(1, static_cast<char>(k));
      return texts;
    }();
    return table[static_cast<std::size_t>(c)];
  }

  const CharacterList& characters_;
  int space_label_;
  bool half_width_ = false;
};

// A line of Latin text without a CJK character reads the full-width punctuation the model emits in it ("server，
// uncomment", "xfs（not") as the ASCII marks they stand for, which then take their spaces like any other.
bool reads_half_width_forms(const std::vector<EmittedCharacter>& emitted, const LabelText& labels) {
  bool letters = false;
  for (const EmittedCharacter& e : emitted) {
    if (e.label == labels.space_label()) continue;
    const char32_t c = labels.first(e.label);
    if (is_cjk_code_point(c) && !(c >= 0xFF01 && c <= 0xFF5E)) return false;
    letters = letters || labels.is_letter(e.label);
  }
  return letters;
}

// The largest of `floor` and values[begin, end), NaNs passed over. Four floats at a time where the target has SSE
// (every x86-64 CPU): each row of the recogniser's output has thousands of classes, and a running maximum of one
// comparison and branch a class took 3.4 % of the CPU time over the screenshots.
float largest_of(const float* values, int begin, int end, float floor) {
  int c = begin;
  float largest = floor;
#if defined(__SSE2__)
  if (end - begin >= 16) {
    // maxps gives its second operand where the first is NaN: NaNs are passed over as below.
    __m128 lanes[4] = {_mm_set1_ps(floor), _mm_set1_ps(floor), _mm_set1_ps(floor), _mm_set1_ps(floor)};
    for (; c + 16 <= end; c += 16) {
      for (int k = 0; k < 4; ++k) lanes[k] = _mm_max_ps(_mm_loadu_ps(values + c + 4 * k), lanes[k]);
    }
    const __m128 pairs = _mm_max_ps(_mm_max_ps(lanes[0], lanes[1]), _mm_max_ps(lanes[2], lanes[3]));
    alignas(16) float four[4];
    _mm_store_ps(four, pairs);
    for (const float v : four) largest = largest < v ? v : largest;
  }
#endif
  for (; c < end; ++c) largest = largest < values[c] ? values[c] : largest;
  return largest;
}

// The first class of [begin, end) other than `except` whose value is `value`; -1 when there is none.
int first_equal(const float* values, int begin, int end, int except, float value) {
  int c = begin;
#if defined(__SSE2__)
  const __m128 wanted = _mm_set1_ps(value);
  for (; c + 4 <= end; c += 4) {
    int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + c), wanted));
    if (except >= c && except < c + 4) mask &= ~(1 << (except - c));
    if (mask != 0) return c + std::countr_zero(static_cast<unsigned>(mask));
  }
#endif
  for (; c < end; ++c) {
    if (c != except && values[c] == value) return c;
  }
  return -1;
}

// The first class of [begin, end) other than `except` whose value is the largest there, when that is above
// `floor`, with `largest` set to it; -1 when none is above it. NaNs are passed over.
int first_largest_above(const float* values, int begin, int end, int except, float floor, float& largest) {
  largest = except >= begin && except < end
                ? largest_of(values, except + 1, end, largest_of(values, begin, except, floor))
                : largest_of(values, begin, end, floor);
  if (!(largest > floor)) return -1;
  return first_equal(values, begin, end, except, largest);
}

// The greedy path: each step's arg-max class (the first one on ties), runs of one class collapsed to one
// character, blanks (class 0) and labels beyond the space dropped.
std::vector<EmittedCharacter> greedy_path(const float* probabilities, int steps, int classes, int space_label) {
  std::vector<EmittedCharacter> emitted;
  int previous = -1;
  for (int t = 0; t < steps; ++t) {
    const float* row = probabilities + static_cast<std::ptrdiff_t>(t) * classes;
    // As std::max_element: the first of the largest, NaNs passed over unless the first value is one.
    float largest = 0;
    const int found = std::isnan(row[0]) ? 0 : first_largest_above(row, 0, classes, -1, -INFINITY, largest);
    const int best = std::max(found, 0);
    if (best == previous) {
      if (best != 0 && !emitted.empty()) emitted.back().last_step = t;
      continue;
    }
    previous = best;
    if (best == 0 || best > space_label) continue;
    emitted.push_back(EmittedCharacter{best, t, t, row[best]});
  }
  return emitted;
}

// Spaces the model reads in the margins before the first and after the last character are no text.
void drop_margin_spaces(std::vector<EmittedCharacter>& emitted, int space_label) {
  while (!emitted.empty() && emitted.back().label == space_label) emitted.pop_back();
  std::size_t leading = 0;
  while (leading < emitted.size() && emitted[leading].label == space_label) ++leading;
  emitted.erase(emitted.begin(), emitted.begin() + static_cast<std::ptrdiff_t>(leading));
}

// The pairs of successive Latin characters of a line (by the index of the second), with the ink-free gap
// between their centres and the advance between their first steps, in input columns.
struct LatinPairs {
  std::vector<std::size_t> second;
  std::vector<int> gaps;
  std::vector<int> advances;
  std::vector<int> gap_of;  // by the index of the second character; 0 for other pairs
};

// The column of each emitted character: the middle of its run of time steps. A character that repeats the one before
// it two steps later is put one step earlier: the path must pass a blank between the two, so the second of two narrow
// letters ("ll") is emitted late, past its own ink and into the gap after it, which would move the word's space
// before it ("wil l").
std::vector<int> character_columns(const std::vector<EmittedCharacter>& emitted, double columns_per_step) {
  std::vector<int> columns(emitted.size());
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    const EmittedCharacter& e = emitted[i];
    double step = 0.5 * (e.first_step + e.last_step);
    if (i > 0 && emitted[i - 1].label == e.label && e.first_step == emitted[i - 1].last_step + 2) step -= 1;
    columns[i] = static_cast<int>(columns_per_step * (step + 0.5));
  }
  return columns;
}

LatinPairs latin_pairs(const std::vector<EmittedCharacter>& emitted, const LabelText& labels,
                       const std::vector<uint8_t>& ink, double columns_per_step) {
  const std::vector<int> centre = character_columns(emitted, columns_per_step);
  LatinPairs pairs;
  pairs.gap_of.assign(emitted.size(), 0);
  for (std::size_t i = 1; i < emitted.size(); ++i) {
    const EmittedCharacter& before = emitted[i - 1];
    const EmittedCharacter& current = emitted[i];
    if (!labels.is_latin(before.label) || !labels.is_latin(current.label)) continue;
    const int end = std::min(centre[i], static_cast<int>(ink.size()));
    int run = 0;
    for (int x = std::max(centre[i - 1], 0); x < end; ++x) {
      run = ink[static_cast<std::size_t>(x)] == 0 ? run + 1 : 0;
      pairs.gap_of[i] = std::max(pairs.gap_of[i], run);
    }
    pairs.second.push_back(i);
    pairs.gaps.push_back(pairs.gap_of[i]);
    pairs.advances.push_back(static_cast<int>(columns_per_step * (current.first_step - before.first_step)));
  }
  return pairs;
}

// A straight double quote after a space (or at the start) opens a quotation: its word follows without a space.
// Curly quotes say which they are.
void join_quotes(const std::vector<EmittedCharacter>& emitted, const LabelText& labels,
                 std::vector<bool>& space_before) {
  for (std::size_t i = 0; i + 1 < emitted.size(); ++i) {
    const char32_t c = labels.first(emitted[i].label);
    const bool after_space = i == 0 || space_before[i] || emitted[i - 1].label == labels.space_label();
    if ((c == U'"' && after_space) || c == U'\u201C') space_before[i + 1] = false;
    if (c == U'\u201D') space_before[i] = false;
  }
}

// The largest probability the recogniser gives the space class at the steps between `before` and `current`, or at
// their own two steps where none lies between: how far it saw a space there, even where it emitted none. The
// steps of the characters themselves count only then, as a character emitted late holds the evidence of the
// space after it.
float space_evidence(const float* probabilities, int classes, int space_label, const EmittedCharacter& before,
                     const EmittedCharacter& current) {
  const bool adjacent = current.first_step <= before.last_step + 1;
  const int first = adjacent ? before.last_step : before.last_step + 1;
  const int last = adjacent ? current.first_step : current.first_step - 1;
  float evidence = 0.0f;
  for (int t = first; t <= last; ++t) {
    evidence = std::max(evidence, probabilities[static_cast<std::ptrdiff_t>(t) * classes + space_label]);
  }
  return evidence;
}

// space_before[i]: a space goes between emitted characters i - 1 and i (see SpacingSettings).
std::vector<bool> spaces_between_words(const float* probabilities, int classes,
                                       const std::vector<EmittedCharacter>& emitted, const LabelText& labels,
                                       const SpacingSettings& spacing, const std::vector<uint8_t>& ink,
                                       double columns_per_step) {
  std::vector<bool> space_before(emitted.size(), false);
  const LatinPairs pairs = latin_pairs(emitted, labels, ink, columns_per_step);
  if (pairs.second.empty()) return space_before;
  const double advance = median(pairs.advances);
  const double threshold =
      std::max(spacing.min_gap_columns,
               std::min(median(pairs.gaps), spacing.median_gap_cap * advance) + spacing.gap_over_advance * advance);
  // Digits and punctuation among themselves (9.3.6, 10:45, full-width digits) are never split.
  for (const std::size_t i : pairs.second) {
    const int before = emitted[i - 1].label;
    const int current = emitted[i].label;
    const bool letter_pair = labels.is_letter(before) || labels.is_letter(current);
    const bool joined =
        labels.is_apostrophe(before) || labels.is_apostrophe(current) || labels.closes(current) || labels.opens(before);
    const double pair_threshold = labels.is_hyphen(before) || labels.is_hyphen(current)
                                      ? threshold + spacing.hyphen_extra_advances * advance
                                      : threshold;
    space_before[i] = letter_pair && !joined && pairs.gap_of[i] >= pair_threshold &&
                      space_evidence(probabilities, classes, labels.space_label(), emitted[i - 1], emitted[i]) >=
                          spacing.min_space_probability;
  }
  join_quotes(emitted, labels, space_before);
  return space_before;
}

}  // namespace

DecodedLine ctc_decode(const float* probabilities, int steps, int classes, const CharacterList& characters,
                       const SpacingSettings& spacing, const std::vector<uint8_t>* column_ink,
                       double columns_per_step) {
  LabelText labels(characters);
  DecodedLine line;
  line.emitted = greedy_path(probabilities, steps, classes, labels.space_label());
  drop_margin_spaces(line.emitted, labels.space_label());
  if (reads_half_width_forms(line.emitted, labels)) labels.read_half_width_forms();

  const std::size_t count = line.emitted.size();
  std::vector<bool> space_before(count, false);
  if (spacing.enabled && column_ink != nullptr && count >= 2) {
    space_before =
        spaces_between_words(probabilities, classes, line.emitted, labels, spacing, *column_ink, columns_per_step);
  }
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (space_before[i]) line.text += ' ';
    line.emitted[i].text_offset = line.text.size();
    // The model reads a list's bullet as a middle dot, a mark that never opens a line of text.
    const bool bullet = i == 0 && labels.first(line.emitted[i].label) == U'\u00B7';
    line.text += bullet ? "\u2022" : labels.text(line.emitted[i].label);
    sum += line.emitted[i].probability;
  }
  if (count > 0) line.confidence = static_cast<float>(sum / static_cast<double>(count));
  return line;
}

void ctc_find_alternatives(const float* probabilities, int steps, int classes, const CharacterList& characters,
                           float min_probability, DecodedLine& line) {
  const LabelText labels(characters);
  const int last_character = std::min(classes - 1, labels.space_label() - 1);
  line.unemitted.clear();
  line.runner_ups.clear();
  const auto is_cjk_label = [&](int label) { return is_cjk_code_point(labels.first(label)); };
  const auto is_cjk = [&](std::size_t i) { return is_cjk_label(line.emitted[i].label); };
  // The best class so far of the run looked at, other than the blank, the space and the run's own class.
  int best_label = 0;
  float best = 0;
  // Looks at one step of the run; returns the step's own best such probability.
  const auto look_at = [&](const float* row, int except) {
    float step_best = 0;
    int step_label = first_largest_above(row, 1, last_character + 1, except, 0.0f, step_best);
    if (step_label < 0) {
      step_label = 0;
      step_best = 0;
    }
    if (step_best > best) {
      best = step_best;
      best_label = step_label;
    }
    return step_best;
  };
  const auto take = [&](std::vector<AlternativeCharacter>& into, std::size_t offset, bool wanted) {
    if (wanted && best_label != 0 && best >= min_probability && is_cjk_label(best_label)) {
      into.push_back(AlternativeCharacter{offset, labels.text(best_label), best});
    }
    best_label = 0;
    best = 0;
  };
  // Ends a run of blank steps before emitted character `next` (or after the last): only next to a CJK character,
  // since beside Latin text the runner-ups of blank runs are noise.
  const auto end_blank_run = [&](std::size_t next) {
    const bool beside_cjk = (next < line.emitted.size() && is_cjk(next)) || (next > 0 && is_cjk(next - 1));
    take(line.unemitted, next < line.emitted.size() ? line.emitted[next].text_offset : line.text.size(), beside_cjk);
  };
  std::size_t next = 0;  // the first emitted character that ends at or after step t
  for (int t = 0; t < steps; ++t) {
    if (next < line.emitted.size() && line.emitted[next].first_step == t) {
      end_blank_run(next);
      const EmittedCharacter& emitted = line.emitted[next];
      for (int s = t; s <= emitted.last_step; ++s) {
        look_at(probabilities + static_cast<std::ptrdiff_t>(s) * classes, emitted.label);
      }
      take(line.runner_ups, emitted.text_offset, is_cjk(next));
      t = emitted.last_step;
      ++next;
      continue;
    }
    // A step outside the emitted characters is a blank one, or a space left out of the text at a margin, which
    // ends the run (its characters have lost to the space).
    const float* row = probabilities + static_cast<std::ptrdiff_t>(t) * classes;
    const int best_label_before = best_label;
    const float best_before = best;
    const float step_best = look_at(row, 0);
    const int space = labels.space_label();
    if (space < classes && row[space] > row[0] && row[space] > step_best) {
      best_label = best_label_before;
      best = best_before;
      end_blank_run(next);
    }
  }
  end_blank_run(next);
}

}  // namespace ocr::platform
