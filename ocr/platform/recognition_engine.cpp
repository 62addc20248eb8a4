#include "ocr/platform/recognition_engine.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "ocr/platform/model_runs.h"
#include "ocr/platform/text_crop.h"
#include "ocr/platform/vertical_text.h"
#include "ocr/platform/worker_pool.h"
#include "runner/precision.h"
#include "runner/runner.h"

namespace ocr::platform {

const RecognitionTuning& recognition_tuning(RecognitionLevel level) {
  return level == RecognitionLevel::fast ? kFastTuning : kAccurateTuning;
}

namespace {

// What one worker reads lines with: an instance of the recognition model and the buffers of its runs, reused from
// one run to the next (their contents never carry over).
struct LineReader {
  std::unique_ptr<runner::Model> recogniser;
  runner::Tensor input;
  runner::Tensor output;
};

// An image is handled on this many cores at most, however many the process may use: on the development corpus
// 8 cores read a batch in 0.89 of the time 4 take, and 15 cores took longer than 8 (the detector's kernels on a
// small image are too short to share among so many threads).
constexpr int kMaxCores = 8;
// Lines are read by this many workers at most: the workers' model instances share their plans and reordered
// weights, but each holds its own buffers (peak RSS over the development corpus 568 MB with 4 workers, where
// instances with plans of their own took 645 MB), for little time (20.4 s against 18.0 s over that corpus).
constexpr int kMaxLineWorkers = 4;

}  // namespace

// The image is handled on the cores of the process's affinity mask: the detection model runs its kernels on all of
// them (its map is the same bits at any thread count), and the lines are shared out among a pool of workers, each
// reading one line at a time with a model instance of its own at one thread (the recognition model's matrix
// products split their sums over threads, which would change its last bits). What a line reads is what one thread
// reads, so the output does not depend on the cores.
struct RecognitionEngine::Models {
  std::unique_ptr<runner::Model> detector;
  std::unique_ptr<runner::Model> classifier;  // the text direction classifier, loaded at its first use, one thread
  const CharacterList* characters = nullptr;
  // The detector's and the classifier's buffers, reused from one run to the next; their contents never carry over.
  runner::Tensor input;
  runner::Tensor output;
  std::vector<LineReader> readers;  // one per worker of `pool`
  bool classifier_posted = false;   // its loading handed to a helper (RecognitionEngine::run)
  // Whether that helper is done with it (engine.classifier is then set, or left empty on a failure).
  std::mutex classifier_mutex;
  std::condition_variable classifier_settled;
  bool classifier_loading = false;
  std::unique_ptr<WorkerPool> pool;  // last: its helpers are joined before the models they may use go
};

RecognitionEngine::RecognitionEngine(std::string model_directory) : model_directory_(std::move(model_directory)) {}
RecognitionEngine::~RecognitionEngine() { loader_join(); }

void RecognitionEngine::loader_join() const {
  if (loader_.joinable()) loader_.join();
}

void RecognitionEngine::load_ahead() {
  if (loader_.joinable() || load_attempted_) return;
  loader_ = std::thread([this] {
    try {
      std::string failure;  // kept in load_failure_ for the load that joins this thread
      static_cast<void>(load_now(failure));
    } catch (...) {
      loader_thrown_ = std::current_exception();
    }
  });
}

namespace {

using Models = RecognitionEngine::Models;

// The crops of one image read at one width scale, in batches of crops of similar aspect ratio.
struct LineReading {
  Models& engine;
  const std::vector<cv::Mat>& crops;
  double width_scale;
  const RecognitionTuning& tuning;
  SpacingSettings spacing;  // the tuning's, with its column widths at this scale

  // The width/height ratio of crop `i` as read; 0 for an empty crop.
  double ratio(std::size_t i) const { return crops[i].empty() ? 0.0 : width_scale * crops[i].cols / crops[i].rows; }
  int batch_width(double max_ratio) const {
    return line_batch_width(max_ratio, tuning.min_line_width, tuning.line_width_step, tuning.line_widths_per_octave,
                            tuning.wide_line_from, tuning.wide_line_widths_per_octave);
  }
};

// The end of the batch that starts at `begin` of `indices`: at most batch_size crops and at most
// batch_max_columns input columns in all; a line alone may exceed it.
std::size_t batch_end(const LineReading& reading, const std::vector<std::size_t>& indices, std::size_t begin) {
  const std::size_t batch_size = static_cast<std::size_t>(std::max(reading.tuning.batch_size, 1));
  std::size_t end = begin + 1;
  while (end < indices.size() && end - begin < batch_size &&
         static_cast<int64_t>(end - begin + 1) * reading.batch_width(reading.ratio(indices[end])) <=
             reading.tuning.batch_max_columns) {
    ++end;
  }
  return end;
}

// Reads the crops of indices[begin, end) in one run of `reader`'s recogniser; fills their entries of `decoded` and
// `column_ink`. Batches of one image are read at the same time by different workers, each with its own reader.
bool read_batch(const LineReading& reading, LineReader& reader, const std::vector<std::size_t>& indices,
                std::size_t begin, std::size_t end, std::vector<DecodedLine>& decoded,
                std::vector<std::vector<uint8_t>>& column_ink, std::string& error) {
  const Models& engine = reading.engine;
  std::vector<const cv::Mat*> batch;
  double max_ratio = 0;
  for (std::size_t i = begin; i < end; ++i) {
    batch.push_back(&reading.crops[indices[i]]);
    max_ratio = std::max(max_ratio, reading.ratio(indices[i]));
  }
  std::vector<std::vector<uint8_t>> batch_ink;
  line_batch_fill(batch, reading.batch_width(max_ratio), reading.width_scale, reader.input, &batch_ink,
                  reading.spacing.max_ink_run_heights);
  if (!model_succeeded(reader.recogniser->run(reader.input, reader.output), error)) return false;
  const int classes = static_cast<int>(engine.characters->class_count());
  const std::vector<int64_t>& shape = reader.output.shape;
  if (shape.size() != 3 || shape[0] != static_cast<int64_t>(batch.size()) || shape[2] != classes) {
    error = "the recognition model's output does not fit its character list";
    return false;
  }
  const int steps = static_cast<int>(shape[1]);
  for (std::size_t i = begin; i < end; ++i) {
    const float* rows = reader.output.data.data() + (i - begin) * static_cast<std::size_t>(steps) * classes;
    const std::size_t crop = indices[i];
    column_ink[crop] = std::move(batch_ink[i - begin]);
    decoded[crop] = ctc_decode(rows, steps, classes, *engine.characters, reading.spacing, &column_ink[crop],
                               static_cast<double>(reader.input.shape[3]) / steps);
    ctc_find_alternatives(rows, steps, classes, *engine.characters, reading.tuning.script.min_alternative_probability,
                          decoded[crop]);
  }
  return true;
}

// One batch of a round of line reading: the crops of indices[begin, end) of its reading, read `width` columns wide.
struct LineBatch {
  const LineReading* reading;
  const std::vector<std::size_t>* indices;
  std::size_t begin;
  std::size_t end;
  int width;
};

// The crops of `indices` (into `reading.crops`) in batches of crops of similar aspect ratio, appended to `batches`;
// `indices` is sorted by ratio and must outlive the batches. The batches do not depend on the number of workers.
void batches_at_scale(const LineReading& reading, std::vector<std::size_t>& indices, std::vector<LineBatch>& batches) {
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::size_t a, std::size_t b) { return reading.ratio(a) < reading.ratio(b); });
  for (std::size_t begin = 0, end = 0; begin < indices.size(); begin = end) {
    end = batch_end(reading, indices, begin);
    double max_ratio = 0;
    for (std::size_t i = begin; i < end; ++i) max_ratio = std::max(max_ratio, reading.ratio(indices[i]));
    batches.push_back(LineBatch{&reading, &indices, begin, end, reading.batch_width(max_ratio)});
  }
}

// The order in which a round's workers take its batches: widest first, so that no worker is left with the widest
// line while the others wait, but never a batch whose input shape another worker is planning while one of a shape
// that is planned (or unplanned) waits: the first run of a shape makes its plan (about 35 ms for the recogniser),
// and a second worker that meets the shape meanwhile would only wait for it. What a batch reads does not depend on
// when or where it is read.
class BatchOrder {
 public:
  explicit BatchOrder(const std::vector<LineBatch>& batches) : batches_(batches), taken_(batches.size(), false) {
    for (std::size_t b = 0; b < batches.size(); ++b) order_.push_back(b);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return batches[a].width > batches[b].width; });
  }

  // The next batch for a worker that comes free; marks its shape as being planned if no batch of it ran before.
  std::size_t take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t chosen = batches_.size();
    for (const std::size_t b : order_) {
      if (taken_[b]) continue;
      if (chosen == batches_.size()) chosen = b;  // the widest left, if every shape left is being planned
      if (state(b) != planning) {
        chosen = b;
        break;
      }
    }
    assert(chosen < batches_.size() && "take() is called once per batch");
    taken_[chosen] = true;
    if (state(chosen) == unplanned) shapes_.emplace(shape(chosen), planning);
    return chosen;
  }

  // Batch `b` has been read: its shape is planned.
  void done(std::size_t b) {
    const std::lock_guard<std::mutex> lock(mutex_);
    shapes_[shape(b)] = planned;
  }

 private:
  enum shape_state { unplanned, planning, planned };
  std::pair<int, std::size_t> shape(std::size_t b) const {
    return {batches_[b].width, batches_[b].end - batches_[b].begin};
  }
  shape_state state(std::size_t b) const {
    const auto it = shapes_.find(shape(b));
    return it == shapes_.end() ? unplanned : it->second;
  }

  const std::vector<LineBatch>& batches_;
  std::vector<std::size_t> order_;
  std::vector<bool> taken_;
  std::map<std::pair<int, std::size_t>, shape_state> shapes_;
  std::mutex mutex_;
};

// Reads `batches` (all of one image), shared out among the workers; fills their crops' entries of `decoded` and
// `column_ink`. Each batch is read alone; the first failure in batch order is reported whichever worker met it. The
// calling thread first calls `beside` (which must not throw), while the helpers take the first batches.
bool read_batches(Models& engine, const std::vector<LineBatch>& batches, std::vector<DecodedLine>& decoded,
                  std::vector<std::vector<uint8_t>>& column_ink, std::string& error,
                  const std::function<void()>& beside) {
  std::vector<std::string> errors(batches.size());
  std::vector<std::exception_ptr> thrown(batches.size());
  BatchOrder order(batches);
  engine.pool->run(
      batches.size(),
      [&](std::size_t, int worker) {
        const std::size_t b = order.take();
        try {
          read_batch(*batches[b].reading, engine.readers[worker], *batches[b].indices, batches[b].begin, batches[b].end,
                     decoded, column_ink, errors[b]);
        } catch (...) {
          thrown[b] = std::current_exception();
        }
        order.done(b);
      },
      beside);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (thrown[b]) std::rethrow_exception(thrown[b]);
    if (!errors[b].empty()) {
      error = errors[b];
      return false;
    }
  }
  return true;
}

// Recognises `crops` (all of one image) as the tuning's line width scale and retry say; fills `decoded` and
// `column_ink` in the crops' order. The lines of every scale are read in one round of the workers, while the calling
// thread first calls `beside`.
bool recognise_crops(
    Models& engine, const std::vector<cv::Mat>& crops, const RecognitionTuning& tuning,
    std::vector<DecodedLine>& decoded, std::vector<std::vector<uint8_t>>& column_ink, std::string& error,
    const std::function<void()>& beside = [] {}) {
  decoded.assign(crops.size(), DecodedLine{});
  column_ink.assign(crops.size(), {});
  // Every line at line_width_scale, or each at the scale its ink needs; the lines of one scale read together.
  std::vector<double> scales(crops.size(), tuning.line_width_scale);
  if (tuning.line_columns_per_ink_run > 0) {
    for (std::size_t i = 0; i < crops.size(); ++i) {
      scales[i] = line_width_scale_for_ink(crops[i], tuning.line_columns_per_ink_run, tuning.line_width_scale,
                                           tuning.line_width_scale_step);
    }
  }
  std::map<double, std::vector<std::size_t>> lines_at;
  for (std::size_t i = 0; i < crops.size(); ++i) lines_at[scales[i]].push_back(i);
  const auto reading_at = [&](double scale) {
    LineReading reading{engine, crops, scale, tuning, tuning.spacing};
    reading.spacing.min_gap_columns *= scale;
    return reading;
  };
  std::deque<LineReading> readings;  // the batches point into them
  std::vector<LineBatch> batches;
  for (auto& [scale, indices] : lines_at) batches_at_scale(readings.emplace_back(reading_at(scale)), indices, batches);
  if (!read_batches(engine, batches, decoded, column_ink, error, beside)) return false;

  std::vector<std::size_t> doubtful;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!crops[i].empty() && scales[i] < 1.0 && decoded[i].confidence < tuning.full_width_retry_below)
      doubtful.push_back(i);
  }
  if (doubtful.empty()) return true;
  std::vector<DecodedLine> again(crops.size());
  std::vector<std::vector<uint8_t>> again_ink(crops.size());
  const LineReading& full_width = readings.emplace_back(reading_at(1.0));
  std::vector<LineBatch> retries;
  batches_at_scale(full_width, doubtful, retries);
  if (!read_batches(engine, retries, again, again_ink, error, [] {})) return false;
  for (const std::size_t i : doubtful) {
    if (again[i].confidence > decoded[i].confidence) {
      decoded[i] = std::move(again[i]);
      column_ink[i] = std::move(again_ink[i]);
    }
  }
  return true;
}

// The crops whose recogniser runs stay in f32 where the other lines' run in bf16
// (ModelArithmetic::recogniser_float_columns): those of tall regions, and every line of a reading that takes its
// lines for columns (VerticalTextSettings::every_line); none where the recogniser runs in f32 anyway.
std::vector<bool> crops_read_in_float(const Models& engine, const std::vector<TextRegion>& regions,
                                      const RecognitionTuning& tuning) {
  std::vector<bool> in_float(regions.size(), false);
  if (!tuning.arithmetic.recogniser_float_columns ||
      engine.readers[0].recogniser->current_precision() == runner::precision::f32)
    return in_float;
  for (std::size_t i = 0; i < regions.size(); ++i)
    in_float[i] = tuning.vertical.every_line || text_region_is_column(regions[i], tuning.vertical_line_ratio);
  return in_float;
}

// recognise_crops over the crops that `in_float` marks in f32 and over the rest in the recogniser's current
// precision, one set after the other: the workers' instances share their precision, so it changes only while no
// worker reads. A crop reads what it would read in a set of its own.
bool recognise_crops_in_precisions(Models& engine, const std::vector<cv::Mat>& crops, const std::vector<bool>& in_float,
                                   const RecognitionTuning& tuning, std::vector<DecodedLine>& decoded,
                                   std::vector<std::vector<uint8_t>>& column_ink, std::string& error,
                                   const std::function<void()>& beside) {
  if (std::find(in_float.begin(), in_float.end(), true) == in_float.end())
    return recognise_crops(engine, crops, tuning, decoded, column_ink, error, beside);
  bool beside_done = false;
  decoded.assign(crops.size(), DecodedLine{});
  column_ink.assign(crops.size(), {});
  const runner::precision usual = engine.readers[0].recogniser->current_precision();
  const auto set_precision = [&](runner::precision p) {
    for (LineReader& reader : engine.readers)
      if (!model_succeeded(reader.recogniser->set_precision(p), error)) return false;
    return true;
  };
  for (const bool floating : {false, true}) {
    std::vector<cv::Mat> part;  // headers: the pixels are shared
    std::vector<std::size_t> part_of;
    for (std::size_t i = 0; i < crops.size(); ++i) {
      if (in_float[i] != floating) continue;
      part.push_back(crops[i]);
      part_of.push_back(i);
    }
    if (part.empty()) continue;
    std::vector<DecodedLine> part_decoded;
    std::vector<std::vector<uint8_t>> part_ink;
    if (floating && !set_precision(runner::precision::f32)) return false;
    // The f32 lines at their own narrowest width (RecognitionTuning::min_float_line_width).
    RecognitionTuning float_tuning = tuning;
    float_tuning.min_line_width = std::max(tuning.min_line_width, tuning.min_float_line_width);
    const bool read = recognise_crops(engine, part, floating ? float_tuning : tuning, part_decoded, part_ink, error,
                                      beside_done ? std::function<void()>([] {}) : beside);
    beside_done = true;
    if (floating && !set_precision(usual)) return false;
    if (!read) return false;
    for (std::size_t k = 0; k < part_of.size(); ++k) {
      decoded[part_of[k]] = std::move(part_decoded[k]);
      column_ink[part_of[k]] = std::move(part_ink[k]);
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

// A detector run over a large image (a strip of 4 million pixels takes about 190 MB) leaves buffers that a small
// image never needs again; kept, they would lie under the line workers' own buffers until the process ends.
constexpr std::size_t kMaxKeptDetectorBytes = std::size_t{64} << 20;

// Given back on this thread before the crops are cut, not on a helper beside them: the line workers' buffers are
// then backed with the pages just freed (73 MB in 5-11 ms of the workers' time on a screenshot, four cores), where
// given back meanwhile they took pages the host had to back anew (up to 260 ms).
void release_large_detector_buffers(Models& engine) {
  if (engine.detector->arena_bytes() > kMaxKeptDetectorBytes) engine.detector->release_buffers();
  if (engine.input.data.size() * sizeof(float) > kMaxKeptDetectorBytes / 8) engine.input = runner::Tensor{};
  if (engine.output.data.size() * sizeof(float) > kMaxKeptDetectorBytes / 8) engine.output = runner::Tensor{};
}

// The direction classifier's input: one line, 48 × 192, as the recogniser's (of a longer line, windows of 192
// columns at that height; see text_crop_classifier_windows).
constexpr int kClassifierWidth = 192;
constexpr const char* kClassifierFile = "ch_ppocr_mobile_v2.0_cls_infer.onnx";

// The crops the direction classifier votes on: the longest, at most classified_lines of them.
std::vector<std::size_t> classified_crops(const std::vector<cv::Mat>& crops, const PageOrientationSettings& settings) {
  std::vector<std::size_t> longest;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (!crops[i].empty()) longest.push_back(i);
  }
  const auto length = [&](std::size_t i) { return static_cast<double>(crops[i].cols) / crops[i].rows; };
  std::stable_sort(longest.begin(), longest.end(), [&](std::size_t a, std::size_t b) { return length(a) > length(b); });
  longest.resize(std::min(longest.size(), static_cast<std::size_t>(std::max(settings.classified_lines, 0))));
  return longest;
}

// The windows of `crop` the classifier reads in one run.
std::vector<std::pair<int, int>> classifier_windows(const cv::Mat& crop, const PageOrientationSettings& settings) {
  return text_crop_classifier_windows(crop.cols, crop.rows, static_cast<double>(kClassifierWidth) / kLineHeight,
                                      settings.classified_windows);
}

// The batch a line of `windows` windows is classified in: more than one window is filled up with blank inputs to
// classified_windows, so that the classifier plans two input shapes, not one per count.
std::size_t classifier_batch_size(std::size_t windows, const PageOrientationSettings& settings) {
  return windows > 1 ? std::max(windows, static_cast<std::size_t>(settings.classified_windows)) : windows;
}

// The classifier's plans for the batch shapes the page's vote will run, beyond the one its loading made: made on
// this thread while the helpers read the first line batches, rather than one after another once all lines are read
// (about 25 ms of planning on a screenshot while the other cores waited). Once the helper that loads the classifier
// is done with it; the classifier still runs on this thread only, after the lines.
void classifier_plans_prepare(Models& engine, const std::vector<cv::Mat>& crops,
                              const PageOrientationSettings& settings) {
  {
    std::unique_lock<std::mutex> lock(engine.classifier_mutex);
    engine.classifier_settled.wait(lock, [&] { return !engine.classifier_loading; });
  }
  if (!engine.classifier) return;
  std::set<std::size_t> batches;
  for (const std::size_t i : classified_crops(crops, settings))
    batches.insert(classifier_batch_size(classifier_windows(crops[i], settings).size(), settings));
  try {
    // A failure is met again, and reported, by the run of that shape.
    for (const std::size_t windows : batches)
      static_cast<void>(engine.classifier->prepare({static_cast<int64_t>(windows), 3, kLineHeight, kClassifierWidth}));
  } catch (...) {
    // as a failure: the run makes the plan again
  }
}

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
  const std::vector<std::size_t> longest = classified_crops(crops, settings);
  const auto length = [&](std::size_t i) { return static_cast<double>(crops[i].cols) / crops[i].rows; };
  if (longest.empty()) return true;
  engine.pool->wait_posted();  // the classifier, loaded on a helper while the page was detected
  if (!engine.classifier) {
    if (!model_load(model_directory + "/" + kClassifierFile, engine.classifier, error)) return false;
    engine.classifier->share_buffers(*engine.detector);  // it runs on this thread, as the detector does
  }
  // The windows of a line in one run, a batch of as many: a run of this small model costs mostly the steps' own
  // overhead, so three windows in one take little more than one alone. A batch of more than one is filled up with
  // blank inputs to classified_windows (two input shapes to plan, not one per count; see there), their votes not
  // counted. The windows of a line share its weight.
  const cv::Mat blank;
  for (const std::size_t i : longest) {
    const std::vector<std::pair<int, int>> windows = classifier_windows(crops[i], settings);
    std::vector<cv::Mat> parts;
    parts.reserve(windows.size());
    for (const auto& [first, last] : windows) parts.push_back(crops[i].colRange(first, last));
    std::vector<const cv::Mat*> batch;
    for (const cv::Mat& part : parts) batch.push_back(&part);
    batch.resize(classifier_batch_size(batch.size(), settings), &blank);
    line_batch_fill(batch, kClassifierWidth, 1.0, engine.input);
    if (!model_succeeded(engine.classifier->run(engine.input, engine.output), error)) return false;
    if (engine.output.data.size() != 2 * batch.size()) {
      error = "the direction classifier's output is not two classes";
      return false;
    }
    for (std::size_t k = 0; k < windows.size(); ++k)
      evidence.votes.push_back({engine.output.data[2 * k + 1], length(i) / static_cast<double>(windows.size())});
  }
  return true;
}

// `model` (from the file `model_path`) set up to run in `precision` with the table `ranges_path` measured for it,
// or to record its ranges in f32.
bool precision_set_up(runner::Model& model, const std::string& model_path, const std::string& ranges_path,
                      runner::precision precision, bool recording, std::string& error) {
  if (recording) {
    model.record_activation_ranges(true);
    return true;
  }
  if (precision == runner::precision::f32) return true;
  if (precision == runner::precision::bf16) return model_succeeded(model.set_precision(precision), error);
  runner::result<runner::activation_table> table = runner::activation_table_read(ranges_path, model_path);
  if (!table) return model_succeeded(table.why(), error);
  return model_succeeded(model.set_activation_ranges(table.value()), error) &&
         model_succeeded(model.set_precision(precision), error);
}

// The ranges of several instances of one model, as if their runs had been one model's.
void ranges_merge(std::vector<runner::Model::recorded_range>& into,
                  const std::vector<runner::Model::recorded_range>& more) {
  if (into.empty()) {
    into = more;
    return;
  }
  for (const runner::Model::recorded_range& r : more) {
    const auto same = std::find_if(into.begin(), into.end(), [&](const auto& e) { return e.node == r.node; });
    if (same == into.end()) {
      into.push_back(r);
      continue;
    }
    same->lowest = std::min(same->lowest, r.lowest);
    same->run_highest.insert(same->run_highest.end(), r.run_highest.begin(), r.run_highest.end());
  }
}

}  // namespace

RecordedRanges RecognitionEngine::recorded_ranges() const {
  loader_join();
  RecordedRanges ranges;
  if (!models_) return ranges;
  ranges.detector = models_->detector->recorded_activation_ranges();
  for (const LineReader& reader : models_->readers)
    ranges_merge(ranges.recogniser, reader.recogniser->recorded_activation_ranges());
  return ranges;
}

const CharacterList* RecognitionEngine::characters(std::string& error) {
  loader_join();
  return characters_now(error);
}

const CharacterList* RecognitionEngine::characters_now(std::string& error) {
  if (!characters_) characters_ = character_list_load(model_directory_ + "/ppocr_keys_v1.txt", error);
  return characters_ ? &*characters_ : nullptr;
}

bool RecognitionEngine::load(std::string& error) {
  loader_join();
  if (loader_thrown_) std::rethrow_exception(std::exchange(loader_thrown_, nullptr));
  return load_now(error);
}

bool RecognitionEngine::load_now(std::string& error) {
  if (!load_attempted_) {
    load_attempted_ = true;
    auto models = std::make_unique<Models>();
    std::string message;
    std::unique_ptr<runner::Model> recogniser;
    models->characters = characters_now(message);
    const std::string detector_path = model_directory_ + "/ch_PP-OCRv4_det_infer.onnx";
    const std::string recogniser_path = model_directory_ + "/ch_PP-OCRv4_rec_infer.onnx";
    if (models->characters != nullptr && model_load(detector_path, models->detector, message) &&
        model_load(recogniser_path, recogniser, message) &&
        precision_set_up(*models->detector, detector_path, model_directory_ + "/" + kDetectorRangesFile,
                         precisions_.detector, recording_, message) &&
        precision_set_up(*recogniser, recogniser_path, model_directory_ + "/" + kRecogniserRangesFile,
                         precisions_.recogniser, recording_, message) &&
        model_succeeded(models->detector->set_float_leading_convolutions(precisions_.detector_float_leading),
                        message)) {
      const int cores = std::min(affinity_core_count(), kMaxCores);
      models->detector->set_threads(cores);
      const int workers = std::min(cores, kMaxLineWorkers);
      models->readers.resize(static_cast<std::size_t>(workers));
      for (int k = 1; k < workers; ++k) {
        models->readers[k].recogniser = recogniser->instance();
        models->readers[k].recogniser->record_activation_ranges(recording_);
      }
      models->readers[0].recogniser = std::move(recogniser);
      // The detector, the first reader and the classifier run one after another on the calling thread: one buffer
      // of intermediate values serves them all (a cold process reading a small image backs the detector's pages
      // only, not the recogniser's and the classifier's too).
      models->readers[0].recogniser->share_buffers(*models->detector);
      models->pool = std::make_unique<WorkerPool>(workers - 1);
      models_ = std::move(models);
    } else {
      load_failure_ = message.empty() ? "the recognition models cannot be loaded" : message;
    }
  }
  if (!models_) error = load_failure_;
  return models_ != nullptr;
}

namespace {

// The models in the precisions of `arithmetic` on this CPU. Plans are kept per precision, so a process that reads
// at both levels makes each shape's plan once in each.
bool arithmetic_set(Models& engine, const ModelArithmetic& arithmetic, std::string& error) {
  const bool bf16 = runner::cpu_runs_natively(runner::precision::bf16);
  const auto precision_of = [&](bool wanted) {
    return wanted && bf16 ? runner::precision::bf16 : runner::precision::f32;
  };
  if (!model_succeeded(engine.detector->set_precision(precision_of(arithmetic.detector_bf16)), error) ||
      !model_succeeded(engine.detector->set_float_leading_convolutions(arithmetic.detector_float_leading), error))
    return false;
  for (LineReader& reader : engine.readers)
    if (!model_succeeded(reader.recogniser->set_precision(precision_of(arithmetic.recogniser_bf16)), error))
      return false;
  return true;
}

}  // namespace

bool RecognitionEngine::run(const Image& image, const RecognitionTuning& tuning, std::vector<RecognizedLine>& lines,
                            std::string& error, LineDetails details, PageEvidence* evidence) {
  lines.clear();
  if (!load(error)) return false;
  Models& engine = *models_;
  if (image.width <= 0 || image.height <= 0) return true;
  if (!precisions_forced_ && !recording_ && !arithmetic_set(engine, tuning.arithmetic, error)) return false;
  if (evidence != nullptr && !engine.classifier_posted && !engine.classifier && engine.pool->workers() > 1) {
    // A helper loads the classifier and makes its plan while this thread detects; it runs only on this thread. A
    // failure leaves it unloaded, and gather_page_evidence loads it again, to report it. Without a helper the plan
    // made ahead would be for one window, while a line longer than the classifier's input runs as a batch of three
    // (a cold process reading two such lines made both, 9 ms of it for nothing): gather_page_evidence then loads the
    // model, and its runs plan only the shapes they have.
    engine.classifier_posted = true;
    engine.classifier_loading = true;
    engine.pool->post([&engine, path = model_directory_ + "/" + kClassifierFile] {
      try {
        std::unique_ptr<runner::Model> classifier;
        std::string ignored;
        if (model_load(path, classifier, ignored) &&
            model_succeeded(classifier->prepare({1, 3, kLineHeight, kClassifierWidth}), ignored)) {
          classifier->share_buffers(*engine.detector);  // it runs on the calling thread, as the detector does
          engine.classifier = std::move(classifier);
        }
      } catch (...) {
        // as a failure: loaded again where it is needed
      }
      {
        const std::lock_guard<std::mutex> lock(engine.classifier_mutex);
        engine.classifier_loading = false;
      }
      engine.classifier_settled.notify_all();
    });
  }
  std::vector<DetectedLine> found;
  if (!text_detection_run(*engine.detector, image, tuning, engine.input, engine.output, found, error,
                          engine.pool.get()))
    return false;
  release_large_detector_buffers(engine);

  const cv::Mat pixels = image_as_mat(image);
  std::vector<TextRegion> regions;
  regions.reserve(found.size());
  for (const DetectedLine& line : found) regions.push_back(line.region);
  // Each crop is cut alone, so the workers may share them out.
  std::vector<cv::Mat> crops(found.size());
  std::vector<std::exception_ptr> thrown(found.size());
  engine.pool->run(found.size(), [&](std::size_t i, int) {
    try {
      crops[i] = text_crop_upright(pixels, found[i].reading, tuning.vertical_line_ratio);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : thrown)
    if (e) std::rethrow_exception(e);
  std::vector<DecodedLine> decoded;
  std::vector<std::vector<uint8_t>> column_ink;
  const std::function<void()> classifier_plans = [&] {
    if (evidence != nullptr) classifier_plans_prepare(engine, crops, tuning.orientation);
  };
  if (!recognise_crops_in_precisions(engine, crops, crops_read_in_float(engine, regions, tuning), tuning, decoded,
                                     column_ink, error, classifier_plans))
    return false;
  if (!read_vertical_columns(engine, regions, crops, tuning, decoded, column_ink, error)) return false;
  if (evidence != nullptr &&
      !gather_page_evidence(engine, model_directory_, regions, crops, tuning.orientation, *evidence, error)) {
    return false;
  }

  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (crops[i].empty() || decoded[i].confidence < tuning.drop_score) continue;
    RecognizedLine line{std::move(decoded[i].text),
                        decoded[i].confidence,
                        text_region_bounds(regions[i]),
                        std::move(decoded[i].unemitted),
                        std::move(decoded[i].runner_ups),
                        {},
                        {}};
    if (details == LineDetails::kept) {
      line.emitted = std::move(decoded[i].emitted);
      line.column_ink = std::move(column_ink[i]);
    }
    lines.push_back(std::move(line));
  }
  return true;
}

}  // namespace ocr::platform
