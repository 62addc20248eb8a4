// CTC greedy decoding of one recognised line: the recogniser's per-time-step class probabilities become text,
// with spaces put back between Latin words from the gaps between emitted characters. Private to ocr/platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// How spaces are put back between emitted characters. A gap is the distance in time steps from the start of one
// emitted character to the start of the next; the line's pitch is the median gap between successive characters
// of the line. A space goes between two non-CJK characters when their gap is at least
// max(pitch * gap_ratio, pitch + min_extra_steps) (or at least `lone_gap_steps` when the line has too few
// gaps for a median). Never between CJK characters, never next to a space already emitted.
struct SpacingSettings {
  bool enabled = true;
  double gap_ratio = 1.6;
  double min_extra_steps = 1.0;
  double lone_gap_steps = 4.0;
};

// One emitted character: its class and the first and last time steps of its run.
struct EmittedCharacter {
  int label = 0;
  int first_step = 0;
  int last_step = 0;
  float probability = 0.0f;  // the largest probability over its run's first step
};

struct DecodedLine {
  std::string text;           // UTF-8
  float confidence = 0.0f;    // mean probability of the emitted characters (spaces put back excluded); 0 if none
  std::vector<EmittedCharacter> emitted;
};

// Decodes `steps` rows of `classes` probabilities each (row-major, one row per time step). Each step's class is
// its arg-max (the first one on ties); runs of one class collapse to one character and blanks are dropped.
// Labels outside the list (which the caller prevents by checking `classes` against the list) decode to nothing.
DecodedLine ctc_decode(const float* probabilities, int steps, int classes, const CharacterList& characters,
                       const SpacingSettings& spacing);

// True for code points of scripts written without spaces between words (CJK ideographs, kana, Hangul, CJK
// punctuation and full-width forms).
bool is_cjk_code_point(char32_t code_point);

}  // namespace ocr::platform
