// Load-time rewrites: what is folded or fused, and that the fused graph computes what the written-out graph
// does (the expectation is the scalar reference convolution followed by the activations in plain C++).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "runner/reference/reference.h"
#include "tests/runner/graph_builder.h"

namespace runner::testing {
namespace {

int count_of(const Model& model, const std::string& op) {
  for (const auto& c : model.node_counts())
    if (c.op == op) return c.count;
  return 0;
}

float hard_swish(float x) { return x * std::clamp(x + 3.0f, 0.0f, 6.0f) / 6.0f; }

// A chain of nodes written after a convolution's output "c", ending in "z", with its scalar meaning.
struct tail_case {
  std::string label;
  std::vector<onnx::NodeProto> nodes;
  std::vector<onnx::TensorProto> constants;
  std::function<float(float)> apply;
  int post_ops;  // expected fused post-ops (0: the tail stays as nodes or folds into the weights)
  int left = 0;  // nodes expected to stay beside the convolution
};

std::ostream& operator<<(std::ostream& os, const tail_case& c) { return os << c.label; }

std::vector<onnx::TensorProto> scalars() {
  return {float_tensor("k3", {}, {3}),       float_tensor("k6", {}, {6}),      float_tensor("k0", {}, {0}),
          float_tensor("a", {1}, {1.5f}),    float_tensor("b", {1}, {-0.25f}), float_tensor("a2", {1}, {0.5f}),
          float_tensor("b2", {1}, {0.125f}), float_tensor("one", {}, {1})};
}

// The written-out hard-swish of opset 11: Add(3) -> Clip(0, 6) -> Mul(x, .) -> Div(6).
std::vector<onnx::NodeProto> hard_swish_nodes(const std::string& x, const std::string& out) {
  return {make_node("Add", {x, "k3"}, {out + "_p3"}), make_node("Clip", {out + "_p3", "k0", "k6"}, {out + "_clip"}),
          make_node("Mul", {x, out + "_clip"}, {out + "_m"}), make_node("Div", {out + "_m", "k6"}, {out})};
}

std::vector<onnx::NodeProto> concat(std::vector<onnx::NodeProto> a, const std::vector<onnx::NodeProto>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<tail_case> tails = {
    {"relu", {make_node("Relu", {"c"}, {"z"})}, {}, [](float v) { return std::max(v, 0.0f); }, 1},
    {"sigmoid", {make_node("Sigmoid", {"c"}, {"z"})}, {}, [](float v) { return 1 / (1 + std::exp(-v)); }, 1},
    {"hard_sigmoid_one_fifth",
     {make_node("HardSigmoid", {"c"}, {"z"}, {attr_f("alpha", 0.2f)})},
     {},
     [](float v) { return std::clamp(0.2f * v + 0.5f, 0.0f, 1.0f); },
     2},
    {"hard_swish_written_out", hard_swish_nodes("c", "z"), {}, hard_swish, 1},
    {"hard_swish_from_hard_sigmoid",
     {make_node("HardSigmoid", {"c"}, {"h"}, {attr_f("alpha", 1.0f / 6)}), make_node("Mul", {"c", "h"}, {"z"})},
     {},
     hard_swish,
     1},
    {"swish_through_mul_by_one",
     {make_node("Mul", {"c", "one"}, {"c1"}), make_node("Sigmoid", {"c1"}, {"s"}), make_node("Mul", {"c", "s"}, {"z"})},
     {},
     [](float v) { return v / (1 + std::exp(-v)); },
     1},
    {"affine_folded_then_hard_swish_then_affine",
     concat(concat({make_node("Mul", {"a", "c"}, {"ca"}), make_node("Add", {"ca", "b"}, {"cb"})},
                   hard_swish_nodes("cb", "h")),
            {make_node("Mul", {"a2", "h"}, {"h2"}), make_node("Add", {"h2", "b2"}, {"z"})}),
     {},
     [](float v) { return 0.5f * hard_swish(1.5f * v - 0.25f) + 0.125f; },
     2},
    {"clip_relu6",
     {make_node("Clip", {"c", "k0", "k6"}, {"z"})},
     {},
     [](float v) { return std::clamp(v, 0.0f, 6.0f); },
     1},
    // Two linear steps (and two clips) with different parameters must not share one oneDNN chain.
    {"hard_sigmoid_then_affine_then_clip",
     {make_node("HardSigmoid", {"c"}, {"h"}, {attr_f("alpha", 0.2f)}), make_node("Mul", {"h", "a"}, {"ha"}),
      make_node("Add", {"ha", "b"}, {"hb"}), make_node("Clip", {"hb", "k0", "k6"}, {"z"})},
     {},
     [](float v) { return std::clamp(1.5f * std::clamp(0.2f * v + 0.5f, 0.0f, 1.0f) - 0.25f, 0.0f, 6.0f); },
     2,
     3},
    {"per_channel_scale_folds",
     {make_node("Mul", {"c", "chan"}, {"z"})},
     {float_tensor("chan", {1, 5, 1, 1}, {1, 2, 3, 4, 5})},
     nullptr,
     0},
};

const char* const conv_kind_names[] = {"depthwise",
                                       "pointwise",
                                       "dense",
                                       "unpooling",
                                       "unpooling_to_one_map",
                                       "dense_to_24_maps",
                                       "dense_from_32_channels_to_24_maps",
                                       "one_by_three",
                                       "stem"};

class fused_tails : public ::testing::TestWithParam<std::tuple<tail_case, int>> {};

// Convolution kinds the tails are put behind: 0 depthwise 3x3, 1 pointwise, 2 dense 3x3 stride 2, 3 and 4 a 2x2
// stride 2 ConvTranspose (a 1x1 convolution and a block move) to as many maps as channels and to one map (whose
// 1x1 result is mostly channel padding, where costly activations run after the move), 5 dense 3x3 stride 1 to 24
// maps (the hand-written step of runner/ops/conv_3x3.h at AVX-512, which computes relu, linear and clip itself), 6
// the same from 32 channels (the Winograd step of runner/ops/conv_3x3_winograd.h, which does as much), 7 a 1x3
// convolution padded left and right (the step of runner/ops/conv_rows.h at AVX-512, which computes relu, linear,
// clip and hard swish itself), 8 a dense 3x3 stride 2 from 3 channels (the step of runner/ops/conv_stem.h at
// AVX-512, its activations after it).
TEST_P(fused_tails, compute_the_written_out_graph) {
  const auto& [tail, kind] = GetParam();
  const bool transposed = kind == 3 || kind == 4;
  if (kind >= 4 && kind <= 6 && !tail.constants.empty())
    GTEST_SKIP() << "its per-channel constant does not fit the maps";
  const int64_t channels = kind == 6 ? 32 : 5,
                maps = kind == 4                ? 1
                       : kind == 5 || kind == 6 ? 24
                                                : channels,
                h = 7, w = 9;
  const int64_t group = kind == 0 ? channels : 1, k = kind == 1 ? 1 : transposed ? 2 : 3;
  const int64_t stride = (kind >= 2 && kind <= 4) || kind == 8 ? 2 : 1, pad = transposed ? 0 : k / 2;
  const int64_t kh = kind == 7 ? 1 : k, pad_h = kind == 7 ? 0 : pad;
  const int64_t in_channels = kind == 8 ? 3 : channels;
  const std::vector<int64_t> xs = {1, in_channels, h, w};
  const std::vector<int64_t> ws =
      transposed ? std::vector<int64_t>{channels, maps, k, k} : std::vector<int64_t>{maps, in_channels / group, kh, k};
  const std::vector<float> x = pseudo_random(in_channels * h * w, 1), wv = pseudo_random(ws[0] * ws[1] * kh * k, 2),
                           bias = pseudo_random(maps, 3);
  model_graph net;
  net.inputs = {{"x", xs}};
  net.initializers = scalars();
  net.initializers.push_back(float_tensor("w", ws, wv));
  net.initializers.push_back(float_tensor("bias", {maps}, bias));
  for (const auto& t : tail.constants) net.initializers.push_back(t);
  const std::string conv_op = transposed ? "ConvTranspose" : "Conv";
  net.nodes = {make_node(conv_op, {"x", "w", "bias"}, {"c"},
                         {attr_i("group", group), attr_ints("kernel_shape", {kh, k}),
                          attr_ints("strides", {stride, stride}), attr_ints("pads", {pad_h, pad, pad_h, pad})})};
  for (const auto& n : tail.nodes) net.nodes.push_back(n);
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->fused_post_op_count(), tail.post_ops);
  EXPECT_EQ(count_of(*model, conv_op), 1);
  int others = 0;
  for (const auto& c : model->node_counts()) others += c.op == conv_op ? 0 : c.count;
  EXPECT_EQ(others, tail.left) << "nodes left beside the convolution";

  reference::conv_params p;
  p.group = group;
  p.sh = p.sw = stride;
  p.pl = p.pr = pad;
  p.pt = p.pb = pad_h;
  std::vector<int64_t> ys;
  std::vector<float> want =
      transposed ? reference::conv_transpose(x, xs, wv, ws, bias, p, ys) : reference::conv(x, xs, wv, ws, bias, p, ys);
  const int64_t plane = ys[2] * ys[3];
  for (size_t i = 0; i < want.size(); ++i) {
    if (tail.apply)
      want[i] = tail.apply(want[i]);
    else
      want[i] *= static_cast<float>(i / plane % channels + 1);  // per_channel_scale_folds
  }
  Tensor out;
  ASSERT_TRUE(succeeded(model->run(Tensor{xs, x}, out)));
  ASSERT_EQ(out.shape, ys);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out.data[i], want[i], 1e-4f) << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(runner, fused_tails,
                         ::testing::Combine(::testing::ValuesIn(tails), ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 8)),
                         [](const ::testing::TestParamInfo<std::tuple<tail_case, int>>& info) {
                           return std::get<0>(info.param).label + "_" + conv_kind_names[std::get<1>(info.param)];
                         });

TEST(folding, batch_normalization_and_transposed_convolution_bias_fold) {
  // ConvTranspose -> Add(per-channel) -> BatchNormalization -> Relu, as the detector's head writes it.
  const int64_t c = 4, m = 3;
  const std::vector<float> x = pseudo_random(c * 3 * 5, 1), w = pseudo_random(c * m * 4, 2);
  const std::vector<float> add = {0.5f, -1, 2}, scale = {1, 2, 0.5f}, shift = {0, 1, -1}, mean = {0.1f, 0.2f, 0.3f},
                           var = {1, 4, 0.25f};
  model_graph net;
  net.inputs = {{"x", {1, c, 3, 5}}};
  net.initializers = {float_tensor("w", {c, m, 2, 2}, w), float_tensor("add", {1, m, 1, 1}, add),
                      float_tensor("s", {m}, scale),      float_tensor("sh", {m}, shift),
                      float_tensor("mu", {m}, mean),      float_tensor("var", {m}, var)};
  net.nodes = {
      make_node("ConvTranspose", {"x", "w"}, {"t"}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})}),
      make_node("Add", {"t", "add"}, {"ta"}),
      make_node("BatchNormalization", {"ta", "s", "sh", "mu", "var"}, {"bn"}, {attr_f("epsilon", 0)}),
      make_node("Relu", {"bn"}, {"z"})};
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(count_of(*model, "ConvTranspose"), 1);
  EXPECT_EQ(count_of(*model, "BatchNormalization"), 0);
  EXPECT_EQ(count_of(*model, "Add"), 0);
  reference::conv_params p;
  p.sh = p.sw = 2;
  std::vector<int64_t> ys;
  std::vector<float> want = reference::conv_transpose(x, {1, c, 3, 5}, w, {c, m, 2, 2}, {}, p, ys);
  for (size_t i = 0; i < want.size(); ++i) {
    const size_t ch = i / (ys[2] * ys[3]) % m;
    want[i] = std::max(0.0f, (want[i] + add[ch] - mean[ch]) / std::sqrt(var[ch]) * scale[ch] + shift[ch]);
  }
  Tensor out;
  ASSERT_TRUE(succeeded(model->run(Tensor{{1, c, 3, 5}, x}, out)));
  ASSERT_EQ(out.shape, ys);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out.data[i], want[i], 1e-4f) << "at " << i;
}

TEST(folding, a_convolution_output_read_twice_is_not_folded) {
  // The scale must not be folded into the weights, because the unscaled output is read too.
  const std::vector<float> x = pseudo_random(2 * 4 * 4, 1), w = pseudo_random(2 * 2, 2);
  model_graph net;
  net.inputs = {{"x", {1, 2, 4, 4}}};
  net.initializers = {float_tensor("w", {2, 2, 1, 1}, w), float_tensor("k", {1}, {3})};
  net.nodes = {make_node("Conv", {"x", "w"}, {"c"}), make_node("Mul", {"c", "k"}, {"m"}),
               make_node("Add", {"c", "m"}, {"z"})};
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(count_of(*model, "Mul"), 1);
  std::vector<int64_t> ys;
  std::vector<float> want = reference::conv(x, {1, 2, 4, 4}, w, {2, 2, 1, 1}, {}, reference::conv_params{}, ys);
  for (float& v : want) v *= 4;
  Tensor out;
  ASSERT_TRUE(succeeded(model->run(Tensor{{1, 2, 4, 4}, x}, out)));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out.data[i], want[i], 1e-4f) << "at " << i;
}

TEST(folding, weights_read_by_several_convolutions_fold_apart) {
  // One weight tensor read by three convolutions: two fold a scale of their own into it, the third nothing, so
  // each must get its own copy and the third the weights as written.
  const std::vector<float> x = pseudo_random(2 * 4 * 4, 1), w = pseudo_random(3 * 2, 2);
  const std::vector<float> k1 = {2, -1, 0.5f}, k2 = {3, 4, -2};
  model_graph net;
  net.inputs = {{"x", {1, 2, 4, 4}}};
  net.initializers = {float_tensor("w", {3, 2, 1, 1}, w), float_tensor("k1", {1, 3, 1, 1}, k1),
                      float_tensor("k2", {1, 3, 1, 1}, k2)};
  net.nodes = {make_node("Conv", {"x", "w"}, {"c1"}), make_node("Mul", {"c1", "k1"}, {"z1"}),
               make_node("Conv", {"x", "w"}, {"z2"}), make_node("Conv", {"x", "w"}, {"c3"}),
               make_node("Mul", {"c3", "k2"}, {"z3"})};
  net.outputs = {"z1", "z2", "z3"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(count_of(*model, "Mul"), 0);
  std::vector<int64_t> ys;
  const std::vector<float> plain = reference::conv(x, {1, 2, 4, 4}, w, {3, 2, 1, 1}, {}, reference::conv_params{}, ys);
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(model->run({Tensor{{1, 2, 4, 4}, x}}, outs)));
  ASSERT_EQ(outs.size(), 3u);
  const std::vector<const std::vector<float>*> scales = {&k1, nullptr, &k2};
  for (size_t o = 0; o < 3; ++o) {
    ASSERT_EQ(outs[o].data.size(), plain.size()) << "output " << o;
    for (size_t i = 0; i < plain.size(); ++i) {
      const float scale = scales[o] ? (*scales[o])[i / 16] : 1.0f;
      EXPECT_NEAR(outs[o].data[i], plain[i] * scale, 1e-4f) << "output " << o << " at " << i;
    }
  }
}

TEST(folding, residual_gate_becomes_one_product) {
  // z = c + c * g, with g = HardSigmoid(conv(GlobalAveragePool(c))) as in the detector's squeeze-excite blocks.
  const int64_t ch = 6, h = 5, w = 7;
  const std::vector<float> x = pseudo_random(ch * h * w, 1), w1 = pseudo_random(ch * ch, 2),
                           w2 = pseudo_random(ch * ch, 3);
  model_graph net;
  net.inputs = {{"x", {1, ch, h, w}}};
  net.initializers = {float_tensor("w1", {ch, ch, 1, 1}, w1), float_tensor("w2", {ch, ch, 1, 1}, w2)};
  net.nodes = {make_node("Conv", {"x", "w1"}, {"c"}), make_node("GlobalAveragePool", {"c"}, {"p"}),
               make_node("Conv", {"p", "w2"}, {"q"}), make_node("HardSigmoid", {"q"}, {"g"}, {attr_f("alpha", 0.2f)}),
               make_node("Mul", {"c", "g"}, {"m"}),   make_node("Add", {"c", "m"}, {"z"})};
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(count_of(*model, "Mul"), 1);
  EXPECT_EQ(count_of(*model, "Add"), 1);  // g + 1, on the [1, C, 1, 1] gate
  std::vector<int64_t> cs, qs;
  const std::vector<float> c = reference::conv(x, {1, ch, h, w}, w1, {ch, ch, 1, 1}, {}, reference::conv_params{}, cs);
  std::vector<float> pooled(ch, 0.0f);
  for (int64_t k = 0; k < ch * h * w; ++k) pooled[k / (h * w)] += c[k] / static_cast<float>(h * w);
  const std::vector<float> q =
      reference::conv(pooled, {1, ch, 1, 1}, w2, {ch, ch, 1, 1}, {}, reference::conv_params{}, qs);
  Tensor out;
  ASSERT_TRUE(succeeded(model->run(Tensor{{1, ch, h, w}, x}, out)));
  ASSERT_EQ(out.data.size(), c.size());
  for (int64_t k = 0; k < ch * h * w; ++k) {
    const float gate = std::clamp(0.2f * q[k / (h * w)] + 0.5f, 0.0f, 1.0f);
    EXPECT_NEAR(out.data[k], c[k] + c[k] * gate, 1e-4f) << "at " << k;
  }
}

// A 1x1 convolution on a small map or a 1x3 (the step of runner/ops/conv_rows.h at AVX-512) followed by an activation
// and an Add of a computed value: the activation and the Add are done by the step where it computes the activation
// itself (hard swish), after it or by oneDNN where not (sigmoid); maps in one group of 64 and in two, the second
// partly filled.
TEST(folding, residual_adds_after_row_convolutions) {
  struct row_case {
    const char* label;
    int64_t kw, maps;
    const char* activation;
  };
  const int64_t ch = 19, h = 2, w = 13;
  for (const row_case& c :
       {row_case{"1x1_hard_swish", 1, 40, "HardSwish"}, row_case{"1x1_sigmoid", 1, 40, "Sigmoid"},
        row_case{"1x1_two_groups", 1, 100, "HardSwish"}, row_case{"1x3_hard_swish", 3, 24, "HardSwish"},
        row_case{"1x3_sigmoid", 3, 24, "Sigmoid"}}) {
    SCOPED_TRACE(c.label);
    const std::vector<int64_t> xs = {1, ch, h, w}, ys = {1, c.maps, h, w}, ws = {c.maps, ch, 1, c.kw};
    const std::vector<float> x = pseudo_random(ch * h * w, 1), wc = pseudo_random(c.maps * ch * c.kw, 2),
                             bias = pseudo_random(c.maps, 3), r = pseudo_random(c.maps * h * w, 4);
    model_graph net;
    net.inputs = {{"x", xs}, {"r", ys}};
    net.initializers = {float_tensor("w", ws, wc), float_tensor("b", {c.maps}, bias)};
    const int64_t pad = c.kw / 2;
    net.nodes = {make_node("Conv", {"x", "w", "b"}, {"c"},
                           {attr_ints("kernel_shape", {1, c.kw}), attr_ints("pads", {0, pad, 0, pad})}),
                 make_node(c.activation, {"c"}, {"a"}), make_node("Add", {"a", "r"}, {"z"})};
    net.outputs = {"z"};
    std::unique_ptr<Model> model = build_model(net);
    ASSERT_NE(model, nullptr);
    reference::conv_params p;
    p.pl = p.pr = pad;
    std::vector<int64_t> shape;
    std::vector<float> want = reference::conv(x, xs, wc, ws, bias, p, shape);
    ASSERT_EQ(shape, ys);
    const bool sigmoid = std::string_view(c.activation) == "Sigmoid";
    for (size_t k = 0; k < want.size(); ++k)
      want[k] = (sigmoid ? 1 / (1 + std::exp(-want[k])) : hard_swish(want[k])) + r[k];
    std::vector<Tensor> outs;
    ASSERT_TRUE(succeeded(model->run({Tensor{xs, x}, Tensor{ys, r}}, outs)));
    ASSERT_EQ(outs[0].shape, ys);
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(outs[0].data[k], want[k], 1e-4f) << "at " << k;
  }
}

// An Add of a computed value right after a convolution, a resize or a product is done by the step before it.
TEST(folding, residual_adds_after_convolution_resize_and_product) {
  const int64_t ch = 16, h = 6, w = 10;
  const std::vector<float> x = pseudo_random(ch * h * w, 1), wc = pseudo_random(ch * ch * 9, 2),
                           small = pseudo_random(ch * 3 * 5, 3), gate = pseudo_random(ch, 4);
  model_graph net;
  net.inputs = {{"x", {1, ch, h, w}}, {"small", {1, ch, 3, 5}}, {"gate", {1, ch, 1, 1}}};
  net.initializers = {float_tensor("w", {ch, ch, 3, 3}, wc), float_tensor("roi", {0}, {}),
                      float_tensor("scales", {4}, {1, 1, 2, 2})};
  // a = relu(conv(x)); b = conv(a) + a; c = resize(small) + b; z = (c * gate) + a
  net.nodes = {make_node("Conv", {"x", "w"}, {"c0"}, {attr_ints("pads", {1, 1, 1, 1})}),
               make_node("Relu", {"c0"}, {"a"}),
               make_node("Conv", {"a", "w"}, {"c1"}, {attr_ints("pads", {1, 1, 1, 1})}),
               make_node("Add", {"c1", "a"}, {"b"}),
               make_node("Resize", {"small", "roi", "scales"}, {"up"},
                         {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
                          attr_s("nearest_mode", "floor")}),
               make_node("Add", {"b", "up"}, {"c"}),
               make_node("Mul", {"c", "gate"}, {"m"}),
               make_node("Add", {"a", "m"}, {"z"})};
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  reference::conv_params p;
  p.pt = p.pl = p.pb = p.pr = 1;
  std::vector<int64_t> ys;
  std::vector<float> a = reference::conv(x, {1, ch, h, w}, wc, {ch, ch, 3, 3}, {}, p, ys);
  for (float& v : a) v = std::max(v, 0.0f);
  const std::vector<float> c1 = reference::conv(a, {1, ch, h, w}, wc, {ch, ch, 3, 3}, {}, p, ys);
  Tensor out;
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(
      model->run({Tensor{{1, ch, h, w}, x}, Tensor{{1, ch, 3, 5}, small}, Tensor{{1, ch, 1, 1}, gate}}, outs)));
  ASSERT_EQ(outs[0].data.size(), a.size());
  for (int64_t c = 0; c < ch; ++c)
    for (int64_t yy = 0; yy < h; ++yy)
      for (int64_t xx = 0; xx < w; ++xx) {
        const int64_t k = (c * h + yy) * w + xx;
        const float up = small[(c * 3 + yy / 2) * 5 + xx / 2];
        const float want = a[k] + (c1[k] + a[k] + up) * gate[c];
        EXPECT_NEAR(outs[0].data[k], want, 1e-3f) << "at " << k;
      }
}

// An Add of a nearest Resize's result and a computed value, done in one pass with the enlarging, for each pair of
// layouts the two may come in (a 1x1 convolution's result is blocked or channels-last at every level, a graph input
// row-major), whole-number factors that differ between the axes, and a channel count that pads the blocks (where the
// Resize and the Add stay two oneDNN steps).
struct upsample_add_case {
  std::string label;
  int64_t channels;
  bool small_from_conv, residual_from_conv;
  int64_t fh, fw;
  bool residual_first = false;  // Add(r, up) instead of Add(up, r)
};

std::ostream& operator<<(std::ostream& os, const upsample_add_case& c) { return os << c.label; }

class upsampled_adds : public ::testing::TestWithParam<upsample_add_case> {};

TEST_P(upsampled_adds, add_the_enlarged_value) {
  const upsample_add_case& c = GetParam();
  const int64_t ch = c.channels, sh = 3, sw = 4, h = sh * c.fh, w = sw * c.fw;
  const std::vector<float> s_in = pseudo_random(ch * sh * sw, 1), r_in = pseudo_random(ch * h * w, 2),
                           ws = pseudo_random(ch * ch, 3), wr = pseudo_random(ch * ch, 4);
  model_graph net;
  net.inputs = {{"s_in", {1, ch, sh, sw}}, {"r_in", {1, ch, h, w}}};
  net.initializers = {float_tensor("ws", {ch, ch, 1, 1}, ws), float_tensor("wr", {ch, ch, 1, 1}, wr),
                      float_tensor("roi", {0}, {}),
                      float_tensor("scales", {4}, {1, 1, static_cast<float>(c.fh), static_cast<float>(c.fw)})};
  // The residual is made first, so that it is ready when the Resize is planned.
  net.nodes.push_back(c.residual_from_conv ? make_node("Conv", {"r_in", "wr"}, {"r"})
                                           : make_node("Identity", {"r_in"}, {"r"}));
  net.nodes.push_back(c.small_from_conv ? make_node("Conv", {"s_in", "ws"}, {"s"})
                                        : make_node("Identity", {"s_in"}, {"s"}));
  net.nodes.push_back(make_node("Resize", {"s", "roi", "scales"}, {"up"},
                                {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
                                 attr_s("nearest_mode", "floor")}));
  net.nodes.push_back(make_node(
      "Add", c.residual_first ? std::vector<std::string>{"r", "up"} : std::vector<std::string>{"up", "r"}, {"z"}));
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);

  std::vector<int64_t> ys;
  const std::vector<float> small =
      c.small_from_conv ? reference::conv(s_in, {1, ch, sh, sw}, ws, {ch, ch, 1, 1}, {}, {}, ys) : s_in;
  const std::vector<float> r =
      c.residual_from_conv ? reference::conv(r_in, {1, ch, h, w}, wr, {ch, ch, 1, 1}, {}, {}, ys) : r_in;
  Tensor out;
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(model->run({Tensor{{1, ch, sh, sw}, s_in}, Tensor{{1, ch, h, w}, r_in}}, outs)));
  ASSERT_EQ(outs[0].shape, (std::vector<int64_t>{1, ch, h, w}));
  size_t bad = 0;
  for (int64_t k = 0; k < ch * h * w; ++k) {
    const int64_t cc = k / (h * w), yy = k / w % h, xx = k % w;
    const float want = r[k] + small[(cc * sh + yy / c.fh) * sw + xx / c.fw];
    if (std::fabs(outs[0].data[k] - want) > 1e-4f && ++bad <= 5)
      ADD_FAILURE() << "at " << k << " got " << outs[0].data[k] << " want " << want;
  }
  EXPECT_EQ(bad, 0u);
}

INSTANTIATE_TEST_SUITE_P(folding, upsampled_adds,
                         ::testing::Values(upsample_add_case{"both_computed", 16, true, true, 2, 2},
                                           upsample_add_case{"both_computed_residual_first", 16, true, true, 2, 3,
                                                             true},
                                           upsample_add_case{"row_major_small", 16, false, true, 2, 3},
                                           upsample_add_case{"row_major_residual", 24, true, false, 4, 2},
                                           upsample_add_case{"both_row_major", 8, false, false, 3, 1},
                                           upsample_add_case{"padded_channels", 12, true, true, 2, 2},
                                           upsample_add_case{"twelve_channels_row_major", 12, false, false, 1, 2}),
                         [](const ::testing::TestParamInfo<upsample_add_case>& info) { return info.param.label; });

// A residual Add absorbed by a convolution, with the residual made in a layout of its own: a graph input
// (row-major), the hand-written unpooling step (8-channel blocks), a plain kernel's result (row-major), a pooling and
// a 1x1 convolution (layouts oneDNN picks). The grouped convolution, 4 channels per group, has no blocked kernel at
// any instruction-set level and runs row-major, while the 1x1 convolution's result is blocked or channels-last at
// every level: a residual declared in one layout and handed over in another shows on any CPU.
struct residual_case {
  std::string label;
  std::vector<onnx::NodeProto> nodes;  // make "r" [1, 16, 6, 10] from the input "s" [1, 16, 3, 5] or "x"
  bool residual_first = false;         // Add(r, c) instead of Add(c, r)
  int64_t group = 1;                   // of the convolution that absorbs the Add
};

std::ostream& operator<<(std::ostream& os, const residual_case& c) { return os << c.label; }

onnx::NodeProto unpool_node() {
  return make_node("ConvTranspose", {"s", "wt"}, {"r"},
                   {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})});
}

const std::vector<residual_case> residual_cases = {
    {"graph_input", {}},
    {"graph_input_first", {}, true},
    {"unpooled", {unpool_node()}},
    {"unpooled_first", {unpool_node()}, true},
    {"plain_kernel",
     {make_node("Transpose", {"x"}, {"xt"}, {attr_ints("perm", {0, 1, 3, 2})}),
      make_node("Transpose", {"xt"}, {"r"}, {attr_ints("perm", {0, 1, 3, 2})})}},
    {"pooled",
     {make_node("MaxPool", {"x"}, {"r"}, {attr_ints("kernel_shape", {3, 3}), attr_ints("pads", {1, 1, 1, 1})})}},
    {"convolution_into_grouped", {make_node("Conv", {"x", "w1"}, {"r"})}, false, 4},
    {"convolution_into_grouped_first", {make_node("Conv", {"x", "w1"}, {"r"})}, true, 4},
    {"graph_input_into_grouped", {}, false, 4},
};

class residual_layouts : public ::testing::TestWithParam<residual_case> {};

TEST_P(residual_layouts, are_read_as_the_convolution_expects_them) {
  const residual_case& rc = GetParam();
  const int64_t ch = 16, h = 6, w = 10;
  const std::vector<int64_t> xs = {1, ch, h, w}, ss = {1, ch, 3, 5};
  const std::vector<float> x = pseudo_random(ch * h * w, 1), wc = pseudo_random(ch * ch / rc.group * 9, 2),
                           s = pseudo_random(ch * 3 * 5, 3), wt = pseudo_random(ch * ch * 4, 4),
                           r_in = pseudo_random(ch * h * w, 5), w1 = pseudo_random(ch * ch, 6);
  model_graph net;
  net.inputs = {{"x", xs}, {"s", ss}};
  if (rc.nodes.empty()) net.inputs.push_back({"r", xs});
  net.initializers = {float_tensor("w", {ch, ch / rc.group, 3, 3}, wc), float_tensor("wt", {ch, ch, 2, 2}, wt),
                      float_tensor("w1", {ch, ch, 1, 1}, w1)};
  net.nodes = rc.nodes;
  net.nodes.push_back(
      make_node("Conv", {"x", "w"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1}), attr_i("group", rc.group)}));
  net.nodes.push_back(make_node(
      "Add", rc.residual_first ? std::vector<std::string>{"r", "c"} : std::vector<std::string>{"c", "r"}, {"z"}));
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);

  reference::conv_params p;
  p.pt = p.pl = p.pb = p.pr = 1;
  p.group = rc.group;
  std::vector<int64_t> ys;
  std::vector<float> want = reference::conv(x, xs, wc, {ch, ch / rc.group, 3, 3}, {}, p, ys);
  std::vector<float> r = r_in;
  if (rc.label.starts_with("unpooled")) {
    reference::conv_params up;
    up.sh = up.sw = 2;
    std::vector<int64_t> rs;
    r = reference::conv_transpose(s, ss, wt, {ch, ch, 2, 2}, {}, up, rs);
  } else if (rc.label == "plain_kernel") {
    r = x;
  } else if (rc.label == "pooled") {
    reference::conv_params pool;
    pool.pt = pool.pl = pool.pb = pool.pr = 1;
    std::vector<int64_t> rs;
    r = reference::pool(x, xs, reference::pool_kind::max, 3, 3, pool, false, rs);
  } else if (rc.label.starts_with("convolution")) {
    std::vector<int64_t> rs;
    r = reference::conv(x, xs, w1, {ch, ch, 1, 1}, {}, reference::conv_params{}, rs);
  }
  ASSERT_EQ(r.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) want[k] += r[k];
  std::vector<Tensor> inputs = {Tensor{xs, x}, Tensor{ss, s}};
  if (rc.nodes.empty()) inputs.push_back(Tensor{xs, r_in});
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(model->run(inputs, outs)));
  ASSERT_EQ(outs[0].shape, ys);
  size_t bad = 0;
  for (size_t k = 0; k < want.size(); ++k)
    if (std::fabs(outs[0].data[k] - want[k]) > 1e-3f && ++bad <= 5)
      ADD_FAILURE() << "at " << k << " got " << outs[0].data[k] << " want " << want[k];
  EXPECT_EQ(bad, 0u);
}

INSTANTIATE_TEST_SUITE_P(folding, residual_layouts, ::testing::ValuesIn(residual_cases),
                         [](const ::testing::TestParamInfo<residual_case>& info) { return info.param.label; });

}  // namespace
}  // namespace runner::testing
