// Builds small ONNX models in code, so that an operation can be run without a model file.
#pragma once

#include <onnx/onnx_pb.h>

#include <memory>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "tests/runner/status_assertion.h"

namespace runner::testing {

onnx::TensorProto float_tensor(const std::string& name, const std::vector<int64_t>& shape,
                               const std::vector<float>& values);
onnx::TensorProto int_tensor(const std::string& name, const std::vector<int64_t>& shape,
                             const std::vector<int64_t>& values);

onnx::AttributeProto attr_i(const std::string& name, int64_t v);
onnx::AttributeProto attr_f(const std::string& name, float v);
onnx::AttributeProto attr_s(const std::string& name, const std::string& v);
onnx::AttributeProto attr_ints(const std::string& name, const std::vector<int64_t>& v);

onnx::NodeProto make_node(const std::string& op, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const std::vector<onnx::AttributeProto>& attrs = {});

// A model: float graph inputs with their shapes (-1 for a free dim), constant initializers, nodes, outputs.
struct model_graph {
  int64_t opset = 11;
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
  std::vector<onnx::TensorProto> initializers;
  std::vector<onnx::NodeProto> nodes;
  std::vector<std::string> outputs;
};

std::string serialize(const model_graph& net);

// Builds the model from its graph; fails the current test (and returns null) when loading fails.
std::unique_ptr<Model> build_model(const model_graph& net);

// Deterministic values in [-1, 1].
std::vector<float> pseudo_random(size_t count, uint32_t seed);

}  // namespace runner::testing
