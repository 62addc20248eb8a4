#include "ocr/platform/recognition_engine.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "ocr/platform/text_crop.h"
#include "ocr/platform/vertical_text.h"
#include "runner/runner.h"

namespace ocr::platform {

const RecognitionTuning& recognition_tuning(RecognitionLevel level) {
  return level == RecognitionLevel::fast ? kFastTuning : kAccurateTuning;
}

struct RecognitionEngine::Models {
  std::unique_ptr<runner::Model> detector;
  std::unique_ptr<runner::Model> recogniser;
  std::unique_ptr<runner::Model> classifier;  // the text direction classifier, loaded at its first use
  const CharacterList* characters = nullptr;
  // Buffers reused from one run to the next; their contents never carry over.
  runner::Tensor input;
  runner::Tensor output;
};

RecognitionEngine::RecognitionEngine(std::string model_directory) : model_directory_(std::move(model_directory)) {}
RecognitionEngine::~RecognitionEngine() = default;

namespace {

using Models = RecognitionEngine::Models;

// Recognises the crops of `indices` (into `crops`, all of one image) at `width_scale`, in batches of crops of
// similar aspect ratio; fills their entries of `decoded` and `column_ink`.
bool recognise_at_scale(Models& engine, const std::vector<cv::Mat>& crops, std::vector<std::size_t> indices,
                        double width_scale, const RecognitionTuning& tuning, std::vector<DecodedLine>& decoded,
                        std::vector<std::vector<uint8_t>>& column_ink, std::string& error) {
  const auto ratio = [&](std::size_t i) {
    return crops[i].empty() ? 0.0 : width_scale * crops[i].cols / crops[i].rows;
  };
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return ratio(a) < ratio(b); });
  SpacingSettings spacing = tuning.spacing;
  spacing.min_gap_columns *= width_scale;

  const std::size_t batch_size = static_cast<std::size_t>(std::max(tuning.batch_size, 1));
  const int classes = static_cast<int>(engine.characters->class_count());
  std::vector<const cv::Mat*> batch;
  std::vector<std::vector<uint8_t>> batch_ink;
  // A batch holds at most batch_size crops and at most batch_max_columns input columns in all; a line alone may
  // exceed it.
  const auto batch_width = [&](double max_ratio) {
    return line_batch_width(max_ratio, tuning.min_line_width, tuning.line_width_step);
  };
  for (std::size_t begin = 0, end = 0; begin < indices.size(); begin = end) {
    end = begin + 1;
    while (end < indices.size() && end - begin < batch_size &&
           static_cast<int64_t>(end - begin + 1) * batch_width(ratio(indices[end])) <= tuning.batch_max_columns) {
      ++end;
    }
    batch.clear();
    double max_ratio = 0;
    for (std::size_t i = begin; i < end; ++i) {
      batch.push_back(&crops[indices[i]]);
      max_ratio = std::max(max_ratio, ratio(indices[i]));
    }
    line_batch_fill(batch, batch_width(max_ratio), width_scale, engine.input, &batch_ink);
    if (!engine.recogniser->run(engine.input, engine.output, error)) return false;
    const std::vector<int64_t>& shape = engine.output.shape;
    if (shape.size() != 3 || shape[0] != static_cast<int64_t>(batch.size()) || shape[2] != classes) {
      error = "the recognition model's output does not fit its character list";
      return false;
    }
    const int steps = static_cast<int>(shape[1]);
    for (std::size_t i = begin; i < end; ++i) {
      const float* rows = engine.output.data.data() + (i - begin) * static_cast<std::size_t>(steps) * classes;
      const std::size_t crop = indices[i];
      column_ink[crop] = std::move(batch_ink[i - begin]);
      decoded[crop] = ctc_decode(rows, steps, classes, *engine.characters, spacing, &column_ink[crop],
                                 static_cast<double>(engine.input.shape[3]) / steps);
    }
  }
  return true;
}

// Recognises `crops` (all of one image) as the tuning's line width scale and retry say; fills `decoded` and
// `column_ink` in the crops' order.
bool recognise_crops(Models& engine, const std::vector<cv::Mat>& crops, const RecognitionTuning& tuning,
                     std::vector<DecodedLine>& decoded, std::vector<std::vector<uint8_t>>& column_ink,
                     std::string& error) {
  decoded.assign(crops.size(), DecodedLine{});
  column_ink.assign(crops.size(), {});
  std::vector<std::size_t> all(crops.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const double scale = tuning.line_width_scale;
  if (!recognise_at_scale(engine, crops, all, scale, tuning, decoded, column_ink, error)) return false;
  if (scale >= 1.0) return true;

  std::vector<std::size_t> doubtful;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!crops[i].empty() && decoded[i].confidence < tuning.full_width_retry_below) doubtful.push_back(i);
  }
  if (doubtful.empty()) return true;
  std::vector<DecodedLine> again(crops.size());
  std::vector<std::vector<uint8_t>> again_ink(crops.size());
  if (!recognise_at_scale(engine, crops, doubtful, 1.0, tuning, again, again_ink, error)) return false;
  for (const std::size_t i : doubtful) {
    if (again[i].confidence > decoded[i].confidence) {
      decoded[i] = std::move(again[i]);
      column_ink[i] = std::move(again_ink[i]);
    }
  }
  return true;
}

// Runs the detector over `image` scaled as `frame` says, in one run or in strips (see DetectorSizing); fills
// `regions` in image pixels.
bool detect(Models& engine, const Image& image, const DetectorFrame& frame,
            const RecognitionTuning& tuning, std::vector<TextRegion>& regions, std::string& error) {
  regions.clear();
  const DetectorSizing& sizing = tuning.sizing;
  const cv::Mat scaled = detector_scaled_image(image, frame);
  const std::array<uint8_t, 3> background = detector_border_colour(image);
  const bool fits =
      sizing.max_long_side <= 0 || std::max(frame.content_width, frame.content_height) <= sizing.max_long_side;
  const int64_t strip_pixels =
      fits ? int64_t{frame.content_width} * frame.content_height : int64_t{sizing.max_long_side} * sizing.max_long_side;
  const int overlap = static_cast<int>(
      std::max(sizing.strip_overlap_text_heights * sizing.target_text_height, static_cast<double>(sizing.strip_overlap_min_rows)));
  for (const DetectorStrip& strip : detector_strips(frame.content_width, frame.content_height, strip_pixels, overlap)) {
    const DetectorFrame part = detector_frame_strip(frame, strip, sizing.pad);
    detector_input_fill(scaled, background, part, engine.input);
    if (!engine.detector->run(engine.input, engine.output, error)) return false;
    const std::vector<int64_t>& shape = engine.output.shape;
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] != part.input_height ||
        shape[3] != part.input_width) {
      error = "the detection model's output does not match its input";
      return false;
    }
    for (const TextRegion& region :
         detection_regions(engine.output.data.data(), part.input_width, part.input_height, part, tuning.detection)) {
      const PixelBox box = text_region_bounds(region);
      const double centre = 0.5 * (box.top + box.bottom) * frame.scale_y;
      if (centre >= strip.core_top && centre < strip.core_bottom) regions.push_back(region);
    }
  }
  return true;
}

// The crops of vertical text (tall regions, or every line when tuning.vertical.every_line) read again as their
// character cells side by side (vertical_text.h); a cell reading of CJK text more confident than the crop's
// replaces it.
bool read_vertical_columns(Models& engine, const std::vector<TextRegion>& regions, const std::vector<cv::Mat>& crops,
                           const RecognitionTuning& tuning, std::vector<DecodedLine>& decoded,
                           std::vector<std::vector<uint8_t>>& column_ink, std::string& error) {
  std::vector<cv::Mat> cell_lines;
  std::vector<std::size_t> lines_of;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (crops[i].empty()) continue;
    if (!tuning.vertical.every_line && !text_region_is_column(regions[i], tuning.vertical_line_ratio)) continue;
    cv::Mat cells = vertical_text_cell_line(crops[i], tuning.vertical);
    if (cells.empty()) continue;
    cell_lines.push_back(std::move(cells));
    lines_of.push_back(i);
  }
  if (cell_lines.empty()) return true;
  std::vector<DecodedLine> again;
  std::vector<std::vector<uint8_t>> again_ink;
  if (!recognise_crops(engine, cell_lines, tuning, again, again_ink, error)) return false;
  for (std::size_t k = 0; k < cell_lines.size(); ++k) {
    const std::size_t i = lines_of[k];
    if (again[k].confidence <= decoded[i].confidence || !vertical_text_reading_is_cjk(again[k].text)) continue;
    decoded[i] = std::move(again[k]);
    column_ink[i] = std::move(again_ink[k]);
  }
  return true;
}

// The direction classifier's input: one line, 48 × 192, as the recogniser's (a longer line squeezed to fit).
constexpr int kClassifierWidth = 192;

// What the reading shows of the page's orientation: the shape of every region, and the direction classifier's
// vote over the longest crops as read.
bool gather_page_evidence(Models& engine, const std::string& model_directory, const std::vector<TextRegion>& regions,
                          const std::vector<cv::Mat>& crops, const PageOrientationSettings& settings,
                          PageEvidence& evidence, std::string& error) {
  evidence = PageEvidence{};
  for (const TextRegion& region : regions) {
    const auto side = [&](std::size_t a, std::size_t b) {
      return std::hypot(region.corners[a].x - region.corners[b].x, region.corners[a].y - region.corners[b].y);
    };
    const double across = std::max(side(0, 1), side(3, 2));
    const double down = std::max(side(0, 3), side(1, 2));
    evidence.regions.push_back({std::max(across, down), std::min(across, down), down > across});
  }
  std::vector<std::size_t> longest;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!crops[i].empty()) longest.push_back(i);
  }
  const auto length = [&](std::size_t i) { return static_cast<double>(crops[i].cols) / crops[i].rows; };
  std::stable_sort(longest.begin(), longest.end(), [&](std::size_t a, std::size_t b) { return length(a) > length(b); });
  longest.resize(std::min(longest.size(), static_cast<std::size_t>(std::max(settings.classified_lines, 0))));
  if (longest.empty()) return true;
  if (!engine.classifier) {
    engine.classifier = runner::Model::load_file(model_directory + "/ch_ppocr_mobile_v2.0_cls_infer.onnx", error);
    if (!engine.classifier) return false;
  }
  // One line a run: a single input shape, planned once.
  for (const std::size_t i : longest) {
    line_batch_fill({&crops[i]}, kClassifierWidth, 1.0, engine.input);
    if (!engine.classifier->run(engine.input, engine.output, error)) return false;
    if (engine.output.data.size() != 2) {
      error = "the direction classifier's output is not two classes";
      return false;
    }
    evidence.votes.push_back({engine.output.data[1], length(i)});
  }
  return true;
}

}  // namespace

const CharacterList* RecognitionEngine::characters(std::string& error) {
  if (!characters_) characters_ = character_list_load(model_directory_ + "/ppocr_keys_v1.txt", error);
  return characters_ ? &*characters_ : nullptr;
}

bool RecognitionEngine::load(std::string& error) {
  if (!load_attempted_) {
    load_attempted_ = true;
    runner::set_num_threads(1);
    auto models = std::make_unique<Models>();
    std::string message;
    models->characters = characters(message);
    if (models->characters != nullptr)
      models->detector = runner::Model::load_file(model_directory_ + "/ch_PP-OCRv4_det_infer.onnx", message);
    if (models->detector)
      models->recogniser = runner::Model::load_file(model_directory_ + "/ch_PP-OCRv4_rec_infer.onnx", message);
    if (models->recogniser) {
      models_ = std::move(models);
    } else {
      load_failure_ = message.empty() ? "the recognition models cannot be loaded" : message;
    }
  }
  if (!models_) error = load_failure_;
  return models_ != nullptr;
}

bool RecognitionEngine::run(const Image& image, const RecognitionTuning& tuning, std::vector<RecognizedLine>& lines,
                            std::string& error, LineDetails details, PageEvidence* evidence) {
  lines.clear();
  if (!load(error)) return false;
  Models& engine = *models_;
  if (image.width <= 0 || image.height <= 0) return true;
  DetectorFrame frame = detector_frame_plan(image.width, image.height, tuning.sizing);
  std::vector<TextRegion> regions;
  if (!detect(engine, image, frame, tuning, regions, error)) return false;
  if (regions.empty() && tuning.sizing.empty_retry_min_long_side > 0) {
    DetectorSizing enlarged = tuning.sizing;
    enlarged.min_long_side = enlarged.empty_retry_min_long_side;
    const DetectorFrame retry = detector_frame_plan(image.width, image.height, enlarged);
    if (retry.scale_x > frame.scale_x) {
      frame = retry;
      if (!detect(engine, image, frame, tuning, regions, error)) return false;
    }
  }
  if (!regions.empty()) {
    std::vector<double> heights;
    for (const TextRegion& region : regions) heights.push_back(text_region_height(region));
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
    const double scale = detector_second_scale(frame, heights[heights.size() / 2], tuning.sizing);
    if (scale > 0) {
      frame = detector_frame_at_scale(image.width, image.height, scale, tuning.sizing.pad);
      if (!detect(engine, image, frame, tuning, regions, error)) return false;
    }
  }

  regions = text_regions_join_lines(std::move(regions), tuning.joining);

  const cv::Mat pixels = image_as_mat(image);
  std::vector<cv::Mat> crops;
  crops.reserve(regions.size());
  for (const TextRegion& region : regions) {
    const TextRegion lengthened = text_region_lengthened(region, tuning.crop_extension,
                                                         tuning.crop_extension_min_length, image.width, image.height);
    crops.push_back(text_crop_upright(pixels, lengthened, tuning.vertical_line_ratio));
  }
  std::vector<DecodedLine> decoded;
  std::vector<std::vector<uint8_t>> column_ink;
  if (!recognise_crops(engine, crops, tuning, decoded, column_ink, error)) return false;
  if (!read_vertical_columns(engine, regions, crops, tuning, decoded, column_ink, error)) return false;
  if (evidence != nullptr &&
      !gather_page_evidence(engine, model_directory_, regions, crops, tuning.orientation, *evidence, error)) {
    return false;
  }

  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (crops[i].empty() || decoded[i].confidence < tuning.drop_score) continue;
    RecognizedLine line{std::move(decoded[i].text), decoded[i].confidence, text_region_bounds(regions[i]), {}, {}};
    if (details == LineDetails::kept) {
      line.emitted = std::move(decoded[i].emitted);
      line.column_ink = std::move(column_ink[i]);
    }
    lines.push_back(std::move(line));
  }
  return true;
}

}  // namespace ocr::platform
