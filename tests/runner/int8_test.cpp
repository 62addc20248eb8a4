// int8 convolutions against the same convolutions in f32, the recording of activation ranges they are calibrated
// from, and the activation table file. oneDNN runs int8 on every x86-64 level the runner supports (without VNNI
// through 16-bit intermediate sums), so these run on any CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "runner/precision.h"
#include "tests/runner/graph_builder.h"
#include "tests/runner/precision_comparison.h"
#include "tests/runner/reference/synthetic_text.h"
#include "tests/support/temp_dir.h"

namespace runner {
// How GoogleTest names a precision in its parameters.
void PrintTo(precision p, std::ostream* os) {
  *os << (p == precision::f32 ? "f32" : p == precision::int8 ? "int8" : "int8_emulated");
}
}  // namespace runner

namespace runner::testing {
namespace {

// The table a calibration over `inputs` gives: every convolution's smallest input and largest magnitude.
activation_table calibrated(Model& model, const std::vector<Tensor>& inputs) {
  model.record_activation_ranges(true);
  for (const Tensor& input : inputs) run_one(model, input);
  model.record_activation_ranges(false);
  activation_table table;
  for (const Model::recorded_range& r : model.recorded_activation_ranges())
    table.ranges.push_back({r.node, r.lowest, *std::max_element(r.run_highest.begin(), r.run_highest.end())});
  return table;
}

// --- One convolution, alone or with what it absorbs, in int8 against f32. ---

struct int8_case {
  std::string label;
  std::vector<int64_t> x;  // N, C, H, W
  int64_t maps, group, k, stride, pad;
  std::string before;  // an op applied to the input first ("Relu": non-negative, read as u8), or none (s8)
  std::string after;   // an activation fused behind the convolution, or "Add" of a residual, or none
};

std::ostream& operator<<(std::ostream& os, const int8_case& c) { return os << c.label; }

model_graph int8_graph(const int8_case& c) {
  const int64_t channels = c.x[1];
  model_graph net;
  net.inputs = {{"x", {-1, channels, -1, -1}}};
  const std::vector<int64_t> ws{c.maps, channels / c.group, c.k, c.k};
  std::vector<float> w = pseudo_random(ws[0] * ws[1] * ws[2] * ws[3], 7);
  // Output channels of very different scales, as after folded batch normalisation: one scale per tensor would lose
  // the small ones.
  const int64_t per_map = ws[1] * ws[2] * ws[3];
  for (int64_t m = 0; m < c.maps; ++m)
    for (int64_t j = 0; j < per_map; ++j) w[m * per_map + j] *= m % 3 == 0 ? 0.01f : 1.0f;
  // And one of denormal weights and zeros (the recognition model has such a channel), whose scale would be
  // infinite: zero times it is not a number.
  for (int64_t j = 0; j < per_map; ++j) w[per_map + j] *= j % 2 == 0 ? 1e-39f : 0.0f;
  std::vector<float> b = pseudo_random(c.maps, 11);
  for (float& v : b) v *= 0.5f;
  net.initializers = {float_tensor("w", ws, w), float_tensor("b", {c.maps}, b)};
  std::string conv_in = "x";
  if (!c.before.empty()) {
    net.nodes.push_back(make_node(c.before, {"x"}, {"x1"}));
    conv_in = "x1";
  }
  net.nodes.push_back(
      make_node("Conv", {conv_in, "w", "b"}, {"y"},
                {attr_i("group", c.group), attr_ints("kernel_shape", {c.k, c.k}),
                 attr_ints("strides", {c.stride, c.stride}), attr_ints("pads", {c.pad, c.pad, c.pad, c.pad})}));
  if (c.after == "Add") {
    // A residual of the output's shape, computed from the input by a second (float) path.
    net.initializers.push_back(float_tensor("w2", {c.maps, channels, 1, 1}, pseudo_random(c.maps * channels, 5)));
    net.nodes.push_back(make_node("Conv", {"x", "w2"}, {"r"},
                                  {attr_ints("kernel_shape", {1, 1}), attr_ints("strides", {c.stride, c.stride})}));
    net.nodes.push_back(make_node("Add", {"y", "r"}, {"z"}));
    net.outputs = {"z"};
  } else if (!c.after.empty()) {
    net.nodes.push_back(make_node(c.after, {"y"}, {"z"}));
    net.outputs = {"z"};
  } else {
    net.outputs = {"y"};
  }
  return net;
}

class int8_conv : public ::testing::TestWithParam<std::tuple<int8_case, precision>> {};

TEST_P(int8_conv, is_close_to_f32) {
  const int8_case& c = std::get<0>(GetParam());
  const precision reduced = std::get<1>(GetParam());
  if (c.after == "Add" && c.pad != 0 && c.k != 1) GTEST_SKIP() << "the residual's 1x1 path needs an unpadded shape";
  const std::unique_ptr<Model> model = build_model(int8_graph(c));
  ASSERT_NE(model, nullptr);
  Tensor input{c.x, pseudo_random(c.x[0] * c.x[1] * c.x[2] * c.x[3], 3)};
  for (float& v : input.data) v *= 4.0f;
  const Tensor f32 = run_one(*model, input);
  ASSERT_TRUE(succeeded(model->set_activation_ranges(calibrated(*model, {input}))));
  ASSERT_TRUE(succeeded(model->set_precision(reduced)));
  const Tensor int8 = run_one(*model, input);
  const difference d = compare(int8, f32);
  // Each product carries the rounding of its input (half a step of 1/255 or 1/127 of the range) and of its weight
  // (half a step of 1/127 of its channel's largest); over a sum of K terms of random sign that is about
  // sqrt(K) / 127 of the result's scale. 3 % of the largest magnitude holds that with room; a wrong scale, bias or
  // layout is off by far more.
  EXPECT_LE(d.largest, 0.03f * d.magnitude) << c.label;
  // The int8 path ran: no element kept the f32 bits by falling back to f32.
  EXPECT_GT(d.changed, d.nonzero / 2) << c.label;
  // With int8 dot products oneDNN's sums are exact, as the emulation's are but for the float rounding of its
  // products and sums.
  if (reduced == precision::int8 && cpu_runs_natively(precision::int8)) {
    ASSERT_TRUE(succeeded(model->set_precision(precision::int8_emulated)));
    const difference from_emulated = compare(run_one(*model, input), int8);
    EXPECT_LE(from_emulated.largest, 1e-4f * from_emulated.magnitude) << c.label;
  }
  // Back to f32, the f32 bits.
  ASSERT_TRUE(succeeded(model->set_precision(precision::f32)));
  EXPECT_EQ(run_one(*model, input).data, f32.data) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    shapes, int8_conv,
    ::testing::Combine(
        ::testing::Values(
            int8_case{"s8_1x1", {1, 16, 9, 11}, 24, 1, 1, 1, 0, "", ""},
            int8_case{"u8_1x1", {1, 16, 9, 11}, 24, 1, 1, 1, 0, "Relu", ""},
            int8_case{"s8_3x3_stride2_odd_channels", {2, 5, 13, 10}, 7, 1, 3, 2, 1, "", ""},
            int8_case{"u8_3x3_relu", {1, 8, 12, 12}, 16, 1, 3, 1, 1, "Relu", "Relu"},
            int8_case{"u8_depthwise_3x3_hard_swish", {1, 24, 10, 14}, 24, 24, 3, 1, 1, "Relu", "HardSwish"},
            int8_case{"s8_depthwise_5x5_stride2", {1, 16, 15, 9}, 16, 16, 5, 2, 2, "", ""},
            int8_case{"s8_grouped_3x3", {1, 16, 8, 8}, 32, 4, 3, 1, 1, "", ""},
            int8_case{"u8_1x1_residual", {1, 16, 10, 10}, 32, 1, 1, 1, 0, "Relu", "Add"},
            // Mostly positive inputs: u8 from the lowest value up where nothing is padded, else s8.
            int8_case{"shifted_u8_1x1", {1, 16, 9, 7}, 24, 1, 1, 1, 0, "HardSwish", ""},
            int8_case{"shifted_u8_1x1_stride2_residual", {1, 8, 10, 10}, 16, 1, 1, 2, 0, "HardSwish", "Add"},
            int8_case{"shifted_u8_1x1_wide", {1, 240, 12, 20}, 240, 1, 1, 1, 0, "HardSwish", ""},
            int8_case{"padded_s8_3x3_after_hard_swish", {1, 8, 9, 9}, 8, 1, 3, 1, 1, "HardSwish", ""}),
        ::testing::Values(precision::int8, precision::int8_emulated)),
    [](const auto& info) {
      return std::get<0>(info.param).label + (std::get<1>(info.param) == precision::int8 ? "" : "_emulated");
    });

// --- Recording: what a calibration sees of each convolution's input. ---

TEST(activation_recording, gives_each_runs_extremes_of_each_convolution_input) {
  // x -> Conv a -> Relu -> Conv b: a reads x as given, b reads a's rectified result (never negative).
  model_graph net;
  net.inputs = {{"x", {1, 4, 6, 6}}};
  net.initializers = {float_tensor("wa", {8, 4, 3, 3}, pseudo_random(8 * 4 * 9, 2)),
                      float_tensor("wb", {4, 8, 1, 1}, pseudo_random(32, 4))};
  net.nodes = {
      make_node("Conv", {"x", "wa"}, {"ya"}, {attr_ints("kernel_shape", {3, 3}), attr_ints("pads", {1, 1, 1, 1})}),
      make_node("Relu", {"ya"}, {"ra"}), make_node("Conv", {"ra", "wb"}, {"y"}, {attr_ints("kernel_shape", {1, 1})})};
  net.nodes[0].set_name("a");
  net.nodes[2].set_name("b");
  net.outputs = {"y"};
  const std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  std::vector<Tensor> inputs;
  for (const float scale : {1.0f, 3.0f, 0.5f}) {
    inputs.push_back({{1, 4, 6, 6}, pseudo_random(144, 9)});
    for (float& v : inputs.back().data) v *= scale;
  }
  EXPECT_TRUE(model->recorded_activation_ranges().empty());
  run_one(*model, inputs[0]);  // not recorded
  model->record_activation_ranges(true);
  for (const Tensor& input : inputs) run_one(*model, input);
  const std::vector<Model::recorded_range> recorded = model->recorded_activation_ranges();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].node, "a");
  EXPECT_EQ(recorded[1].node, "b");
  float lowest = 0;
  for (size_t r = 0; r < inputs.size(); ++r) {
    const auto& data = inputs[r].data;
    float highest = 0;
    for (const float v : data) highest = std::max(highest, std::fabs(v));
    lowest = std::min(lowest, *std::min_element(data.begin(), data.end()));
    ASSERT_EQ(recorded[0].run_highest.size(), inputs.size());
    EXPECT_EQ(recorded[0].run_highest[r], highest) << "run " << r;
  }
  EXPECT_EQ(recorded[0].lowest, lowest);
  EXPECT_EQ(recorded[1].lowest, 0.0f);
  EXPECT_GT(recorded[1].run_highest[1], recorded[1].run_highest[0]);  // three times the input, three times the result
}

TEST(activation_ranges, are_refused_for_what_is_no_convolution_and_int8_needs_them) {
  model_graph net;
  net.inputs = {{"x", {1, 2, 4, 4}}};
  net.initializers = {float_tensor("w", {2, 2, 1, 1}, {1, 0, 0, 1})};
  net.nodes = {make_node("Conv", {"x", "w"}, {"c"}, {attr_ints("kernel_shape", {1, 1})}),
               make_node("Relu", {"c"}, {"y"})};
  net.nodes[0].set_name("conv");
  net.nodes[1].set_name("relu");
  net.outputs = {"y"};
  const std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(model->set_precision(precision::int8).ok());
  EXPECT_EQ(model->current_precision(), precision::f32);
  activation_table table;
  table.ranges = {{"relu", 0, 1}};
  EXPECT_FALSE(model->set_activation_ranges(table).ok());
  EXPECT_FALSE(model->set_precision(precision::int8).ok());
  table.ranges = {{"conv", -1, 1}};
  EXPECT_TRUE(succeeded(model->set_activation_ranges(table)));
  EXPECT_TRUE(succeeded(model->set_precision(precision::int8)));
  EXPECT_EQ(model->current_precision(), precision::int8);
}

// --- The table file. ---

class activation_table_file : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) { std::ofstream(path(name), std::ios::binary) << text; }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  test_support::TempDir dir_;
};

TEST_F(activation_table_file, reads_back_what_was_written_for_its_model) {
  write("model.onnx", "model bytes");
  activation_table table;
  table.model_hash = model_bytes_hash("model bytes");
  table.ranges = {{"conv_1", -0.375f, 6.25f}, {"conv_2", 0, 1e-3f}, {"conv_3", -17.0f / 3, 17.0f / 3}};
  write("model.ranges", activation_table_format(table, "calibrated on nothing"));
  result<activation_table> read = activation_table_read(path("model.ranges"), path("model.onnx"));
  ASSERT_TRUE(read.ok()) << read.why().message();
  const activation_table got = std::move(read).value();
  EXPECT_EQ(got.model_hash, table.model_hash);
  ASSERT_EQ(got.ranges.size(), table.ranges.size());
  for (size_t k = 0; k < table.ranges.size(); ++k) {
    EXPECT_EQ(got.ranges[k].node, table.ranges[k].node);
    EXPECT_EQ(got.ranges[k].lowest, table.ranges[k].lowest);
    EXPECT_EQ(got.ranges[k].highest, table.ranges[k].highest);
  }
}

TEST_F(activation_table_file, refuses_another_model_and_malformed_lines) {
  write("model.onnx", "model bytes");
  const std::string hash_line = "model " + [] {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(model_bytes_hash("model bytes")));
    return std::string(hex);
  }() + "\n";
  struct bad_case {
    const char* what;
    std::string text;
  };
  const bad_case cases[] = {
      {"another model's hash", "model 0123456789abcdef\n0 1 conv\n"},
      {"no hash", "# only a comment\n"},
      {"a short hash", "model 12ab\n"},
      {"a range before the hash", "0 1 conv\n" + hash_line},
      {"a missing node", hash_line + "0 1\n"},
      {"a zero magnitude", hash_line + "0 0 conv\n"},
      {"lowest above highest", hash_line + "2 1 conv\n"},
      {"a word for a number", hash_line + "zero 1 conv\n"},
      {"a trailing field", hash_line + "0 1 conv extra\n"},
  };
  for (const bad_case& c : cases) {
    write("bad.ranges", c.text);
    const result<activation_table> read = activation_table_read(path("bad.ranges"), path("model.onnx"));
    EXPECT_FALSE(read.ok()) << c.what;
    if (!read.ok()) {
      EXPECT_NE(read.why().message().find("bad.ranges"), std::string::npos) << c.what;
    }
  }
  write("good.ranges", hash_line + "-1 2.5 conv\n");
  EXPECT_TRUE(activation_table_read(path("good.ranges"), path("model.onnx")).ok());
  EXPECT_FALSE(activation_table_read(path("good.ranges"), path("missing.onnx")).ok());
  EXPECT_FALSE(activation_table_read(path("missing.ranges"), path("model.onnx")).ok());
}

// The tables kept beside the models were measured for them, and name only their convolutions.
TEST(activation_tables_of_the_models, fit_the_models) {
  for (const char* name : {"ch_PP-OCRv4_det_infer", "ch_PP-OCRv4_rec_infer"}) {
    const std::string dir = OSTREL_MODEL_DIR;
    result<activation_table> table = activation_table_read(dir + "/" + name + ".ranges", dir + "/" + name + ".onnx");
    ASSERT_TRUE(table.ok()) << table.why().message();
    result<std::unique_ptr<Model>> model = Model::load_file(dir + "/" + name + ".onnx");
    ASSERT_TRUE(model.ok()) << model.why().message();
    EXPECT_FALSE(table.value().ranges.empty()) << name;
    EXPECT_TRUE(succeeded(model.value()->set_activation_ranges(table.value()))) << name;
  }
}

// --- The detection model in int8, calibrated on synthetic pages, against f32 on another page. ---

class int8_detector : public ::testing::TestWithParam<precision> {};

TEST_P(int8_detector, finds_the_text_that_f32_finds) {
  result<std::unique_ptr<Model>> loaded =
      Model::load_file(std::string(OSTREL_MODEL_DIR) + "/ch_PP-OCRv4_det_infer.onnx");
  ASSERT_TRUE(loaded.ok()) << loaded.why().message();
  const std::unique_ptr<Model> model = std::move(loaded).value();
  using synthetic_text::scene;
  const std::vector<scene> calibration{
      {320, 160, {{"QUICK BROWN FOX 31", 6, 6, 2}, {"JUMPS 456", 120, 40, 4}, {"PALE 9", 10, 100, 2, 204}}},
      {320, 160, {{"HELLO 2026", 8, 10, 3}, {"OCR TEST", 8, 60, 5}, {"FAINT", 100, 120, 2, 196}}}};
  std::vector<Tensor> inputs;
  for (const scene& s : calibration)
    inputs.push_back(synthetic_text::make_input(std::span(&s, 1), synthetic_text::normalization::detector));
  const std::vector<scene> page{
      {320, 160, {{"ORDER 48213", 10, 12, 3}, {"ROOM 404 LEVEL 3", 20, 70, 2}, {"XYZ", 200, 110, 4}}}};
  const Tensor input = synthetic_text::make_input(page, synthetic_text::normalization::detector);
  const Tensor f32 = run_one(*model, input);
  ASSERT_TRUE(succeeded(model->set_activation_ranges(calibrated(*model, inputs))));
  ASSERT_TRUE(succeeded(model->set_precision(GetParam())));
  const Tensor int8 = run_one(*model, input);
  const difference d = compare(int8, f32);
  EXPECT_GT(d.changed, d.nonzero / 2);
  // The map is thresholded at 0.3 into text and background. It is steep at the edges of the text, where a small
  // change moves the crossing by a pixel: text pixels agree but for a rim (the synthetic glyphs' strokes are 2 to 4
  // pixels wide, so a rim of one pixel on part of their outline is a few percent), and the mean change is small.
  const map_agreement a = agreement_at(0.3f, int8, f32);
  ASSERT_GT(a.text, 1000u);
  EXPECT_LE(a.disagree, a.text / 20) << "of " << a.text << " text pixels";
  EXPECT_LE(a.mean_change, 0.01) << "largest difference " << d.largest;
}

INSTANTIATE_TEST_SUITE_P(precisions, int8_detector, ::testing::Values(precision::int8, precision::int8_emulated),
                         [](const auto& info) { return info.param == precision::int8 ? "int8" : "int8_emulated"; });

}  // namespace
}  // namespace runner::testing
