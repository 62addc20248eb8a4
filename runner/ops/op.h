// What the runner knows of each operation, in one row per op kind (runner/ops/registry.cpp), each row naming the
// functions of one unit (one file per op family in runner/ops/):
// - `check` validates a node's attributes once, at load time;
// - `infer` works out output types and shapes for one set of input shapes (when a plan is made) and fails with a
//   message for shapes the node cannot take;
// - `compute`, the plain C++ kernel, only computes: every check was done;
// - `lower` makes the node's oneDNN steps in a plan, or declines (the plain kernel then runs);
// - `fuse` is the node's fusion pattern: the post-ops it becomes behind a convolution or matrix product.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runner/graph.h"
#include "runner/status.h"
#include "runner/tensor.h"

namespace runner {

class plan_builder;  // runner/plan_builder.h

// What a plan knows of a value: its type and shape, and its data when that is known without running the model
// (constants, and values computed from shapes alone).
struct shape_info {
  elem type = elem::f32;
  std::vector<int64_t> shape;
  const host_tensor* constant = nullptr;
};

using check_fn = status (*)(const node& n, int64_t opset);
using infer_fn = status (*)(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out);
// Inputs and outputs are row-major. An absent optional input has data == nullptr.
using compute_fn = void (*)(const node& n, int64_t opset, std::span<const tensor_ref> in,
                            std::span<const tensor_ref> out);
// True when the node's steps were made; false when oneDNN has no path for these shapes.
using lower_fn = bool (*)(plan_builder& plan, const node& n);
// The post-ops `next` becomes when fused behind `producer` (a convolution or matrix product) whose result `y` it
// reads; none when it does not fold there.
using fuse_fn = std::vector<post_op> (*)(const graph& g, const node& producer, const node& next, int y);

// How many inputs a node takes (present or absent, for the maximum; present, for the minimum), and how that
// changed at one opset.
struct arity {
  size_t min = 1, max = 1;
  int64_t changed_at = 0;  // opset from which min_since and max_since apply; 0 when it never changed
  size_t min_since = 0, max_since = 0;

  constexpr size_t min_at(int64_t opset) const { return changed_at > 0 && opset >= changed_at ? min_since : min; }
  constexpr size_t max_at(int64_t opset) const { return changed_at > 0 && opset >= changed_at ? max_since : max; }
};

// What a result is made from, for the planner.
enum class result_data {
  values,   // the inputs' data
  shape,    // the inputs' shapes alone: computed when the plan is made, even from a value computed at run time
  renamed,  // the input's data under another shape: a row-major input's place is shared, nothing is copied
};

struct op_info {
  op_kind kind;
  const char* name;  // the ONNX name
  bool from_onnx;    // false for kinds that only fusion makes
  arity inputs;
  bool indices_output;  // takes a second, unused (empty) output name, as MaxPool may
  bool takes_post_ops;  // fusion may append post-ops to it
  result_data result;
  check_fn check;
  infer_fn infer;      // null for Constant, which the loader turns into a value
  compute_fn compute;  // null for the ops that run only as oneDNN primitives
  lower_fn lower;      // null for the ops that run only as plain kernels
  fuse_fn fuse;        // null for the ops that never fold behind a convolution
};

// The row of an op kind. Every kind has one; the table is checked when it is compiled.
const op_info& op_info_of(op_kind kind);

// Per-family entries, gathered by the table in registry.cpp.
namespace ops {
status check_none(const node&, int64_t);

// elementwise.cpp
status infer_binary(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_binary(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool lower_binary(plan_builder&, const node&);
std::vector<post_op> fuse_scalar_affine(const graph&, const node&, const node&, int);
status infer_unary(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_unary(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool lower_eltwise(plan_builder&, const node&);
std::vector<post_op> fuse_activation(const graph&, const node&, const node&, int);
status check_hard_sigmoid(const node&, int64_t);
std::vector<post_op> fuse_hard_sigmoid(const graph&, const node&, const node&, int);
status check_clip(const node&, int64_t);
status infer_clip(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
std::vector<post_op> fuse_clip(const graph&, const node&, const node&, int);
status check_cast(const node&, int64_t);
status infer_cast(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_cast(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
status infer_batch_norm(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_batch_norm(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);

// shape_ops.cpp
status check_concat(const node&, int64_t);
status infer_concat(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_concat(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool lower_concat(plan_builder&, const node&);
status infer_reshape(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
status infer_squeeze(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
status infer_unsqueeze(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_copy(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
status check_transpose(const node&, int64_t);
status infer_transpose(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_transpose(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
status check_slice(const node&, int64_t);
status infer_slice(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_slice(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
status infer_shape(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_shape(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);

// reduce.cpp
status check_reduce_mean(const node&, int64_t);
status infer_reduce_mean(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_reduce_mean(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
status infer_softmax(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_softmax(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool lower_softmax(plan_builder&, const node&);

// resize.cpp
status check_resize(const node&, int64_t);
status infer_resize(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
void compute_resize(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool lower_resize(plan_builder&, const node&);

// conv.cpp
status check_conv(const node&, int64_t);
status infer_conv(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
status infer_conv_transpose(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
bool lower_conv(plan_builder&, const node&);
bool lower_conv_transpose(plan_builder&, const node&);

// pool.cpp
status check_pool(const node&, int64_t);
status infer_pool(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
status infer_global_pool(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
bool lower_pool(plan_builder&, const node&);

// mat_mul.cpp
status infer_mat_mul(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&);
bool lower_mat_mul(plan_builder&, const node&);
}  // namespace ops

// The tensor a Constant node holds, from whichever value attribute it uses (shape_ops.cpp).
status constant_value(node& n, host_tensor& out);

// Geometry of a 2-D convolution or pooling window, resolved from attributes and shapes (conv.cpp).
struct window_2d {
  int64_t kh = 1, kw = 1;
  int64_t sh = 1, sw = 1;
  int64_t dh = 1, dw = 1;
  int64_t pt = 0, pl = 0, pb = 0, pr = 0;  // top, left, bottom, right
};
// Reads kernel_shape (or `kernel` when given), strides, dilations, pads. Fails when they are not 2-D or not positive.
status read_window(const node& n, std::optional<std::pair<int64_t, int64_t>> kernel, window_2d& w);

// Broadcast output shape of two shapes (numpy rules); false when they do not broadcast (elementwise.cpp).
bool broadcast_shape(std::span<const int64_t> a, std::span<const int64_t> b, std::vector<int64_t>& out);

}  // namespace runner
