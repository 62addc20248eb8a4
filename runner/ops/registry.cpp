// The table from op kind to its ONNX name and its two halves.
#include <array>

#include "runner/ops/op.h"

namespace runner {
namespace {

using namespace ops;

constexpr std::array<op_info, 32> table = {{
    {"Conv", op_kind::conv, check_conv, infer_conv, nullptr},
    {"ConvTranspose", op_kind::conv_transpose, check_conv, infer_conv_transpose, nullptr},
    {"BatchNormalization", op_kind::batch_normalization, check_none, infer_batch_norm, compute_batch_norm},
    {"Add", op_kind::add, check_none, infer_binary, compute_binary},
    {"Sub", op_kind::sub, check_none, infer_binary, compute_binary},
    {"Mul", op_kind::mul, check_none, infer_binary, compute_binary},
    {"Div", op_kind::div, check_none, infer_binary, compute_binary},
    {"Pow", op_kind::pow, check_none, infer_binary, compute_binary},
    {"Sqrt", op_kind::sqrt, check_none, infer_unary, compute_unary},
    {"Relu", op_kind::relu, check_none, infer_unary, compute_unary},
    {"Sigmoid", op_kind::sigmoid, check_none, infer_unary, compute_unary},
    {"HardSigmoid", op_kind::hard_sigmoid, check_hard_sigmoid, infer_unary, compute_unary},
    {"HardSwish", op_kind::hard_swish, check_none, infer_unary, compute_unary},
    {"Swish", op_kind::swish, check_none, infer_unary, compute_unary},
    {"Clip", op_kind::clip, check_clip, infer_clip, compute_unary},
    {"GlobalAveragePool", op_kind::global_average_pool, check_none, infer_global_pool, nullptr},
    {"AveragePool", op_kind::average_pool, check_pool, infer_pool, nullptr},
    {"MaxPool", op_kind::max_pool, check_pool, infer_pool, nullptr},
    {"Resize", op_kind::resize, check_resize, infer_resize, compute_resize},
    {"Concat", op_kind::concat, check_concat, infer_concat, compute_concat},
    {"Reshape", op_kind::reshape, check_none, infer_reshape, compute_copy},
    {"Transpose", op_kind::transpose, check_transpose, infer_transpose, compute_transpose},
    {"Squeeze", op_kind::squeeze, check_none, infer_squeeze, compute_copy},
    {"Unsqueeze", op_kind::unsqueeze, check_none, infer_unsqueeze, compute_copy},
    {"Slice", op_kind::slice, check_slice, infer_slice, compute_slice},
    {"Shape", op_kind::shape, check_none, infer_shape, compute_shape},
    {"Cast", op_kind::cast, check_cast, infer_cast, compute_cast},
    {"ReduceMean", op_kind::reduce_mean, check_reduce_mean, infer_reduce_mean, compute_reduce_mean},
    {"MatMul", op_kind::mat_mul, check_none, infer_mat_mul, nullptr},
    {"Softmax", op_kind::softmax, check_none, infer_softmax, compute_softmax},
    {"Constant", op_kind::constant, check_none, nullptr, nullptr},
    {"Identity", op_kind::identity, check_none, infer_unary, compute_unary},
}};

}  // namespace

const op_info& op_info_of(op_kind kind) {
  for (const op_info& info : table)
    if (info.kind == kind) return info;
  return table.back();
}

std::optional<op_kind> op_kind_from_name(std::string_view name) {
  // Swish is made by fusion only; it has no ONNX name.
  if (name == "Swish") return std::nullopt;
  for (const op_info& info : table)
    if (name == info.name) return info.kind;
  return std::nullopt;
}

std::string_view op_kind_name(op_kind kind) { return op_info_of(kind).name; }

}  // namespace runner
