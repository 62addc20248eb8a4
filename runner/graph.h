// The runner's own form of a model: values, nodes with parsed attributes, constants held on the host. The loader
// fills it from the ONNX file, the folding passes rewrite it, and the plan compiles it for one input shape.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/tensor.h"

namespace runner {

enum class op_kind {
  conv,
  conv_transpose,
  batch_normalization,
  add,
  sub,
  mul,
  div,
  pow,
  sqrt,
  relu,
  sigmoid,
  hard_sigmoid,
  hard_swish,  // made by fusion only: x * clip(x / 6 + 0.5, 0, 1)
  swish,       // made by fusion only: x * sigmoid(x)
  clip,
  global_average_pool,
  average_pool,
  max_pool,
  resize,
  concat,
  reshape,
  transpose,
  squeeze,
  unsqueeze,
  slice,
  shape,
  cast,
  reduce_mean,
  mat_mul,
  softmax,
  constant,
  identity,
  kind_count  // not an operation: the number of kinds above, which the op table (runner/ops/registry.cpp) must match
};

// The ONNX name of each operation the runner runs; null for ONNX names it does not know.
std::optional<op_kind> op_kind_from_name(std::string_view name);
std::string_view op_kind_name(op_kind kind);

struct attribute {
  enum class kind { f, i, s, floats, ints, tensor };
  kind type = kind::i;
  float f = 0;
  int64_t i = 0;
  std::string s;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  host_tensor t;
};

// An elementwise step fused behind a convolution or matrix product, applied in order to its result.
// `linear` is alpha * x + beta; `clip` bounds to [alpha, beta]; `sum` adds the node's last input (same shape).
struct post_op {
  enum class kind { relu, sigmoid, hard_swish, swish, linear, clip, sum };
  kind type = kind::relu;
  float alpha = 0;
  float beta = 0;
};

struct node {
  std::string name;  // the ONNX node name, or its first output's name when it has none
  op_kind op = op_kind::identity;
  std::vector<int> inputs;  // value indices; -1 for an absent optional input
  std::vector<int> outputs;
  std::map<std::string, attribute, std::less<>> attrs;
  std::vector<post_op> post_ops;
  bool removed = false;

  int64_t attr_i(std::string_view key, int64_t fallback) const;
  float attr_f(std::string_view key, float fallback) const;
  std::string attr_s(std::string_view key, std::string fallback) const;
  // The integer list attribute, or null when absent.
  const std::vector<int64_t>* attr_ints(std::string_view key) const;
  bool has_attr(std::string_view key) const { return attrs.find(key) != attrs.end(); }
  // "Conv 'name'" for error messages.
  std::string label() const;
};

struct value {
  std::string name;
  std::optional<host_tensor> constant;  // set for initializers, Constant outputs and folded values
  int producer = -1;                    // node index, -1 for graph inputs and constants
};

struct graph_input {
  int value = -1;
  std::vector<int64_t> dims;  // declared dims; -1 where the model leaves a dim free
};

struct graph {
  std::vector<value> values;
  std::vector<node> nodes;  // in topological order; removed nodes stay in place with removed = true
  std::vector<graph_input> inputs;
  std::vector<int> outputs;
  int64_t opset = 0;  // of the default ONNX domain
};

// Number of live (not removed) nodes reading value `v`, plus one per graph output naming it.
int use_count(const graph& g, int v);

// The constant held by value `v`, or null when it is computed (or `v` is -1).
const host_tensor* constant_of(const graph& g, int v);
// The float of a one-element float constant of rank 0 or 1; none for anything else.
std::optional<float> scalar_of(const graph& g, int v);
// The input of the two-input node `n` that is not `v`; -1 when `n` does not read `v` or has another arity.
int other_operand(const node& n, int v);

}  // namespace runner
