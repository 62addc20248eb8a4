// MatMul: shape rule and its oneDNN lowering (scalar reference in runner/reference/). A constant row-vector Add
// behind it is folded into its bias at load time (fold.cpp), activations into its post-ops.
#include <string>
#include <string_view>

#include "runner/ops/op.h"
#include "runner/plan_builder.h"

namespace runner::ops {

status infer_mat_mul(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  const auto& a = in[0].shape;
  const auto& b = in[1].shape;
  if (in[0].type != elem::f32 || in[1].type != elem::f32 || a.size() < 2 || b.size() < 2)
    return fail(n.label() + ": expects float inputs of rank 2 or more");
  if (a.back() != b[b.size() - 2])
    return fail(n.label() + ": inner dims differ (" + std::to_string(a.back()) + " and " +
                std::to_string(b[b.size() - 2]) + ")");
  std::vector<int64_t> batch;
  if (!broadcast_shape(std::span(a).first(a.size() - 2), std::span(b).first(b.size() - 2), batch))
    return fail(n.label() + ": batch dims do not broadcast");
  batch.push_back(a[a.size() - 2]);
  batch.push_back(b.back());
  out.assign(1, shape_info{elem::f32, batch, nullptr});
  return {};
}

namespace {

using dt = dnnl::memory::data_type;

// In bf16, a product of a computed value by a constant matrix (the recogniser's projections and its last layer, to
// 6625 characters) reads both in bfloat16, the constant in the layout its kernel picks (reordered once per model),
// sums in float and gives a float result, as the bf16 convolutions do. Products of two computed values (attention)
// stay float: their operands are as many values as their products, and each would need a conversion of its own. The
// recogniser's last layer, 120 x 6625, at input widths 160, 960 and 2048 (20, 120 and 256 rows): 0.29, 1.18 and 2.16
// ms in float, 0.20, 0.77 and 1.43 in bfloat16 (Zen 5, one thread); at 320 about 0.4 either way.
bool lower_mat_mul_bf16(plan_builder& b, const node& n, const dnnl::memory::desc& bias_md, bool has_bias) {
  const auto& ys = b.value(n.outputs[0]).shape;
  const size_t rank = ys.size();
  const auto& xs = b.value(n.inputs[0]).shape;
  if (b.arithmetic().mode != precision::bf16 || !b.runtime(n.inputs[0]) || !b.known(n.inputs[1]) || xs.size() != rank)
    return false;
  const host_tensor& w = *b.value(n.inputs[1]).known;
  const std::vector<int64_t> ws = padded_to(w.shape, rank);
  const dnnl::memory::dims wdims(ws.begin(), ws.end());
  const dnnl::memory::dims xdims(xs.begin(), xs.end());
  const std::vector<int64_t> strides = shape_strides(xdims);
  const dnnl::memory::desc src_md(xdims, dt::bf16, dnnl::memory::dims(strides.begin(), strides.end()));
  const dnnl::memory::desc wei_any(wdims, dt::bf16, dnnl::memory::format_tag::any);
  const dnnl::memory::desc dst_md = plain_md(ys);
  const auto desc =
      has_bias ? dnnl::matmul::desc(src_md, wei_any, bias_md, dst_md) : dnnl::matmul::desc(src_md, wei_any, dst_md);
  const dnnl::matmul::primitive_desc pd(desc, attr_of(n.post_ops), b.engine(), true);
  if (!pd || std::string_view(pd.impl_info_str()).starts_with("ref")) return false;
  std::unordered_map<int, dnnl::memory> args;
  if (has_bias)
    args[DNNL_ARG_BIAS] = dnnl::memory(bias_md, b.engine(), const_cast<float*>(b.value(n.inputs[2]).known->f.data()));
  args[DNNL_ARG_SRC] = b.memory_as(n.inputs[0], pd.src_desc());
  args[DNNL_ARG_WEIGHTS] = b.weights_as(&n, pd.weights_desc(), plain_md(ws), w.f.data());
  args[DNNL_ARG_DST] = b.slot_memory(dst_md, b.new_output(n.outputs[0], dst_md));
  b.add_primitive(pd, std::move(args));
  return true;
}

// A row-major product by a constant matrix, as a product of rows by the matrix in blocks of 16 rows by 64 columns,
// reordered once: from the row-major matrix oneDNN's kernel reads each row of a block from another stretch of memory
// (the recogniser's 120 x 6625 head, 26 KB apart). The same kernel and order of sums, so the same bits.
bool lower_by_blocked_constant(plan_builder& b, const node& n, const dnnl::memory& lhs,
                               const dnnl::memory::desc& dst_md, const std::string& row_major_kernel) {
  using tag = dnnl::memory::format_tag;
  if (!b.known(n.inputs[1])) return false;
  const auto& xs = b.value(n.inputs[0]).shape;
  const auto& ws = b.value(n.inputs[1]).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  if (ws.size() != 2 || xs.size() < 2 || !(lhs.get_desc() == plain_md(padded_to(xs, ys.size())))) return false;
  int64_t rows = 1;
  for (size_t k = 0; k + 1 < xs.size(); ++k) rows *= xs[k];
  const int64_t inner = ws[0], cols = ws[1];
  const dnnl::memory::desc src_md({rows, inner}, dt::f32, tag::ab), out_md({rows, cols}, dt::f32, tag::ab);
  const dnnl::memory::desc file_weights({inner, cols}, dt::f32, tag::ab),
      blocked({inner, cols}, dt::f32, tag::BA16a64b);
  const bool has_bias = n.inputs.size() > 2 && n.inputs[2] >= 0;
  const dnnl::memory::desc bias_md({1, cols}, dt::f32, tag::ab);
  const auto desc =
      has_bias ? dnnl::matmul::desc(src_md, blocked, bias_md, out_md) : dnnl::matmul::desc(src_md, blocked, out_md);
  const dnnl::matmul::primitive_desc pd(desc, attr_of(n.post_ops), b.engine(), true);
  if (!pd) return false;
  // Only where the kernel is the one the row-major weights get (below AVX-512 blocked weights get the reference one).
  if (pd.impl_info_str() != row_major_kernel) return false;
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = b.slot_memory(src_md, b.plain_slot_of(n.inputs[0]));
  args[DNNL_ARG_WEIGHTS] = b.weights_as(&n, pd.weights_desc(), file_weights, b.value(n.inputs[1]).known->f.data());
  if (has_bias)
    args[DNNL_ARG_BIAS] = dnnl::memory(bias_md, b.engine(), const_cast<float*>(b.value(n.inputs[2]).known->f.data()));
  args[DNNL_ARG_DST] = b.slot_memory(out_md, b.new_output(n.outputs[0], dst_md));
  b.add_primitive(pd, std::move(args));
  return true;
}

}  // namespace

bool lower_mat_mul(plan_builder& b, const node& n) {
  const auto& ys = b.value(n.outputs[0]).shape;
  const size_t rank = ys.size();
  const bool has_bias = n.inputs.size() > 2 && n.inputs[2] >= 0;
  dnnl::memory::desc bias_md;
  if (has_bias) {
    std::vector<int64_t> bshape(rank, 1);
    bshape.back() = ys.back();
    bias_md = plain_md(bshape);
  }
  if (lower_mat_mul_bf16(b, n, bias_md, has_bias)) return true;
  const dnnl::memory lhs = b.memory_of(n.inputs[0], rank);
  const dnnl::memory rhs = b.memory_of(n.inputs[1], rank);
  const dnnl::memory::desc dst_md = plain_md(ys);
  std::unordered_map<int, dnnl::memory> args;
  if (has_bias)
    args[DNNL_ARG_BIAS] = dnnl::memory(bias_md, b.engine(), const_cast<float*>(b.value(n.inputs[2]).known->f.data()));
  const auto desc = has_bias ? dnnl::matmul::desc(lhs.get_desc(), rhs.get_desc(), bias_md, dst_md)
                             : dnnl::matmul::desc(lhs.get_desc(), rhs.get_desc(), dst_md);
  const dnnl::matmul::primitive_desc pd(desc, attr_of(n.post_ops), b.engine());
  if (lower_by_blocked_constant(b, n, lhs, dst_md, pd.impl_info_str())) return true;
  args[DNNL_ARG_SRC] = lhs;
  args[DNNL_ARG_WEIGHTS] = rhs;
  args[DNNL_ARG_DST] = b.slot_memory(dst_md, b.new_output(n.outputs[0], dst_md));
  b.add_primitive(pd, std::move(args));
  return true;
}

}  // namespace runner::ops
