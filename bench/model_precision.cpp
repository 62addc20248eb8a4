// The models' reduced precisions, measured on a corpus:
//   model_precision calibrate [--quantile Q] OUT_DIR IMAGE...
//     reads every image at both levels in f32, recording the range of each convolution's input, and writes the
//     activation tables (ocr/platform/model_precision.h) into OUT_DIR: per convolution the smallest value seen and,
//     as the largest magnitude, the quantile Q (default 1: the largest) of its runs' largest magnitudes;
//   model_precision run [--detector P] [--detector-float-leading N] [--recogniser P] [--fast] [--models DIR] IMAGE...
//     prints the tool's JSON line for each image with the models in the precisions P given (f32, int8,
//     int8-emulated or bf16; f32 otherwise), whatever the CPU, the detector's first N convolutions in f32 in bf16,
//     from the models and tables of DIR (the build's model directory by default). With no precision given, the
//     models run in the tool's own (the level's ModelArithmetic on this CPU).
#include "ocr/platform/model_precision.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ocr/output.h"
#include "ocr/recognize.h"
#include "runner/precision.h"
#include "tests/runner/reference/synthetic_text.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: model_precision calibrate [--quantile Q] OUT_DIR IMAGE...\n"
               "       model_precision run [--detector P] [--detector-float-leading N] [--recogniser P] [--fast]\n"
               "                           [--models DIR] IMAGE...\n"
               "       model_precision time\n");
  return 2;
}

// The q-quantile of `values` (nearest rank), q in [0, 1].
float quantile(std::vector<float> values, double q) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

bool write_table(const std::string& path, const std::string& model_path,
                 const std::vector<runner::Model::recorded_range>& recorded, double q, std::size_t images) {
  std::ifstream model(model_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(model)), std::istreambuf_iterator<char>());
  runner::activation_table table;
  table.model_hash = runner::model_bytes_hash(bytes);
  for (const runner::Model::recorded_range& r : recorded) {
    const float highest = quantile(r.run_highest, q);
    if (highest > 0) table.ranges.push_back({r.node, r.lowest, highest});
  }
  char comment[160];
  std::snprintf(comment, sizeof comment,
                "convolution input ranges: the smallest value and the %.4g quantile of the runs' largest "
                "magnitudes, over %zu images at both levels",
                q, images);
  std::ofstream out(path);
  out << runner::activation_table_format(table, comment);
  return static_cast<bool>(out);
}

std::optional<runner::precision> precision_named(const std::string& name) {
  if (name == "f32") return runner::precision::f32;
  if (name == "int8") return runner::precision::int8;
  if (name == "int8-emulated") return runner::precision::int8_emulated;
  if (name == "bf16") return runner::precision::bf16;
  return std::nullopt;
}

int calibrate(std::vector<std::string> args) {
  double q = 1.0;
  if (args.size() >= 2 && args[0] == "--quantile") {
    q = std::stod(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2 || !(q > 0 && q <= 1)) return usage();
  const std::string out_dir = args[0];
  const std::vector<std::string> images(args.begin() + 1, args.end());
  const ocr::platform::TextRecognizerPtr recognizer = ocr::platform::text_recognizer_create(OSTREL_MODEL_DIR);
  ocr::platform::text_recognizer_record_activation_ranges(*recognizer);
  std::size_t read = 0;  // images recognised (those that cannot be read add nothing)
  for (const std::string& path : images) {
    for (const bool fast : {false, true}) {
      const ocr::Output output = ocr::recognize(path, fast, *recognizer);
      read += !fast && !output.error;
    }
  }
  const ocr::platform::RecordedRanges ranges = ocr::platform::text_recognizer_recorded_ranges(*recognizer);
  if (ranges.detector.empty()) {
    std::fprintf(stderr, "model_precision: nothing was recorded\n");
    return 1;
  }
  const std::string models = OSTREL_MODEL_DIR;
  const bool written = write_table(out_dir + "/" + ocr::platform::kDetectorRangesFile,
                                   models + "/ch_PP-OCRv4_det_infer.onnx", ranges.detector, q, images.size()) &&
                       write_table(out_dir + "/" + ocr::platform::kRecogniserRangesFile,
                                   models + "/ch_PP-OCRv4_rec_infer.onnx", ranges.recogniser, q, images.size());
  if (!written) std::fprintf(stderr, "model_precision: cannot write the tables into %s\n", out_dir.c_str());
  return written ? 0 : 1;
}

int run(std::vector<std::string> args) {
  ocr::platform::ModelPrecisions precisions;
  bool forced = false;
  bool fast = false;
  std::string models = OSTREL_MODEL_DIR;
  std::vector<std::string> images;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if ((args[k] == "--detector" || args[k] == "--recogniser") && k + 1 < args.size() && precision_named(args[k + 1])) {
      (args[k] == "--detector" ? precisions.detector : precisions.recogniser) = *precision_named(args[k + 1]);
      forced = true;
      ++k;
    } else if (args[k] == "--detector-float-leading" && k + 1 < args.size()) {
      precisions.detector_float_leading = std::stoi(args[++k]);
      forced = true;
    } else if (args[k] == "--models" && k + 1 < args.size()) {
      models = args[++k];
    } else if (args[k] == "--fast") {
      fast = true;
    } else {
      images.push_back(args[k]);
    }
  }
  const ocr::platform::TextRecognizerPtr recognizer = ocr::platform::text_recognizer_create(models);
  if (forced) ocr::platform::text_recognizer_force_precisions(*recognizer, precisions);
  const ocr::JsonEncoder encoder;
  for (const std::string& path : images) {
    const std::optional<std::string> text = encoder.encode(ocr::recognize(path, fast, *recognizer));
    if (text) std::printf("%s\n", text->c_str());
  }
  return 0;
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median CPU time of 10 runs after 2 unmeasured ones.
double median_run_ms(runner::Model& model, const runner::Tensor& input) {
  runner::Tensor output;
  std::vector<double> times;
  for (int k = 0; k < 12; ++k) {
    const double start = cpu_ms();
    if (!model.run(input, output)) return -1;
    if (k >= 2) times.push_back(cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return (times[4] + times[5]) / 2;
}

int time_models() {
  const std::string dir = OSTREL_MODEL_DIR;
  struct subject {
    const char* name;
    synthetic_text::scene scene;
    synthetic_text::normalization norm;
  };
  const subject subjects[] = {
      {"ch_PP-OCRv4_det_infer",
       {960,
        544,
        {{"QUARTERLY REPORT 2026", 20, 24, 2}, {"ORDER 48213 SHIPPED", 60, 120, 3}, {"ROOM 404", 40, 300, 4}}},
       synthetic_text::normalization::detector},
      {"ch_PP-OCRv4_rec_infer", {320, 48, {{"HELLO 2026 AB", 4, 10, 4}}}, synthetic_text::normalization::line}};
  for (const subject& s : subjects) {
    runner::result<std::unique_ptr<runner::Model>> model = runner::Model::load_file(dir + "/" + s.name + ".onnx");
    runner::result<runner::activation_table> table =
        runner::activation_table_read(dir + "/" + s.name + ".ranges", dir + "/" + s.name + ".onnx");
    if (!model || !table || !model.value()->set_activation_ranges(table.value())) {
      std::fprintf(stderr, "model_precision: cannot load %s with its table\n", s.name);
      return 1;
    }
    const runner::Tensor input = synthetic_text::make_input(std::span(&s.scene, 1), s.norm);
    for (int round = 0; round < 3; ++round) {
      double ms[2] = {0, 0};
      for (const runner::precision p : {runner::precision::f32, runner::precision::int8}) {
        if (!model.value()->set_precision(p)) return 1;
        ms[p == runner::precision::int8] = median_run_ms(*model.value(), input);
      }
      std::printf("%s round %d: f32 %.1f ms, int8 %.1f ms CPU, int8/f32 %.2f\n", s.name, round + 1, ms[0], ms[1],
                  ms[1] / ms[0]);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (mode == "calibrate") return calibrate(std::move(args));
  if (mode == "run") return run(std::move(args));
  if (mode == "time" && args.empty()) return time_models();
  return usage();
}
