#include "ocr/platform/recognition_engine.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "ocr/platform/text_crop.h"
#include "runner/runner.h"

namespace ocr::platform {

RecognitionSettings recognition_settings(RecognitionLevel level) {
  RecognitionSettings settings;
  // Lines below 0.3 confidence are dropped at both levels: on the development corpus 0.5 (the usual setting)
  // lost more right lines than garbage (CER 0.061 at 0.5, 0.059 at 0.3 and below, line F1 unchanged); 0.3 still
  // keeps out the low-score readings of clutter.
  settings.drop_score = 0.3f;
  // Line parts side by side with a gap up to 1.2 line heights are joined (monospaced text, whose word gaps the
  // detector does not bridge at every scale): dev corpus line precision 0.991 -> 0.997 (0.8 to 1.6 alike).
  settings.join_gap_ratio = 1.2;
  // Lines are read from crops half their height longer at each end: dev corpus CER 0.057 -> 0.052 accurate,
  // 0.060 -> 0.056 fast (in ground-truth row order), first and last characters (often punctuation) no longer cut.
  settings.crop_extension = 0.5;
  // Lines are read at 0.6 of their width, and again at full width when the narrow reading's confidence is below
  // 0.9 (7 % of the lines): recognition time -35 %, dev corpus CER 0.040 -> 0.039, no category worse by
  // more than 0.002. Narrower alone costs small text most (0.5 without the second reading: small text 0.073 ->
  // 0.131), and the confidence of a narrow misreading is low.
  settings.line_width_scale = 0.6;
  settings.full_width_retry_below = 0.9f;
  if (level == RecognitionLevel::fast) {
    // Fast reads at half width with a second reading below 0.8 (3 % of the lines), and lengthens crops by a
    // tenth of their height: recognition time -50 %, CER 0.040 -> 0.044 (small text 0.073 -> 0.070, English
    // 0.023 -> 0.028; narrower still, 0.45, costs English most: 0.043).
    settings.line_width_scale = 0.5;
    settings.full_width_retry_below = 0.8f;
    settings.crop_extension = 0.1;
    // Fast: one detector pass with at most 960 pixels on the longer side (the detector's usual setting), small
    // images not enlarged; a thin border keeps text at the edge detectable.
    settings.sizing = DetectorSizing{.first_max_long_side = 960, .max_long_side = 960, .pad = 16};
    // Its canvas's longer side is brought down to a multiple of 128 when that shrinks the image by at most 12 %:
    // a new canvas size costs the runner a plan (about 8 ms), and the corpus's 200 images had 168 sizes (146
    // with the grid, and 10 % less canvas): time -4 %, CER unchanged, line F1 0.985 -> 0.983.
    settings.sizing.long_side_grid = 128;
    settings.sizing.max_grid_shrink = 0.12;
  } else {
    // Accurate: a first pass at up to 1600 pixels on the longer side measures the text (at 960, the small text
    // of a 6000-pixel screenshot is too small to be found at all). Small images are measured at their own size
    // (enlarged to 960 first: dev corpus CER 0.039 against 0.038, line F1 0.994 against 0.990, 14 % more time);
    // one in which nothing is found is looked at again enlarged to 960, up to twice (text 5 to 7 pixels high). A
    // second pass then brings the median line height to 32 pixels, where the detector separates lines best
    // (large text at full size breaks into words, small text at 960 merges or vanishes; 24 to 40 measured
    // alike on the development corpus, with line F1 0.97 -> 0.99 over a single pass). A scaled
    // image with a side above 2560 pixels is detected in overlapping strips of at most 2560² pixels, which bounds
    // the detector's memory; beyond 6144 pixels on the longer side the image is shrunk (area interpolation).
    // A 32-pixel border of the image's border colour lets a tight crop of a single line be detected.
    settings.sizing = DetectorSizing{.first_max_long_side = 1600,
                                     .max_long_side = 2560,
                                     .max_tiled_long_side = 6144,
                                     .empty_retry_min_long_side = 960,
                                     .min_long_side_second = 256,
                                     .max_upscale = 2.0,
                                     .pad = 32,
                                     .target_text_height = 32,
                                     .rescale_tolerance = 0.15};
  }
  return settings;
}

struct RecognitionEngine::Models {
  std::unique_ptr<runner::Model> detector;
  std::unique_ptr<runner::Model> recogniser;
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
                        double width_scale, const RecognitionSettings& settings, std::vector<DecodedLine>& decoded,
                        std::vector<std::vector<uint8_t>>& column_ink, std::string& error) {
  const auto ratio = [&](std::size_t i) {
    return crops[i].empty() ? 0.0 : width_scale * crops[i].cols / crops[i].rows;
  };
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return ratio(a) < ratio(b); });
  SpacingSettings spacing = settings.spacing;
  spacing.min_gap_columns *= width_scale;

  const std::size_t batch_size = static_cast<std::size_t>(std::max(settings.batch_size, 1));
  const int classes = static_cast<int>(engine.characters->class_count());
  std::vector<const cv::Mat*> batch;
  std::vector<std::vector<uint8_t>> batch_ink;
  // A batch holds at most batch_size crops and, for very long lines, at most kBatchColumns input columns in all
  // (its width times its count), which bounds the recogniser's memory; a line alone may exceed it.
  constexpr int64_t kBatchColumns = 6 * 2048;
  for (std::size_t begin = 0, end = 0; begin < indices.size(); begin = end) {
    end = begin + 1;
    while (end < indices.size() && end - begin < batch_size &&
           static_cast<int64_t>(end - begin + 1) * line_batch_width(ratio(indices[end])) <= kBatchColumns) {
      ++end;
    }
    batch.clear();
    double max_ratio = 0;
    for (std::size_t i = begin; i < end; ++i) {
      batch.push_back(&crops[indices[i]]);
      max_ratio = std::max(max_ratio, ratio(indices[i]));
    }
    line_batch_fill(batch, line_batch_width(max_ratio), width_scale, engine.input, &batch_ink);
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

// Recognises `crops` (all of one image) as the settings' line width scale and retry say; fills `decoded` and
// `column_ink` in the crops' order.
bool recognise_crops(Models& engine, const std::vector<cv::Mat>& crops, const RecognitionSettings& settings,
                     std::vector<DecodedLine>& decoded, std::vector<std::vector<uint8_t>>& column_ink,
                     std::string& error) {
  decoded.assign(crops.size(), DecodedLine{});
  column_ink.assign(crops.size(), {});
  std::vector<std::size_t> all(crops.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const double scale = settings.line_width_scale;
  if (!recognise_at_scale(engine, crops, all, scale, settings, decoded, column_ink, error)) return false;
  if (scale >= 1.0) return true;

  std::vector<std::size_t> doubtful;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!crops[i].empty() && decoded[i].confidence < settings.full_width_retry_below) doubtful.push_back(i);
  }
  if (doubtful.empty()) return true;
  std::vector<DecodedLine> again(crops.size());
  std::vector<std::vector<uint8_t>> again_ink(crops.size());
  if (!recognise_at_scale(engine, crops, doubtful, 1.0, settings, again, again_ink, error)) return false;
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
            const RecognitionSettings& settings, std::vector<TextRegion>& regions, std::string& error) {
  regions.clear();
  const DetectorSizing& sizing = settings.sizing;
  const cv::Mat scaled = detector_scaled_image(image, frame);
  const std::array<uint8_t, 3> background = detector_border_colour(image);
  const bool fits =
      sizing.max_long_side <= 0 || std::max(frame.content_width, frame.content_height) <= sizing.max_long_side;
  const int64_t strip_pixels =
      fits ? int64_t{frame.content_width} * frame.content_height : int64_t{sizing.max_long_side} * sizing.max_long_side;
  const int overlap = static_cast<int>(4 * std::max(sizing.target_text_height, 16.0));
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
         detection_regions(engine.output.data.data(), part.input_width, part.input_height, part, settings.detection)) {
      const PixelBox box = text_region_bounds(region);
      const double centre = 0.5 * (box.top + box.bottom) * frame.scale_y;
      if (centre >= strip.core_top && centre < strip.core_bottom) regions.push_back(region);
    }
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

bool RecognitionEngine::run(const Image& image, const RecognitionSettings& settings,
                            std::vector<RecognizedLine>& lines, std::string& error) {
  lines.clear();
  if (!load(error)) return false;
  Models& engine = *models_;
  if (image.width <= 0 || image.height <= 0) return true;
  DetectorFrame frame = detector_frame_plan(image.width, image.height, settings.sizing);
  std::vector<TextRegion> regions;
  if (!detect(engine, image, frame, settings, regions, error)) return false;
  if (regions.empty() && settings.sizing.empty_retry_min_long_side > 0) {
    DetectorSizing enlarged = settings.sizing;
    enlarged.min_long_side = enlarged.empty_retry_min_long_side;
    const DetectorFrame retry = detector_frame_plan(image.width, image.height, enlarged);
    if (retry.scale_x > frame.scale_x) {
      frame = retry;
      if (!detect(engine, image, frame, settings, regions, error)) return false;
    }
  }
  if (!regions.empty()) {
    std::vector<double> heights;
    for (const TextRegion& region : regions) heights.push_back(text_region_height(region));
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
    const double scale = detector_second_scale(frame, heights[heights.size() / 2], settings.sizing);
    if (scale > 0) {
      frame = detector_frame_at_scale(image.width, image.height, scale, settings.sizing.pad);
      if (!detect(engine, image, frame, settings, regions, error)) return false;
    }
  }

  regions = text_regions_join_lines(std::move(regions), settings.join_gap_ratio);

  const cv::Mat pixels = image_as_mat(image);
  std::vector<cv::Mat> crops;
  crops.reserve(regions.size());
  for (const TextRegion& region : regions) {
    crops.push_back(
        text_crop_upright(pixels, text_region_lengthened(region, settings.crop_extension, image.width, image.height)));
  }
  std::vector<DecodedLine> decoded;
  std::vector<std::vector<uint8_t>> column_ink;
  if (!recognise_crops(engine, crops, settings, decoded, column_ink, error)) return false;

  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (crops[i].empty() || decoded[i].confidence < settings.drop_score) continue;
    RecognizedLine line{std::move(decoded[i].text), decoded[i].confidence, text_region_bounds(regions[i]), {}, {}};
    if (settings.keep_details) {
      line.emitted = std::move(decoded[i].emitted);
      line.column_ink = std::move(column_ink[i]);
    }
    lines.push_back(std::move(line));
  }
  return true;
}

}  // namespace ocr::platform
