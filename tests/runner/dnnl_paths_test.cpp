// The oneDNN paths (convolution, transposed convolution, pooling, matrix product) against the scalar references
// on odd shapes, and every light operation fed from a convolution's blocked output against the same operation
// fed a row-major copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <dnnl.hpp>
#include <map>
#include <string_view>

#include "runner/reference/reference.h"
#include "tests/runner/graph_builder.h"

namespace runner::testing {
namespace {

// Float sums in another order: the references accumulate in double, oneDNN in float with FMA.
constexpr float tolerance = 1e-4f;

void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t bad = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    if (std::fabs(got[k] - want[k]) > tolerance * std::max(1.0f, std::fabs(want[k]))) {
      if (++bad <= 5) ADD_FAILURE() << what << ": at " << k << " got " << got[k] << " want " << want[k];
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

Tensor run_one(Model& model, const std::vector<Tensor>& inputs, size_t output = 0) {
  std::vector<Tensor> outs;
  EXPECT_TRUE(succeeded(model.run(inputs, outs)));
  return outs.size() > output ? outs[output] : Tensor{};
}

struct conv_case {
  std::string label;
  std::vector<int64_t> x;  // N, C, H, W
  int64_t maps, group, kh, kw;
  reference::conv_params p;
  bool transposed = false;
};

std::ostream& operator<<(std::ostream& os, const conv_case& c) { return os << c.label; }

reference::conv_params params(int64_t group, int64_t sh, int64_t sw, int64_t pt, int64_t pl, int64_t pb, int64_t pr,
                              int64_t dh = 1, int64_t dw = 1, int64_t oph = 0, int64_t opw = 0) {
  reference::conv_params p;
  p.group = group;
  p.sh = sh;
  p.sw = sw;
  p.pt = pt;
  p.pl = pl;
  p.pb = pb;
  p.pr = pr;
  p.dh = dh;
  p.dw = dw;
  p.oph = oph;
  p.opw = opw;
  return p;
}

class conv_paths : public ::testing::TestWithParam<conv_case> {};

TEST_P(conv_paths, match_the_reference) {
  const conv_case& c = GetParam();
  const int64_t channels = c.x[1];
  const std::vector<int64_t> ws = c.transposed ? std::vector<int64_t>{channels, c.maps / c.group, c.kh, c.kw}
                                               : std::vector<int64_t>{c.maps, channels / c.group, c.kh, c.kw};
  const std::vector<float> w = pseudo_random(ws[0] * ws[1] * ws[2] * ws[3], 7);
  const std::vector<float> b = pseudo_random(c.maps, 11);
  const std::vector<float> x = pseudo_random(c.x[0] * c.x[1] * c.x[2] * c.x[3], 3);
  model_graph net;
  net.inputs = {{"x", {-1, channels, -1, -1}}};
  net.initializers = {float_tensor("w", ws, w), float_tensor("b", {c.maps}, b)};
  std::vector<onnx::AttributeProto> attrs = {
      attr_i("group", c.group), attr_ints("kernel_shape", {c.kh, c.kw}), attr_ints("strides", {c.p.sh, c.p.sw}),
      attr_ints("pads", {c.p.pt, c.p.pl, c.p.pb, c.p.pr}), attr_ints("dilations", {c.p.dh, c.p.dw})};
  if (c.transposed) attrs.push_back(attr_ints("output_padding", {c.p.oph, c.p.opw}));
  net.nodes = {make_node(c.transposed ? "ConvTranspose" : "Conv", {"x", "w", "b"}, {"y"}, attrs)};
  net.outputs = {"y"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  std::vector<int64_t> ys;
  const std::vector<float> want =
      c.transposed ? reference::conv_transpose(x, c.x, w, ws, b, c.p, ys) : reference::conv(x, c.x, w, ws, b, c.p, ys);
  const Tensor got = run_one(*model, {Tensor{c.x, x}});
  EXPECT_EQ(got.shape, ys);
  expect_close(got.data, want, c.label);
}

INSTANTIATE_TEST_SUITE_P(
    runner, conv_paths,
    ::testing::Values(
        conv_case{"pointwise_odd_channels", {1, 5, 9, 11}, 7, 1, 1, 1, params(1, 1, 1, 0, 0, 0, 0)},
        conv_case{"stem_3x3_stride_2", {1, 3, 17, 23}, 16, 1, 3, 3, params(1, 2, 2, 1, 1, 1, 1)},
        // 3x3 stride 2 from at most 4 channels to at most 16 maps: at AVX-512 the hand-written step
        // (runner/ops/conv_stem.h), at even and odd sizes, one pixel wide or high, several images, a partial group of
        // pixels; 5 channels and 17 maps go to oneDNN.
        conv_case{"stem_3x3_stride_2_to_8_maps_even", {2, 3, 16, 38}, 8, 1, 3, 3, params(1, 2, 2, 1, 1, 1, 1)},
        conv_case{"stem_3x3_stride_2_one_channel_one_column", {1, 1, 9, 1}, 5, 1, 3, 3, params(1, 2, 2, 1, 1, 1, 1)},
        conv_case{"stem_3x3_stride_2_four_channels_one_row", {1, 4, 1, 67}, 13, 1, 3, 3, params(1, 2, 2, 1, 1, 1, 1)},
        conv_case{"stem_3x3_stride_2_two_channels", {3, 2, 6, 5}, 16, 1, 3, 3, params(1, 2, 2, 1, 1, 1, 1)},
        conv_case{"stem_3x3_stride_2_five_channels", {1, 5, 7, 9}, 16, 1, 3, 3, params(1, 2, 2, 1, 1, 1, 1)},
        conv_case{"stem_3x3_stride_2_to_17_maps", {1, 3, 7, 9}, 17, 1, 3, 3, params(1, 2, 2, 1, 1, 1, 1)},
        conv_case{"depthwise_5x5", {1, 12, 13, 9}, 12, 12, 5, 5, params(12, 1, 1, 2, 2, 2, 2)},
        conv_case{"depthwise_stride_2_by_1", {2, 20, 12, 10}, 20, 20, 3, 3, params(20, 2, 1, 1, 1, 1, 1)},
        conv_case{"two_groups", {1, 6, 8, 7}, 10, 2, 3, 3, params(2, 1, 1, 1, 1, 1, 1)},
        conv_case{"dilated", {1, 4, 11, 12}, 6, 1, 3, 3, params(1, 1, 1, 2, 2, 2, 2, 2, 2)},
        conv_case{"one_by_three_side_pads", {1, 9, 1, 15}, 5, 1, 1, 3, params(1, 1, 1, 0, 1, 0, 1)},
        // 1x1 (on maps of at most 4096 pixels) and 1x3 padded left and right: at AVX-512 the hand-written step
        // (runner/ops/conv_rows.h), whose rows end in a partial group of pixels, are one or two pixels wide, or several
        // rows and images, with maps filling 1 to 4 vectors, the last partly, or more than one group of 64; a 1x1 on a
        // larger map is oneDNN's.
        conv_case{"one_by_three_to_60_maps", {1, 37, 1, 29}, 60, 1, 1, 3, params(1, 1, 1, 0, 1, 0, 1)},
        conv_case{"one_by_three_to_64_maps_one_pixel", {1, 20, 1, 1}, 64, 1, 1, 3, params(1, 1, 1, 0, 1, 0, 1)},
        conv_case{"one_by_three_to_33_maps_two_pixels", {2, 17, 1, 2}, 33, 1, 1, 3, params(1, 1, 1, 0, 1, 0, 1)},
        conv_case{"one_by_three_to_16_maps_rows", {2, 8, 3, 13}, 16, 1, 1, 3, params(1, 1, 1, 0, 1, 0, 1)},
        conv_case{"one_by_three_to_65_maps", {1, 6, 1, 9}, 65, 1, 1, 3, params(1, 1, 1, 0, 1, 0, 1)},
        conv_case{"one_by_three_to_150_maps", {1, 10, 2, 7}, 150, 1, 1, 3, params(1, 1, 1, 0, 1, 0, 1)},
        conv_case{"one_by_one_to_24_maps", {2, 13, 5, 27}, 24, 1, 1, 1, params(1, 1, 1, 0, 0, 0, 0)},
        conv_case{"one_by_one_to_129_maps", {1, 70, 3, 11}, 129, 1, 1, 1, params(1, 1, 1, 0, 0, 0, 0)},
        conv_case{"one_by_one_to_4_maps_one_pixel", {1, 3, 1, 1}, 4, 1, 1, 1, params(1, 1, 1, 0, 0, 0, 0)},
        conv_case{"one_by_one_to_48_maps_rows", {1, 32, 9, 23}, 48, 1, 1, 1, params(1, 1, 1, 0, 0, 0, 0)},
        conv_case{"one_by_one_past_the_step", {1, 6, 65, 64}, 20, 1, 1, 1, params(1, 1, 1, 0, 0, 0, 0)},
        conv_case{"uneven_pads", {1, 3, 7, 6}, 4, 1, 3, 3, params(1, 2, 2, 0, 1, 2, 0)},
        // 3x3 stride 1 to 24 and 40 maps: at AVX-512 the hand-written step (runner/ops/conv_3x3.h), whose rows end
        // in a partial group of 16 pixels, or are one pixel wide or high, with channels that fill no whole vector.
        conv_case{"dense_3x3_to_24_maps_odd_width", {1, 13, 7, 21}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"dense_3x3_to_24_maps_wide", {2, 96, 5, 37}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"dense_3x3_to_24_maps_from_31_channels", {2, 31, 5, 37}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"dense_3x3_to_24_maps_one_column", {1, 7, 6, 1}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"dense_3x3_to_24_maps_one_row", {3, 9, 1, 17}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"dense_3x3_to_40_maps", {1, 11, 5, 19}, 40, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        // From 32 channels up, to 24 maps: the Winograd step (runner/ops/conv_3x3_winograd.h), whose 2x2 blocks
        // overhang an odd width or height, whose rows of blocks end in a partial group of 16, one pixel wide or high.
        conv_case{"winograd_3x3_odd_sides", {1, 40, 7, 67}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"winograd_3x3_one_column", {2, 32, 6, 1}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"winograd_3x3_one_row", {3, 48, 1, 33}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"winograd_3x3_even_sides", {1, 96, 8, 32}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        // Four rows of blocks an image, two images: the input rows one row of blocks shares with the next.
        conv_case{"winograd_3x3_tall", {2, 32, 14, 9}, 24, 1, 3, 3, params(1, 1, 1, 1, 1, 1, 1)},
        conv_case{"transposed_2x2_stride_2", {1, 24, 5, 7}, 1, 1, 2, 2, params(1, 2, 2, 0, 0, 0, 0), true},
        conv_case{"transposed_2x2_stride_2_wide", {2, 5, 4, 3}, 3, 1, 2, 2, params(1, 2, 2, 0, 0, 0, 0), true},
        conv_case{"transposed_2x2_stride_2_blocked", {2, 24, 5, 6}, 16, 1, 2, 2, params(1, 2, 2, 0, 0, 0, 0), true},
        conv_case{
            "transposed_2x2_stride_2_two_16_blocks", {1, 16, 3, 5}, 32, 1, 2, 2, params(1, 2, 2, 0, 0, 0, 0), true},
        conv_case{"transposed_2x2_stride_2_half_blocks", {1, 8, 4, 3}, 12, 1, 2, 2, params(1, 2, 2, 0, 0, 0, 0), true},
        conv_case{"transposed_1x1_one_pixel", {2, 5, 1, 1}, 6, 1, 1, 1, params(1, 1, 1, 0, 0, 0, 0), true},
        conv_case{"transposed_3x2_stride_3x2", {1, 7, 3, 4}, 8, 1, 3, 2, params(1, 3, 2, 0, 0, 0, 0), true},
        conv_case{"transposed_3x3_padded", {1, 4, 5, 6}, 6, 1, 3, 3, params(1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1), true},
        conv_case{"transposed_grouped", {1, 6, 4, 4}, 4, 2, 2, 2, params(2, 2, 2, 0, 0, 0, 0), true}),
    [](const ::testing::TestParamInfo<conv_case>& info) { return info.param.label; });

struct pool_case {
  std::string label;
  std::string op;
  reference::pool_kind kind;
  std::vector<int64_t> x;
  int64_t kh, kw;
  reference::conv_params p;
  bool ceil_mode = false;
};

std::ostream& operator<<(std::ostream& os, const pool_case& c) { return os << c.label; }

class pool_paths : public ::testing::TestWithParam<pool_case> {};

TEST_P(pool_paths, match_the_reference) {
  const pool_case& c = GetParam();
  const std::vector<float> x = pseudo_random(c.x[0] * c.x[1] * c.x[2] * c.x[3], 5);
  model_graph net;
  net.inputs = {{"x", c.x}};
  std::vector<onnx::AttributeProto> attrs = {
      attr_ints("kernel_shape", {c.kh, c.kw}), attr_ints("strides", {c.p.sh, c.p.sw}),
      attr_ints("pads", {c.p.pt, c.p.pl, c.p.pb, c.p.pr}), attr_i("ceil_mode", c.ceil_mode ? 1 : 0)};
  if (c.kind == reference::pool_kind::average_include_pad) attrs.push_back(attr_i("count_include_pad", 1));
  if (c.op == "GlobalAveragePool") attrs.clear();  // the window is the whole map
  net.nodes = {make_node(c.op, {"x"}, {"y"}, attrs)};
  net.outputs = {"y"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  std::vector<int64_t> ys;
  const std::vector<float> want = reference::pool(x, c.x, c.kind, c.kh, c.kw, c.p, c.ceil_mode, ys);
  const Tensor got = run_one(*model, {Tensor{c.x, x}});
  EXPECT_EQ(got.shape, ys);
  expect_close(got.data, want, c.label);
}

INSTANTIATE_TEST_SUITE_P(runner, pool_paths,
                         ::testing::Values(pool_case{"max_3x3_stride_2_padded",
                                                     "MaxPool",
                                                     reference::pool_kind::max,
                                                     {1, 10, 7, 9},
                                                     3,
                                                     3,
                                                     params(1, 2, 2, 1, 1, 1, 1)},
                                           pool_case{"max_ceil_mode",
                                                     "MaxPool",
                                                     reference::pool_kind::max,
                                                     {1, 3, 7, 8},
                                                     2,
                                                     2,
                                                     params(1, 2, 2, 0, 0, 0, 0),
                                                     true},
                                           pool_case{"average_exclude_pad",
                                                     "AveragePool",
                                                     reference::pool_kind::average_exclude_pad,
                                                     {2, 5, 6, 7},
                                                     3,
                                                     3,
                                                     params(1, 2, 2, 1, 1, 1, 1)},
                                           pool_case{"average_include_pad",
                                                     "AveragePool",
                                                     reference::pool_kind::average_include_pad,
                                                     {1, 5, 6, 7},
                                                     3,
                                                     3,
                                                     params(1, 2, 2, 1, 1, 1, 1)},
                                           pool_case{"average_ceil_mode_exclude_pad",
                                                     "AveragePool",
                                                     reference::pool_kind::average_exclude_pad,
                                                     {1, 4, 7, 5},
                                                     2,
                                                     2,
                                                     params(1, 2, 2, 0, 0, 0, 0),
                                                     true},
                                           pool_case{"average_3x2_window",
                                                     "AveragePool",
                                                     reference::pool_kind::average_exclude_pad,
                                                     {1, 9, 3, 40},
                                                     3,
                                                     2,
                                                     params(1, 3, 2, 0, 0, 0, 0)},
                                           pool_case{"global_average",
                                                     "GlobalAveragePool",
                                                     reference::pool_kind::average_exclude_pad,
                                                     {2, 24, 37, 61},
                                                     37,
                                                     61,
                                                     params(1, 1, 1, 0, 0, 0, 0)}),
                         [](const ::testing::TestParamInfo<pool_case>& info) { return info.param.label; });

TEST(mat_mul_paths, constant_weights_with_bias_and_two_data_operands) {
  const std::vector<float> a = pseudo_random(2 * 3 * 5, 1), w = pseudo_random(5 * 7, 2), bias = pseudo_random(7, 3);
  model_graph net;
  net.inputs = {{"a", {2, 3, 5}}, {"q", {2, 4, 3, 6}}, {"k", {2, 4, 6, 5}}};
  net.initializers = {float_tensor("w", {5, 7}, w), float_tensor("bias", {7}, bias)};
  net.nodes = {make_node("MatMul", {"a", "w"}, {"p"}), make_node("Add", {"p", "bias"}, {"y"}),
               make_node("MatMul", {"q", "k"}, {"z"})};
  net.outputs = {"y", "z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  const std::vector<float> q = pseudo_random(2 * 4 * 3 * 6, 4), k = pseudo_random(2 * 4 * 6 * 5, 5);
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(model->run({Tensor{{2, 3, 5}, a}, Tensor{{2, 4, 3, 6}, q}, Tensor{{2, 4, 6, 5}, k}}, outs)));
  std::vector<float> want = reference::mat_mul(a, w, 2, 3, 5, 7, true);
  for (size_t r = 0; r < want.size(); ++r) want[r] += bias[r % 7];
  EXPECT_EQ(outs[0].shape, (std::vector<int64_t>{2, 3, 7}));
  expect_close(outs[0].data, want, "MatMul + bias");
  EXPECT_EQ(outs[1].shape, (std::vector<int64_t>{2, 4, 3, 5}));
  expect_close(outs[1].data, reference::mat_mul(q, k, 8, 3, 6, 5, false), "batched MatMul");
}

// A product by a constant matrix runs on the matrix reordered into blocks: it must give the bits of the same product
// by the matrix given as data, row-major, over several blocks and part blocks (inner 40 = 2 x 16 + 8, 150 columns =
// 2 x 64 + 22), with rows from one batch dimension and from two.
TEST(mat_mul_paths, constant_weights_give_the_bits_of_the_same_weights_given_as_data) {
  const std::vector<float> w = pseudo_random(40 * 150, 7);
  for (const std::vector<int64_t>& a_shape : {std::vector<int64_t>{1, 37, 40}, std::vector<int64_t>{3, 5, 40}}) {
    model_graph constant_net, data_net;
    constant_net.inputs = {{"a", a_shape}};
    constant_net.initializers = {float_tensor("w", {40, 150}, w)};
    constant_net.nodes = {make_node("MatMul", {"a", "w"}, {"y"})};
    constant_net.outputs = {"y"};
    data_net.inputs = {{"a", a_shape}, {"w", {40, 150}}};
    data_net.nodes = {make_node("MatMul", {"a", "w"}, {"y"})};
    data_net.outputs = {"y"};
    std::unique_ptr<Model> by_constant = build_model(constant_net), by_data = build_model(data_net);
    ASSERT_NE(by_constant, nullptr);
    ASSERT_NE(by_data, nullptr);
    const std::vector<float> a = pseudo_random(static_cast<size_t>(a_shape[0] * a_shape[1] * 40), 8);
    std::vector<Tensor> got, want;
    ASSERT_TRUE(succeeded(by_constant->run({Tensor{a_shape, a}}, got)));
    ASSERT_TRUE(succeeded(by_data->run({Tensor{a_shape, a}, Tensor{{40, 150}, w}}, want)));
    EXPECT_EQ(got[0].shape, (std::vector<int64_t>{a_shape[0], a_shape[1], 150}));
    EXPECT_EQ(got[0].data, want[0].data) << "rows " << a_shape[0] << " x " << a_shape[1];
    expect_close(got[0].data, reference::mat_mul(a, w, 1, a_shape[0] * a_shape[1], 40, 150, false), "MatMul");
  }
}

// A light operation reading a convolution's output (kept in oneDNN's blocked layout, channels not a multiple of
// the block in one case) must give what it gives on a row-major copy of the same values.
struct chain_case {
  std::string label;
  std::string op;
  std::vector<onnx::AttributeProto> attrs;
  // Inputs of the operation: "y" is the convolution output; "gate" is a data input of [N, C, 1, 1]; other
  // names are initializers listed in `constants`.
  std::vector<std::string> inputs;
  std::vector<onnx::TensorProto> constants;
  int64_t opset = 11;
};

std::ostream& operator<<(std::ostream& os, const chain_case& c) { return os << c.label; }

class blocked_inputs : public ::testing::TestWithParam<std::tuple<chain_case, int64_t>> {};

TEST_P(blocked_inputs, give_the_row_major_result) {
  // Not a structured binding: the lambda below captures these (clang 14 cannot capture bindings).
  const chain_case& c = std::get<0>(GetParam());
  const int64_t channels = std::get<1>(GetParam());
  const int64_t n = 1, h = 6, w = 10;
  const std::vector<float> x = pseudo_random(n * 3 * h * w, 9);
  const std::vector<float> gate = pseudo_random(n * channels, 10);
  auto build = [&](bool through_conv) {
    model_graph net;
    net.opset = c.opset;
    net.inputs = {{"x", {n, through_conv ? 3 : channels, h, w}}, {"gate", {n, channels, 1, 1}}};
    net.initializers = c.constants;
    if (c.op == "BatchNormalization") {
      // One parameter per channel of this run.
      net.initializers = {float_tensor("s", {channels}, pseudo_random(channels, 1)),
                          float_tensor("b", {channels}, pseudo_random(channels, 2)),
                          float_tensor("m", {channels}, pseudo_random(channels, 3)),
                          float_tensor("v", {channels}, std::vector<float>(channels, 2.0f))};
    }
    const std::vector<std::string>& ins = c.inputs;
    if (through_conv) {
      net.initializers.push_back(float_tensor("w", {channels, 3, 3, 3}, pseudo_random(channels * 27, 8)));
      net.nodes.push_back(
          make_node("Conv", {"x", "w"}, {"y"}, {attr_ints("kernel_shape", {3, 3}), attr_ints("pads", {1, 1, 1, 1})}));
    } else {
      net.nodes.push_back(make_node("Identity", {"x"}, {"y"}));
    }
    net.nodes.push_back(make_node(c.op, ins, {"z"}, c.attrs));
    // The convolution output is a graph output too, so nothing fuses into the convolution.
    net.outputs = {"y", "z"};
    return build_model(net);
  };
  std::unique_ptr<Model> fused = build(true);
  std::unique_ptr<Model> plain = build(false);
  ASSERT_NE(fused, nullptr);
  ASSERT_NE(plain, nullptr);
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(fused->run({Tensor{{n, 3, h, w}, x}, Tensor{{n, channels, 1, 1}, gate}}, outs)));
  const Tensor y = outs[0];
  const Tensor z = outs[1];
  ASSERT_TRUE(succeeded(plain->run({y, Tensor{{n, channels, 1, 1}, gate}}, outs)));
  EXPECT_EQ(z.shape, outs[1].shape);
  expect_close(z.data, outs[1].data, c.label);
}

const std::vector<chain_case> chains = {
    {"relu", "Relu", {}, {"y"}, {}},
    {"sigmoid", "Sigmoid", {}, {"y"}, {}},
    {"hard_sigmoid", "HardSigmoid", {attr_f("alpha", 0.2f)}, {"y"}, {}},
    {"clip", "Clip", {attr_f("min", 0), attr_f("max", 0.5f)}, {"y"}, {}, 9},
    {"add_itself", "Add", {}, {"y", "y"}, {}},
    {"mul_channel_gate", "Mul", {}, {"y", "gate"}, {}},
    {"mul_gate_first", "Mul", {}, {"gate", "y"}, {}},
    {"sub_scalar", "Sub", {}, {"y", "k"}, {float_tensor("k", {1}, {0.25f})}},
    {"div_scalar", "Div", {}, {"y", "k"}, {float_tensor("k", {}, {4})}},
    {"pow_two", "Pow", {}, {"y", "k"}, {float_tensor("k", {}, {2})}},
    {"resize_double",
     "Resize",
     {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
      attr_s("nearest_mode", "floor")},
     {"y", "roi", "scales"},
     {float_tensor("roi", {0}, {}), float_tensor("scales", {4}, {1, 1, 2, 2})}},
    {"resize_one_and_a_half",
     "Resize",
     {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
      attr_s("nearest_mode", "floor")},
     {"y", "roi", "scales"},
     {float_tensor("roi", {0}, {}), float_tensor("scales", {4}, {1, 1, 1.5f, 1.5f})}},
    {"concat_channels", "Concat", {attr_i("axis", 1)}, {"y", "y"}, {}},
    {"concat_width", "Concat", {attr_i("axis", 3)}, {"y", "y"}, {}},
    {"global_average_pool", "GlobalAveragePool", {}, {"y"}, {}},
    {"average_pool", "AveragePool", {attr_ints("kernel_shape", {3, 2}), attr_ints("strides", {3, 2})}, {"y"}, {}},
    {"max_pool", "MaxPool", {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}, {"y"}, {}},
    {"reshape_flatten", "Reshape", {}, {"y", "shape"}, {int_tensor("shape", {3}, {0, 0, -1})}},
    {"transpose", "Transpose", {attr_ints("perm", {0, 2, 3, 1})}, {"y"}, {}},
    {"reduce_mean", "ReduceMean", {attr_ints("axes", {-1})}, {"y"}, {}},
    {"softmax", "Softmax", {attr_i("axis", 1)}, {"y"}, {}},
    {"slice_channels",
     "Slice",
     {attr_ints("starts", {1}), attr_ints("ends", {5}), attr_ints("axes", {1})},
     {"y"},
     {},
     9},
    {"batch_normalization", "BatchNormalization", {}, {"y", "s", "b", "m", "v"}, {}},
};

INSTANTIATE_TEST_SUITE_P(runner, blocked_inputs,
                         ::testing::Combine(::testing::ValuesIn(chains), ::testing::Values(int64_t{12}, int64_t{16})),
                         [](const ::testing::TestParamInfo<std::tuple<chain_case, int64_t>>& info) {
                           return std::get<0>(info.param).label + "_" + std::to_string(std::get<1>(info.param));
                         });

// A binary op of a convolution's blocked result and one value per channel (a gate or scale), for each op, a gate
// per image or shared, computed by a convolution (blocked) or given (row-major, of rank 4 or 3), and a channel
// count that pads the blocks (left to oneDNN).
struct gate_case {
  std::string label;
  std::string op;
  int64_t batch, gate_batch, channels;
  bool gate_from_conv;
  size_t gate_rank = 4;
};

std::ostream& operator<<(std::ostream& os, const gate_case& c) { return os << c.label; }

class channel_gates : public ::testing::TestWithParam<gate_case> {};

TEST_P(channel_gates, match_the_reference) {
  const gate_case& c = GetParam();
  const int64_t ch = c.channels, h = 3, w = 5;
  const std::vector<int64_t> xs = {c.batch, 3, h, w}, ys = {c.batch, ch, h, w};
  const std::vector<float> x = pseudo_random(c.batch * 3 * h * w, 1), wx = pseudo_random(ch * 3, 2),
                           g_in = pseudo_random(c.gate_batch * ch, 3), wg = pseudo_random(ch * ch, 4);
  std::vector<int64_t> gs = {c.gate_batch, ch, 1, 1};
  if (c.gate_rank == 3) gs = {ch, 1, 1};
  model_graph net;
  net.inputs = {{"x", xs}, {"g_in", gs}};
  net.initializers = {float_tensor("wx", {ch, 3, 1, 1}, wx), float_tensor("wg", {ch, ch, 1, 1}, wg)};
  net.nodes = {make_node("Conv", {"x", "wx"}, {"y"}),
               c.gate_from_conv ? make_node("Conv", {"g_in", "wg"}, {"g"}) : make_node("Identity", {"g_in"}, {"g"}),
               make_node(c.op, {"y", "g"}, {"z"})};
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  std::vector<int64_t> shape;
  const std::vector<float> y = reference::conv(x, xs, wx, {ch, 3, 1, 1}, {}, {}, shape);
  const std::vector<float> g = c.gate_from_conv ? reference::conv(g_in, gs, wg, {ch, ch, 1, 1}, {}, {}, shape) : g_in;
  std::vector<float> want(y.size());
  for (size_t k = 0; k < y.size(); ++k) {
    const int64_t image = static_cast<int64_t>(k) / (ch * h * w), channel = static_cast<int64_t>(k) / (h * w) % ch;
    const float gate = g[(c.gate_batch == 1 ? 0 : image) * ch + channel];
    want[k] = c.op == "Add" ? y[k] + gate : c.op == "Sub" ? y[k] - gate : c.op == "Mul" ? y[k] * gate : y[k] / gate;
  }
  const Tensor got = run_one(*model, {Tensor{xs, x}, Tensor{gs, g_in}});
  EXPECT_EQ(got.shape, ys);
  expect_close(got.data, want, c.label);
}

INSTANTIATE_TEST_SUITE_P(runner, channel_gates,
                         ::testing::Values(gate_case{"mul_computed_gate", "Mul", 1, 1, 16, true},
                                           gate_case{"mul_gate_per_image", "Mul", 2, 2, 16, true},
                                           gate_case{"mul_shared_gate_two_images", "Mul", 2, 1, 24, false},
                                           gate_case{"add_row_major_gate", "Add", 1, 1, 8, false},
                                           gate_case{"sub_gate_of_rank_3", "Sub", 2, 1, 16, false, 3},
                                           gate_case{"div_computed_gate", "Div", 1, 1, 32, true},
                                           gate_case{"mul_padded_channels", "Mul", 1, 1, 12, true}),
                         [](const ::testing::TestParamInfo<gate_case>& info) { return info.param.label; });

// Channel concatenations of blocked convolution results: for one image the inputs are written in place inside the
// result, which must then live from the first input's writing (a large value dies in between: "b" is made through
// "t") to the last read of any input (here a step after the concatenation's only reader, with large values made in
// between that could take freed memory), and must not be done for an input already inside another concatenation, an
// input given twice, or several images (copied instead).
struct concat_case {
  std::string label;
  int64_t batch;
  std::vector<std::vector<std::string>> concats;  // of the convolution results a, b, c, into z0, z1, ...
};

std::ostream& operator<<(std::ostream& os, const concat_case& c) { return os << c.label; }

class channel_concats : public ::testing::TestWithParam<concat_case> {};

std::string numbered(char prefix, size_t k) {
  std::string name(1, prefix);
  name += std::to_string(k);
  return name;
}

TEST_P(channel_concats, match_the_reference) {
  const concat_case& c = GetParam();
  const int64_t ch = 8, h = 5, w = 7;
  const std::vector<int64_t> xs = {c.batch, ch, h, w}, ws = {ch, ch, 1, 1}, wide_ws = {4 * ch, ch, 1, 1},
                             narrow_ws = {ch, 4 * ch, 1, 1};
  const std::vector<float> x = pseudo_random(c.batch * ch * h * w, 1), wa = pseudo_random(ch * ch, 2),
                           wc = pseudo_random(ch * ch, 3), wide = pseudo_random(4 * ch * ch, 4),
                           narrow = pseudo_random(4 * ch * ch, 5);
  model_graph net;
  net.inputs = {{"x", xs}};
  net.initializers = {float_tensor("wa", ws, wa), float_tensor("wc", ws, wc), float_tensor("wide", wide_ws, wide),
                      float_tensor("narrow", narrow_ws, narrow)};
  net.nodes = {make_node("Conv", {"x", "wa"}, {"a"}), make_node("Conv", {"x", "wide"}, {"t"}),
               make_node("Conv", {"t", "narrow"}, {"b"}), make_node("Conv", {"x", "wc"}, {"c"})};
  std::map<std::string, std::vector<float>> want;
  std::vector<int64_t> ys, ts;
  const reference::conv_params p;
  want["a"] = reference::conv(x, xs, wa, ws, {}, p, ys);
  want["b"] = reference::conv(reference::conv(x, xs, wide, wide_ws, {}, p, ts), ts, narrow, narrow_ws, {}, p, ys);
  want["c"] = reference::conv(x, xs, wc, ws, {}, p, ys);
  // Each concatenation is read by one convolution (its result the graph's output), so that its place can be freed.
  std::vector<std::vector<float>> outputs;
  for (size_t k = 0; k < c.concats.size(); ++k) {
    const std::string z = numbered('z', k);
    net.nodes.push_back(make_node("Concat", c.concats[k], {z}, {attr_i("axis", 1)}));
    std::vector<float> joined;
    for (int64_t i = 0; i < c.batch; ++i)
      for (const std::string& in : c.concats[k]) {
        const auto& v = want.at(in);
        const int64_t per_image = static_cast<int64_t>(v.size()) / c.batch;
        joined.insert(joined.end(), v.begin() + i * per_image, v.begin() + (i + 1) * per_image);
      }
    const int64_t channels = static_cast<int64_t>(joined.size()) / (c.batch * h * w);
    const std::vector<int64_t> zs = {c.batch, channels, h, w}, reduce_ws = {ch, channels, 1, 1};
    const std::vector<float> reduce = pseudo_random(ch * channels, 10 + static_cast<uint32_t>(k));
    net.initializers.push_back(float_tensor(numbered('r', k), reduce_ws, reduce));
    net.nodes.push_back(make_node("Conv", {z, numbered('r', k)}, {numbered('y', k)}));
    net.outputs.push_back(numbered('y', k));
    want[z] = joined;
    outputs.push_back(reference::conv(joined, zs, reduce, reduce_ws, {}, p, ys));
  }
  // Large values after the concatenations, then a read of "a": its place must not have been reused meanwhile.
  net.nodes.push_back(make_node("Conv", {"c", "wide"}, {"big"}));
  net.nodes.push_back(make_node("Conv", {"big", "narrow"}, {"back"}));
  // A product, not an Add, which the convolution before it would take as a post-op reading "a" as it writes.
  net.nodes.push_back(make_node("Mul", {"a", "back"}, {"late"}));
  net.outputs.push_back("late");
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  std::vector<float> late =
      reference::conv(reference::conv(want.at("c"), xs, wide, wide_ws, {}, p, ts), ts, narrow, narrow_ws, {}, p, ys);
  for (size_t k = 0; k < late.size(); ++k) late[k] *= want.at("a")[k];
  outputs.push_back(late);
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(model->run({Tensor{xs, x}}, outs)));
  ASSERT_EQ(outs.size(), outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) expect_close(outs[k].data, outputs[k], numbered('y', k));
}

INSTANTIATE_TEST_SUITE_P(runner, channel_concats,
                         ::testing::Values(concat_case{"two", 1, {{"a", "b"}}},
                                           concat_case{"three_reversed", 1, {{"c", "b", "a"}}},
                                           concat_case{"one_input_twice", 1, {{"a", "b", "a"}}},
                                           concat_case{"nested", 1, {{"a", "b"}, {"z0", "c"}}},
                                           concat_case{"shared_input", 1, {{"a", "b"}, {"c", "a"}}},
                                           concat_case{"two_images", 2, {{"a", "b", "c"}}}),
                         [](const ::testing::TestParamInfo<concat_case>& info) { return info.param.label; });

// Steps that may write their result over a dead input's buffer (elementwise activations, binary ops, channel
// gates, the enlarging Add) and the freeing of a buffer right after its last reader: each graph starts from the
// blocked 1x1 convolutions a = Conv(x, wa), b = Conv(x, wb) and s = Conv(xs, ws) (s at half the size) and is
// checked against plain loops. Where an input is read later or is a graph output, writing over it changes the
// result; where nothing reads it again, the buffers must fit in fewer places than out of place.
struct buffer_reuse_case {
  std::string label;
  std::vector<onnx::NodeProto> nodes;
  std::vector<std::string> outputs;
  // When positive: the arena holds fewer bytes than this many values of a's size (what out of place needs).
  int max_values = 0;
};

std::ostream& operator<<(std::ostream& os, const buffer_reuse_case& c) { return os << c.label; }

class buffer_reuse : public ::testing::TestWithParam<buffer_reuse_case> {};

// The value of every node of `nodes` on 4-D row-major values, for the few operations these graphs use.
void evaluate(const std::vector<onnx::NodeProto>& nodes, std::map<std::string, Tensor>& values,
              const std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>>& weights) {
  for (const onnx::NodeProto& n : nodes) {
    const Tensor& x = values.at(n.input(0));
    const int64_t channels = x.shape[1], plane = x.shape[2] * x.shape[3];
    Tensor y{x.shape, x.data};
    const std::string& op = n.op_type();
    if (op == "Conv") {
      const auto& [ws, w] = weights.at(n.input(1));
      y.data = reference::conv(x.data, x.shape, w, ws, {}, reference::conv_params{}, y.shape);
    } else if (op == "ConvTranspose") {  // 2x2, stride 2
      const auto& [ws, w] = weights.at(n.input(1));
      y.data = reference::conv_transpose(x.data, x.shape, w, ws, {}, params(1, 2, 2, 0, 0, 0, 0), y.shape);
    } else if (op == "Concat") {  // of channels
      for (int k = 1; k < n.input_size(); ++k) {
        const Tensor& more = values.at(n.input(k));
        y.data.insert(y.data.end(), more.data.begin(), more.data.end());
        y.shape[1] += more.shape[1];
      }
    } else if (op == "GlobalAveragePool") {
      y.shape = {1, channels, 1, 1};
      y.data.assign(channels, 0.0f);
      for (int64_t c = 0; c < channels; ++c) {
        double sum = 0;
        for (int64_t k = 0; k < plane; ++k) sum += x.data[c * plane + k];
        y.data[c] = static_cast<float>(sum / plane);
      }
    } else if (op == "Relu" || op == "Sigmoid") {
      for (float& v : y.data) v = op == "Relu" ? std::max(v, 0.0f) : 1.0f / (1.0f + std::exp(-v));
    } else if (op == "Resize") {  // nearest, twice the size
      y.shape = {1, channels, 2 * x.shape[2], 2 * x.shape[3]};
      y.data.resize(4 * x.data.size());
      for (int64_t c = 0; c < channels; ++c)
        for (int64_t h = 0; h < y.shape[2]; ++h)
          for (int64_t w = 0; w < y.shape[3]; ++w)
            y.data[(c * y.shape[2] + h) * y.shape[3] + w] = x.data[(c * x.shape[2] + h / 2) * x.shape[3] + w / 2];
    } else {  // Mul, Add, Sub of two values, the second of the same shape or one per channel
      const Tensor& other = values.at(n.input(1));
      const bool per_channel = other.data.size() == static_cast<size_t>(channels);
      for (size_t k = 0; k < y.data.size(); ++k) {
        const float b = other.data[per_channel ? k / plane : k];
        y.data[k] = op == "Mul" ? y.data[k] * b : op == "Add" ? y.data[k] + b : y.data[k] - b;
      }
    }
    values[n.output(0)] = y;
  }
}

TEST_P(buffer_reuse, keeps_inputs_still_read_and_shares_dead_ones) {
  const buffer_reuse_case& c = GetParam();
  const int64_t ch = 16, h = 32, w = 32;
  const std::vector<int64_t> xs = {1, 1, h, w}, small = {1, 1, h / 2, w / 2};
  const std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> weights = {
      {"wa", {{ch, 1, 1, 1}, pseudo_random(ch, 2)}},
      {"wb", {{ch, 1, 1, 1}, pseudo_random(ch, 3)}},
      {"ws", {{ch, 1, 1, 1}, pseudo_random(ch, 4)}},
      {"wd", {{2 * ch, ch, 1, 1}, pseudo_random(2 * ch * ch, 5)}},
      {"we", {{2 * ch, 2 * ch, 1, 1}, pseudo_random(4 * ch * ch, 8)}},
      {"wg", {{3 * ch, ch, 1, 1}, pseudo_random(3 * ch * ch, 9)}},
      {"wh", {{ch, 3 * ch, 1, 1}, pseudo_random(3 * ch * ch, 10)}},
      {"wt", {{ch, ch, 2, 2}, pseudo_random(4 * ch * ch, 11)}}};
  // The half-size input only where s is read: an input no node reads holds its place to the end.
  const bool reads_s = std::any_of(c.nodes.begin(), c.nodes.end(), [](const onnx::NodeProto& n) {
    return std::find(n.input().begin(), n.input().end(), "s") != n.input().end();
  });
  model_graph net;
  net.inputs = {{"x", xs}};
  for (const auto& [name, weight] : weights)
    net.initializers.push_back(float_tensor(name, weight.first, weight.second));
  net.initializers.push_back(float_tensor("roi", {0}, {}));
  net.initializers.push_back(float_tensor("twice", {4}, {1, 1, 2, 2}));
  std::vector<onnx::NodeProto> nodes = {make_node("Conv", {"x", "wa"}, {"a"}), make_node("Conv", {"x", "wb"}, {"b"})};
  if (reads_s) {
    net.inputs.push_back({"xs", small});
    nodes.push_back(make_node("Conv", {"xs", "ws"}, {"s"}));
  }
  nodes.insert(nodes.end(), c.nodes.begin(), c.nodes.end());
  net.nodes = nodes;
  net.outputs = c.outputs;
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  const Tensor x{xs, pseudo_random(h * w, 6)}, x_small{small, pseudo_random(h * w / 4, 7)};
  std::map<std::string, Tensor> want = {{"x", x}, {"xs", x_small}};
  evaluate(nodes, want, weights);
  std::vector<Tensor> ins{x};
  if (reads_s) ins.push_back(x_small);
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(model->run(ins, outs)));
  ASSERT_EQ(outs.size(), c.outputs.size());
  for (size_t k = 0; k < outs.size(); ++k) {
    EXPECT_EQ(outs[k].shape, want.at(c.outputs[k]).shape) << c.outputs[k];
    expect_close(outs[k].data, want.at(c.outputs[k]).data, c.label + " " + c.outputs[k]);
  }
  const size_t value_bytes = ch * h * w * sizeof(float);
  // The counts assume convolutions in channel blocks, as oneDNN runs them from AVX on; below it takes kernels
  // with other layouts, reorders and scratchpads, whose sizes say nothing of the placement.
  if (c.max_values > 0 && dnnl::get_effective_cpu_isa() >= dnnl::cpu_isa::avx) {
    EXPECT_LT(model->arena_bytes(), c.max_values * value_bytes);
  }
}

const onnx::AttributeProto nearest_mode[] = {
    attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"), attr_s("nearest_mode", "floor")};

onnx::NodeProto doubled(const std::string& in, const std::string& out) {
  return make_node("Resize", {in, "roi", "twice"}, {out}, {std::begin(nearest_mode), std::end(nearest_mode)});
}

INSTANTIATE_TEST_SUITE_P(
    runner, buffer_reuse,
    ::testing::Values(
        // a and b live while the product is made, which can take a's place; then one place for the rest.
        buffer_reuse_case{"product_and_activations_over_dead_inputs",
                          {make_node("Mul", {"a", "b"}, {"m"}), make_node("Relu", {"m"}, {"r"}),
                           make_node("Sigmoid", {"r"}, {"q"}), make_node("GlobalAveragePool", {"q"}, {"out"})},
                          {"out"},
                          3},
        buffer_reuse_case{
            "product_input_read_later",
            {make_node("Mul", {"a", "b"}, {"m"}), make_node("Relu", {"m"}, {"r"}), make_node("Sub", {"r", "a"}, {"d"})},
            {"d"}},
        buffer_reuse_case{"activation_input_read_later",
                          {make_node("Mul", {"a", "b"}, {"m"}), make_node("Relu", {"m"}, {"r"}),
                           make_node("Sigmoid", {"r"}, {"q"}), make_node("Sub", {"q", "m"}, {"d"})},
                          {"d"}},
        buffer_reuse_case{"activation_input_is_an_output",
                          {make_node("Mul", {"a", "b"}, {"m"}), make_node("Relu", {"m"}, {"r"})},
                          {"m", "r"}},
        buffer_reuse_case{"square", {make_node("Mul", {"a", "a"}, {"m"}), make_node("Sub", {"m", "b"}, {"d"})}, {"d"}},
        buffer_reuse_case{"channel_gate_over_dead_input",
                          {make_node("GlobalAveragePool", {"b"}, {"g"}), make_node("Mul", {"a", "g"}, {"m"}),
                           make_node("Relu", {"m"}, {"r"})},
                          {"r"}},
        buffer_reuse_case{"channel_gate_input_read_later",
                          {make_node("GlobalAveragePool", {"b"}, {"g"}), make_node("Mul", {"a", "g"}, {"m"}),
                           make_node("Sub", {"m", "a"}, {"d"})},
                          {"d"}},
        buffer_reuse_case{"enlarged_add_over_dead_residual",
                          {doubled("s", "u"), make_node("Add", {"u", "a"}, {"z"}), make_node("Sub", {"z", "b"}, {"d"})},
                          {"d"}},
        buffer_reuse_case{"enlarged_add_residual_read_later",
                          {doubled("s", "u"), make_node("Add", {"u", "a"}, {"z"}), make_node("Sub", {"z", "a"}, {"d"})},
                          {"d"}},
        // Each convolution's input is dead once it has run: two places of twice a's size take turns (a third
        // while a lives, where a's layout may need a reordered copy).
        buffer_reuse_case{"convolution_chain",
                          {make_node("Conv", {"a", "wd"}, {"c1"}), make_node("Conv", {"c1", "we"}, {"c2"}),
                           make_node("Conv", {"c2", "we"}, {"c3"}), make_node("GlobalAveragePool", {"c3"}, {"out"})},
                          {"out"},
                          5},
        // Through a 1x1 convolution to 4 x 16 maps and a block move, one block position at a time: a, one
        // position's maps and the result (6 values), not a, all positions' maps and the result (9).
        buffer_reuse_case{"unpooling",
                          {make_node("ConvTranspose", {"a", "wt"}, {"t"},
                                     {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
                           make_node("GlobalAveragePool", {"t"}, {"out"})},
                          {"out"},
                          7},
        // The concatenation's second part (p1) is written while e (3 values) lives, its first (p2) after e is
        // dead: p2's range may lie over e's, so 4 values, not e and the whole concatenation (5).
        buffer_reuse_case{
            "concatenation_part_over_a_dead_value",
            {make_node("Conv", {"a", "wg"}, {"e"}), make_node("Conv", {"e", "wh"}, {"p1"}),
             make_node("Mul", {"p1", "p1"}, {"p2"}), make_node("Concat", {"p2", "p1"}, {"z"}, {attr_i("axis", 1)}),
             make_node("GlobalAveragePool", {"z"}, {"out"})},
            {"out"},
            5}),
    [](const ::testing::TestParamInfo<buffer_reuse_case>& info) { return info.param.label; });

// A run handed its input gives what a run reading it gives, and leaves the input empty, also when it fails.
TEST(consumed_input, gives_the_same_output_and_is_emptied) {
  const std::vector<int64_t> xs = {1, 3, 12, 20};
  model_graph net;
  net.inputs = {{"x", {1, 3, -1, -1}}};
  net.initializers = {float_tensor("w", {16, 3, 3, 3}, pseudo_random(16 * 27, 1))};
  net.nodes = {
      make_node("Conv", {"x", "w"}, {"y"}, {attr_ints("kernel_shape", {3, 3}), attr_ints("pads", {1, 1, 1, 1})}),
      make_node("Relu", {"y"}, {"z"})};
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  const Tensor x{xs, pseudo_random(3 * 12 * 20, 2)};
  Tensor kept, given_back;
  ASSERT_TRUE(succeeded(model->run(x, kept)));
  Tensor handed = x;
  ASSERT_TRUE(succeeded(model->run(std::move(handed), given_back)));
  EXPECT_TRUE(handed.data.empty() && handed.shape.empty());
  EXPECT_EQ(given_back.shape, kept.shape);
  EXPECT_EQ(given_back.data, kept.data);
  Tensor wrong{{1, 4, 12, 20}, pseudo_random(4 * 12 * 20, 3)};
  EXPECT_FALSE(succeeded(model->run(std::move(wrong), given_back)));
  EXPECT_TRUE(wrong.data.empty());
}

// The isa label runs these tests under each ONEDNN_MAX_CPU_ISA level the CPU has; this one shows that oneDNN took
// the level (a misspelt value or a variable cleared on the way is ignored by oneDNN without a word).
TEST(cpu_isa, is_the_level_the_run_asked_for) {
  const char* asked = std::getenv("ONEDNN_MAX_CPU_ISA");
  if (asked == nullptr) GTEST_SKIP() << "no level asked for";
  const std::pair<std::string_view, dnnl::cpu_isa> levels[] = {
      {"SSE41", dnnl::cpu_isa::sse41},
      {"AVX2", dnnl::cpu_isa::avx2},
      {"AVX512_CORE", dnnl::cpu_isa::avx512_core},
      {"AVX512_CORE_VNNI", dnnl::cpu_isa::avx512_core_vnni},
      {"AVX512_CORE_BF16", dnnl::cpu_isa::avx512_core_bf16},
      {"AVX512_CORE_AMX", dnnl::cpu_isa::avx512_core_amx},
  };
  const auto level =
      std::find_if(std::begin(levels), std::end(levels), [&](const auto& l) { return l.first == asked; });
  ASSERT_NE(level, std::end(levels)) << "unknown level " << asked;
  EXPECT_EQ(dnnl::get_effective_cpu_isa(), level->second) << asked;
}

}  // namespace
}  // namespace runner::testing
