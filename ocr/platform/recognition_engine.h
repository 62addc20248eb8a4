// The recogniser's engine: the detection and recognition models and the character list of a model directory,
// loaded at first use and reused for every image. Private to ocr/platform.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/line_decoding.h"
#include "ocr/platform/model_precision.h"
#include "ocr/platform/page_orientation.h"
#include "ocr/platform/recognition_tuning.h"
#include "ocr/platform/text_detection.h"
#include "ocr/platform/text_recognition.h"

namespace ocr::platform {

// The tuning of a level (recognition_tuning.h).
const RecognitionTuning& recognition_tuning(RecognitionLevel level);

// Whether RecognizedLine's details are filled (for development and tests).
enum class LineDetails { omitted, kept };

// One recognised line: its text, confidence and the bounds of its region in image pixels (top-left origin).
struct RecognizedLine {
  std::string text;
  float confidence = 0.0f;
  PixelBox box;
  // The CJK characters the model saw but did not emit, and the runner-ups of those it did (line_decoding.h), for
  // the script correction.
  std::vector<AlternativeCharacter> unemitted;
  std::vector<AlternativeCharacter> runner_ups;
  // With LineDetails::kept only: the emitted characters and the ink per column of the line's
  // recogniser input (48 pixels high; time step t covers its columns 8t to 8t + 7).
  std::vector<EmittedCharacter> emitted;
  std::vector<uint8_t> column_ink;
};

// The detection and recognition models and the character list of one model directory, read at first use and
// kept for the engine's lifetime. Not thread-safe: one thread uses it. It handles each image on the cores of the
// process's affinity mask (at most 8, and 4 for its lines), with threads of its own that sleep between images,
// and gives the same results on any number of cores.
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
  // Begins that loading on a thread of its own, unless it has begun, so that the caller may meanwhile decode the
  // image the models are for (a cold process on several cores then decodes and loads at the same time). Every other
  // call waits for that thread first, so the engine is still used by one thread at a time.
  void load_ahead();

  // Detects and recognises the lines of `image` (loading the models first if need be). False with `error` set
  // when the models cannot be loaded or a model run fails. The lines come in detection order; nothing of one
  // call changes the result of another. With `evidence`, also what the reading shows of the page's orientation
  // (the direction classifier is loaded at the first such call).
  bool run(const Image& image, const RecognitionTuning& tuning, std::vector<RecognizedLine>& lines, std::string& error,
           LineDetails details = LineDetails::omitted, PageEvidence* evidence = nullptr);

  // The precisions of the models (f32 unless forced), or the recording of their ranges (model_precision.h); both
  // take effect when the models are loaded.
  void force_precisions(ModelPrecisions precisions) {
    loader_join();
    precisions_ = precisions;
    precisions_forced_ = true;
  }
  void record_activation_ranges() {
    loader_join();
    recording_ = true;
  }
  RecordedRanges recorded_ranges() const;

  struct Models;  // the loaded models and the buffers of their runs

 private:
  std::string model_directory_;
  ModelPrecisions precisions_;
  bool precisions_forced_ = false;  // else each run takes the tuning's (ModelArithmetic)
  bool recording_ = false;
  std::optional<CharacterList> characters_;
  bool load_attempted_ = false;
  std::string load_failure_;
  std::unique_ptr<Models> models_;
  // The thread of load_ahead, joined by every other call (and by the destructor), and what it threw, thrown again
  // by the load that joins it.
  void loader_join() const;
  bool load_now(std::string& error);
  const CharacterList* characters_now(std::string& error);
  mutable std::thread loader_;
  mutable std::exception_ptr loader_thrown_;
};

}  // namespace ocr::platform
