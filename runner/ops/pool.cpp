// MaxPool, AveragePool and GlobalAveragePool: attribute checks, shape rules and their oneDNN lowering (scalar
// reference in runner/reference/).
#include <algorithm>
#include <cassert>

#include "runner/ops/op.h"
#include "runner/plan_builder.h"

namespace runner::ops {

status check_pool(const node& n, int64_t) {
  const std::string pad = n.attr_s("auto_pad", "NOTSET");
  if (pad != "NOTSET" && pad != "VALID") return fail(n.label() + ": auto_pad " + pad + " is not supported");
  if (n.attr_ints("kernel_shape") == nullptr) return fail(n.label() + ": kernel_shape is required");
  if (const auto* d = n.attr_ints("dilations");
      d && std::any_of(d->begin(), d->end(), [](int64_t v) { return v != 1; }))
    return fail(n.label() + ": dilated pooling is not supported");
  if (n.attr_i("storage_order", 0) != 0 || n.outputs.size() > 1)
    return fail(n.label() + ": the indices output is not supported");
  return {};
}

status infer_pool(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  if (in[0].type != elem::f32 || in[0].shape.size() != 4) return fail(n.label() + ": expects a float NCHW input");
  window_2d w;
  if (status s = read_window(n, std::nullopt, w); !s) return s;
  const bool ceil_mode = n.attr_i("ceil_mode", 0) != 0;
  auto extent = [&](int64_t size, int64_t k, int64_t s, int64_t p0, int64_t p1) {
    const int64_t span = size + p0 + p1 - k;
    if (span < 0) return int64_t{0};
    int64_t o = (ceil_mode ? (span + s - 1) / s : span / s) + 1;
    if (ceil_mode && (o - 1) * s >= size + p0) --o;  // the last window must start inside the input
    return o;
  };
  const int64_t oh = extent(in[0].shape[2], w.kh, w.sh, w.pt, w.pb);
  const int64_t ow = extent(in[0].shape[3], w.kw, w.sw, w.pl, w.pr);
  if (oh < 1 || ow < 1) return fail(n.label() + ": the input is smaller than the window");
  out.assign(1, shape_info{elem::f32, {in[0].shape[0], in[0].shape[1], oh, ow}, nullptr});
  return {};
}

status infer_global_pool(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  if (in[0].type != elem::f32 || in[0].shape.size() != 4) return fail(n.label() + ": expects a float NCHW input");
  if (in[0].shape[2] < 1 || in[0].shape[3] < 1) return fail(n.label() + ": empty input");
  out.assign(1, shape_info{elem::f32, {in[0].shape[0], in[0].shape[1], 1, 1}, nullptr});
  return {};
}

bool lower_pool(plan_builder& b, const node& n) {
  const int x = n.inputs[0];
  const auto& xs = b.value(x).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  window_2d win;
  dnnl::algorithm alg = dnnl::algorithm::pooling_avg_exclude_padding;
  if (n.op == op_kind::global_average_pool) {
    win.kh = xs[2];
    win.kw = xs[3];
  } else {
    [[maybe_unused]] const status read = read_window(n, std::nullopt, win);  // checked by infer_pool
    assert(read.ok());
    if (n.op == op_kind::max_pool)
      alg = dnnl::algorithm::pooling_max;
    else if (n.attr_i("count_include_pad", 0) != 0)
      alg = dnnl::algorithm::pooling_avg_include_padding;
  }
  // Right/bottom padding that makes the output come out at the planned size (ceil_mode adds some).
  const int64_t pb = (ys[2] - 1) * win.sh + win.kh - xs[2] - win.pt;
  const int64_t pr = (ys[3] - 1) * win.sw + win.kw - xs[3] - win.pl;
  const dnnl::memory src = b.memory_of(x, 4);
  const dnnl::memory::desc dst_any({ys[0], ys[1], ys[2], ys[3]}, src.get_desc().data_type(),
                                   dnnl::memory::format_tag::any);
  const dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference, alg, src.get_desc(), dst_any,
                                         {win.sh, win.sw}, {win.kh, win.kw}, {win.pt, win.pl},
                                         {std::max<int64_t>(pb, 0), std::max<int64_t>(pr, 0)});
  const dnnl::pooling_forward::primitive_desc pd(desc, attr_of({}), b.engine());
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = src;
  args[DNNL_ARG_DST] = b.slot_memory(pd.dst_desc(), b.new_output(n.outputs[0], pd.dst_desc()));
  if (pd.workspace_desc().get_size() > 0)
    args[DNNL_ARG_WORKSPACE] = b.slot_memory(pd.workspace_desc(), b.temp_slot(pd.workspace_desc().get_size()));
  b.add_primitive(pd, std::move(args));
  return true;
}

}  // namespace runner::ops
