// A run's output does not depend on what its arena held before: every step writes what a later step reads, padding
// included (checked directly with each buffer filled before use). An arena keeps its contents when a plan of another
// shape takes it over or when it grows, so a step that read memory it had not written would give output that depends on
// the images read before, or on timing where instances are shared out among threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runner/precision.h"
#include "runner/runner.h"
#include "tests/runner/status_assertion.h"

namespace runner::testing {
namespace {

Tensor patterned(const std::vector<int64_t>& shape, uint32_t seed) {
  Tensor t;
  t.shape = shape;
  size_t count = 1;
  for (const int64_t d : shape) count *= static_cast<size_t>(d);
  t.data.resize(count);
  uint32_t x = seed;
  for (float& v : t.data) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  return t;
}

struct HistoryCase {
  const char* name;
  const char* file;
  std::vector<int64_t> before;  // the shape read first, leaving its values in the arena
  std::vector<int64_t> shape;   // the shape compared
};

class ArenaHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(ArenaHistory, OutputIsTheSameAfterAnotherShapeAsInAFreshInstance) {
  const HistoryCase& c = GetParam();
  result<std::unique_ptr<Model>> loaded = Model::load_file(std::string(OSTREL_MODEL_DIR) + "/" + c.file);
  ASSERT_TRUE(succeeded(loaded.why()));
  std::unique_ptr<Model> fresh = std::move(loaded).value();
  std::unique_ptr<Model> used = fresh->instance();

  const Tensor input = patterned(c.shape, 7);
  Tensor expected;
  ASSERT_TRUE(succeeded(fresh->run(input, expected)));

  Tensor earlier;
  ASSERT_TRUE(succeeded(used->run(patterned(c.before, 11), earlier)));
  Tensor got;
  ASSERT_TRUE(succeeded(used->run(input, got)));
  ASSERT_EQ(got.shape, expected.shape);
  ASSERT_EQ(got.data.size(), expected.data.size());
  EXPECT_EQ(std::memcmp(got.data.data(), expected.data.data(), got.data.size() * sizeof(float)), 0)
      << "the output differs once the arena held another shape's values";
}

// Each buffer set just before its life begins: a read of a place no step wrote meets NaN (0xff) or values near
// 0.75 (0x3f) there, where an unfilled arena holds zeros or what earlier buffers of the run left.
TEST_P(ArenaHistory, OutputIsTheSameWithEachBufferFilledBeforeUse) {
  const HistoryCase& c = GetParam();
  result<std::unique_ptr<Model>> loaded = Model::load_file(std::string(OSTREL_MODEL_DIR) + "/" + c.file);
  ASSERT_TRUE(succeeded(loaded.why()));
  std::unique_ptr<Model> fresh = std::move(loaded).value();
  const Tensor input = patterned(c.shape, 7);
  // bf16 keeps bfloat16 values between steps (half-filled vectors, other layouts): checked where the CPU has it.
  std::vector<precision> precisions{precision::f32};
  if (cpu_runs_natively(precision::bf16)) precisions.push_back(precision::bf16);
  for (const precision p : precisions) {
    SCOPED_TRACE(p == precision::bf16 ? "bf16" : "f32");
    ASSERT_TRUE(succeeded(fresh->set_precision(p)));
    Tensor expected;
    ASSERT_TRUE(succeeded(fresh->run(input, expected)));
    for (const int byte : {0xff, 0x3f}) {
      SCOPED_TRACE(byte);
      std::unique_ptr<Model> filled = fresh->instance();
      filled->fill_buffers_before_use(byte);
      Tensor earlier, got;
      ASSERT_TRUE(succeeded(filled->run(patterned(c.before, 11), earlier)));
      ASSERT_TRUE(succeeded(filled->run(input, got)));
      ASSERT_EQ(got.shape, expected.shape);
      ASSERT_EQ(got.data.size(), expected.data.size());
      EXPECT_EQ(std::memcmp(got.data.data(), expected.data.data(), got.data.size() * sizeof(float)), 0)
          << "the output depends on what the arena held before the buffers were written";
    }
  }
}

// The same shape first, with other values, leaves every place that a run does not write holding another input's
// values; smaller before larger has the arena grow with the first run's values in it; larger before smaller leaves
// the smaller plan over the larger one's values. Odd sizes leave partial vector blocks and padded channels.
INSTANTIATE_TEST_SUITE_P(
    Runner, ArenaHistory,
    ::testing::Values(
        HistoryCase{"detector_same_shape", "ch_PP-OCRv4_det_infer.onnx", {1, 3, 224, 352}, {1, 3, 224, 352}},
        HistoryCase{"detector_growing", "ch_PP-OCRv4_det_infer.onnx", {1, 3, 96, 160}, {1, 3, 224, 352}},
        HistoryCase{"detector_shrinking", "ch_PP-OCRv4_det_infer.onnx", {1, 3, 320, 416}, {1, 3, 128, 224}},
        HistoryCase{"recogniser_same_shape", "ch_PP-OCRv4_rec_infer.onnx", {3, 3, 48, 328}, {3, 3, 48, 328}},
        HistoryCase{"recogniser_growing", "ch_PP-OCRv4_rec_infer.onnx", {1, 3, 48, 96}, {3, 3, 48, 328}},
        HistoryCase{"recogniser_shrinking", "ch_PP-OCRv4_rec_infer.onnx", {5, 3, 48, 480}, {2, 3, 48, 168}},
        HistoryCase{"classifier_same_shape", "ch_ppocr_mobile_v2.0_cls_infer.onnx", {3, 3, 48, 192}, {3, 3, 48, 192}},
        HistoryCase{"classifier_growing", "ch_ppocr_mobile_v2.0_cls_infer.onnx", {1, 3, 48, 192}, {3, 3, 48, 192}},
        HistoryCase{"classifier_shrinking", "ch_ppocr_mobile_v2.0_cls_infer.onnx", {6, 3, 48, 192}, {1, 3, 48, 192}}),
    [](const ::testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

// Models sharing one buffer (Model::share_buffers), run one after another as the detector, the first line reader and
// the direction classifier are: each run gives what the model gives alone, whatever the others left in the buffer or
// how far they grew it, and the buffer is one (its size is the largest run's for all of them, and released by any).
TEST(SharedBuffers, ModelsTakingTurnsGiveWhatEachGivesAlone) {
  struct Turn {
    int model;
    std::vector<int64_t> shape;
    uint32_t seed;
  };
  const std::vector<std::string> files{"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx",
                                       "ch_ppocr_mobile_v2.0_cls_infer.onnx"};
  std::vector<std::unique_ptr<Model>> alone, sharing;
  for (const std::string& file : files) {
    result<std::unique_ptr<Model>> loaded = Model::load_file(std::string(OSTREL_MODEL_DIR) + "/" + file);
    ASSERT_TRUE(succeeded(loaded.why()));
    alone.push_back(std::move(loaded).value());
    sharing.push_back(alone.back()->instance());
  }
  for (size_t k = 1; k < sharing.size(); ++k) sharing[k]->share_buffers(*sharing[0]);
  // The recogniser's wide line grows the buffer past the detector's first canvas; the detector's larger canvas grows
  // it again under the recogniser's plans; the classifier runs inside whatever is there.
  const std::vector<Turn> turns{{0, {1, 3, 96, 160}, 3},  {1, {1, 3, 48, 480}, 5},  {2, {3, 3, 48, 192}, 7},
                                {0, {1, 3, 160, 288}, 9}, {1, {2, 3, 48, 168}, 11}, {2, {1, 3, 48, 192}, 13},
                                {1, {1, 3, 48, 480}, 15}};
  size_t largest = 0;
  for (const Turn& turn : turns) {
    SCOPED_TRACE(files[static_cast<size_t>(turn.model)]);
    const Tensor input = patterned(turn.shape, turn.seed);
    Tensor expected, got;
    ASSERT_TRUE(succeeded(alone[static_cast<size_t>(turn.model)]->run(input, expected)));
    ASSERT_TRUE(succeeded(sharing[static_cast<size_t>(turn.model)]->run(input, got)));
    ASSERT_EQ(got.shape, expected.shape);
    ASSERT_EQ(got.data.size(), expected.data.size());
    EXPECT_EQ(std::memcmp(got.data.data(), expected.data.data(), got.data.size() * sizeof(float)), 0)
        << "the output depends on what another model left in the shared buffer";
    largest = std::max(largest, alone[static_cast<size_t>(turn.model)]->arena_bytes());
    for (const auto& model : sharing) EXPECT_EQ(model->arena_bytes(), sharing[0]->arena_bytes());
  }
  EXPECT_GE(sharing[0]->arena_bytes(), largest);
  EXPECT_LT(sharing[0]->arena_bytes(), alone[0]->arena_bytes() + alone[1]->arena_bytes() + alone[2]->arena_bytes())
      << "the buffer is not shared";
  sharing[2]->release_buffers();
  for (const auto& model : sharing) EXPECT_EQ(model->arena_bytes(), 0u);
  Tensor again;
  ASSERT_TRUE(succeeded(sharing[0]->run(patterned({1, 3, 96, 160}, 3), again)));
  EXPECT_GT(sharing[1]->arena_bytes(), 0u);
}

}  // namespace
}  // namespace runner::testing
