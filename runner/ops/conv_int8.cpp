// Convolutions in int8, and the recording of the ranges of their inputs that the int8 scales are calibrated from.
// An int8 convolution quantizes its float input per tensor (u8 when the calibration saw no negative value, else s8),
// takes weights quantized per output channel (s8), sums in int32 and writes float: its post-ops, a residual it
// absorbs, and every operation after it stay float.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <mutex>

#include "runner/arithmetic.h"
#include "runner/ops/op.h"
#include "runner/plan_builder.h"

namespace runner {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

dnnl::memory plan_builder::quantized_weights_as(const node* owner, const dnnl::memory::desc& md,
                                                const dnnl::memory::desc& plain, const float* data,
                                                const std::vector<float>& scales) {
  const bool emulated = md.data_type() == dnnl::memory::data_type::f32;
  // The model's cache is shared with plans that other instances make at the same time.
  const std::lock_guard<std::mutex> lock(weights_.mutex);
  for (const weight_cache::entry& e : weights_.entries)
    if (!emulated && e.owner == owner && e.memory.get_desc() == md) return e.memory;
  for (const conv_arithmetic::emulated_weights& e : arithmetic_.emulated)
    if (emulated && e.owner == owner && e.memory.get_desc() == md) return e.memory;
  const size_t count = plain.get_size() / sizeof(float);
  const size_t per_map = count / scales.size();
  std::vector<float> rounded;
  if (emulated) {
    rounded.resize(count);
    for (size_t k = 0; k < count; ++k)
      rounded[k] = std::clamp(std::nearbyint(data[k] * scales[k / per_map]), -127.0f, 127.0f) / scales[k / per_map];
  }
  dnnl::memory source(plain, engine_, const_cast<float*>(emulated ? rounded.data() : data));
  dnnl::memory converted(md, engine_);
  dnnl::primitive_attr attr = attr_of({});
  // Output channels are dim 0 of oihw, dims 0 and 1 (group, channel in group) of goihw.
  if (!emulated) attr.set_output_scales(plain.dims().size() == 4 ? 1 : 3, scales);
  const dnnl::reorder::primitive_desc pd(source, converted, attr);
  std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, converted}};
  if (pd.scratchpad_desc().get_size() > 0) args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(pd.scratchpad_desc(), engine_);
  dnnl::reorder(pd).execute(stream_, args);
  stream_.wait();
  if (emulated)
    arithmetic_.emulated.push_back({owner, converted});
  else
    weights_.entries.push_back({owner, converted});
  return converted;
}

namespace ops {
namespace {

size_t index_of(const plan_builder& b, const node& n) { return static_cast<size_t>(&n - b.model().nodes.data()); }

// The largest magnitude of a float buffer of `count` values, and its smallest value.
void buffer_range(const float* data, size_t count, float& lowest, float& highest) {
  float lo = std::numeric_limits<float>::max(), hi = 0;
  for (size_t i = 0; i < count; ++i) {
    lo = std::min(lo, data[i]);
    hi = std::max(hi, std::fabs(data[i]));
  }
  lowest = lo;
  highest = hi;
}

// Scales that map each output channel's largest weight magnitude to 127; 1 for a channel of zeros or of weights so
// small (denormal) that the scale would be infinite: they round to zeros.
std::vector<float> weight_scales(const host_tensor& w, int64_t maps) {
  const int64_t per_map = w.size() / maps;
  std::vector<float> scales(maps, 1.0f);
  for (int64_t m = 0; m < maps; ++m) {
    float largest = 0;
    for (int64_t k = 0; k < per_map; ++k) largest = std::max(largest, std::fabs(w.f[m * per_map + k]));
    if (largest > 0 && std::isfinite(127.0f / largest)) scales[m] = 127.0f / largest;
  }
  return scales;
}

struct int8_conv {
  dnnl::memory::desc src, weights, file_weights, bias, dst;
  dnnl::memory::dims strides, dilation, pad_l, pad_r;
  std::vector<float> output_scales;  // per output channel: 1 / (input scale * weight scale); none when emulated
};

// `md` with elements of type `type`, in the same layout.
dnnl::memory::desc with_type(const dnnl::memory::desc& md, dnnl::memory::data_type type) {
  dnnl_memory_desc_t raw = md.data;
  raw.data_type = static_cast<dnnl_data_type_t>(type);
  return dnnl::memory::desc(raw);
}

// The descriptor with `dst` as the result's layout, with the node's post-ops and the residual's Add when
// `residual_md` is given; empty when oneDNN has no kernel for it.
dnnl::convolution_forward::primitive_desc int8_desc(const dnnl::engine& engine, const node& n, const int8_conv& c,
                                                    const dnnl::memory::desc& dst,
                                                    const dnnl::memory::desc* residual_md) {
  dnnl::primitive_attr attr = residual_md ? attr_with_residual(n.post_ops, *residual_md) : attr_of(n.post_ops);
  if (!c.output_scales.empty()) attr.set_output_scales(1 << 1, c.output_scales);
  const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                             c.src, c.weights, c.bias, dst, c.strides, c.dilation, c.pad_l, c.pad_r);
  const auto lock = convolution_descriptor_lock();
  return dnnl::convolution_forward::primitive_desc(desc, attr, engine, true);
}

}  // namespace

void record_conv_input(plan_builder& b, const node& n) {
  conv_arithmetic& a = b.arithmetic();
  if (!a.recording || a.mode != precision::f32) return;
  const planned_value& in = b.value(n.inputs[0]);
  if (!b.runtime(n.inputs[0])) return;
  assert(a.records.size() == b.model().nodes.size());
  range_record* record = &a.records[index_of(b, n)];
  const size_t count = in.md.get_size() / sizeof(float);  // blocked layouts pad with zeros, which change no range
  const int slot = in.slot;
  const shape_plan* plan = b.plan();
  b.add_step([record, count, slot, plan](char* base, dnnl::stream& stream) {
    stream.wait();  // the producing primitive has finished writing
    float lowest = 0, highest = 0;
    buffer_range(reinterpret_cast<const float*>(plan->slot_address(base, slot)), count, lowest, highest);
    record->lowest = record->run_highest.empty() ? lowest : std::min(record->lowest, lowest);
    record->run_highest.push_back(highest);
  });
}

bool lower_conv_int8(plan_builder& b, const node& n) {
  conv_arithmetic& a = b.arithmetic();
  if ((a.mode != precision::int8 && a.mode != precision::int8_emulated) || n.op != op_kind::conv) return false;
  const bool emulated = a.mode == precision::int8_emulated;
  const std::optional<activation_range>& range = a.ranges[index_of(b, n)];
  if (!range || !(range->highest > 0) || !b.runtime(n.inputs[0])) return false;

  const host_tensor& w = *b.value(n.inputs[1]).known;
  const auto& xs = b.value(n.inputs[0]).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  const int64_t group = n.attr_i("group", 1), maps = ys[1], channels = xs[1];
  window_2d win;
  if (!read_window(n, std::make_pair(w.shape[2], w.shape[3]), win)) return false;
  const dnnl::memory::dims wdims = group == 1
                                       ? dnnl::memory::dims{maps, channels, win.kh, win.kw}
                                       : dnnl::memory::dims{group, maps / group, channels / group, win.kh, win.kw};
  // An input that dips only a little below zero (hard-swish reaches -0.375) is read as u8 from its lowest value up,
  // shifted by a zero point, where the convolution pads nothing: the shift's share of each sum is then the same
  // everywhere and comes off the bias. Padding would add zeros of the shifted scale, so padded convolutions read
  // such an input as s8.
  const bool unpadded = win.pt == 0 && win.pl == 0 && win.pb == 0 && win.pr == 0;
  const bool shifted = range->lowest < 0 && unpadded && -range->lowest * 4 < range->highest;
  const bool unsigned_input = range->lowest >= 0 || shifted;
  // Without int8 dot products oneDNN sums pairs of u8 x s8 products in 16 bits, which 255 x 127 x 2 overflows:
  // there u8 inputs take 7 bits (s8 inputs are shifted to u8 and their weights halved by oneDNN itself).
  const float u8_top = emulated || cpu_runs_natively(precision::int8) ? 255.0f : 127.0f;
  const float input_scale =
      shifted ? u8_top / (range->highest - range->lowest) : (unsigned_input ? u8_top : 127.0f) / range->highest;
  const int32_t zero_point = shifted ? static_cast<int32_t>(std::nearbyint(-range->lowest * input_scale)) : 0;
  const std::vector<float> scales = weight_scales(w, maps);

  int8_conv c;
  const dt input_type = unsigned_input ? dt::u8 : dt::s8;
  c.src = dnnl::memory::desc({xs[0], xs[1], xs[2], xs[3]}, emulated ? dt::f32 : input_type, tag::any);
  c.weights = dnnl::memory::desc(wdims, emulated ? dt::f32 : dt::s8, tag::any);
  c.file_weights = dnnl::memory::desc(wdims, dt::f32, group == 1 ? tag::oihw : tag::goihw);
  c.bias = dnnl::memory::desc({maps}, dt::f32, tag::a);
  c.strides = {win.sh, win.sw};
  c.dilation = {win.dh - 1, win.dw - 1};
  c.pad_l = {win.pt, win.pl};
  c.pad_r = {win.pb, win.pr};
  if (!emulated) {
    c.output_scales.resize(maps);
    for (int64_t m = 0; m < maps; ++m) c.output_scales[m] = 1.0f / (input_scale * scales[m]);
  }

  const dnnl::memory::desc dst_any({ys[0], ys[1], ys[2], ys[3]}, dt::f32, tag::any);
  dnnl::convolution_forward::primitive_desc pd = int8_desc(b.engine(), n, c, dst_any, nullptr);
  if (!pd) return false;
  // A residual Add goes in as a post-op declared in the result's layout, as for float convolutions.
  int residual = -1;
  int absorbed = b.absorbable_add(n, residual);
  if (absorbed >= 0) {
    const dnnl::memory::desc dst_md = pd.dst_desc();
    if (auto with_residual = int8_desc(b.engine(), n, c, dst_md, &dst_md))
      pd = with_residual;
    else
      absorbed = -1;
  }

  // The bias is added to the int32 sums before the output scale: it is given in their units.
  auto bias = std::make_unique<host_tensor>();
  bias->shape = {maps};
  bias->f.assign(maps, 0.0f);
  if (n.inputs.size() > 2 && n.inputs[2] >= 0) {
    const host_tensor& file_bias = *b.value(n.inputs[2]).known;
    for (int64_t m = 0; m < maps; ++m) bias->f[m] = emulated ? file_bias.f[m] : file_bias.f[m] / c.output_scales[m];
  }
  if (zero_point != 0 && !emulated) {
    // Each sum holds zero_point times the sum of its channel's int8 weights too.
    const int64_t per_map = w.size() / maps;
    for (int64_t m = 0; m < maps; ++m) {
      float weights = 0;
      for (int64_t k = 0; k < per_map; ++k)
        weights += std::clamp(std::nearbyint(w.f[m * per_map + k] * scales[m]), -127.0f, 127.0f);
      bias->f[m] -= static_cast<float>(zero_point) * weights;
    }
  }
  const host_tensor& kept_bias = b.keep(std::move(bias));

  // The input quantized into the layout the primitive reads, in a buffer of this node's steps; when emulated, back
  // to float in that layout.
  const planned_value& in = b.value(n.inputs[0]);
  const dnnl::memory source = b.slot_memory(in.md, in.slot);
  const dnnl::memory::desc quantized_md = emulated ? with_type(pd.src_desc(), input_type) : pd.src_desc();
  const dnnl::memory quantized = b.slot_memory(quantized_md, b.temp_slot(quantized_md.get_size()));
  dnnl::primitive_attr quantize = attr_of({});
  quantize.set_output_scales(0, {input_scale});
  if (zero_point != 0) quantize.set_zero_points(DNNL_ARG_DST, 0, {zero_point});
  b.add_primitive(dnnl::reorder::primitive_desc(source, quantized, quantize),
                  {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, quantized}});
  dnnl::memory conv_input = quantized;
  if (emulated) {
    conv_input = b.slot_memory(pd.src_desc(), b.temp_slot(pd.src_desc().get_size()));
    dnnl::primitive_attr dequantize = attr_of({});
    dequantize.set_output_scales(0, {1.0f / input_scale});
    if (zero_point != 0) dequantize.set_zero_points(DNNL_ARG_SRC, 0, {zero_point});
    b.add_primitive(dnnl::reorder::primitive_desc(quantized, conv_input, dequantize),
                    {{DNNL_ARG_FROM, quantized}, {DNNL_ARG_TO, conv_input}});
  }

  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = conv_input;
  args[DNNL_ARG_WEIGHTS] = b.quantized_weights_as(&n, pd.weights_desc(), c.file_weights, w.f.data(), scales);
  args[DNNL_ARG_BIAS] = dnnl::memory(c.bias, b.engine(), const_cast<float*>(kept_bias.f.data()));
  args[DNNL_ARG_DST] = b.slot_memory(pd.dst_desc(), b.new_output(n.outputs[0], pd.dst_desc()));
  if (absorbed >= 0) b.add_residual_arg(pd, args, n.post_ops.size(), residual);
  b.add_primitive(pd, std::move(args));
  if (absorbed >= 0) b.absorb(absorbed, n);
  return true;
}

}  // namespace ops
}  // namespace runner
