// One-node graphs with values worked out by hand, chiefly where ONNX's rules differ from the obvious reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "runner/ops/op.h"
#include "tests/runner/graph_builder.h"

namespace runner::testing {
namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

struct case_input {
  enum class kind { data, constant, constant_int, absent };
  kind type = kind::data;
  std::vector<int64_t> shape;
  std::vector<float> values;
  std::vector<int64_t> int_values;
};

case_input data(std::vector<int64_t> shape, std::vector<float> values) {
  return {case_input::kind::data, std::move(shape), std::move(values), {}};
}
case_input constant(std::vector<int64_t> shape, std::vector<float> values) {
  return {case_input::kind::constant, std::move(shape), std::move(values), {}};
}
case_input ints(std::vector<int64_t> values) {
  return {case_input::kind::constant_int, {static_cast<int64_t>(values.size())}, {}, std::move(values)};
}
case_input absent() { return {case_input::kind::absent, {}, {}, {}}; }

struct op_case {
  std::string label;
  int64_t opset;
  std::string op;
  std::vector<onnx::AttributeProto> attrs;
  std::vector<case_input> inputs;
  std::vector<int64_t> out_shape;
  std::vector<float> expected;
};

std::ostream& operator<<(std::ostream& os, const op_case& c) { return os << c.label; }

// Runs the case's node with data inputs fed at run time and constant ones as initializers.
void run_case(const op_case& c, Tensor& out) {
  model_graph net;
  net.opset = c.opset;
  std::vector<std::string> names;
  std::vector<Tensor> feeds;
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    const case_input& in = c.inputs[k];
    const std::string name = "in" + std::to_string(k);
    switch (in.type) {
      case case_input::kind::absent: names.push_back(""); continue;
      case case_input::kind::data:
        net.inputs.push_back({name, in.shape});
        feeds.push_back(Tensor{in.shape, in.values});
        break;
      case case_input::kind::constant: net.initializers.push_back(float_tensor(name, in.shape, in.values)); break;
      case case_input::kind::constant_int: net.initializers.push_back(int_tensor(name, in.shape, in.int_values)); break;
    }
    names.push_back(name);
  }
  net.nodes.push_back(make_node(c.op, names, {"out"}, c.attrs));
  net.outputs = {"out"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  std::vector<Tensor> outs;
  ASSERT_TRUE(succeeded(model->run(feeds, outs)));
  ASSERT_EQ(outs.size(), 1u);
  out = outs[0];
}

class op_cases : public ::testing::TestWithParam<op_case> {};

TEST_P(op_cases, gives_the_worked_out_values) {
  const op_case& c = GetParam();
  Tensor out;
  run_case(c, out);
  if (HasFatalFailure()) return;
  EXPECT_EQ(out.shape, c.out_shape);
  ASSERT_EQ(out.data.size(), c.expected.size());
  // Every expected value is exact or rounded to 6 significant digits by hand.
  for (size_t k = 0; k < c.expected.size(); ++k)
    EXPECT_NEAR(out.data[k], c.expected[k], 2e-6f * std::max(1.0f, std::fabs(c.expected[k]))) << "at " << k;
}

const float e = std::exp(1.0f);

const std::vector<op_case> cases = {
    // Resize: input index = floor(output index / scale), clamped; not the centre-aligned reading.
    {"resize_nearest_asymmetric_floor_doubling",
     11,
     "Resize",
     {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
      attr_s("nearest_mode", "floor")},
     {data({1, 1, 2, 2}, {1, 2, 3, 4}), constant({0}, {}), constant({4}, {1, 1, 2, 2})},
     {1, 1, 4, 4},
     {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
    {"resize_nearest_floor_scale_one_and_a_half",
     11,
     "Resize",
     {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
      attr_s("nearest_mode", "floor")},
     {data({1, 1, 1, 3}, {1, 2, 3}), constant({0}, {}), constant({4}, {1, 1, 1, 1.5f})},
     {1, 1, 1, 4},
     {1, 1, 2, 3}},
    {"resize_nearest_floor_halving",
     11,
     "Resize",
     {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
      attr_s("nearest_mode", "floor")},
     {data({1, 1, 1, 5}, {1, 2, 3, 4, 5}), constant({0}, {}), constant({4}, {1, 1, 1, 0.5f})},
     {1, 1, 1, 2},
     {1, 3}},
    // AveragePool divides by the number of real pixels in the window unless count_include_pad is 1.
    {"average_pool_excludes_padding_by_default",
     11,
     "AveragePool",
     {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2}), attr_ints("pads", {1, 1, 1, 1})},
     {data({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
     {1, 1, 2, 2},
     {1, 2.5f, 5.5f, 7}},
    {"average_pool_counting_padding",
     11,
     "AveragePool",
     {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2}), attr_ints("pads", {1, 1, 1, 1}),
      attr_i("count_include_pad", 1)},
     {data({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
     {1, 1, 2, 2},
     {0.25f, 1.25f, 2.75f, 7}},
    {"average_pool_uneven_window",
     9,
     "AveragePool",
     {attr_ints("kernel_shape", {3, 2}), attr_ints("strides", {3, 2})},
     {data({1, 1, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
     {1, 1, 1, 2},
     {5.5f, 7.5f}},
    {"max_pool_with_ceil_mode",
     11,
     "MaxPool",
     {attr_ints("kernel_shape", {2, 2}), attr_ints("strides", {2, 2}), attr_i("ceil_mode", 1)},
     {data({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
     {1, 1, 2, 2},
     {5, 6, 8, 9}},
    {"global_average_pool",
     11,
     "GlobalAveragePool",
     {},
     {data({1, 2, 2, 2}, {1, 2, 3, 4, -1, -1, -1, 3})},
     {1, 2, 1, 1},
     {2.5f, 0}},
    // Softmax before opset 13 normalises over all dims from `axis` on, flattened; from 13 over `axis` only.
    {"softmax_before_13_flattens_trailing_dims",
     11,
     "Softmax",
     {attr_i("axis", 1)},
     {data({1, 2, 2}, {0, 1, 0, 1})},
     {1, 2, 2},
     {1 / (2 + 2 * e), e / (2 + 2 * e), 1 / (2 + 2 * e), e / (2 + 2 * e)}},
    {"softmax_from_13_uses_one_axis",
     13,
     "Softmax",
     {attr_i("axis", 1)},
     {data({1, 2, 2}, {0, 1, 0, 1})},
     {1, 2, 2},
     {0.5f, 0.5f, 0.5f, 0.5f}},
    {"softmax_last_axis_default_before_13_is_one",
     9,
     "Softmax",
     {},
     {data({2, 2}, {0, 0, 1, 3})},
     {2, 2},
     {0.5f, 0.5f, 1 / (1 + e * e), e* e / (1 + e * e)}},
    // Slice: negative starts count from the end; INT64_MAX / INT64_MIN ends clamp to the dim.
    {"slice_attributes_negative_start_to_int64_max",
     9,
     "Slice",
     {attr_ints("starts", {-2}), attr_ints("ends", {int64_max}), attr_ints("axes", {0})},
     {data({5}, {0, 1, 2, 3, 4})},
     {2},
     {3, 4}},
    {"slice_attributes_on_second_axis",
     9,
     "Slice",
     {attr_ints("starts", {1}), attr_ints("ends", {1000}), attr_ints("axes", {1})},
     {data({2, 3}, {0, 1, 2, 3, 4, 5})},
     {2, 2},
     {1, 2, 4, 5}},
    {"slice_inputs_reversed_to_int64_min",
     11,
     "Slice",
     {},
     {data({5}, {0, 1, 2, 3, 4}), ints({-1}), ints({int64_min}), ints({0}), ints({-1})},
     {5},
     {4, 3, 2, 1, 0}},
    {"slice_inputs_step_two",
     11,
     "Slice",
     {},
     {data({6}, {0, 1, 2, 3, 4, 5}), ints({1}), ints({int64_max}), absent(), ints({2})},
     {3},
     {1, 3, 5}},
    {"slice_empty_when_start_past_end", 11, "Slice", {}, {data({4}, {0, 1, 2, 3}), ints({3}), ints({1})}, {0}, {}},
    // Reshape: 0 copies the input dim at that place, -1 takes what is left.
    {"reshape_zero_and_minus_one",
     11,
     "Reshape",
     {},
     {data({2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), ints({0, -1})},
     {2, 6},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"reshape_minus_one_first_then_zero",
     11,
     "Reshape",
     {},
     {data({2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), ints({-1, 0, 1})},
     {4, 3, 1},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    // Clip: attributes before opset 11, optional inputs from 11 (an absent max leaves values unbounded above).
    {"clip_attributes_opset_9",
     9,
     "Clip",
     {attr_f("min", 0), attr_f("max", 6)},
     {data({4}, {-1, 3, 6.5f, 7})},
     {4},
     {0, 3, 6, 6}},
    {"clip_inputs_min_only_opset_11",
     11,
     "Clip",
     {},
     {data({4}, {-1, 3, 6.5f, 7}), constant({}, {0}), absent()},
     {4},
     {0, 3, 6.5f, 7}},
    {"clip_inputs_both_opset_11",
     11,
     "Clip",
     {},
     {data({3}, {-5, 0.5f, 5}), constant({}, {-1}), constant({}, {1})},
     {3},
     {-1, 0.5f, 1}},
    // HardSigmoid: clamp(alpha * x + beta, 0, 1) with the node's alpha.
    {"hard_sigmoid_alpha_one_fifth",
     11,
     "HardSigmoid",
     {attr_f("alpha", 0.2f), attr_f("beta", 0.5f)},
     {data({5}, {-3, 0, 1, 2, 3})},
     {5},
     {0, 0.5f, 0.7f, 0.9f, 1}},
    {"hard_sigmoid_alpha_one_sixth",
     11,
     "HardSigmoid",
     {attr_f("alpha", 1.0f / 6), attr_f("beta", 0.5f)},
     {data({5}, {-3, 0, 1, 2, 4})},
     {5},
     {0, 0.5f, 0.666667f, 0.833333f, 1}},
    {"hard_sigmoid_default_alpha_is_one_fifth", 11, "HardSigmoid", {}, {data({2}, {1, -1})}, {2}, {0.7f, 0.3f}},
    // Broadcasting: trailing dims align; dims of 1 stretch, on either side.
    {"add_broadcasts_both_operands",
     11,
     "Add",
     {},
     {data({2, 1, 3}, {1, 2, 3, 4, 5, 6}), data({4, 1}, {10, 20, 30, 40})},
     {2, 4, 3},
     {11, 12, 13, 21, 22, 23, 31, 32, 33, 41, 42, 43, 14, 15, 16, 24, 25, 26, 34, 35, 36, 44, 45, 46}},
    {"mul_each_row_by_one_row",
     11,
     "Mul",
     {},
     {data({1, 2, 3}, {1, 2, 3, 4, 5, 6}), data({3}, {2, -1, 0.5f})},
     {1, 2, 3},
     {2, -2, 1.5f, 8, -5, 3}},
    {"sub_scalar_minus_tensor", 11, "Sub", {}, {constant({1}, {1}), data({3}, {0.25f, 1, 3})}, {3}, {0.75f, 0, -2}},
    {"div_four_d_by_channel",
     11,
     "Div",
     {},
     {data({1, 2, 2, 2}, {2, 4, 6, 8, 3, 6, 9, 12}), data({1, 2, 1, 1}, {2, 3})},
     {1, 2, 2, 2},
     {1, 2, 3, 4, 1, 2, 3, 4}},
    {"mul_four_d_channel_first_operand",
     11,
     "Mul",
     {},
     {data({1, 2, 1, 1}, {2, 3}), data({1, 2, 1, 2}, {1, 2, 3, 4})},
     {1, 2, 1, 2},
     {2, 4, 9, 12}},
    {"pow_square_and_root", 11, "Pow", {}, {data({3}, {-3, 2, 9}), constant({3}, {2, 3, 0.5f})}, {3}, {9, 8, 3}},
    {"sqrt", 11, "Sqrt", {}, {data({3}, {0, 4, 2.25f})}, {3}, {0, 2, 1.5f}},
    {"relu", 11, "Relu", {}, {data({3}, {-1, 0, 2})}, {3}, {0, 0, 2}},
    {"sigmoid", 11, "Sigmoid", {}, {data({2}, {0, 1})}, {2}, {0.5f, 1 / (1 + 1 / e)}},
    {"reduce_mean_last_axis_keeps_dims",
     11,
     "ReduceMean",
     {attr_ints("axes", {-1})},
     {data({2, 3}, {1, 2, 3, 4, 6, 8})},
     {2, 1},
     {2, 6}},
    // Five rows: rows are summed four at a time, and the one left alone.
    {"reduce_mean_last_axis_of_five_rows",
     11,
     "ReduceMean",
     {attr_ints("axes", {-1})},
     {data({5, 2}, {1, 2, 3, 5, -1, -2, 0.5f, 0.25f, 7, 8})},
     {5, 1},
     {1.5f, 4, -1.5f, 0.375f, 7.5f}},
    {"reduce_mean_first_axis_dropping_it",
     11,
     "ReduceMean",
     {attr_ints("axes", {0}), attr_i("keepdims", 0)},
     {data({2, 3}, {1, 2, 3, 4, 6, 8})},
     {3},
     {2.5f, 4, 5.5f}},
    {"transpose_perm",
     11,
     "Transpose",
     {attr_ints("perm", {2, 0, 1})},
     {data({2, 1, 3}, {0, 1, 2, 3, 4, 5})},
     {3, 2, 1},
     {0, 3, 1, 4, 2, 5}},
    {"transpose_default_reverses", 11, "Transpose", {}, {data({2, 3}, {0, 1, 2, 3, 4, 5})}, {3, 2}, {0, 3, 1, 4, 2, 5}},
    {"squeeze_named_axes", 11, "Squeeze", {attr_ints("axes", {0, -1})}, {data({1, 2, 1, 1}, {5, 6})}, {2, 1}, {5, 6}},
    {"squeeze_all_unit_dims", 11, "Squeeze", {}, {data({1, 2, 1}, {5, 6})}, {2}, {5, 6}},
    {"concat_middle_axis",
     11,
     "Concat",
     {attr_i("axis", 1)},
     {data({2, 1, 2}, {0, 1, 4, 5}), constant({2, 2, 2}, {2, 3, 9, 9, 6, 7, 8, 8})},
     {2, 3, 2},
     {0, 1, 2, 3, 9, 9, 4, 5, 6, 7, 8, 8}},
    {"concat_negative_axis",
     11,
     "Concat",
     {attr_i("axis", -1)},
     {data({2, 1}, {1, 2}), data({2, 2}, {3, 4, 5, 6})},
     {2, 3},
     {1, 3, 4, 2, 5, 6}},
    {"batch_normalization_unfolded",
     11,
     "BatchNormalization",
     {attr_f("epsilon", 0)},
     {data({1, 2, 1, 2}, {1, 2, 3, 4}), constant({2}, {2, 1}), constant({2}, {0, 1}), constant({2}, {1, 3}),
      constant({2}, {4, 1})},
     {1, 2, 1, 2},
     {0, 1, 1, 2}},
    {"mat_mul_broadcasts_batch",
     11,
     "MatMul",
     {},
     {data({2, 1, 2}, {1, 2, 3, 4}), constant({2, 2}, {1, 0, 1, 1})},
     {2, 1, 2},
     {3, 2, 7, 4}},
};

INSTANTIATE_TEST_SUITE_P(runner, op_cases, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<op_case>& info) { return info.param.label; });

// Shape computations run at plan time on the input's shape: Shape -> Cast -> Slice -> Concat -> Reshape, with
// the width left free so the same model takes several widths.
TEST(shape_subgraph, follows_the_input_width) {
  model_graph net;
  net.opset = 9;
  net.inputs = {{"x", {1, 2, -1}}};
  net.initializers = {int_tensor("minus_one", {1}, {-1})};
  net.nodes = {
      make_node("Shape", {"x"}, {"s"}),
      make_node("Cast", {"s"}, {"s32"}, {attr_i("to", 6)}),
      make_node("Slice", {"s32"}, {"w"}, {attr_ints("starts", {2}), attr_ints("ends", {3}), attr_ints("axes", {0})}),
      make_node("Cast", {"w"}, {"w64"}, {attr_i("to", 7)}),
      make_node("Concat", {"w64", "minus_one"}, {"target"}, {attr_i("axis", 0)}),
      make_node("Reshape", {"x", "target"}, {"y"}),
      make_node("Cast", {"w"}, {"wf"}, {attr_i("to", 1)}),
  };
  net.outputs = {"y", "wf"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  for (int64_t width : {3, 5}) {
    Tensor x{{1, 2, width}, pseudo_random(2 * width, static_cast<uint32_t>(width))};
    std::vector<Tensor> outs;
    ASSERT_TRUE(succeeded(model->run({x}, outs)));
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].shape, (std::vector<int64_t>{width, 2}));
    EXPECT_EQ(outs[0].data, x.data);
    EXPECT_EQ(outs[1].data, std::vector<float>{static_cast<float>(width)});
  }
}

TEST(run_errors, input_shape_that_does_not_fit_is_refused) {
  model_graph net;
  net.inputs = {{"x", {1, 3, -1, -1}}};
  net.nodes = {make_node("Relu", {"x"}, {"y"})};
  net.outputs = {"y"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  Tensor out;
  const status wrong_dim = model->run(Tensor{{1, 4, 2, 2}, std::vector<float>(16)}, out);
  EXPECT_FALSE(wrong_dim);
  EXPECT_NE(wrong_dim.message().find("dim 1"), std::string::npos) << wrong_dim.message();
  EXPECT_FALSE(model->run(Tensor{{1, 3, 2}, std::vector<float>(6)}, out));
  EXPECT_FALSE(model->run(Tensor{{1, 3, 2, 2}, std::vector<float>(11)}, out));
  EXPECT_FALSE(model->run(Tensor{{1, 3, 0, 2}, {}}, out));
  EXPECT_TRUE(succeeded(model->run(Tensor{{1, 3, 1, 2}, {-1, 1, -2, 2, -3, 3}}, out)));
  EXPECT_EQ(out.data, (std::vector<float>{0, 1, 0, 2, 0, 3}));
}

// The output tensor handed to a run keeps its storage where it is large enough, and holds this run's result
// alone whatever it held before: another shape's larger result, a smaller one, or values of its own.
TEST(run_output, reuses_the_callers_storage_and_holds_only_this_runs_result) {
  model_graph net;
  net.inputs = {{"x", {1, -1}}};
  net.nodes = {make_node("Relu", {"x"}, {"y"})};
  net.outputs = {"y"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  Tensor out{{3, 3}, std::vector<float>(100, 7.0f)};
  const float* storage = out.data.data();
  for (const int64_t width : {4, 60, 2, 100}) {
    SCOPED_TRACE(width);
    Tensor x{{1, width}, pseudo_random(width, static_cast<uint32_t>(width))};
    ASSERT_TRUE(succeeded(model->run(x, out)));
    std::vector<float> expected = x.data;
    for (float& v : expected) v = std::max(v, 0.0f);
    EXPECT_EQ(out.shape, (std::vector<int64_t>{1, width}));
    EXPECT_EQ(out.data, expected);
    EXPECT_EQ(out.data.data(), storage);  // never more than the 100 floats it came with
  }
}

// Found by fuzzing: scales giving one huge dim and one empty dim make an empty result, computed without
// allocating anything the size of the huge dim.
TEST(run_errors, resize_to_an_empty_result_with_a_huge_dim) {
  model_graph net;
  net.inputs = {{"x", {1, 3, 8, 8}}};
  net.initializers = {float_tensor("roi", {0}, {}), float_tensor("scales", {4}, {1073741824.0f, 1, 5.9e-39f, 2})};
  net.nodes = {make_node("Resize", {"x", "roi", "scales"}, {"y"},
                         {attr_s("coordinate_transformation_mode", "asymmetric"), attr_s("nearest_mode", "floor")})};
  net.outputs = {"y"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  Tensor out;
  ASSERT_TRUE(succeeded(model->run(Tensor{{1, 3, 8, 8}, std::vector<float>(192, 1)}, out)));
  EXPECT_EQ(out.shape, (std::vector<int64_t>{1073741824, 3, 0, 16}));
  EXPECT_TRUE(out.data.empty());
}

TEST(run_errors, reshape_to_a_wrong_size_fails_at_run_naming_the_node) {
  model_graph net;
  net.inputs = {{"x", {-1}}};
  net.initializers = {int_tensor("target", {2}, {2, 2})};
  net.nodes = {make_node("Reshape", {"x", "target"}, {"y"})};
  net.outputs = {"y"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  Tensor out;
  const status refused = model->run(Tensor{{5}, std::vector<float>(5)}, out);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.message().find("Reshape"), std::string::npos) << refused.message();
  EXPECT_TRUE(succeeded(model->run(Tensor{{4}, {1, 2, 3, 4}}, out)));
  EXPECT_EQ(out.shape, (std::vector<int64_t>{2, 2}));
}

// Every row of the op table is its kind's, and its ONNX name (unless only fusion makes the kind) leads back to it:
// two rows sharing a name would leave the second unreachable from a model file.
TEST(op_table, rows_and_names_lead_back_to_their_kinds) {
  for (size_t k = 0; k < static_cast<size_t>(op_kind::kind_count); ++k) {
    const auto kind = static_cast<op_kind>(k);
    const op_info& info = op_info_of(kind);
    EXPECT_EQ(info.kind, kind) << info.name;
    // Every op is checked at load; every op but Constant (a value once loaded) has a shape rule and a kernel.
    EXPECT_NE(info.check, nullptr) << info.name;
    if (kind != op_kind::constant) {
      EXPECT_NE(info.infer, nullptr) << info.name;
      EXPECT_TRUE(info.compute != nullptr || info.lower != nullptr) << info.name;
    }
    if (info.from_onnx)
      EXPECT_EQ(op_kind_from_name(info.name), kind) << info.name;
    else
      EXPECT_EQ(op_kind_from_name(info.name), std::nullopt) << info.name;
  }
  EXPECT_EQ(op_kind_from_name("Swish"), std::nullopt);  // made by fusion only
}

// A value outside the enum is an error (an assert where asserts are on, an exception elsewhere), never some row.
TEST(op_table, a_kind_outside_the_enum_has_no_row) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto outside = static_cast<op_kind>(static_cast<int>(op_kind::kind_count) + 3);
  EXPECT_DEATH(
      {
        try {
          (void)op_info_of(outside);
        } catch (const std::out_of_range&) {
          std::abort();
        }
      },
      "");
}

}  // namespace
}  // namespace runner::testing
