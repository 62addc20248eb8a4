// Two 2x2 / 2 ConvTranspose in a row, the second to one map (the detector's last two layers, one hand-written step at
// AVX-512: runner/ops/unpool_pair.h), against the scalar references, on widths that leave part of a vector, channel
// counts past one vector, batches, and graphs the step must leave alone (the map between read twice, a second
// layer to more than one map, a first layer whose maps do not fill its blocks of 8).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "runner/reference/reference.h"
#include "tests/runner/graph_builder.h"

namespace runner::testing {
namespace {

struct pair_case {
  std::string label;
  std::vector<int64_t> x;  // N, C, H, W
  int64_t mid, maps;
  std::string between;  // the first layer's activation: Relu, Clip (0 to 1) or none
  bool biases = true;
  bool mid_also_out = false;  // the map between is a graph output as well
};

std::ostream& operator<<(std::ostream& os, const pair_case& c) { return os << c.label; }

class unpool_pair : public ::testing::TestWithParam<pair_case> {};

TEST_P(unpool_pair, matches_the_references) {
  const pair_case& c = GetParam();
  const int64_t channels = c.x[1];
  const std::vector<int64_t> w1s = {channels, c.mid, 2, 2}, w2s = {c.mid, c.maps, 2, 2};
  const std::vector<float> x = pseudo_random(c.x[0] * channels * c.x[2] * c.x[3], 1);
  const std::vector<float> w1 = pseudo_random(channels * c.mid * 4, 2), w2 = pseudo_random(c.mid * c.maps * 4, 3);
  const std::vector<float> b1 = c.biases ? pseudo_random(c.mid, 4) : std::vector<float>{};
  const std::vector<float> b2 = c.biases ? pseudo_random(c.maps, 5) : std::vector<float>{};
  model_graph net;
  net.inputs = {{"x", c.x}};
  net.initializers = {float_tensor("w1", w1s, w1), float_tensor("w2", w2s, w2), float_tensor("lo", {}, {0}),
                      float_tensor("hi", {}, {1})};
  if (c.biases) {
    net.initializers.push_back(float_tensor("b1", {c.mid}, b1));
    net.initializers.push_back(float_tensor("b2", {c.maps}, b2));
  }
  const auto unpool = [&](const std::string& in, const std::string& w, const std::string& b, const std::string& out) {
    std::vector<std::string> inputs = {in, w};
    if (c.biases) inputs.push_back(b);
    return make_node("ConvTranspose", inputs, {out}, {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2})});
  };
  net.nodes = {unpool("x", "w1", "b1", c.between.empty() ? "m" : "t")};
  if (c.between == "Relu") net.nodes.push_back(make_node("Relu", {"t"}, {"m"}));
  if (c.between == "Clip") net.nodes.push_back(make_node("Clip", {"t", "lo", "hi"}, {"m"}));
  net.nodes.push_back(unpool("m", "w2", "b2", "s"));
  net.nodes.push_back(make_node("Sigmoid", {"s"}, {"y"}));
  net.outputs = {"y"};
  if (c.mid_also_out) net.outputs.push_back("m");
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);

  reference::conv_params p;
  p.sh = p.sw = 2;
  std::vector<int64_t> ms, ys;
  std::vector<float> m = reference::conv_transpose(x, c.x, w1, w1s, b1, p, ms);
  for (float& v : m) v = c.between == "Relu" ? std::max(v, 0.0f) : c.between == "Clip" ? std::clamp(v, 0.0f, 1.0f) : v;
  std::vector<float> want = reference::conv_transpose(m, ms, w2, w2s, b2, p, ys);
  for (float& v : want) v = 1.0f / (1.0f + std::exp(-v));

  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(model->run({Tensor{c.x, x}}, outs)));
  ASSERT_EQ(outs.size(), net.outputs.size());
  ASSERT_EQ(outs[0].shape, ys);
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (std::fabs(outs[0].data[i] - want[i]) > 1e-5f && ++bad <= 5)
      ADD_FAILURE() << "at " << i << " got " << outs[0].data[i] << " want " << want[i];
  EXPECT_EQ(bad, 0u);
  if (c.mid_also_out) {
    ASSERT_EQ(outs[1].shape, ms);
    for (size_t i = 0; i < m.size(); ++i) ASSERT_NEAR(outs[1].data[i], m[i], 1e-4f) << "at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(runner, unpool_pair,
                         ::testing::Values(pair_case{"detector_like", {1, 24, 5, 21}, 24, 1, "Relu"},
                                           pair_case{"one_pixel", {1, 24, 1, 1}, 24, 1, "Relu"},
                                           pair_case{"whole_vectors_two_images", {2, 8, 3, 32}, 16, 1, "Relu"},
                                           pair_case{"two_channel_vectors", {1, 40, 2, 17}, 8, 1, "Clip"},
                                           pair_case{"few_channels_no_bias", {1, 3, 4, 7}, 8, 1, "", false},
                                           pair_case{"mid_read_twice", {1, 24, 3, 9}, 24, 1, "Relu", true, true},
                                           pair_case{"second_to_two_maps", {1, 24, 3, 9}, 24, 2, "Relu"},
                                           pair_case{"mid_outside_blocks_of_8", {1, 6, 3, 19}, 12, 1, "Relu"}),
                         [](const ::testing::TestParamInfo<pair_case>& info) { return info.param.label; });

}  // namespace
}  // namespace runner::testing
