// The two halves of every operation. `check` validates a node's attributes once, at load time. `infer` works
// out output types and shapes for one set of input shapes (when a plan is made) and fails with a message for
// shapes the node cannot take. `compute`, when the op has a plain C++ kernel, only computes: every check was done.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runner/graph.h"
#include "runner/tensor.h"

namespace runner {

// What a plan knows of a value: its type and shape, and its data when that is known without running the model
// (constants, and values computed from shapes alone).
struct shape_info {
  elem type = elem::f32;
  std::vector<int64_t> shape;
  const host_tensor* constant = nullptr;
};

using check_fn = bool (*)(const node& n, int64_t opset, std::string& error);
using infer_fn = bool (*)(const node& n, int64_t opset, std::span<const shape_info> in,
                          std::vector<shape_info>& out, std::string& error);
// Inputs and outputs are row-major. An absent optional input has data == nullptr.
using compute_fn = void (*)(const node& n, int64_t opset, std::span<const tensor_ref> in,
                            std::span<const tensor_ref> out);

struct op_info {
  const char* name;
  op_kind kind;
  check_fn check;
  infer_fn infer;
  compute_fn compute;  // null for the ops that run only as oneDNN primitives
};

// The entry for an op kind; every op_kind has one.
const op_info& op_info_of(op_kind kind);

// Per-family entries, gathered by the table in registry.cpp.
namespace ops {
bool check_none(const node&, int64_t, std::string&);

bool infer_binary(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_binary(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool infer_unary(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_unary(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool check_hard_sigmoid(const node&, int64_t, std::string&);
bool check_clip(const node&, int64_t, std::string&);
bool infer_clip(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
bool check_cast(const node&, int64_t, std::string&);
bool infer_cast(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_cast(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool infer_batch_norm(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_batch_norm(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);

bool check_concat(const node&, int64_t, std::string&);
bool infer_concat(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_concat(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool infer_reshape(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
bool infer_squeeze(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
bool infer_unsqueeze(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_copy(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool check_transpose(const node&, int64_t, std::string&);
bool infer_transpose(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_transpose(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool check_slice(const node&, int64_t, std::string&);
bool infer_slice(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_slice(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool infer_shape(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_shape(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);

bool check_reduce_mean(const node&, int64_t, std::string&);
bool infer_reduce_mean(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_reduce_mean(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);
bool infer_softmax(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_softmax(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);

bool check_resize(const node&, int64_t, std::string&);
bool infer_resize(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
void compute_resize(const node&, int64_t, std::span<const tensor_ref>, std::span<const tensor_ref>);

bool check_conv(const node&, int64_t, std::string&);
bool infer_conv(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
bool infer_conv_transpose(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&,
                          std::string&);
bool check_pool(const node&, int64_t, std::string&);
bool infer_pool(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
bool infer_global_pool(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
bool infer_mat_mul(const node&, int64_t, std::span<const shape_info>, std::vector<shape_info>&, std::string&);
}  // namespace ops

// Geometry of a 2-D convolution or pooling window, resolved from attributes and shapes.
struct window_2d {
  int64_t kh = 1, kw = 1;
  int64_t sh = 1, sw = 1;
  int64_t dh = 1, dw = 1;
  int64_t pt = 0, pl = 0, pb = 0, pr = 0;  // top, left, bottom, right
};
// Reads kernel_shape (or `kernel` when given), strides, dilations, pads. False with a message when they are
// not 2-D or not positive.
bool read_window(const node& n, std::optional<std::pair<int64_t, int64_t>> kernel, window_2d& w,
                 std::string& error);

// Broadcast output shape of two shapes (numpy rules); false when they do not broadcast.
bool broadcast_shape(std::span<const int64_t> a, std::span<const int64_t> b, std::vector<int64_t>& out);

}  // namespace runner
