// The op table: one row per op kind, in the enum's order, naming the functions of the op's unit. A kind without a
// row, or a row out of place, fails the static_assert below; a row naming a function no unit defines fails to link.
#include <array>
#include <cassert>
#include <cstring>

#include "runner/ops/op.h"

namespace runner {
namespace {

using namespace ops;
using k = op_kind;
using data = result_data;

constexpr arity unary{1, 1};
constexpr arity binary{2, 2};

// clang-format off
constexpr std::array<op_info, static_cast<size_t>(op_kind::kind_count)> table = {{
  // kind, ONNX name, from ONNX, inputs, indices output, takes post-ops, result data,
  // check, infer, compute, lower, fuse
  {k::conv, "Conv", true, {2, 3}, false, true, data::values, check_conv, infer_conv, nullptr, lower_conv, nullptr},
  {k::conv_transpose, "ConvTranspose", true, {2, 3}, false, true, data::values, check_conv, infer_conv_transpose,
   nullptr, lower_conv_transpose, nullptr},
  {k::batch_normalization, "BatchNormalization", true, {5, 5}, false, false, data::values, check_none, infer_batch_norm,
   compute_batch_norm, nullptr, nullptr},
  {k::add, "Add", true, binary, false, false, data::values, check_none, infer_binary, compute_binary, lower_binary,
   fuse_scalar_affine},
  {k::sub, "Sub", true, binary, false, false, data::values, check_none, infer_binary, compute_binary, lower_binary,
   fuse_scalar_affine},
  {k::mul, "Mul", true, binary, false, false, data::values, check_none, infer_binary, compute_binary, lower_binary,
   fuse_scalar_affine},
  {k::div, "Div", true, binary, false, false, data::values, check_none, infer_binary, compute_binary, lower_binary,
   fuse_scalar_affine},
  {k::pow, "Pow", true, binary, false, false, data::values, check_none, infer_binary, compute_binary, nullptr, nullptr},
  {k::sqrt, "Sqrt", true, unary, false, false, data::values, check_none, infer_unary, compute_unary, lower_eltwise,
   nullptr},
  {k::relu, "Relu", true, unary, false, false, data::values, check_none, infer_unary, compute_unary, lower_eltwise,
   fuse_activation},
  {k::sigmoid, "Sigmoid", true, unary, false, false, data::values, check_none, infer_unary, compute_unary,
   lower_eltwise, fuse_activation},
  {k::hard_sigmoid, "HardSigmoid", true, unary, false, false, data::values, check_hard_sigmoid, infer_unary,
   compute_unary, nullptr, fuse_hard_sigmoid},
  {k::hard_swish, "HardSwish", true, unary, false, false, data::values, check_none, infer_unary, compute_unary,
   lower_eltwise, fuse_activation},
  {k::swish, "Swish", false, unary, false, false, data::values, check_none, infer_unary, compute_unary, lower_eltwise,
   fuse_activation},
  {k::clip, "Clip", true, {1, 1, 11, 1, 3}, false, false, data::values, check_clip, infer_clip, compute_unary, nullptr,
   fuse_clip},
  {k::global_average_pool, "GlobalAveragePool", true, unary, false, false, data::values, check_none, infer_global_pool,
   nullptr, lower_pool, nullptr},
  {k::average_pool, "AveragePool", true, unary, false, false, data::values, check_pool, infer_pool, nullptr, lower_pool,
   nullptr},
  {k::max_pool, "MaxPool", true, unary, true, false, data::values, check_pool, infer_pool, nullptr, lower_pool,
   nullptr},
  {k::resize, "Resize", true, {2, 2, 11, 2, 4}, false, false, data::values, check_resize, infer_resize, compute_resize,
   lower_resize, nullptr},
  {k::concat, "Concat", true, {1, 1 << 16}, false, false, data::values, check_concat, infer_concat, compute_concat,
   lower_concat, nullptr},
  {k::reshape, "Reshape", true, binary, false, false, data::renamed, check_none, infer_reshape, compute_copy, nullptr,
   nullptr},
  {k::transpose, "Transpose", true, unary, false, false, data::values, check_transpose, infer_transpose,
   compute_transpose, nullptr, nullptr},
  {k::squeeze, "Squeeze", true, {1, 1, 13, 1, 2}, false, false, data::renamed, check_none, infer_squeeze, compute_copy,
   nullptr, nullptr},
  {k::unsqueeze, "Unsqueeze", true, {1, 1, 13, 2, 2}, false, false, data::renamed, check_none, infer_unsqueeze,
   compute_copy, nullptr, nullptr},
  {k::slice, "Slice", true, {1, 1, 10, 3, 5}, false, false, data::values, check_slice, infer_slice, compute_slice,
   nullptr, nullptr},
  {k::shape, "Shape", true, unary, false, false, data::shape, check_none, infer_shape, compute_shape, nullptr, nullptr},
  {k::cast, "Cast", true, unary, false, false, data::values, check_cast, infer_cast, compute_cast, nullptr, nullptr},
  {k::reduce_mean, "ReduceMean", true, unary, false, false, data::values, check_reduce_mean, infer_reduce_mean,
   compute_reduce_mean, nullptr, nullptr},
  {k::mat_mul, "MatMul", true, binary, false, true, data::values, check_none, infer_mat_mul, nullptr, lower_mat_mul,
   nullptr},
  {k::softmax, "Softmax", true, unary, false, false, data::values, check_none, infer_softmax, compute_softmax,
   lower_softmax, nullptr},
  {k::constant, "Constant", true, {0, 0}, false, false, data::values, check_none, nullptr, nullptr, nullptr, nullptr},
  {k::identity, "Identity", true, unary, false, false, data::values, check_none, infer_unary, compute_unary, nullptr,
   nullptr},
}};
// clang-format on

// Every row sits at its kind's place and names its op; a kind added to the enum without a row leaves a zero row at
// the end, which fails here. (Function pointers are not compared: under the sanitizers GCC does not fold that.)
constexpr bool table_complete() {
  for (size_t i = 0; i < table.size(); ++i)
    if (static_cast<size_t>(table[i].kind) != i || table[i].name == nullptr) return false;
  return true;
}
static_assert(table_complete(), "every op_kind needs its row in the op table, in the enum's order");

}  // namespace

const op_info& op_info_of(op_kind kind) {
  const auto index = static_cast<size_t>(kind);
  assert(index < table.size() && "op_info_of: not an op kind");
  return table.at(index);  // throws std::out_of_range for a value outside the enum
}

std::optional<op_kind> op_kind_from_name(std::string_view name) {
  for (const op_info& info : table)
    if (info.from_onnx && name == info.name) return info.kind;
  return std::nullopt;
}

std::string_view op_kind_name(op_kind kind) { return op_info_of(kind).name; }

}  // namespace runner
