// The kernels oneDNN runs the three real models with, at the instruction-set level of the run (the isa.* tests run
// this at each level the CPU has): no convolution falls to oneDNN's reference kernel, which is tens of times
// slower than a vector one. A fused post-op that the vector kernels of one level do not take is the usual cause.
// Nor does a concatenation run oneDNN's generic copy (`simple:any`, what it does for channels-last values, the
// AVX-512 convolutions' layout: the detector's neck took 8 ms there, four times the hand-written copy).
#include <gtest/gtest.h>

#include <algorithm>
#include <dnnl.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runner/runner.h"
#include "tests/runner/graph_builder.h"
#include "tests/runner/status_assertion.h"

namespace runner::testing {
namespace {

// The "kind,implementation" of every primitive that oneDNN's verbose output shows under `event` ("exec": executed;
// "create:cache_miss": made, not found in oneDNN's primitive cache) while `work` runs.
template <typename Work>
std::vector<std::string> verbose_kernels(const std::string& event, Work&& work) {
  ::testing::internal::CaptureStdout();
  dnnl::set_verbose(2);
  work();
  dnnl::set_verbose(0);
  std::fflush(stdout);
  std::istringstream lines(::testing::internal::GetCapturedStdout());
  std::vector<std::string> kernels;
  const std::string prefix = "onednn_verbose," + event + ",cpu,";
  for (std::string line; std::getline(lines, line);) {
    // onednn_verbose,EVENT,cpu,KIND,IMPLEMENTATION,...
    if (!line.starts_with(prefix)) continue;
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() > 4) kernels.push_back(fields[3] + "," + fields[4]);
  }
  return kernels;
}

template <typename Work>
std::vector<std::string> executed_kernels(Work&& work) {
  return verbose_kernels("exec", std::forward<Work>(work));
}

std::unique_ptr<Model> load_model(const char* file) {
  result<std::unique_ptr<Model>> loaded = Model::load_file(std::string(OSTREL_MODEL_DIR) + "/" + file);
  EXPECT_TRUE(succeeded(loaded.why()));
  return loaded ? std::move(loaded).value() : nullptr;
}

Tensor filled(const std::vector<int64_t>& shape) {
  Tensor t;
  t.shape = shape;
  t.data.assign(static_cast<size_t>(shape[0] * shape[1] * shape[2] * shape[3]), 0.25f);
  return t;
}

TEST(kernel_choice, no_reference_convolution_nor_generic_concatenation_in_any_model) {
  struct Case {
    const char* file;
    std::vector<int64_t> shape;
  };
  for (const Case& c :
       {Case{"ch_PP-OCRv4_det_infer.onnx", {1, 3, 256, 512}}, Case{"ch_PP-OCRv4_rec_infer.onnx", {2, 3, 48, 320}},
        Case{"ch_ppocr_mobile_v2.0_cls_infer.onnx", {3, 3, 48, 192}}}) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<Model> model = load_model(c.file);
    ASSERT_NE(model, nullptr);
    const Tensor input = filled(c.shape);
    Tensor output;
    bool ran = false;
    const std::vector<std::string> kernels = executed_kernels([&] { ran = succeeded(model->run(input, output)); });
    ASSERT_TRUE(ran);
    ASSERT_FALSE(kernels.empty()) << "oneDNN's verbose output was not seen";
    int convolutions = 0;
    for (const std::string& kernel : kernels) {
      if (kernel.starts_with("concat,")) {
        EXPECT_TRUE(kernel.find(",ref") == std::string::npos && kernel.find(",simple:any") == std::string::npos)
            << kernel;
      }
      if (!kernel.starts_with("convolution,") && !kernel.starts_with("deconvolution,")) continue;
      ++convolutions;
      EXPECT_FALSE(kernel.find(",ref") != std::string::npos) << kernel;
    }
    EXPECT_GT(convolutions, 10);
  }
}

// Every new input shape of a model is a new plan, whose oneDNN primitives are made anew unless an identical one is
// in oneDNN's cache. The global means and the enlargings of the detector (ten and three a shape) are hand-written
// steps, the same for every map size: a second canvas makes no pooling and no resampling primitive (at AVX-512 it
// makes its convolutions and the reorder of its input only; at AVX2 the channel gates too).
TEST(kernel_choice, a_new_detector_canvas_makes_no_pooling_nor_resampling) {
  std::unique_ptr<Model> model = load_model("ch_PP-OCRv4_det_infer.onnx");
  ASSERT_NE(model, nullptr);
  Tensor output;
  ASSERT_TRUE(succeeded(model->run(filled({1, 3, 256, 512}), output)));
  bool ran = false;
  const std::vector<std::string> made = verbose_kernels("create:cache_miss", [&] {
    ran = succeeded(model->run(filled({1, 3, 320, 480}), output));
  });
  ASSERT_TRUE(ran);
  int convolutions = 0;
  for (const std::string& kernel : made) {
    convolutions += kernel.starts_with("convolution,");
    EXPECT_FALSE(kernel.starts_with("pooling") || kernel.starts_with("resampling")) << kernel;
  }
  EXPECT_GT(convolutions, 10);
}

// A 3x3 convolution to 24 maps is the hand-written step of runner/ops/conv_3x3.h where oneDNN may use AVX-512 (no
// oneDNN convolution runs), and oneDNN's own kernel at the levels below, the same way with and without a fused
// activation; results are checked in dnnl_paths_test and fusion_test.
TEST(kernel_choice, three_by_three_to_24_maps_is_hand_written_at_avx512_only) {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  const int want = (isa & avx512) == avx512 ? 0 : 1;
  for (const bool relu : {false, true}) {
    SCOPED_TRACE(relu ? "with relu" : "alone");
    const std::vector<int64_t> xs = {1, 16, 9, 11}, ws = {24, 16, 3, 3};
    model_graph net;
    net.inputs = {{"x", xs}};
    net.initializers = {float_tensor("w", ws, pseudo_random(24 * 16 * 9, 5))};
    net.nodes = {make_node("Conv", {"x", "w"}, {relu ? "c" : "y"},
                           {attr_ints("kernel_shape", {3, 3}), attr_ints("pads", {1, 1, 1, 1})})};
    if (relu) net.nodes.push_back(make_node("Relu", {"c"}, {"y"}));
    net.outputs = {"y"};
    std::unique_ptr<Model> model = build_model(net);
    ASSERT_NE(model, nullptr);
    Tensor output;
    bool ran = false;
    const std::vector<std::string> kernels = executed_kernels([&] {
      ran = succeeded(model->run(Tensor{xs, pseudo_random(16 * 9 * 11, 6)}, output));
    });
    ASSERT_TRUE(ran);
    const auto convolutions = std::count_if(kernels.begin(), kernels.end(),
                                            [](const std::string& k) { return k.starts_with("convolution,"); });
    EXPECT_EQ(convolutions, want);
  }
}

// The convolutions that the hand-written steps of runner/ops/conv_rows.h (1x3 padded left and right, and 1x1 on maps
// of at most 4096 pixels; a 1x1 on a larger map stays with oneDNN, whose kernels run it faster) and
// runner/ops/conv_stem.h (3x3 at stride 2 from at most 4 channels to at most 16 maps) take where oneDNN may use
// AVX-512: none of oneDNN's convolutions is even made for them (their making is what the steps save). A relu is
// computed by the row step itself, a sigmoid after it, as it is after the stem step; oneDNN's own kernel at the levels
// below, and for shapes past the steps' limits. Results are checked in dnnl_paths_test and fusion_test.
struct hand_written_case {
  std::string label;
  std::vector<int64_t> x, w;  // N, C, H, W and M, C, kh, kw
  std::vector<int64_t> strides, pads;
  bool taken_at_avx512;
  bool computes_relu;  // the step computes a relu itself
};

std::ostream& operator<<(std::ostream& os, const hand_written_case& c) { return os << c.label; }

class hand_written_convolutions : public ::testing::TestWithParam<hand_written_case> {};

TEST_P(hand_written_convolutions, make_no_onednn_convolution_at_avx512_only) {
  const hand_written_case& c = GetParam();
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  const bool taken = (isa & avx512) == avx512 && c.taken_at_avx512;
  for (const char* activation : {"", "Relu", "Sigmoid"}) {
    SCOPED_TRACE(*activation ? activation : "alone");
    const bool alone = *activation == 0;
    model_graph net;
    net.inputs = {{"x", c.x}};
    net.initializers = {float_tensor("w", c.w, pseudo_random(c.w[0] * c.w[1] * c.w[2] * c.w[3], 5))};
    net.nodes = {make_node(
        "Conv", {"x", "w"}, {alone ? "y" : "c"},
        {attr_ints("kernel_shape", {c.w[2], c.w[3]}), attr_ints("strides", c.strides), attr_ints("pads", c.pads)})};
    if (!alone) net.nodes.push_back(make_node(activation, {"c"}, {"y"}));
    net.outputs = {"y"};
    std::unique_ptr<Model> model = build_model(net);
    ASSERT_NE(model, nullptr);
    Tensor output;
    bool ran = false;
    const std::vector<std::string> made = verbose_kernels("create:cache_miss", [&] {
      ran = succeeded(model->run(Tensor{c.x, pseudo_random(c.x[0] * c.x[1] * c.x[2] * c.x[3], 6)}, output));
    });
    ASSERT_TRUE(ran);
    const auto convolutions =
        std::count_if(made.begin(), made.end(), [](const std::string& k) { return k.starts_with("convolution,"); });
    EXPECT_EQ(convolutions, taken ? 0 : 1);
    const auto activations =
        std::count_if(made.begin(), made.end(), [](const std::string& k) { return k.starts_with("eltwise,"); });
    const bool after = taken && !alone && !(c.computes_relu && std::string_view(activation) == "Relu");
    EXPECT_EQ(activations, after ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    runner, hand_written_convolutions,
    ::testing::Values(
        hand_written_case{"one_by_one_to_100_maps", {1, 24, 3, 19}, {100, 24, 1, 1}, {1, 1}, {0, 0, 0, 0}, true, true},
        hand_written_case{"one_by_one_4096_pixels", {2, 8, 32, 64}, {20, 8, 1, 1}, {1, 1}, {0, 0, 0, 0}, true, true},
        hand_written_case{"one_by_one_4160_pixels", {1, 8, 65, 64}, {20, 8, 1, 1}, {1, 1}, {0, 0, 0, 0}, false, true},
        hand_written_case{"one_by_one_stride_2", {1, 24, 3, 19}, {100, 24, 1, 1}, {2, 2}, {0, 0, 0, 0}, false, true},
        hand_written_case{"one_by_one_padded", {1, 24, 3, 19}, {100, 24, 1, 1}, {1, 1}, {0, 1, 0, 1}, false, true},
        hand_written_case{"one_by_three_to_60_maps", {1, 24, 1, 19}, {60, 24, 1, 3}, {1, 1}, {0, 1, 0, 1}, true, true},
        hand_written_case{
            "one_by_three_padded_above", {1, 24, 1, 19}, {60, 24, 1, 3}, {1, 1}, {1, 1, 1, 1}, false, true},
        hand_written_case{"stem_3_to_16_maps", {1, 3, 21, 34}, {16, 3, 3, 3}, {2, 2}, {1, 1, 1, 1}, true, false},
        hand_written_case{"stem_3_to_17_maps", {1, 3, 21, 34}, {17, 3, 3, 3}, {2, 2}, {1, 1, 1, 1}, false, false},
        hand_written_case{"stem_5_channels", {1, 5, 21, 34}, {16, 5, 3, 3}, {2, 2}, {1, 1, 1, 1}, false, false},
        hand_written_case{"stem_stride_1", {1, 3, 21, 34}, {16, 3, 3, 3}, {1, 1}, {1, 1, 1, 1}, false, false}),
    [](const ::testing::TestParamInfo<hand_written_case>& info) { return info.param.label; });

}  // namespace
}  // namespace runner::testing
