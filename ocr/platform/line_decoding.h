// CTC greedy decoding of one recognised line: the recogniser's per-time-step class probabilities become text,
// with spaces put back between Latin words from the gaps between emitted characters. Private to ocr/platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ocr/platform/recognition_tuning.h"

namespace ocr::platform {

// The recogniser's classes: class 0 is the CTC blank, classes 1..N are the character list's entries in file
// order, class N+1 is a space.
struct CharacterList {
  std::vector<std::string> characters;  // UTF-8, one entry per line of the key file
  std::size_t class_count() const { return characters.size() + 2; }
};

// Reads a key file (one UTF-8 character per line, "\n" or "\r\n" line ends, the last line end optional).
// Nullopt with `error` set when the file cannot be read or holds no entry.
std::optional<CharacterList> character_list_load(const std::string& path, std::string& error);

// How spaces are put back between Latin words, from the recogniser's input image: between two successive emitted
// characters that are neither CJK nor spaces, the gap is the longest run of ink-free columns between their
// centres (a character's centre is the middle of its run of time steps), and the advance is the distance between
// their first steps, in columns. Over the line's pairs of such characters, with their median gap and median
// advance, a space goes in where
//   gap >= max(min_gap_columns, min(median gap, median_gap_cap × advance) + gap_over_advance × advance).
// The gap is thus measured against the line's own letter spacing and size. Only next to a letter (never between
// two digits or punctuation marks), never next to an apostrophe, before closing punctuation (. , : ; ! ? ) ] } %)
// or after an opening bracket or quote, never next to a CJK character, never next to a space the model emitted.
// The settings' values: recognition_tuning.h.

// One emitted character: its class and the first and last time steps of its run.
struct EmittedCharacter {
  int label = 0;
  int first_step = 0;
  int last_step = 0;
  float probability = 0.0f;     // the largest probability over its run's first step
  std::size_t text_offset = 0;  // where its text starts in the decoded line's text, in bytes
};

// A CJK character the model saw as a runner-up, for the script correction: where the arg-max is the blank (an
// unemitted character), or beside an emitted character. A traditional character missing from the model's list
// often comes out as a blank with its simplified form as the runner-up (說 as a blank with 说 at 0.02 to 0.5), and
// a traditional character read in its simplified form has that form as its runner-up (来 with 來 at 0.15).
struct AlternativeCharacter {
  std::size_t text_offset = 0;  // unemitted: where it would stand in the decoded text; else where its rival stands
  std::string text;             // UTF-8
  float probability = 0.0f;     // its largest probability over the steps of the run
};

struct DecodedLine {
  std::string text;         // UTF-8
  float confidence = 0.0f;  // mean probability of the emitted characters (spaces put back excluded); 0 if none
  std::vector<EmittedCharacter> emitted;
  // Filled by ctc_find_alternatives.
  std::vector<AlternativeCharacter> unemitted;
  std::vector<AlternativeCharacter> runner_ups;
};

// Decodes `steps` rows of `classes` probabilities each (row-major, one row per time step). Each step's class is
// its arg-max (the first one on ties); runs of one class collapse to one character and blanks are dropped, and
// so are spaces before the first and after the last other character.
// Labels outside the list (which the caller prevents by checking `classes` against the list) decode to nothing.
// `column_ink`, when given, is the ink count of each column of the recogniser's input (see line_column_ink),
// where one time step spans `columns_per_step` columns; spaces are put back from it as SpacingSettings says.
// Without it no space is put back.
DecodedLine ctc_decode(const float* probabilities, int steps, int classes, const CharacterList& characters,
                       const SpacingSettings& spacing, const std::vector<uint8_t>* column_ink = nullptr,
                       double columns_per_step = 8);

// Fills, in text order and with the CJK characters whose probability is at least `min_probability`, the
// alternatives of `line` (as ctc_decode made it from the same probabilities): line.unemitted with at most one for
// each run of blank steps before, between or after the emitted characters, for a run next to an emitted CJK
// character; line.runner_ups with at most one for each emitted CJK character, the best class over its run other
// than itself, the blank and the space.
void ctc_find_alternatives(const float* probabilities, int steps, int classes, const CharacterList& characters,
                           float min_probability, DecodedLine& line);

// True for code points of scripts written without spaces between words (CJK ideographs, kana, Hangul, CJK
// punctuation and full-width forms).
bool is_cjk_code_point(char32_t code_point);

}  // namespace ocr::platform
