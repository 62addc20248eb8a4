// The recogniser's engine: the detection and recognition models and the character list of a model directory,
// loaded at first use and reused for every image. Private to ocr/platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/line_decoding.h"
#include "ocr/platform/text_detection.h"
#include "ocr/platform/text_recognition.h"

namespace ocr::platform {

struct RecognitionSettings {
  DetectorSizing sizing;
  DetectionSettings detection;
  double join_gap_ratio = 0;  // see text_regions_join_lines
  // The crop that is read reaches this fraction of the line's height beyond each end of its region (the
  // detector's regions tend to stop short of a line's first and last marks), for regions at least twice as long
  // as high; the reported box is the region's.
  double crop_extension = 0;
  SpacingSettings spacing;
  float drop_score = 0.5f;    // lines whose confidence is below it are dropped
  // Crops recognised together. One: on this runner a batch costs the same per input column as single lines,
  // and a batch pads every crop to its widest (dev corpus: recognition time -20 %, text unchanged, at 1 against
  // 6; one width per run also means fewer shapes for the runner to plan).
  int batch_size = 1;
  // Crops are read at this fraction of the width that keeps their aspect ratio: the recogniser's time is in
  // proportion to its input width. Lines read narrowed with a confidence below `full_width_retry_below` are read
  // again at full width, and the reading with the higher confidence is kept.
  double line_width_scale = 1.0;
  float full_width_retry_below = 0.0f;
  bool keep_details = false;  // fill RecognizedLine's details (for development and tests)
};

// The settings of a level (the choices are explained beside their definition).
RecognitionSettings recognition_settings(RecognitionLevel level);

// One recognised line: its text, confidence and the bounds of its region in image pixels (top-left origin).
struct RecognizedLine {
  std::string text;
  float confidence = 0.0f;
  PixelBox box;
  // With RecognitionSettings::keep_details only: the emitted characters and the ink per column of the line's
  // recogniser input (48 pixels high; time step t covers its columns 8t to 8t + 7).
  std::vector<EmittedCharacter> emitted;
  std::vector<uint8_t> column_ink;
};

// The detection and recognition models and the character list of one model directory, read at first use and
// kept for the engine's lifetime. Not thread-safe: one thread uses it.
class RecognitionEngine {
 public:
  explicit RecognitionEngine(std::string model_directory);
  ~RecognitionEngine();
  RecognitionEngine(const RecognitionEngine&) = delete;
  RecognitionEngine& operator=(const RecognitionEngine&) = delete;

  // The character list, read at the first call that succeeds. Null with `error` set when it cannot be read.
  const CharacterList* characters(std::string& error);

  // Loads the models and the character list at the first call. False with `error` set when they cannot be
  // loaded; the failure is kept, and later calls fail the same way.
  bool load(std::string& error);

  // Detects and recognises the lines of `image` (loading the models first if need be). False with `error` set
  // when the models cannot be loaded or a model run fails. The lines come in detection order; nothing of one
  // call changes the result of another.
  bool run(const Image& image, const RecognitionSettings& settings, std::vector<RecognizedLine>& lines,
           std::string& error);

  struct Models;  // the loaded models and the buffers of their runs

 private:
  std::string model_directory_;
  std::optional<CharacterList> characters_;
  bool load_attempted_ = false;
  std::string load_failure_;
  std::unique_ptr<Models> models_;
};

}  // namespace ocr::platform
