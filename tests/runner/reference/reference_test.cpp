// The three OCR models run whole through the runner and compared with ONNX Runtime's outputs on the same inputs
// (tests/fixtures/runner/, made by make_reference.mjs). The inputs are synthetic text images rebuilt here from the
// formula in synthetic_text.h; each fixture carries the hash of the input it was made from.
//
// Tolerance: 1e-4 absolute on every probability. ONNX Runtime and oneDNN sum convolutions in different orders and
// use different exp and sigmoid approximations; through the detector's and recogniser's ~100 layers this moves the
// outputs by ~1e-6..1e-5. A real fault (a wrong pad, stride or axis, a swapped channel, a stale primitive) moves
// them by 1e-2 or more. The recogniser's best class must match at every step: the reference's smallest gap
// between the best and the second class is above 0.06. Each recogniser step is a softmax over 6625 classes and
// must sum to 1 within 4e-5: ONNX Runtime's own steps do within 1e-5 and oneDNN's softmax within 2.1e-5 (on its
// SSE4.1 kernels; 1e-5 on AVX2), while a float accumulator that drops the many tiny terms once the sum nears 1
// loses 5e-5..8e-5 on these inputs and inflates every probability of the step.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "tests/runner/reference/synthetic_text.h"
#include "tests/runner/status_assertion.h"

namespace {

using synthetic_text::line;
using synthetic_text::normalization;
using synthetic_text::scene;

constexpr float probability_tolerance = 1e-4f;
constexpr double softmax_sum_tolerance = 4e-5;

// One fixture file: its header's fields and its raw data.
struct fixture {
  std::map<std::string, std::string> fields;
  std::vector<int64_t> shape;
  std::vector<int64_t> input_shape;
  std::vector<int64_t> steps;  // recogniser rows: flat indices n*T+t
  uint32_t input_hash = 0;
  std::string data;  // little-endian raw values

  template <typename T>
  std::vector<T> values() const {
    std::vector<T> v(data.size() / sizeof(T));
    std::memcpy(v.data(), data.data(), v.size() * sizeof(T));
    return v;
  }
};

std::vector<int64_t> parse_list(const std::string& text, char separator) {
  std::vector<int64_t> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, separator)) out.push_back(std::stoll(item));
  return out;
}

// Reads tests/fixtures/runner/NAME.bin; a missing or malformed file is a test failure, reported by the caller.
std::optional<fixture> read_fixture(const std::string& name, std::string& error) {
  const std::string path = std::string(OSTREL_RUNNER_FIXTURES) + "/" + name + ".bin";
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::string header;
  std::getline(file, header);
  std::istringstream words(header);
  std::string magic, version, word;
  words >> magic >> version;
  if (magic != "ostrel-runner-ref" || version != "1") {
    error = path + ": not a version 1 reference file";
    return std::nullopt;
  }
  fixture f;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) f.fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  for (const char* key : {"type", "shape", "input", "input_fnv1a"}) {
    if (!f.fields.contains(key)) {
      error = path + ": header lacks " + key;
      return std::nullopt;
    }
  }
  f.shape = parse_list(f.fields["shape"], 'x');
  f.input_shape = parse_list(f.fields["input"], 'x');
  if (f.fields.contains("steps")) f.steps = parse_list(f.fields["steps"], ',');
  f.input_hash = static_cast<uint32_t>(std::stoul(f.fields["input_fnv1a"], nullptr, 16));
  f.data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  int64_t count = 1;
  for (int64_t d : f.shape) count *= d;
  if (f.data.size() != static_cast<size_t>(count) * 4) {
    error = path + ": " + std::to_string(f.data.size()) + " data bytes for shape " + f.fields["shape"];
    return std::nullopt;
  }
  return f;
}

fixture load_fixture(const std::string& name) {
  std::string error;
  std::optional<fixture> f = read_fixture(name, error);
  if (!f) ADD_FAILURE() << error;
  return f ? std::move(*f) : fixture{};
}

std::unique_ptr<runner::Model> load_model(const char* file) {
  runner::result<std::unique_ptr<runner::Model>> loaded =
      runner::Model::load_file(std::string(OSTREL_MODEL_DIR) + "/" + file);
  EXPECT_TRUE(runner::testing::succeeded(loaded.why())) << file;
  return loaded ? std::move(loaded).value() : nullptr;
}

std::unique_ptr<runner::Model> load_detector() { return load_model("ch_PP-OCRv4_det_infer.onnx"); }
std::unique_ptr<runner::Model> load_recogniser() { return load_model("ch_PP-OCRv4_rec_infer.onnx"); }
std::unique_ptr<runner::Model> load_classifier() { return load_model("ch_ppocr_mobile_v2.0_cls_infer.onnx"); }

runner::Tensor run(runner::Model& model, const runner::Tensor& input) {
  runner::Tensor output;
  EXPECT_TRUE(runner::testing::succeeded(model.run(input, output)));
  return output;
}

// Checks that `input` is the tensor the fixture was made from, so a mismatch below is the model's, not the input's.
void expect_made_from(const fixture& f, const runner::Tensor& input) {
  EXPECT_EQ(input.shape, f.input_shape) << "the fixture was made from another input shape";
  EXPECT_EQ(synthetic_text::fnv1a(input.data), f.input_hash)
      << "the input formula of synthetic_text.cpp no longer matches synthetic_text.mjs";
}

// Largest absolute difference of two equally long float runs; reports where it is when over tolerance.
void expect_close(std::span<const float> actual, std::span<const float> expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  float worst = 0;
  size_t worst_at = 0;
  size_t over = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    const float d = std::fabs(actual[i] - expected[i]);
    if (!(d <= probability_tolerance)) ++over;  // NaN counts as over
    if (!(d <= worst)) {
      worst = d;
      worst_at = i;
    }
  }
  EXPECT_EQ(over, 0u) << what << ": " << over << " of " << actual.size() << " values off by more than "
                      << probability_tolerance << "; worst at flat index " << worst_at << ": " << actual[worst_at]
                      << " vs " << expected[worst_at];
}

// The scenes of the fixtures; make_reference.mjs holds the same table.
const std::vector<scene> det_96x160{
    {160, 96, {{"HELLO 2026", 8, 10, 2}, {"OCR TEST", 8, 40, 3}, {"XYZ 789", 90, 78, 1}, {"FAINT", 100, 8, 2, 196}}}};
const std::vector<scene> det_64x320{
    {320, 64, {{"QUICK BROWN FOX 31", 6, 6, 2}, {"JUMPS 456", 120, 30, 4}, {"PALE 9", 10, 40, 2, 204}}}};

scene rec_line(std::string_view text, int width, int scale = 4) { return {width, 48, {{text, 4, 10, scale}}}; }
const std::vector<scene> rec_48x160{rec_line("OCR 42", 160)};
const std::vector<scene> rec_48x320{rec_line("HELLO 2026 AB", 320)};
const std::vector<scene> rec_2x48x320{rec_line("QUICK FOX 31", 320), rec_line("WORD 5678", 320, 3)};

scene cls_scene(bool turned) { return {192, 48, {{"TEXT 1234", 6, 12, 3}}, turned}; }
const std::vector<scene> cls_2x48x192{cls_scene(false), cls_scene(true)};

struct reference_case {
  const char* name;
  const std::vector<scene>* scenes;
};

void PrintTo(const reference_case& c, std::ostream* out) { *out << c.name; }

// --- detector ---

void expect_detector_matches(runner::Model& model, const reference_case& c) {
  const fixture f = load_fixture(c.name);
  const runner::Tensor input = synthetic_text::make_input(*c.scenes, normalization::detector);
  expect_made_from(f, input);
  const runner::Tensor output = run(model, input);
  EXPECT_EQ(output.shape, f.shape);
  expect_close(output.data, f.values<float>(), c.name);
}

class detector_reference : public testing::TestWithParam<reference_case> {};

TEST_P(detector_reference, probability_map_matches_onnx_runtime) {
  const std::unique_ptr<runner::Model> model = load_detector();
  ASSERT_NE(model, nullptr);
  expect_detector_matches(*model, GetParam());
}

INSTANTIATE_TEST_SUITE_P(sizes, detector_reference,
                         testing::Values(reference_case{"det_96x160", &det_96x160},
                                         reference_case{"det_64x320", &det_64x320}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- recogniser ---

void expect_recogniser_matches(runner::Model& model, const reference_case& c) {
  const std::string name = c.name;
  const fixture best = load_fixture(name + ".best");
  const fixture best_prob = load_fixture(name + ".best_prob");
  const fixture rows = load_fixture(name + ".rows");
  const runner::Tensor input = synthetic_text::make_input(*c.scenes, normalization::line);
  expect_made_from(best, input);
  const runner::Tensor output = run(model, input);
  ASSERT_EQ(output.shape.size(), 3u) << name;
  ASSERT_EQ(std::vector<int64_t>(output.shape.begin(), output.shape.begin() + 2), best.shape) << name;
  const size_t classes = static_cast<size_t>(output.shape[2]);
  ASSERT_EQ(static_cast<int64_t>(classes), rows.shape.at(1)) << name;

  const std::vector<int32_t> expected_best = best.values<int32_t>();
  const std::vector<float> expected_prob = best_prob.values<float>();
  std::vector<float> actual_prob;
  double worst_sum = 1;  // the step sum farthest from 1
  size_t worst_sum_at = 0;
  for (size_t r = 0; r < expected_best.size(); ++r) {
    const float* row = output.data.data() + r * classes;
    const size_t arg = static_cast<size_t>(std::max_element(row, row + classes) - row);
    EXPECT_EQ(arg, static_cast<size_t>(expected_best[r])) << name << ": best class at flat step " << r;
    actual_prob.push_back(row[arg]);
    double sum = 0;
    for (size_t k = 0; k < classes; ++k) sum += row[k];
    if (!(std::fabs(sum - 1) <= std::fabs(worst_sum - 1))) {
      worst_sum = sum;
      worst_sum_at = r;
    }
  }
  expect_close(actual_prob, expected_prob, name + " best probability per step");
  EXPECT_LE(std::fabs(worst_sum - 1), softmax_sum_tolerance)
      << name << ": the probabilities of flat step " << worst_sum_at << " sum to " << std::setprecision(9) << worst_sum;

  const std::vector<float> expected_rows = rows.values<float>();
  ASSERT_EQ(static_cast<int64_t>(rows.steps.size()), rows.shape.at(0)) << name;
  for (size_t i = 0; i < rows.steps.size(); ++i) {
    const size_t r = static_cast<size_t>(rows.steps[i]);
    ASSERT_LT(r, expected_best.size()) << name;
    expect_close(std::span(output.data).subspan(r * classes, classes),
                 std::span(expected_rows).subspan(i * classes, classes),
                 name + " all classes at flat step " + std::to_string(r));
  }
}

class recogniser_reference : public testing::TestWithParam<reference_case> {};

TEST_P(recogniser_reference, best_classes_and_probabilities_match_onnx_runtime) {
  const std::unique_ptr<runner::Model> model = load_recogniser();
  ASSERT_NE(model, nullptr);
  expect_recogniser_matches(*model, GetParam());
}

INSTANTIATE_TEST_SUITE_P(widths, recogniser_reference,
                         testing::Values(reference_case{"rec_48x160", &rec_48x160},
                                         reference_case{"rec_48x320", &rec_48x320},
                                         reference_case{"rec_2x48x320", &rec_2x48x320}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- classifier ---

TEST(classifier_reference, upright_and_turned_lines_match_onnx_runtime) {
  const std::unique_ptr<runner::Model> model = load_classifier();
  ASSERT_NE(model, nullptr);
  const fixture f = load_fixture("cls_2x48x192");
  const runner::Tensor input = synthetic_text::make_input(cls_2x48x192, normalization::line);
  expect_made_from(f, input);
  const runner::Tensor output = run(*model, input);
  EXPECT_EQ(output.shape, f.shape);
  expect_close(output.data, f.values<float>(), "cls_2x48x192");
}

// --- state across runs ---

// One model, inputs of changing shape: each run must match the reference and equal, bit for bit, an earlier run
// of the same shape. A primitive, buffer or reorder cached for one shape and reused for another shows here.
TEST(runner_state, recogniser_runs_of_changing_width_and_batch_repeat_exactly) {
  const std::unique_ptr<runner::Model> model = load_recogniser();
  ASSERT_NE(model, nullptr);
  const runner::Tensor wide = synthetic_text::make_input(rec_48x320, normalization::line);
  const runner::Tensor narrow = synthetic_text::make_input(rec_48x160, normalization::line);
  const runner::Tensor pair = synthetic_text::make_input(rec_2x48x320, normalization::line);

  const runner::Tensor first = run(*model, wide);
  const runner::Tensor again = run(*model, wide);
  EXPECT_EQ(again.shape, first.shape);
  EXPECT_TRUE(again.data == first.data) << "the same input twice gave different outputs";

  expect_recogniser_matches(*model, {"rec_48x160", &rec_48x160});
  expect_recogniser_matches(*model, {"rec_2x48x320", &rec_2x48x320});
  const runner::Tensor after = run(*model, wide);
  EXPECT_EQ(after.shape, first.shape);
  EXPECT_TRUE(after.data == first.data) << "a width-320 run after width-160 and batch-2 runs changed";
  expect_recogniser_matches(*model, {"rec_48x320", &rec_48x320});

  const runner::Tensor narrow_again = run(*model, narrow);
  const runner::Tensor pair_again = run(*model, pair);
  expect_recogniser_matches(*model, {"rec_48x160", &rec_48x160});
  EXPECT_TRUE(run(*model, narrow).data == narrow_again.data) << "width-160 runs differ";
  EXPECT_TRUE(run(*model, pair).data == pair_again.data) << "batch-2 runs differ";
}

TEST(runner_state, detector_runs_of_changing_size_repeat_exactly) {
  const std::unique_ptr<runner::Model> model = load_detector();
  ASSERT_NE(model, nullptr);
  const runner::Tensor small = synthetic_text::make_input(det_96x160, normalization::detector);
  const runner::Tensor first = run(*model, small);
  expect_detector_matches(*model, {"det_64x320", &det_64x320});
  const runner::Tensor after = run(*model, small);
  EXPECT_EQ(after.shape, first.shape);
  EXPECT_TRUE(after.data == first.data) << "a 96x160 run after a 64x320 run changed";
  expect_detector_matches(*model, {"det_96x160", &det_96x160});
}

// A run with a shape the model cannot take fails with a message and leaves the model usable.
TEST(runner_state, rejected_input_leaves_the_model_usable) {
  const std::unique_ptr<runner::Model> model = load_recogniser();
  ASSERT_NE(model, nullptr);
  const runner::Tensor wide = synthetic_text::make_input(rec_48x320, normalization::line);
  const runner::Tensor before = run(*model, wide);
  runner::Tensor wrong_channels{{1, 1, 48, 320}, std::vector<float>(48 * 320, 0.5f)};
  runner::Tensor output;
  const runner::status refused = model->run(wrong_channels, output);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.message(), "");
  EXPECT_TRUE(run(*model, wide).data == before.data);
}

}  // namespace
