// bf16 runs against f32: small graphs of the steps that keep their values in bfloat16 (convolutions of each kind,
// pooling, binary, eltwise, resampling, concatenation, the unpooling move), of products by a constant matrix, and of
// steps that take them back to float, and the detection model. oneDNN has bfloat16 convolutions at full speed only with
// AVX512_BF16 or AMX, and the runner asks for bf16 only there: elsewhere these tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "runner/precision.h"
#include "tests/runner/graph_builder.h"
#include "tests/runner/precision_comparison.h"
#include "tests/runner/reference/synthetic_text.h"

namespace runner::testing {
namespace {

constexpr const char* kNoBf16 = "no bfloat16 dot products (AVX512_BF16 or AMX) on this CPU or ONEDNN_MAX_CPU_ISA";

// --- Small graphs: x [1, 16, H, W] through the nodes, with the weights below. ---

struct bf16_case {
  std::string label;
  std::vector<int64_t> x;  // N, C, H, W; C is 16 unless a node's weights say otherwise
  std::vector<onnx::NodeProto> nodes;
  std::string output;
};

std::ostream& operator<<(std::ostream& os, const bf16_case& c) { return os << c.label; }

onnx::NodeProto conv(const std::string& x, const std::string& w, const std::string& y, int64_t k, int64_t stride = 1,
                     int64_t group = 1) {
  const int64_t pad = k / 2;
  return make_node("Conv", {x, w, "b_" + w}, {y},
                   {attr_i("group", group), attr_ints("kernel_shape", {k, k}), attr_ints("strides", {stride, stride}),
                    attr_ints("pads", {pad, pad, pad, pad})});
}

onnx::NodeProto doubled(const std::string& x, const std::string& y) {
  return make_node("Resize", {x, "roi", "twice"}, {y},
                   {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
                    attr_s("nearest_mode", "floor")});
}

// Weights [maps, channels per group, k, k] by name; each has a bias "b_<name>".
const std::map<std::string, std::vector<int64_t>>& weight_shapes() {
  static const std::map<std::string, std::vector<int64_t>> shapes = {
      {"w1", {24, 16, 1, 1}},
      {"w3", {16, 16, 3, 3}},
      {"w5", {7, 5, 3, 3}},
      {"wdw", {16, 1, 3, 3}},
      {"wg", {32, 4, 3, 3}},
      {"wr", {16, 16, 1, 1}},
      {"wgate", {16, 16, 1, 1}},
      {"wc", {16, 32, 1, 1}},
      {"wt1", {16, 1, 2, 2}},
      {"wt16", {16, 16, 2, 2}},
      {"wt3", {16, 8, 3, 3}},
      // Named to come last, so that the weights above keep their seeds.
      {"wz16", {16, 24, 1, 1}},
      {"wz24", {24, 32, 3, 3}},
      {"wz32", {32, 16, 1, 1}},
      {"wzt24", {24, 16, 2, 2}},
      {"wzz24", {24, 24, 1, 1}},
      {"wzzz13", {16, 24, 1, 3}},
      {"wzzz16", {16, 70, 1, 1}},
      {"wzzz70", {70, 16, 1, 1}}};
  return shapes;
}

model_graph graph_of(const bf16_case& c) {
  model_graph net;
  net.inputs = {{"x", {-1, c.x[1], -1, -1}}};
  uint32_t seed = 20;
  for (const auto& [name, ws] : weight_shapes()) {
    // ConvTranspose weights (wt*, wzt*) are [channels, maps per group, k, k]: the bias has one value per map.
    const bool transposed = name.starts_with("wt") || name.starts_with("wzt");
    const int64_t maps = transposed ? ws[1] : ws[0];
    const std::vector<float> w = pseudo_random(ws[0] * ws[1] * ws[2] * ws[3], seed++);
    net.initializers.push_back(float_tensor(name, ws, w));
    net.initializers.push_back(float_tensor("b_" + name, {maps}, pseudo_random(maps, seed++)));
  }
  net.initializers.push_back(float_tensor("roi", {0}, {}));
  net.initializers.push_back(float_tensor("twice", {4}, {1, 1, 2, 2}));
  net.initializers.push_back(int_tensor("flat", {3}, {0, 16, -1}));
  net.initializers.push_back(int_tensor("shape_a", {4}, {1, 16, 6, 10}));
  net.initializers.push_back(float_tensor("wm", {60, 24}, pseudo_random(60 * 24, 90)));
  net.initializers.push_back(float_tensor("bm", {24}, pseudo_random(24, 91)));
  net.nodes = c.nodes;
  net.outputs = {c.output};
  return net;
}

class bf16_graph : public ::testing::TestWithParam<bf16_case> {};

TEST_P(bf16_graph, is_close_to_f32) {
  if (!cpu_runs_natively(precision::bf16)) GTEST_SKIP() << kNoBf16;
  const bf16_case& c = GetParam();
  const std::unique_ptr<Model> model = build_model(graph_of(c));
  ASSERT_NE(model, nullptr);
  Tensor input{c.x, pseudo_random(c.x[0] * c.x[1] * c.x[2] * c.x[3], 3)};
  for (float& v : input.data) v *= 2.0f;
  const Tensor f32 = run_one(*model, input);
  ASSERT_TRUE(succeeded(model->set_precision(precision::bf16)));  // needs no activation ranges
  EXPECT_EQ(model->current_precision(), precision::bf16);
  const Tensor bf16 = run_one(*model, input);
  const difference d = compare(bf16, f32);
  // Inputs and weights rounded to 8 significant bits (half a step: 2^-9 of each), sums in float: over K products of
  // random sign, about sqrt(K) * 2^-8 of the result's scale per convolution, and each value stored in bfloat16
  // between steps rounds once more. 3 % of the largest magnitude holds two or three convolutions in a row with room;
  // a wrong layout, element type or channel offset is off by the size of the values themselves.
  EXPECT_LE(d.largest, 0.03f * d.magnitude) << c.label;
  EXPECT_GT(d.magnitude, 0.1f) << c.label;  // the result is not all but zero
  // The bf16 path ran: no element kept the f32 bits by falling back to f32.
  EXPECT_GT(d.changed, d.nonzero / 2) << c.label;
  // The same bits again, and the f32 bits back in f32: plans are kept per precision.
  EXPECT_EQ(run_one(*model, input).data, bf16.data) << c.label;
  ASSERT_TRUE(succeeded(model->set_precision(precision::f32)));
  EXPECT_EQ(run_one(*model, input).data, f32.data) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    graphs, bf16_graph,
    ::testing::Values(
        bf16_case{"conv_1x1", {1, 16, 9, 11}, {conv("x", "w1", "y", 1)}, "y"},
        bf16_case{"conv_3x3_stride2_odd_channels", {2, 5, 13, 10}, {conv("x", "w5", "y", 3, 2)}, "y"},
        bf16_case{"conv_3x3_relu_twice",
                  {1, 16, 12, 12},
                  {conv("x", "w3", "a", 3), make_node("Relu", {"a"}, {"r"}), conv("r", "w3", "b", 3),
                   make_node("Relu", {"b"}, {"y"})},
                  "y"},
        // 32 -> 24 maps between two other convolutions, so that its input and result stay bfloat16: the bfloat16
        // Winograd step (runner/ops/conv_3x3_winograd.h), its 2x2 blocks overhanging an odd height and width.
        bf16_case{"winograd_3x3_32_to_24_maps_relu",
                  {2, 16, 9, 37},
                  {conv("x", "wz32", "a", 1), conv("a", "wz24", "b", 3), make_node("Relu", {"b"}, {"r"}),
                   conv("r", "wz16", "y", 1)},
                  "y"},
        bf16_case{"depthwise_hard_swish",
                  {1, 16, 10, 14},
                  {conv("x", "wdw", "a", 3, 1, 16), make_node("HardSwish", {"a"}, {"y"})},
                  "y"},
        bf16_case{"grouped_3x3", {1, 16, 8, 8}, {conv("x", "wg", "y", 3, 1, 4)}, "y"},
        // Between two convolutions, so that their input and result stay bfloat16, the hand-written row step
        // (runner/ops/conv_rows.h) in bfloat16: a 1x3 padded left and right with its hard swish, over rows of 29
        // pixels (a partial run of pixels at each row's end) and of several images; a 1x1 to 70 maps (a whole group
        // of 64 and a part) and back to 16 with the Add of a residual.
        bf16_case{"row_step_1x3_hard_swish",
                  {2, 16, 3, 29},
                  {conv("x", "w1", "a", 1),
                   make_node("Conv", {"a", "wzzz13", "b_wzzz13"}, {"c"},
                             {attr_ints("kernel_shape", {1, 3}), attr_ints("pads", {0, 1, 0, 1})}),
                   make_node("HardSwish", {"c"}, {"h"}), conv("h", "wr", "y", 1)},
                  "y"},
        bf16_case{"row_step_1x1_two_map_groups_residual",
                  {1, 16, 12, 10},
                  {conv("x", "w3", "a", 3), conv("a", "wzzz70", "b", 1), make_node("Relu", {"b"}, {"r"}),
                   conv("r", "wzzz16", "c", 1), make_node("Add", {"c", "a"}, {"s"}), conv("s", "w3", "y", 3)},
                  "y"},
        // The Add becomes the second convolution's binary post-op, its residual in bfloat16.
        bf16_case{"residual_add",
                  {1, 16, 10, 10},
                  {conv("x", "w3", "a", 3), conv("a", "wr", "b", 1), make_node("Add", {"b", "a"}, {"y"})},
                  "y"},
        bf16_case{
            "max_and_average_pool",
            {1, 16, 16, 18},
            {conv("x", "w3", "a", 3),
             make_node("MaxPool", {"a"}, {"p"}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
             conv("p", "wr", "b", 1),
             make_node("AveragePool", {"b"}, {"q"},
                       {attr_ints("kernel_shape", {3, 3}), attr_ints("strides", {1, 1}),
                        attr_ints("pads", {1, 1, 1, 1})}),
             conv("q", "w3", "y", 3)},
            "y"},
        // A squeeze-and-excitation gate: one value per channel, broadcast over the image by a binary Mul.
        bf16_case{
            "channel_gate",
            {1, 16, 12, 20},
            {conv("x", "w3", "a", 3), make_node("GlobalAveragePool", {"a"}, {"g"}), conv("g", "wgate", "h", 1),
             make_node("HardSigmoid", {"h"}, {"s"}), make_node("Mul", {"a", "s"}, {"m"}), conv("m", "wr", "y", 1)},
            "y"},
        // The same on 24 channels (channels-last), over rows of 7 pixels: the gates' pattern spans three vectors
        // and a row ends part way into one.
        bf16_case{
            "channel_gate_24_channels",
            {1, 16, 6, 7},
            {conv("x", "w1", "a", 1), make_node("GlobalAveragePool", {"a"}, {"g"}), conv("g", "wzz24", "h", 1),
             make_node("HardSigmoid", {"h"}, {"s"}), make_node("Mul", {"a", "s"}, {"m"}), conv("m", "wz16", "y", 1)},
            "y"},
        // A feature pyramid's step: the coarse map enlarged and added to the fine one.
        bf16_case{"upsample_add",
                  {1, 16, 16, 20},
                  {conv("x", "w3", "fine", 3), conv("fine", "wr", "coarse", 1, 2), doubled("coarse", "up"),
                   make_node("Add", {"up", "fine"}, {"s"}), conv("s", "w3", "y", 3)},
                  "y"},
        bf16_case{"channel_concat",
                  {1, 16, 12, 12},
                  {conv("x", "w3", "a", 3), conv("x", "wr", "b", 1),
                   make_node("Concat", {"a", "b"}, {"ab"}, {attr_i("axis", 1)}), conv("ab", "wc", "y", 1)},
                  "y"},
        // ConvTranspose 2x2 / 2 as a 1x1 convolution and the block move: to one map (mostly channel padding, the
        // sigmoid after the move, as in the detector's head) and to a whole channel block (one move per position).
        bf16_case{"unpooling_to_one_map_sigmoid",
                  {1, 16, 10, 12},
                  {conv("x", "w3", "a", 3),
                   make_node("ConvTranspose", {"a", "wt1", "b_wt1"}, {"t"},
                             {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
                   make_node("Sigmoid", {"t"}, {"y"})},
                  "y"},
        // Two in a row, the second to one map, as the detector's head ends: the hand-written pair step
        // (runner/ops/unpool_pair.h) reading bfloat16 (24 channels: one whole vector and a part), over a width
        // that leaves part of a vector of pixels.
        bf16_case{"unpooling_pair_to_one_map_sigmoid",
                  {1, 16, 5, 37},
                  {conv("x", "w1", "a", 1),
                   make_node("ConvTranspose", {"a", "wzt24", "b_wzt24"}, {"t"},
                             {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
                   make_node("Relu", {"t"}, {"r"}),
                   make_node("ConvTranspose", {"r", "wt1", "b_wt1"}, {"u"},
                             {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
                   make_node("Sigmoid", {"u"}, {"y"})},
                  "y"},
        bf16_case{"unpooling_to_a_channel_block",
                  {1, 16, 10, 12},
                  {conv("x", "w3", "a", 3),
                   make_node("ConvTranspose", {"a", "wt16", "b_wt16"}, {"t"},
                             {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
                   make_node("Relu", {"t"}, {"r"}), conv("r", "w3", "y", 3)},
                  "y"},
        bf16_case{"conv_transpose_3x3_stride2",
                  {1, 16, 7, 9},
                  {make_node("ConvTranspose", {"x", "wt3", "b_wt3"}, {"y"},
                             {attr_ints("kernel_shape", {3, 3}), attr_ints("strides", {2, 2}),
                              attr_ints("pads", {1, 1, 1, 1})})},
                  "y"},
        // A plain kernel reads a bfloat16 convolution's result (in float, row-major), and a convolution reads the
        // plain kernel's float result.
        bf16_case{"plain_kernels_between",
                  {1, 16, 6, 10},
                  {conv("x", "w3", "a", 3), make_node("Reshape", {"a", "flat"}, {"f"}),
                   make_node("Softmax", {"f"}, {"s"}, {attr_i("axis", 2)}),
                   make_node("Reshape", {"s", "shape_a"}, {"sa"}), conv("sa", "w1", "y", 1)},
                  "y"},
        // A product by a constant matrix with its bias and relu, the only step in bfloat16: its operands rounded,
        // its sums and result float. And the same behind a convolution, whose bfloat16 result it reads as float.
        bf16_case{"mat_mul_by_a_constant",
                  {1, 16, 6, 10},
                  {make_node("Reshape", {"x", "flat"}, {"f"}), make_node("MatMul", {"f", "wm"}, {"p"}),
                   make_node("Add", {"p", "bm"}, {"q"}), make_node("Relu", {"q"}, {"y"})},
                  "y"},
        bf16_case{"mat_mul_after_a_convolution",
                  {1, 16, 6, 10},
                  {conv("x", "w3", "a", 3), make_node("Reshape", {"a", "flat"}, {"f"}),
                   make_node("MatMul", {"f", "wm"}, {"y"})},
                  "y"}),
    [](const auto& info) { return info.param.label; });

// --- Leading convolutions left in f32. ---

TEST(bf16_float_leading, keeps_the_first_convolutions_in_f32) {
  if (!cpu_runs_natively(precision::bf16)) GTEST_SKIP() << kNoBf16;
  const bf16_case c{"three_convolutions",
                    {1, 16, 12, 12},
                    {conv("x", "w3", "a", 3), make_node("Relu", {"a"}, {"r"}), conv("r", "w3", "b", 3),
                     make_node("Relu", {"b"}, {"s"}), conv("s", "w1", "y", 1)},
                    "y"};
  const std::unique_ptr<Model> model = build_model(graph_of(c));
  ASSERT_NE(model, nullptr);
  const Tensor input{c.x, pseudo_random(c.x[0] * c.x[1] * c.x[2] * c.x[3], 3)};
  const Tensor f32 = run_one(*model, input);
  ASSERT_TRUE(succeeded(model->set_precision(precision::bf16)));
  const Tensor bf16 = run_one(*model, input);
  EXPECT_FALSE(model->set_float_leading_convolutions(4).ok());  // the model has three
  EXPECT_FALSE(model->set_float_leading_convolutions(-1).ok());
  EXPECT_EQ(run_one(*model, input).data, bf16.data);  // the failures changed nothing
  // All three in f32: every value between them is float too, the f32 plan's steps and bits.
  ASSERT_TRUE(succeeded(model->set_float_leading_convolutions(3)));
  EXPECT_EQ(run_one(*model, input).data, f32.data);
  // The first in f32: the result is neither, and within bf16's tolerance of f32.
  ASSERT_TRUE(succeeded(model->set_float_leading_convolutions(1)));
  const Tensor mixed = run_one(*model, input);
  const difference from_f32 = compare(mixed, f32), from_bf16 = compare(mixed, bf16);
  EXPECT_GT(from_f32.changed, from_f32.nonzero / 2);
  EXPECT_GT(from_bf16.changed, 0u);
  EXPECT_LE(from_f32.largest, 0.03f * from_f32.magnitude);
  // Instances keep the count.
  EXPECT_EQ(run_one(*model->instance(), input).data, mixed.data);
  ASSERT_TRUE(succeeded(model->set_float_leading_convolutions(0)));
  EXPECT_EQ(run_one(*model, input).data, bf16.data);
}

// --- The detection model in bf16 against f32 on a synthetic page. ---

TEST(bf16_detector, finds_the_text_that_f32_finds_with_the_same_bits_at_any_thread_count) {
  if (!cpu_runs_natively(precision::bf16)) GTEST_SKIP() << kNoBf16;
  result<std::unique_ptr<Model>> loaded =
      Model::load_file(std::string(OSTREL_MODEL_DIR) + "/ch_PP-OCRv4_det_infer.onnx");
  ASSERT_TRUE(loaded.ok()) << loaded.why().message();
  const std::unique_ptr<Model> model = std::move(loaded).value();
  using synthetic_text::scene;
  const std::vector<scene> page{
      {320, 160, {{"ORDER 48213", 10, 12, 3}, {"ROOM 404 LEVEL 3", 20, 70, 2}, {"XYZ", 200, 110, 4}}}};
  const Tensor input = synthetic_text::make_input(page, synthetic_text::normalization::detector);
  const Tensor f32 = run_one(*model, input);
  ASSERT_TRUE(succeeded(model->set_precision(precision::bf16)));
  const Tensor bf16 = run_one(*model, input);
  const difference d = compare(bf16, f32);
  EXPECT_GT(d.changed, d.nonzero / 2);
  // The map is thresholded at 0.3: text pixels agree but for part of a rim one pixel wide around the strokes, and
  // the mean change is small.
  const map_agreement a = agreement_at(0.3f, bf16, f32);
  ASSERT_GT(a.text, 1000u);
  EXPECT_LE(a.disagree, a.text / 50) << "of " << a.text << " text pixels";
  EXPECT_LE(a.mean_change, 0.005) << "largest difference " << d.largest;
  for (const int threads : {2, 3, 4, 8}) {
    model->set_threads(threads);
    EXPECT_EQ(run_one(*model, input).data, bf16.data) << threads << " threads";
  }
}

}  // namespace
}  // namespace runner::testing
