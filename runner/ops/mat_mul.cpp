// MatMul: shape rule and its oneDNN lowering (scalar reference in runner/reference/). A constant row-vector Add
// behind it is folded into its bias at load time (fold.cpp), activations into its post-ops.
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

bool lower_mat_mul(plan_builder& b, const node& n) {
  const auto& ys = b.value(n.outputs[0]).shape;
  const size_t rank = ys.size();
  const dnnl::memory lhs = b.memory_of(n.inputs[0], rank);
  const dnnl::memory rhs = b.memory_of(n.inputs[1], rank);
  const dnnl::memory::desc dst_md = plain_md(ys);
  const bool has_bias = n.inputs.size() > 2 && n.inputs[2] >= 0;
  std::unordered_map<int, dnnl::memory> args;
  dnnl::memory::desc bias_md;
  if (has_bias) {
    std::vector<int64_t> bshape(rank, 1);
    bshape.back() = ys.back();
    bias_md = plain_md(bshape);
    args[DNNL_ARG_BIAS] = dnnl::memory(bias_md, b.engine(), const_cast<float*>(b.value(n.inputs[2]).known->f.data()));
  }
  const auto desc = has_bias ? dnnl::matmul::desc(lhs.get_desc(), rhs.get_desc(), bias_md, dst_md)
                             : dnnl::matmul::desc(lhs.get_desc(), rhs.get_desc(), dst_md);
  const dnnl::matmul::primitive_desc pd(desc, attr_of(n.post_ops), b.engine());
  args[DNNL_ARG_SRC] = lhs;
  args[DNNL_ARG_WEIGHTS] = rhs;
  args[DNNL_ARG_DST] = b.slot_memory(dst_md, b.new_output(n.outputs[0], dst_md));
  b.add_primitive(pd, std::move(args));
  return true;
}

}  // namespace runner::ops
