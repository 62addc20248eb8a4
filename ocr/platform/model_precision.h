// The arithmetic of the models' convolutions (runner/precision.h) and the activation tables that int8 needs, kept
// beside the models. The calibration and measurement programs of bench/ force a precision and record the ranges
// through the calls below; the tool itself never calls them.
#pragma once

#include <string>
#include <vector>

#include "ocr/platform/text_recognition.h"
#include "runner/runner.h"

namespace ocr::platform {

// The precision of the detection and the recognition model.
struct ModelPrecisions {
  runner::precision detector = runner::precision::f32;
  runner::precision recogniser = runner::precision::f32;
  int detector_float_leading = 0;  // in bf16, the detector's first convolutions left in f32
};

// The activation tables' file names in the model directory, beside their models.
inline constexpr const char* kDetectorRangesFile = "ch_PP-OCRv4_det_infer.ranges";
inline constexpr const char* kRecogniserRangesFile = "ch_PP-OCRv4_rec_infer.ranges";

// The recogniser runs its models in `precisions` from its first image on (before it, to take effect). Its load
// fails, with the table's message, when an int8 model's table is missing, malformed or measured for another model.
void text_recognizer_force_precisions(TextRecognizer& recognizer, ModelPrecisions precisions);

// From the first image on (call before it), every run of the two models records the ranges of its convolutions'
// inputs; the models run in f32.
void text_recognizer_record_activation_ranges(TextRecognizer& recognizer);

// What was recorded so far: the detector's, and the recogniser's over all its instances (their runs one after
// another). Empty before the models are loaded.
struct RecordedRanges {
  std::vector<runner::Model::recorded_range> detector;
  std::vector<runner::Model::recorded_range> recogniser;
};
RecordedRanges text_recognizer_recorded_ranges(const TextRecognizer& recognizer);

}  // namespace ocr::platform
