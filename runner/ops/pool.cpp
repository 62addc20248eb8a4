// MaxPool, AveragePool and GlobalAveragePool: attribute checks, shape rules and their oneDNN lowering (scalar
// reference in runner/reference/).
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <optional>

#include "runner/ops/avx512_lanes.h"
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

namespace {

// The mean of each channel of each image over the whole map, x in a layout of geometry `x` and the result in one of
// geometry `y`; `run` channels lie contiguous in x.
struct global_mean_geometry {
  int64_t batch, channels, h, w, run;
  channel_geometry x, y;
};

// Each row's sums are made apart (into `rows`, a row of channels per image and input row), then added in row
// order: the same sums whatever the thread count.
void global_mean(const global_mean_geometry& g, const float* x, float* rows, float* y) {
#pragma omp parallel for collapse(2)
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t r = 0; r < g.h; ++r) {
      float* sum = rows + (b * g.h + r) * g.channels;
      std::fill_n(sum, g.channels, 0.0f);
      for (int64_t c = 0; c < g.channels; c += g.run) {
        const float* in = x + g.x.offset(b, c, r, 0);
        float* s = sum + c;
        for (int64_t col = 0; col < g.w; ++col, in += g.x.stride[3])
          for (int64_t k = 0; k < g.run; ++k) s[k] += in[k];
      }
    }
  const float count = static_cast<float>(g.h * g.w);
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t c = 0; c < g.channels; ++c) {
      float total = 0;
      for (int64_t r = 0; r < g.h; ++r) total += rows[(b * g.h + r) * g.channels + c];
      y[g.y.offset(b, c, 0, 0)] = total / count;
    }
}

// In bfloat16, the sums oneDNN's pooling makes: for each channel one float sum over the pixels in row-major order,
// divided by their count and rounded to bfloat16, so that the step gives the bits the primitive gave. The sums of up
// to 16 neighbouring channels are made side by side (a vector's worth), each in its own order; such groups are shared
// out among the threads, each made by one: the same bits whatever the thread count.
void global_mean_bf16(const global_mean_geometry& g, const uint16_t* x, uint16_t* y) {
  constexpr int64_t group = 16;
  const float count = static_cast<float>(g.h * g.w);
  const int64_t width = std::min(group, g.run);
  const int64_t groups = (g.channels + width - 1) / width;
#pragma omp parallel for collapse(2)
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t j = 0; j < groups; ++j) {
      const int64_t c0 = j * width;
      // Channels c0 to c0 + n lie contiguous: within a channel block, or among the channels of channels-last values.
      const int64_t n = std::min(width, g.channels - c0);
      float sum[group] = {};
      for (int64_t r = 0; r < g.h; ++r) {
        const uint16_t* in = x + g.x.offset(b, c0, r, 0);
        for (int64_t col = 0; col < g.w; ++col, in += g.x.stride[3])
          for (int64_t k = 0; k < n; ++k) sum[k] += avx512_lanes::bf16_value(in[k]);
      }
      for (int64_t k = 0; k < n; ++k) y[g.y.offset(b, c0 + k, 0, 0)] = avx512_lanes::bf16_rounded(sum[k] / count);
    }
}

// The format of a 4-D layout of float or bfloat16 values among row-major, channels-last and 8- or 16-channel
// blocks; undef for any other.
dnnl::memory::format_tag mean_tag_of(const dnnl::memory::desc& md) {
  using tag = dnnl::memory::format_tag;
  const dnnl::memory::data_type type = md.data_type();
  if (md.data.ndims != 4 || (type != dnnl::memory::data_type::f32 && type != dnnl::memory::data_type::bf16))
    return tag::undef;
  for (const tag t : {tag::nchw, tag::nhwc, tag::nChw8c, tag::nChw16c})
    if (md == dnnl::memory::desc(md.dims(), type, t)) return t;
  return tag::undef;
}

// GlobalAveragePool as a hand-written step, its result in its input's layout and type (float, or bfloat16 from a
// bfloat16 convolution): oneDNN's pooling is a primitive per map size, made anew for every input shape of the model
// (ten per detector canvas, 0.25 ms each in bfloat16), for a pass over memory. False when the input's layout has no
// geometry here or pads its channels.
bool lower_global_mean(plan_builder& b, const node& n) {
  const int x = n.inputs[0];
  const auto& xs = b.value(x).shape;
  const dnnl::memory::desc& x_md = b.value(x).md;
  const dnnl::memory::format_tag format = mean_tag_of(x_md);
  const std::optional<channel_geometry> xg = geometry_of(x_md);
  if (!b.runtime(x) || format == dnnl::memory::format_tag::undef || !xg || xs[1] % xg->block != 0) return false;
  const dnnl::memory::desc y_md({xs[0], xs[1], 1, 1}, x_md.data_type(), format);
  const std::optional<channel_geometry> yg = geometry_of(y_md);
  if (!yg) return false;
  const global_mean_geometry g{xs[0], xs[1], xs[2], xs[3], xg->channel_run(xs[1]), *xg, *yg};
  const int x_slot = b.value(x).slot;
  const bool bf16 = x_md.data_type() == dnnl::memory::data_type::bf16;
  const int rows = bf16 ? -1 : b.temp_slot(static_cast<size_t>(g.batch * g.h * g.channels) * sizeof(float));
  const int out = b.new_output(n.outputs[0], y_md);
  const shape_plan* plan = b.plan();
  b.add_step([=](char* base, dnnl::stream&) {
    if (bf16)
      global_mean_bf16(g, reinterpret_cast<const uint16_t*>(plan->slot_address(base, x_slot)),
                       reinterpret_cast<uint16_t*>(plan->slot_address(base, out)));
    else
      global_mean(g, reinterpret_cast<const float*>(plan->slot_address(base, x_slot)),
                  reinterpret_cast<float*>(plan->slot_address(base, rows)),
                  reinterpret_cast<float*>(plan->slot_address(base, out)));
  });
  return true;
}

}  // namespace

bool lower_pool(plan_builder& b, const node& n) {
  const int x = n.inputs[0];
  const auto& xs = b.value(x).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  if (n.op == op_kind::global_average_pool && lower_global_mean(b, n)) return true;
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
