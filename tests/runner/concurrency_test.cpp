// The runner on several threads: instances of one model run at the same time on different threads and give the
// outputs of one instance run alone, and the detection model gives the same bits at any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runner/plan.h"
#include "runner/precision.h"
#include "runner/runner.h"
#include "tests/runner/status_assertion.h"

namespace runner::testing {
namespace {

const std::string kModelDirectory = OSTREL_MODEL_DIR;
constexpr const char* kDetector = "ch_PP-OCRv4_det_infer.onnx";
constexpr const char* kRecogniser = "ch_PP-OCRv4_rec_infer.onnx";

std::unique_ptr<Model> load(const char* file, precision mode = precision::f32) {
  result<std::unique_ptr<Model>> loaded = Model::load_file(kModelDirectory + "/" + file);
  EXPECT_TRUE(succeeded(loaded.why()));
  std::unique_ptr<Model> model = loaded ? std::move(loaded).value() : nullptr;
  if (model) {
    EXPECT_TRUE(succeeded(model->set_precision(mode)));
  }
  return model;
}

// bf16 only where the CPU has bfloat16 dot products: oneDNN would emulate them elsewhere, and the tool never asks.
constexpr const char* kNoBf16 = "this CPU (or ONEDNN_MAX_CPU_ISA) has no bfloat16 dot products";

const char* label_of(precision mode) { return mode == precision::bf16 ? "bf16" : "f32"; }

// A normalised image of `shape` (N, 3, H, W) as the detector and recogniser take it: dark bars like lines of text
// on a light, slightly noisy ground, so that the outputs hold real responses and not only a flat background.
Tensor text_like(const std::vector<int64_t>& shape, unsigned seed) {
  Tensor t;
  t.shape = shape;
  const int64_t height = shape[2], width = shape[3];
  t.data.resize(static_cast<size_t>(shape[0] * shape[1] * height * width));
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  // Lines 20 pixels high every 40 rows (one line fills a recogniser input), glyphs of strokes 12 pixels wide.
  const int64_t period = std::min<int64_t>(40, height), line_top = std::min<int64_t>(10, height / 5);
  size_t k = 0;
  for (int64_t n = 0; n < shape[0] * shape[1]; ++n)
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x) {
        const int64_t row = y % period, column = x % 16;
        const bool in_line = row >= line_top && row < line_top + 20 && x >= 8 && x < width - width / 8;
        const bool stroke =
            column < 12 && (column % 5 < 2 || row == line_top + 1 || row == line_top + 10 || row == line_top + 18);
        t.data[k++] = ((in_line && stroke ? 0.1f : 0.9f) + noise(random) - 0.5f) / 0.25f;
      }
  return t;
}

Tensor run_on(Model& model, const Tensor& input) {
  Tensor output;
  EXPECT_TRUE(succeeded(model.run(input, output)));
  return output;
}

// Same shape and the same bits in every element: a reordered sum shows in the last bit of some float.
::testing::AssertionResult bitwise_equal(const Tensor& got, const Tensor& want) {
  if (got.shape != want.shape) return ::testing::AssertionFailure() << "shapes differ";
  for (size_t k = 0; k < want.data.size(); ++k)
    if (std::memcmp(&got.data[k], &want.data[k], sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "element " << k << ": " << got.data[k] << " against " << want.data[k];
  return ::testing::AssertionSuccess();
}

struct model_case {
  const char* label;
  const char* file;
  std::vector<std::vector<int64_t>> shapes;  // run in this order on one thread, reversed on the other
  precision mode = precision::f32;
};

std::ostream& operator<<(std::ostream& os, const model_case& c) { return os << c.label; }

class TwoInstances : public ::testing::TestWithParam<model_case> {};

// Two instances share every primitive of a shape (oneDNN's cache) and the folded graph, each with its own buffers
// and scratchpads: run from two threads at once, over the same shapes in opposite orders, each gives exactly what
// one instance gives alone.
TEST_P(TwoInstances, OnTwoThreadsAtOnceGiveTheResultsOfOneAlone) {
  const model_case& c = GetParam();
  if (!cpu_runs_natively(c.mode)) GTEST_SKIP() << kNoBf16;
  const std::unique_ptr<Model> first = load(c.file, c.mode);
  ASSERT_NE(first, nullptr);
  std::vector<Tensor> inputs, alone;
  for (size_t k = 0; k < c.shapes.size(); ++k) {
    inputs.push_back(text_like(c.shapes[k], static_cast<unsigned>(k)));
    alone.push_back(run_on(*first, inputs.back()));
  }
  const std::unique_ptr<Model> second = first->instance();
  constexpr int rounds = 3;
  std::vector<std::vector<Tensor>> got(2, std::vector<Tensor>(rounds * inputs.size()));
  const auto work = [&](Model& model, int which) {
    for (int r = 0; r < rounds; ++r)
      for (size_t k = 0; k < inputs.size(); ++k) {
        const size_t index = which == 0 ? k : inputs.size() - 1 - k;
        got[which][r * inputs.size() + index] = run_on(model, inputs[index]);
      }
  };
  std::thread other(work, std::ref(*second), 1);
  work(*first, 0);
  other.join();
  for (int which = 0; which < 2; ++which)
    for (size_t k = 0; k < got[which].size(); ++k)
      EXPECT_TRUE(bitwise_equal(got[which][k], alone[k % inputs.size()]))
          << "thread " << which << ", run " << k << ", input " << k % inputs.size();
}

// Instances share their model's plans: each shape is planned once whichever instance ran it first, also when
// several instances meet a new shape at the same time (the others wait for the plan, or make another one meanwhile),
// and what each instance reads with the shared plan is what a model of its own gives.
TEST_P(TwoInstances, FromColdOnFourThreadsPlanEachShapeOnceAndGiveTheResultsOfOneAlone) {
  const model_case& c = GetParam();
  if (!cpu_runs_natively(c.mode)) GTEST_SKIP() << kNoBf16;
  const std::unique_ptr<Model> own = load(c.file, c.mode);
  const std::unique_ptr<Model> shared = load(c.file, c.mode);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(shared, nullptr);
  std::vector<Tensor> inputs, alone;
  for (size_t k = 0; k < c.shapes.size(); ++k) {
    inputs.push_back(text_like(c.shapes[k], static_cast<unsigned>(k + 5)));
    alone.push_back(run_on(*own, inputs.back()));
  }
  constexpr int threads = 4;
  std::vector<std::unique_ptr<Model>> instances;
  for (int t = 0; t < threads; ++t) instances.push_back(shared->instance());
  std::vector<std::vector<Tensor>> got(threads, std::vector<Tensor>(inputs.size()));
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      // Threads 0 and 1 take the shapes in order, 2 and 3 in reverse: first uses meet both ways.
      for (size_t k = 0; k < inputs.size(); ++k) {
        const size_t index = t < 2 ? k : inputs.size() - 1 - k;
        got[t][index] = run_on(*instances[t], inputs[index]);
      }
    });
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t)
    for (size_t k = 0; k < inputs.size(); ++k)
      EXPECT_TRUE(bitwise_equal(got[t][k], alone[k])) << "thread " << t << ", input " << k;
  EXPECT_EQ(shared->plans_built(), static_cast<int>(inputs.size()));
  EXPECT_EQ(instances[0]->plans_built(), static_cast<int>(inputs.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Models, TwoInstances,
    ::testing::Values(
        model_case{"recogniser", kRecogniser, {{1, 3, 48, 96}, {1, 3, 48, 320}, {1, 3, 48, 208}}},
        model_case{"detector", kDetector, {{1, 3, 96, 352}, {1, 3, 160, 224}}},
        model_case{"recogniser_bf16", kRecogniser, {{1, 3, 48, 96}, {1, 3, 48, 320}, {1, 3, 48, 208}}, precision::bf16},
        model_case{"detector_bf16", kDetector, {{1, 3, 96, 352}, {1, 3, 160, 224}}, precision::bf16}),
    [](const auto& info) { return std::string(info.param.label); });

// A shape that cannot be planned (at 8 × 8 the detector's maps no longer broadcast against their upsampled neighbours)
// fails every instance that asks for it at the same time, each with the planner's message, none waiting forever;
// nothing is kept, so a later run of it fails again, and other shapes still plan.
TEST(Instances, AskingAtOnceForAShapeThatCannotBePlannedAllFail) {
  const std::unique_ptr<Model> detector = load(kDetector);
  ASSERT_NE(detector, nullptr);
  constexpr int threads = 4;
  std::vector<std::unique_ptr<Model>> instances;
  for (int t = 0; t < threads; ++t) instances.push_back(detector->instance());
  const Tensor unplannable = text_like({1, 3, 8, 8}, 3);
  std::vector<std::string> messages(threads);
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      Tensor output;
      const status s = instances[t]->run(unplannable, output);
      messages[t] = s ? "ok" : s.message();
    });
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t)
    EXPECT_NE(messages[t].find("input shapes do not broadcast"), std::string::npos) << messages[t];
  EXPECT_EQ(detector->plans_built(), 0);
  Tensor output;
  EXPECT_FALSE(instances[0]->run(unplannable, output).ok());
  EXPECT_TRUE(succeeded(instances[1]->run(text_like({1, 3, 64, 96}, 4), output)));
  EXPECT_EQ(detector->plans_built(), 1);
}

// A plan made ahead for a shape is the one its runs use: a shape prepared by one instance is planned once, runs of
// it (by that instance and another) plan nothing more and give the bits of a model that never prepared; a shape
// that cannot be run fails as a run of it would, before anything is planned.
TEST(Instances, RunAPreparedShapeWithoutPlanningItAgain) {
  const std::unique_ptr<Model> detector = load(kDetector);
  const std::unique_ptr<Model> unprepared = load(kDetector);
  ASSERT_NE(detector, nullptr);
  ASSERT_NE(unprepared, nullptr);
  detector->set_threads(2);
  unprepared->set_threads(2);
  const std::unique_ptr<Model> other = detector->instance();
  const Tensor input = text_like({1, 3, 96, 160}, 5);
  const Tensor want = run_on(*unprepared, input);
  EXPECT_TRUE(succeeded(detector->prepare(input.shape)));
  EXPECT_EQ(detector->plans_built(), 1);
  EXPECT_TRUE(succeeded(detector->prepare(input.shape)));
  EXPECT_EQ(detector->plans_built(), 1);
  EXPECT_TRUE(bitwise_equal(run_on(*detector, input), want));
  EXPECT_TRUE(bitwise_equal(run_on(*other, input), want));
  EXPECT_EQ(detector->plans_built(), 1);
  for (const std::vector<int64_t>& wrong :
       {std::vector<int64_t>{1, 3, 96}, std::vector<int64_t>{1, 4, 96, 160}, std::vector<int64_t>{1, 3, 0, 160}}) {
    const status s = detector->prepare(wrong);
    EXPECT_FALSE(s.ok());
    Tensor output;
    Tensor bad;
    bad.shape = wrong;
    std::size_t values = 1;
    for (const int64_t d : wrong) values *= static_cast<std::size_t>(d);
    bad.data.resize(values);
    EXPECT_EQ(s.message(), detector->run(bad, output).message());
  }
  EXPECT_EQ(detector->plans_built(), 1);
}

// Loading a model raises oneDNN's process-wide primitive cache to what the plans of the models kept need, so that a
// new plan finds the primitives it shares with kept ones; a larger capacity set by the program is left as it is.
TEST(Models, RaiseOneDnnsPrimitiveCacheWithoutLoweringIt) {
  ASSERT_NE(load(kDetector), nullptr);
  EXPECT_GE(dnnl::get_primitive_cache_capacity(), shared_plans::primitive_cache_capacity);
  const int larger = 2 * shared_plans::primitive_cache_capacity;
  dnnl::set_primitive_cache_capacity(larger);
  ASSERT_NE(load(kRecogniser), nullptr);
  EXPECT_EQ(dnnl::get_primitive_cache_capacity(), larger);
}

TEST(Instances, KeepTheThreadCountAndOutliveTheirOrigin) {
  std::unique_ptr<Model> origin = load(kRecogniser);
  ASSERT_NE(origin, nullptr);
  origin->set_threads(3);
  const std::unique_ptr<Model> copy = origin->instance();
  EXPECT_EQ(copy->threads(), 3);
  const Tensor input = text_like({1, 3, 48, 160}, 7);
  const Tensor want = run_on(*origin, input);
  origin.reset();
  EXPECT_TRUE(bitwise_equal(run_on(*copy, input), want));
}

// Buffers given back between runs: the next run maps new ones (most often at another address) and binds its
// primitives to them, for the same bits, a larger shape and a smaller one alike.
TEST(ReleasedBuffers, AreMappedAgainForTheSameResults) {
  const std::unique_ptr<Model> model = load(kRecogniser);
  ASSERT_NE(model, nullptr);
  const Tensor wide = text_like({1, 3, 48, 320}, 3);
  const Tensor narrow = text_like({1, 3, 48, 160}, 4);
  const Tensor want_wide = run_on(*model, wide);
  const Tensor want_narrow = run_on(*model, narrow);
  ASSERT_GT(model->arena_bytes(), 0u);
  for (const Tensor* input : {&narrow, &wide, &narrow}) {
    const std::size_t bytes = model->arena_bytes();
    model->release_buffers();
    EXPECT_EQ(model->arena_bytes(), 0u);
    const std::vector<char> filler(bytes, 1);  // often mapped where the released buffer was
    EXPECT_TRUE(bitwise_equal(run_on(*model, *input), input == &wide ? want_wide : want_narrow));
  }
}

// The detection model's probability map at 1 thread and at several: oneDNN splits its convolutions, pooling and
// resampling over the output only, never over a sum, so the map is the same bits at any thread count (the
// recognition model's matrix products split their sums and differ in the last bits; it runs at one thread).
class DetectorThreads : public ::testing::TestWithParam<precision> {};

TEST_P(DetectorThreads, GiveTheSameBitsAtEveryThreadCount) {
  if (!cpu_runs_natively(GetParam())) GTEST_SKIP() << kNoBf16;
  const std::unique_ptr<Model> detector = load(kDetector, GetParam());
  ASSERT_NE(detector, nullptr);
  for (const std::vector<int64_t>& shape :
       std::vector<std::vector<int64_t>>{{1, 3, 544, 960}, {1, 3, 160, 672}, {1, 3, 1088, 736}}) {
    const Tensor input = text_like(shape, 11);
    detector->set_threads(1);
    const Tensor one = run_on(*detector, input);
    ASSERT_EQ(one.shape, (std::vector<int64_t>{1, 1, shape[2], shape[3]}));
    // The map has text in it: a constant map would prove nothing.
    EXPECT_GT(*std::max_element(one.data.begin(), one.data.end()), 0.3f);
    EXPECT_LT(*std::min_element(one.data.begin(), one.data.end()), 0.1f);
    for (const int threads : {2, 3, 4, 8}) {
      detector->set_threads(threads);
      EXPECT_TRUE(bitwise_equal(run_on(*detector, input), one)) << shape[2] << "x" << shape[3] << " at " << threads;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Precisions, DetectorThreads, ::testing::Values(precision::f32, precision::bf16),
                         [](const auto& info) { return std::string(label_of(info.param)); });

}  // namespace
}  // namespace runner::testing
