// ReduceMean and Softmax on row-major float tensors.
#include <algorithm>
#include <cmath>

#include "runner/ops/op.h"
#include "runner/plan_builder.h"

namespace runner::ops {
namespace {

// The reduced axes as a mask over `rank` dims; false for an out-of-range axis.
bool reduce_mask(const node& n, int64_t rank, std::vector<bool>& mask) {
  mask.assign(rank, false);
  const auto* axes = n.attr_ints("axes");
  if (axes == nullptr) {
    mask.assign(rank, true);
    return true;
  }
  for (int64_t axis : *axes) {
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return false;
    mask[axis] = true;
  }
  return true;
}

// Softmax works on [outer, axis_len, inner] after the opset's rule: before 13 the input is flattened to
// [prod(dims[:axis]), prod(dims[axis:])] and normalised over the second; from 13 on only dims[axis] is.
void softmax_geometry(std::span<const int64_t> dims, int64_t axis, int64_t opset, int64_t& outer, int64_t& len,
                      int64_t& inner) {
  outer = shape_size(dims.subspan(0, axis));
  if (opset < 13) {
    len = shape_size(dims.subspan(axis));
    inner = 1;
  } else {
    len = dims[axis];
    inner = shape_size(dims.subspan(axis + 1));
  }
}

int64_t softmax_axis(const node& n, int64_t opset, int64_t rank) {
  int64_t axis = n.attr_i("axis", opset < 13 ? 1 : -1);
  if (axis < 0) axis += rank;
  return axis;
}

}  // namespace

status check_reduce_mean(const node& n, int64_t opset) {
  if (opset >= 18 && n.inputs.size() > 1) {
    return fail(n.label() + ": axes as an input (opset 18) is not supported");
  }
  return {};
}

status infer_reduce_mean(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  const int64_t rank = static_cast<int64_t>(in[0].shape.size());
  std::vector<bool> mask;
  if (in[0].type != elem::f32 || !reduce_mask(n, rank, mask)) {
    return fail(n.label() + ": axes out of range or input not float");
  }
  const bool keep = n.attr_i("keepdims", 1) != 0;
  std::vector<int64_t> shape;
  for (int64_t d = 0; d < rank; ++d) {
    if (!mask[d])
      shape.push_back(in[0].shape[d]);
    else if (keep)
      shape.push_back(1);
  }
  out.assign(1, shape_info{elem::f32, shape, nullptr});
  return {};
}

void compute_reduce_mean(const node& n, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const auto dims = in[0].dims();
  const int64_t rank = in[0].rank;
  std::vector<bool> mask;
  reduce_mask(n, rank, mask);
  // Fast path for the common case: the reduced axes are the trailing ones.
  int64_t first = rank;
  while (first > 0 && mask[first - 1]) --first;
  const bool trailing = std::none_of(mask.begin(), mask.begin() + first, [](bool m) { return m; });
  const float* x = in[0].f();
  float* y = out[0].f();
  if (trailing) {
    const int64_t len = shape_size(dims.subspan(first));
    const int64_t rows = shape_size(dims.subspan(0, first));
    // Rows in fours side by side, each summed in its own order: one row's adds wait on each other.
    constexpr int64_t side = 4;
    int64_t r = 0;
    for (; r + side <= rows; r += side) {
      double sum[side] = {};
      for (int64_t k = 0; k < len; ++k)
        for (int64_t j = 0; j < side; ++j) sum[j] += x[(r + j) * len + k];
      for (int64_t j = 0; j < side; ++j) y[r + j] = len ? static_cast<float>(sum[j] / static_cast<double>(len)) : NAN;
    }
    for (; r < rows; ++r) {
      double sum = 0;
      for (int64_t k = 0; k < len; ++k) sum += x[r * len + k];
      y[r] = len ? static_cast<float>(sum / static_cast<double>(len)) : NAN;
    }
    return;
  }
  // General case: accumulate each input element into its output cell.
  std::vector<int64_t> out_dims(rank);
  int64_t count = 1;
  for (int64_t d = 0; d < rank; ++d) {
    out_dims[d] = mask[d] ? 1 : dims[d];
    if (mask[d]) count *= dims[d];
  }
  const std::vector<int64_t> out_strides = shape_strides(out_dims);
  const int64_t total_out = shape_size(out_dims);
  std::vector<double> acc(total_out, 0.0);
  const int64_t total = shape_size(dims);
  std::vector<int64_t> idx(rank, 0);
  for (int64_t k = 0; k < total; ++k) {
    int64_t o = 0;
    for (int64_t d = 0; d < rank; ++d)
      if (!mask[d]) o += idx[d] * out_strides[d];
    acc[o] += x[k];
    for (int64_t d = rank; d-- > 0;) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
  }
  for (int64_t k = 0; k < total_out; ++k) y[k] = count ? static_cast<float>(acc[k] / double(count)) : NAN;
}

status infer_softmax(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out) {
  const int64_t rank = static_cast<int64_t>(in[0].shape.size());
  const int64_t axis = softmax_axis(n, opset, rank);
  if (in[0].type != elem::f32 || axis < 0 || axis >= std::max<int64_t>(rank, 1)) {
    return fail(n.label() + ": axis out of range or input not float");
  }
  out.assign(1, shape_info{elem::f32, in[0].shape, nullptr});
  return {};
}

void compute_softmax(const node& n, int64_t opset, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const int64_t axis = softmax_axis(n, opset, in[0].rank);
  int64_t outer = 0, len = 0, inner = 0;
  if (shape_size_saturated(in[0].dims()) == 0) return;  // nothing to normalise, however large the other dims
  softmax_geometry(in[0].dims(), axis, opset, outer, len, inner);
  const float* x = in[0].f();
  float* y = out[0].f();
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      const float* xs = x + o * len * inner + i;
      float* ys = y + o * len * inner + i;
      float top = -INFINITY;
      for (int64_t k = 0; k < len; ++k) top = std::max(top, xs[k * inner]);
      double sum = 0;  // in float, thousands of small terms are lost once the sum nears 1
      for (int64_t k = 0; k < len; ++k) {
        ys[k * inner] = std::exp(xs[k * inner] - top);
        sum += ys[k * inner];
      }
      const float scale = static_cast<float>(1.0 / sum);
      for (int64_t k = 0; k < len; ++k) ys[k * inner] *= scale;
    }
  }
}

// Softmax over one axis of a row-major value (before opset 13 the rule flattens the dims from `axis` on, which is
// one axis when the rest are 1).
bool lower_softmax(plan_builder& b, const node& n) {
  const int x = n.inputs[0];
  const auto& xs = b.value(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  const int64_t opset = b.model().opset;
  if (b.known(x) || rank == 0) return false;
  int64_t axis = n.attr_i("axis", opset < 13 ? 1 : -1);
  if (axis < 0) axis += rank;
  if (opset < 13)
    for (int64_t d = axis + 1; d < rank; ++d)
      if (xs[d] != 1) return false;
  const dnnl::memory::desc md = plain_md(xs);
  const dnnl::softmax_forward::primitive_desc pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, static_cast<int>(axis)), attr_of({}),
      b.engine());
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = b.slot_memory(md, b.plain_slot_of(x));
  args[DNNL_ARG_DST] = b.slot_memory(md, b.new_output(n.outputs[0], md));
  b.add_primitive(pd, std::move(args));
  return true;
}

}  // namespace runner::ops
