// The kernels oneDNN runs the three real models with, at the instruction-set level of the run (the isa.* tests run
// this at each level the CPU has): no convolution falls to oneDNN's reference kernel, which is tens of times
// slower than a vector one. A fused post-op that the vector kernels of one level do not take is the usual cause.
// Nor does a concatenation run oneDNN's generic copy (`simple:any`, what it does for channels-last values, the
// AVX-512 convolutions' layout: the detector's neck took 8 ms there, four times the hand-written copy).
#include <gtest/gtest.h>

#include <dnnl.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "tests/runner/status_assertion.h"

namespace runner::testing {
namespace {

// The "kind,implementation" of every primitive that oneDNN's verbose output shows executed while `work` runs.
template <typename Work>
std::vector<std::string> executed_kernels(Work&& work) {
  ::testing::internal::CaptureStdout();
  dnnl::set_verbose(2);
  work();
  dnnl::set_verbose(0);
  std::fflush(stdout);
  std::istringstream lines(::testing::internal::GetCapturedStdout());
  std::vector<std::string> kernels;
  for (std::string line; std::getline(lines, line);) {
    // onednn_verbose,exec,cpu,KIND,IMPLEMENTATION,...
    if (!line.starts_with("onednn_verbose,exec,cpu,")) continue;
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() > 4) kernels.push_back(fields[3] + "," + fields[4]);
  }
  return kernels;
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
    result<std::unique_ptr<Model>> loaded = Model::load_file(std::string(OSTREL_MODEL_DIR) + "/" + c.file);
    ASSERT_TRUE(succeeded(loaded.why()));
    std::unique_ptr<Model> model = std::move(loaded).value();
    Tensor input;
    input.shape = c.shape;
    input.data.assign(static_cast<size_t>(c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3]), 0.25f);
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

}  // namespace
}  // namespace runner::testing
