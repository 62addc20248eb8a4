// Times the runner on the OCR models: model load, a detector forward pass on 1x3x544x960 and a recogniser forward
// pass on 1x3x48x320, each the median of RUNS runs after WARMUP runs, on synthetic text images (the inputs that
// runner_bench_ort.mjs gives ONNX Runtime). bench/runner_bench.sh runs it beside ONNX Runtime and makes the table.
//
//   runner_bench [--threads N] [--runs R] [--warmup W] [--models DIR] [--precision f32|bf16] [--float-leading K]
//                [--detector-size WxH] [--recogniser-width W]
//
// Both models run in the precision given (runner/precision.h; f32 by default), bf16 whatever the CPU has, the
// detector's first K convolutions in f32 (0 by default). --detector-size gives the detector a larger page (the same
// lines at its top left), to time a plan whose arena is past what one gets huge pages for. --recogniser-width gives
// the recogniser a wider line (the same words at its left, as the tool's width ladder pads a line), to time the
// widths the tool reads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner.h"
#include "tests/runner/reference/synthetic_text.h"

namespace {

using synthetic_text::normalization;
using synthetic_text::scene;

struct options {
  int threads = 1;
  int runs = 20;
  int warmup = 3;
  std::string models = OSTREL_MODEL_DIR;
  runner::precision precision = runner::precision::f32;
  int float_leading = 0;
  int detector_width = 960;
  int detector_height = 544;
  int recogniser_width = 320;
};

bool parse_options(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--threads")
      o.threads = std::atoi(value);
    else if (arg == "--runs")
      o.runs = std::atoi(value);
    else if (arg == "--warmup")
      o.warmup = std::atoi(value);
    else if (arg == "--models")
      o.models = value;
    else if (arg == "--precision" && std::string_view(value) == "f32")
      o.precision = runner::precision::f32;
    else if (arg == "--precision" && std::string_view(value) == "bf16")
      o.precision = runner::precision::bf16;
    else if (arg == "--float-leading")
      o.float_leading = std::atoi(value);
    else if (arg == "--detector-size" && std::sscanf(value, "%dx%d", &o.detector_width, &o.detector_height) == 2)
      continue;
    else if (arg == "--recogniser-width")
      o.recogniser_width = std::atoi(value);
    else
      return false;
  }
  return o.threads > 0 && o.runs > 0 && o.warmup >= 0 && o.detector_width >= 960 && o.detector_height >= 544 &&
         o.detector_width % 32 == 0 && o.detector_height % 32 == 0 && o.recogniser_width >= 64;
}

struct timing {
  double first_ms = -1;   // the first call, warm-up included (a model's first run of a shape makes its primitives)
  double median_ms = -1;  // median of the calls after the warm-up; -1 when a call failed
};

timing time_calls(int warmup, int runs, const std::function<bool()>& step) {
  timing t;
  std::vector<double> times;
  for (int i = 0; i < warmup + runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!step()) return {};
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i == 0) t.first_ms = ms;
    if (i >= warmup) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  const size_t h = times.size() / 2;
  t.median_ms = times.size() % 2 == 1 ? times[h] : (times[h - 1] + times[h]) / 2;
  return t;
}

// A page of text lines for the detector, and one line for the recogniser (the reference test's rec_48x320).
scene page(int width, int height) {
  scene s{width, height, {}};
  static constexpr std::string_view texts[] = {"QUARTERLY REPORT 2026",   "REVENUE GREW 12 PERCENT",
                                               "ORDER 48213 SHIPPED",     "BATTERY LIFE 18 HOURS",
                                               "PHASE ONE ENDS MARCH 15", "ROOM 404 LEVEL 3"};
  int y = 24;
  for (int i = 0; i < 12; ++i) {
    const int scale = 2 + i % 3;
    s.lines.push_back({texts[i % 6], 20 + (i % 4) * 40, y, scale});
    y += 7 * scale + 14;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: runner_bench [--threads N] [--runs R] [--warmup W] [--models DIR] [--precision f32|bf16]\n"
                 "                    [--float-leading K] [--detector-size WxH] [--recogniser-width W]\n");
    return 2;
  }

  std::unique_ptr<runner::Model> detector, recogniser;
  std::string error;
  const auto load = [&](const char* file, std::unique_ptr<runner::Model>& model) {
    return time_calls(0, 5,
                      [&] {
                        runner::result<std::unique_ptr<runner::Model>> loaded =
                            runner::Model::load_file(o.models + "/" + file);
                        if (!loaded) {
                          error = loaded.why().message();
                          return false;
                        }
                        model = std::move(loaded).value();
                        return true;
                      })
        .median_ms;
  };
  const double load_detector = load("ch_PP-OCRv4_det_infer.onnx", detector);
  const double load_recogniser = load("ch_PP-OCRv4_rec_infer.onnx", recogniser);
  if (!detector || !recogniser) {
    std::fprintf(stderr, "runner_bench: %s\n", error.c_str());
    return 1;
  }
  detector->set_threads(o.threads);
  recogniser->set_threads(o.threads);
  if (!detector->set_precision(o.precision) || !recogniser->set_precision(o.precision) ||
      !detector->set_float_leading_convolutions(o.float_leading)) {
    std::fprintf(stderr, "runner_bench: cannot set the precision\n");
    return 1;
  }

  const std::vector<scene> pages{page(o.detector_width, o.detector_height)};
  const std::vector<scene> line{{o.recogniser_width, 48, {{"HELLO 2026 AB", 4, 10, 4}}}};
  const runner::Tensor det_input = synthetic_text::make_input(pages, normalization::detector);
  const runner::Tensor rec_input = synthetic_text::make_input(line, normalization::line);
  runner::Tensor output;
  const auto run = [&](runner::Model& model, const runner::Tensor& input) {
    const runner::status ran = model.run(input, output);
    if (!ran) error = ran.message();
    return ran.ok();
  };
  const timing det = time_calls(o.warmup, o.runs, [&] { return run(*detector, det_input); });
  const timing rec = time_calls(o.warmup, o.runs, [&] { return run(*recogniser, rec_input); });
  if (det.median_ms < 0 || rec.median_ms < 0) {
    std::fprintf(stderr, "runner_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("load_detector_ms %.3f\nload_recogniser_ms %.3f\n", load_detector, load_recogniser);
  const std::string det_key =
      "detector_1x3x" + std::to_string(o.detector_height) + "x" + std::to_string(o.detector_width);
  const std::string rec_key = "recogniser_1x3x48x" + std::to_string(o.recogniser_width);
  std::printf("%s_ms %.3f\n%s_ms %.3f\n", det_key.c_str(), det.median_ms, rec_key.c_str(), rec.median_ms);
  std::printf("first_%s_ms %.3f\nfirst_%s_ms %.3f\n", det_key.c_str(), det.first_ms, rec_key.c_str(), rec.first_ms);
  std::printf("input_fnv1a %08x %08x\n", synthetic_text::fnv1a(det_input.data), synthetic_text::fnv1a(rec_input.data));
  return 0;
}
