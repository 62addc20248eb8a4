// Conv and ConvTranspose: attribute checks, shape rules and their oneDNN lowering (scalar references in
// runner/reference/). Also the 2-D window geometry they share with pooling.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>

#include "runner/arithmetic.h"
#include "runner/ops/conv_3x3.h"
#include "runner/ops/conv_3x3_winograd.h"
#include "runner/ops/conv_rows.h"
#include "runner/ops/conv_stem.h"
#include "runner/ops/op.h"
#include "runner/ops/unpool_pair.h"
#include "runner/plan_builder.h"

namespace runner {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

status read_window(const node& n, std::optional<std::pair<int64_t, int64_t>> kernel, window_2d& w) {
  auto pair_of = [&](std::string_view key, int64_t fallback, int64_t& a, int64_t& b) {
    const auto* v = n.attr_ints(key);
    if (v == nullptr) {
      a = b = fallback;
      return true;
    }
    if (v->size() != 2) return false;
    a = (*v)[0];
    b = (*v)[1];
    return true;
  };
  if (kernel) {
    w.kh = kernel->first;
    w.kw = kernel->second;
  } else if (!pair_of("kernel_shape", 0, w.kh, w.kw)) {
    return fail(n.label() + ": kernel_shape must have 2 values");
  }
  if (const auto* k = n.attr_ints("kernel_shape");
      kernel && k && (k->size() != 2 || (*k)[0] != w.kh || (*k)[1] != w.kw))
    return fail(n.label() + ": kernel_shape does not match the weights");
  if (!pair_of("strides", 1, w.sh, w.sw) || !pair_of("dilations", 1, w.dh, w.dw))
    return fail(n.label() + ": strides and dilations must have 2 values");
  if (const auto* p = n.attr_ints("pads")) {
    if (p->size() != 4) return fail(n.label() + ": pads must have 4 values");
    w.pt = (*p)[0];
    w.pl = (*p)[1];
    w.pb = (*p)[2];
    w.pr = (*p)[3];
  }
  if (w.kh < 1 || w.kw < 1 || w.sh < 1 || w.sw < 1 || w.dh < 1 || w.dw < 1 || w.pt < 0 || w.pl < 0 || w.pb < 0 ||
      w.pr < 0 || w.kh > 4096 || w.kw > 4096 || w.sh > 4096 || w.sw > 4096 || w.dh > 4096 || w.dw > 4096 ||
      w.pt > 4096 || w.pl > 4096 || w.pb > 4096 || w.pr > 4096)
    return fail(n.label() + ": kernel, strides, dilations and pads must be positive (pads non-negative) and small");
  return {};
}

namespace ops {
namespace {

// Common checks of Conv and ConvTranspose.
status conv_common(const node& n, std::span<const shape_info> in, window_2d& w) {
  if (in[0].type != elem::f32 || in[0].shape.size() != 4) return fail(n.label() + ": expects a float NCHW input");
  const host_tensor* weights = in[1].constant;
  if (weights == nullptr || weights->type != elem::f32 || weights->shape.size() != 4)
    return fail(n.label() + ": weights must be a constant 4-D float tensor");
  return read_window(n, std::make_pair(weights->shape[2], weights->shape[3]), w);
}

status check_bias(const node& n, std::span<const shape_info> in, int64_t maps) {
  if (in.size() > 2 && n.inputs[2] >= 0 &&
      (in[2].constant == nullptr || in[2].constant->type != elem::f32 || in[2].constant->size() != maps))
    return fail(n.label() + ": bias must be a constant of one value per output channel");
  return {};
}

}  // namespace

status check_conv(const node& n, int64_t) {
  const std::string pad = n.attr_s("auto_pad", "NOTSET");
  if (pad != "NOTSET" && pad != "VALID") return fail(n.label() + ": auto_pad " + pad + " is not supported");
  if (n.has_attr("output_shape")) return fail(n.label() + ": output_shape is not supported");
  if (n.attr_i("group", 1) < 1) return fail(n.label() + ": group must be positive");
  if (n.inputs.size() < 2 || n.inputs[1] < 0) return fail(n.label() + ": expects weights");
  return {};
}

status infer_conv(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  window_2d w;
  if (status s = conv_common(n, in, w); !s) return s;
  const auto& ws = in[1].constant->shape;
  const int64_t group = n.attr_i("group", 1);
  const int64_t channels = in[0].shape[1], maps = ws[0];
  if (channels != ws[1] * group || maps % group != 0)
    return fail(n.label() + ": input channels " + std::to_string(channels) + " do not fit weights of " +
                std::to_string(ws[1]) + " channels in " + std::to_string(group) + " groups");
  if (status s = check_bias(n, in, maps); !s) return s;
  const int64_t oh = (in[0].shape[2] + w.pt + w.pb - w.dh * (w.kh - 1) - 1) / w.sh + 1;
  const int64_t ow = (in[0].shape[3] + w.pl + w.pr - w.dw * (w.kw - 1) - 1) / w.sw + 1;
  if (oh < 1 || ow < 1) return fail(n.label() + ": the input is smaller than the kernel");
  out.assign(1, shape_info{elem::f32, {in[0].shape[0], maps, oh, ow}, nullptr});
  return {};
}

status infer_conv_transpose(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  window_2d w;
  if (status s = conv_common(n, in, w); !s) return s;
  const auto& ws = in[1].constant->shape;
  const int64_t group = n.attr_i("group", 1);
  const int64_t channels = in[0].shape[1], maps = ws[1] * group;
  if (channels != ws[0] || channels % group != 0) return fail(n.label() + ": input channels do not fit the weights");
  if (status s = check_bias(n, in, maps); !s) return s;
  int64_t oph = 0, opw = 0;
  if (const auto* op = n.attr_ints("output_padding")) {
    if (op->size() != 2 || (*op)[0] < 0 || (*op)[1] < 0 || (*op)[0] >= std::max(w.sh, w.dh) ||
        (*op)[1] >= std::max(w.sw, w.dw))
      return fail(n.label() + ": bad output_padding");
    oph = (*op)[0];
    opw = (*op)[1];
  }
  const int64_t oh = (in[0].shape[2] - 1) * w.sh - w.pt - w.pb + w.dh * (w.kh - 1) + oph + 1;
  const int64_t ow = (in[0].shape[3] - 1) * w.sw - w.pl - w.pr + w.dw * (w.kw - 1) + opw + 1;
  if (oh < 1 || ow < 1) return fail(n.label() + ": the output would be empty");
  out.assign(1, shape_info{elem::f32, {in[0].shape[0], maps, oh, ow}, nullptr});
  return {};
}

// --- Lowering ---

namespace {

// What a convolution primitive is made of, before oneDNN picks the layouts marked `any`.
struct conv_layouts {
  bool transposed = false, has_bias = false;
  dnnl::memory::desc src, weights, bias;
  dnnl::memory::desc file_weights;  // the weights as the model holds them
  dt result = dt::f32;              // the element type of the result
  dnnl::memory::dims strides, dilation, pad_l, pad_r;
};

// The window of a node whose attributes were checked when the model was loaded.
window_2d checked_window(const node& n, const host_tensor& w) {
  window_2d win;
  [[maybe_unused]] const status read = read_window(n, std::make_pair(w.shape[2], w.shape[3]), win);
  assert(read.ok());
  return win;
}

// Whether `ops` holds a sum post-op: the result added to what its destination holds.
bool sums_into_result(const std::vector<post_op>& ops) {
  return std::any_of(ops.begin(), ops.end(), [](const post_op& op) { return op.type == post_op::kind::sum; });
}

// The values of `n`'s bias, or null without one.
const float* bias_values_of(plan_builder& b, const node& n) {
  return n.inputs.size() > 2 && n.inputs[2] >= 0 ? b.value(n.inputs[2]).known->f.data() : nullptr;
}

// The element type of `n`'s input and weights: that of the plan's activations, but float for the leading
// convolutions the model keeps in float.
dt conv_type(plan_builder& b, const node& n) {
  const conv_arithmetic& a = b.arithmetic();
  const dt act = a.activation_type();
  if (act == dt::f32 || a.float_leading == 0) return act;
  int before = 0;
  for (const node* m = b.model().nodes.data(); m != &n; ++m)
    before += !m->removed && (m->op == op_kind::conv || m->op == op_kind::conv_transpose);
  return before < a.float_leading ? dt::f32 : act;
}

// The element type of `n`'s result: that of the plan's activations, but float for a result the model gives out
// (it is converted to float there anyway, and the detector's map is thresholded finely).
dt result_type(plan_builder& b, const node& n) {
  return b.value(n.outputs[0]).last_use == INT_MAX ? dt::f32 : conv_type(b, n);
}

conv_layouts layouts_of(plan_builder& b, const node& n) {
  const bool transposed = n.op == op_kind::conv_transpose;
  const host_tensor& w = *b.value(n.inputs[1]).known;
  const auto& xs = b.value(n.inputs[0]).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  const int64_t group = n.attr_i("group", 1);
  const window_2d win = checked_window(n, w);
  const int64_t maps = ys[1], channels = xs[1];
  const dnnl::memory::dims wdims = group == 1
                                       ? dnnl::memory::dims{maps, channels, win.kh, win.kw}
                                       : dnnl::memory::dims{group, maps / group, channels / group, win.kh, win.kw};
  const tag wtag = transposed ? (group == 1 ? tag::iohw : tag::giohw) : (group == 1 ? tag::oihw : tag::goihw);
  int64_t oph = 0, opw = 0;
  if (const auto* op = n.attr_ints("output_padding")) {
    oph = (*op)[0];
    opw = (*op)[1];
  }
  const dt act = conv_type(b, n);
  conv_layouts l;
  l.transposed = transposed;
  l.has_bias = n.inputs.size() > 2 && n.inputs[2] >= 0;
  l.src = dnnl::memory::desc({xs[0], xs[1], xs[2], xs[3]}, act, tag::any);
  l.weights = dnnl::memory::desc(wdims, act, tag::any);
  l.file_weights = dnnl::memory::desc(wdims, dt::f32, wtag);
  l.bias = dnnl::memory::desc({maps}, dt::f32, tag::a);
  l.result = result_type(b, n);
  l.strides = {win.sh, win.sw};
  l.dilation = {win.dh - 1, win.dw - 1};
  l.pad_l = {win.pt, win.pl};
  l.pad_r = {win.pb - oph, win.pr - opw};
  return l;
}

// The descriptor of a convolution or transposed convolution; empty when oneDNN has no kernel for it.
dnnl::primitive_desc conv_desc(const dnnl::engine& engine, const conv_layouts& l, const dnnl::memory::desc& dst,
                               const dnnl::primitive_attr& attr) {
  const auto fwd = dnnl::prop_kind::forward_inference;
  if (!l.transposed) {
    const auto alg = dnnl::algorithm::convolution_direct;
    const auto desc = l.has_bias ? dnnl::convolution_forward::desc(fwd, alg, l.src, l.weights, l.bias, dst, l.strides,
                                                                   l.dilation, l.pad_l, l.pad_r)
                                 : dnnl::convolution_forward::desc(fwd, alg, l.src, l.weights, dst, l.strides,
                                                                   l.dilation, l.pad_l, l.pad_r);
    const auto lock = convolution_descriptor_lock();
    return dnnl::convolution_forward::primitive_desc(desc, attr, engine, true);
  }
  const auto alg = dnnl::algorithm::deconvolution_direct;
  const auto desc = l.has_bias ? dnnl::deconvolution_forward::desc(fwd, alg, l.src, l.weights, l.bias, dst, l.strides,
                                                                   l.dilation, l.pad_l, l.pad_r)
                               : dnnl::deconvolution_forward::desc(fwd, alg, l.src, l.weights, dst, l.strides,
                                                                   l.dilation, l.pad_l, l.pad_r);
  const auto lock = convolution_descriptor_lock();
  return dnnl::deconvolution_forward::primitive_desc(desc, attr, engine, true);
}

bool is_reference(const dnnl::primitive_desc& pd) { return std::string_view(pd.impl_info_str()).starts_with("ref"); }

// Layouts first: the primitive picks them without the residual, and the residual is then declared in the result's
// layout it picked (oneDNN 2.6 reads a post-op argument in its declared layout without checking the memory given).
// The source keeps the layout picked too: left open beside a fixed result, it lets no vector kernel take a
// full-tensor Add (the 1x1 kernels of the brgemm family take none; the others want source and result alike), and
// oneDNN's reference kernel, a hundred times slower, takes it instead. `absorbed` is the Add node folded in, or -1
// when there is none or only the reference kernel takes it.
dnnl::primitive_desc conv_with_residual(plan_builder& b, const node& n, const conv_layouts& l, int& absorbed,
                                        int& residual) {
  const auto& ys = b.value(n.outputs[0]).shape;
  const dnnl::memory::desc dst_any({ys[0], ys[1], ys[2], ys[3]}, l.result, tag::any);
  dnnl::primitive_desc pd = conv_desc(b.engine(), l, dst_any, attr_of(n.post_ops));
  if (!pd) throw dnnl::error(dnnl_unimplemented, "no convolution kernel for these shapes");
  absorbed = l.transposed ? -1 : b.absorbable_add(n, residual);
  if (absorbed < 0) return pd;
  const dnnl::memory::desc dst_md = pd.dst_desc();
  conv_layouts fixed = l;
  fixed.src = pd.src_desc();
  dnnl::primitive_desc with_residual = conv_desc(b.engine(), fixed, dst_md, attr_with_residual(n.post_ops, dst_md));
  if (with_residual && (!is_reference(with_residual) || is_reference(pd))) return with_residual;
  absorbed = -1;  // the Add stays a step of its own
  return pd;
}

// The hand-written step of conv_3x3.h for a float 3x3 convolution (stride 1, padding 1) to 24 or 40 maps where
// oneDNN picked channels-last source and result (AVX-512), whose kernels compute 24 maps as a whole and a half-empty
// vector: the detector's two at a quarter of 544 x 960 take 8.9 ms each there on Zen 5 (152 GFLOP/s), 7.8 ms in the
// step (174). oneDNN's Winograd kernels take 3.4 ms there (in 16-channel blocks, reorders aside), but which of its
// two (F(4x3), F(2x3)) a shape gets depends on the thread count, and their results differ in the last bits. From 32
// channels to 24 maps the step is a Winograd F(4x4, 3x3) of our own (conv_3x3_winograd.h), whose blocks and sums
// are the same at any thread count: 4.4 ms for each of the detector's two there; in bfloat16 (the same convolutions
// where oneDNN's bf16 kernel picked channels-last and AVX512_BF16 is allowed) a bfloat16 F(2x2, 3x3). False when it
// does not apply.
bool lower_conv3x3(plan_builder& b, const node& n, const conv_layouts& l, const dnnl::primitive_desc& pd) {
  const auto& xs = b.value(n.inputs[0]).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  const host_tensor& w = *b.value(n.inputs[1]).known;
  const window_2d win = checked_window(n, w);
  const bool window = win.kh == 3 && win.kw == 3 && win.sh == 1 && win.sw == 1 && win.dh == 1 && win.dw == 1 &&
                      win.pt == 1 && win.pl == 1 && win.pb == 1 && win.pr == 1;
  if (l.transposed || n.attr_i("group", 1) != 1 || !window || !b.runtime(n.inputs[0])) return false;
  const dt type = l.src.data_type();
  const bool f32 = type == dt::f32 && l.result == dt::f32 && conv3x3_takes(ys[1], n.post_ops);
  const bool bf16 = type == dt::bf16 && l.result == dt::bf16 && winograd3x3_bf16_takes(ys[1], xs[1], n.post_ops);
  if (!f32 && !bf16) return false;
  const dnnl::memory::desc x_md({xs[0], xs[1], xs[2], xs[3]}, type, tag::nhwc);
  const dnnl::memory::desc y_md({ys[0], ys[1], ys[2], ys[3]}, type, tag::nhwc);
  if (pd.src_desc() != x_md || pd.dst_desc() != y_md) return false;
  const conv3x3_geometry g{xs[0], xs[1], ys[1], ys[2], ys[3]};
  // Packed once per model, as the other hand-written steps' weights (packed_constant), not once per plan: a cold
  // process reading one small image makes two detector plans, and the Winograd transform of a 96-channel layer is
  // the dearest of the packings.
  const auto packed = [&](int part, const std::vector<float>& values) {
    return b.packed_constant(&n, part, values.size(), [&](float* to) { std::copy(values.begin(), values.end(), to); });
  };
  const auto packed_once = [&](int part, size_t count, const auto& make) {
    return b.packed_constant(&n, part, count, [&](float* to) {
      const auto values = make();
      assert(values.size() == count && sizeof(values[0]) == sizeof(float));
      std::memcpy(to, values.data(), count * sizeof(float));
    });
  };
  const float* bias =
      packed(0, conv3x3_packed_bias(l.has_bias ? b.value(n.inputs[2]).known->f.data() : nullptr, g.maps));
  const int src = b.slot_as(n.inputs[0], x_md);
  const int dst = b.new_output(n.outputs[0], y_md);
  const std::vector<post_op> ops = n.post_ops;
  const shape_plan* plan = b.plan();
  if (bf16) {
    // Pairs of bfloat16 in 32-bit words.
    const auto* words =
        reinterpret_cast<const int32_t*>(packed_once(1, winograd3x3_bf16_packed_weights_size(g.maps, g.channels), [&] {
          return winograd3x3_bf16_packed_weights(w.f.data(), g.maps, g.channels);
        }));
    b.add_step([=](char* base, dnnl::stream&) {
      winograd3x3_bf16_channels_last(g, reinterpret_cast<const uint16_t*>(plan->slot_address(base, src)), words, bias,
                                     ops, reinterpret_cast<uint16_t*>(plan->slot_address(base, dst)));
    });
    return true;
  }
  const bool winograd = winograd3x3_takes(g.maps, g.channels, n.post_ops);
  const float* weights = winograd
                             ? packed_once(2, winograd3x3_packed_weights_size(g.maps, g.channels),
                                           [&] { return winograd3x3_packed_weights(w.f.data(), g.maps, g.channels); })
                             : packed_once(3, static_cast<size_t>(9 * g.channels * g.maps),
                                           [&] { return conv3x3_packed_weights(w.f.data(), g.maps, g.channels); });
  b.add_step([=](char* base, dnnl::stream&) {
    const auto* x = reinterpret_cast<const float*>(plan->slot_address(base, src));
    auto* y = reinterpret_cast<float*>(plan->slot_address(base, dst));
    if (winograd)
      winograd3x3_channels_last(g, x, weights, bias, ops, y);
    else
      conv3x3_channels_last(g, x, weights, bias, ops, y);
  });
  return true;
}

// 1x1 convolutions on maps of at most this many pixels (batch times height times width) and of at most
// kRowStepMaxProducts products (pixels times channels times maps) are the row step's, larger ones oneDNN's: oneDNN's
// kernels run a large map faster, but each is a primitive to make (0.2 ms) for every new map size, about as long as
// the step takes to run a small map; a cold process reading a small image makes some 80 of them in f32, nearly all on
// maps of a few thousand pixels (runner/README.md has the figures).
constexpr int64_t kRowStepMaxPixels = 4096;
// The step sums one channel at a time (in bfloat16 in float, where oneDNN's kernels sum channel pairs), so a 1x1 of
// many channels and maps runs longer in it than in oneDNN even on a small map: with every small map's 1x1 in the step
// the bfloat16 runs took 30 to 60 % longer, and the f32 recogniser at 1x3x48x320 (its 1x1s of 240 to 480 channels on
// maps of 1920 to 3840 pixels) 8.1 -> 9.0 ms a run (Zen 5, one thread). Up to this many products: the
// squeeze-and-excitation gates, the recogniser's neck, the smaller of the detector's.
constexpr int64_t kRowStepMaxProducts = int64_t{1} << 23;

// The hand-written step of conv_rows.h for a 1x3 convolution (stride 1, padding one pixel left and right),
// channels-last, at AVX-512, in float or in bfloat16 (at AVX512_BF16): the recogniser's neck, 2 to 5 ms each to make in
// oneDNN; and for a 1x1 (stride 1, no padding) on a map of at most kRowStepMaxPixels, of at most kRowStepMaxProducts
// products. Relu, linear, clip, hard swish and a residual Add behind them are
// computed in the step; other activations (swish, sigmoid) run after it in place, and with those a residual Add leaves
// the node to oneDNN. False when it does not apply; then no oneDNN descriptor was made.
bool lower_conv_rows(plan_builder& b, const node& n) {
  if (n.op != op_kind::conv || n.attr_i("group", 1) != 1 || !b.runtime(n.inputs[0])) return false;
  const host_tensor& w = *b.value(n.inputs[1]).known;
  const window_2d win = checked_window(n, w);
  const bool unit =
      win.kh == 1 && win.sh == 1 && win.sw == 1 && win.dh == 1 && win.dw == 1 && win.pt == 0 && win.pb == 0;
  const auto& xs = b.value(n.inputs[0]).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  const bool small_1x1 = win.kw == 1 && win.pl == 0 && win.pr == 0 && xs.size() == 4 &&
                         xs[0] * xs[2] * xs[3] <= kRowStepMaxPixels &&
                         xs[0] * xs[2] * xs[3] * xs[1] * ys[1] <= kRowStepMaxProducts;
  const bool window = unit && ((win.kw == 3 && win.pl == 1 && win.pr == 1) || small_1x1);
  const bool summed = sums_into_result(n.post_ops);
  const dt type = conv_type(b, n);
  const bool bf16 = type == dt::bf16;
  if (!window || summed || (type != dt::f32 && !bf16) || result_type(b, n) != type || !conv_rows_takes({}) ||
      (bf16 && !conv_rows_takes_bf16()))
    return false;
  const bool inside = conv_rows_takes(n.post_ops);
  int residual = -1;
  const int absorbed = b.absorbable_add(n, residual);
  if (absorbed >= 0 && !inside) return false;
  const dnnl::memory::desc x_md({xs[0], xs[1], xs[2], xs[3]}, type, tag::nhwc);
  const dnnl::memory::desc y_md({ys[0], ys[1], ys[2], ys[3]}, type, tag::nhwc);
  const conv_rows_geometry g{xs[0] * xs[2], xs[1], ys[1], xs[3], static_cast<int>(win.kw), bf16};
  const float* bias_values = bias_values_of(b, n);
  const float* weights =
      b.packed_constant(&n, 0, conv_rows_packed_weights_size(g.maps, g.channels, g.taps),
                        [&](float* to) { conv_rows_pack_weights(w.f.data(), g.maps, g.channels, g.taps, to); });
  const float* bias = b.packed_constant(&n, 1, conv_rows_packed_bias_size(g.maps),
                                        [&](float* to) { conv_rows_pack_bias(bias_values, g.maps, to); });
  const int src = b.slot_as(n.inputs[0], x_md);
  const int added = absorbed >= 0 ? b.slot_as(residual, y_md) : -1;
  const int dst = b.new_output(n.outputs[0], y_md);
  const std::vector<post_op> ops = inside ? n.post_ops : std::vector<post_op>{};
  const shape_plan* plan = b.plan();
  b.add_step([=](char* base, dnnl::stream&) {
    conv_rows(g, plan->slot_address(base, src), weights, bias, ops,
              added >= 0 ? plan->slot_address(base, added) : nullptr, plan->slot_address(base, dst));
  });
  if (!inside && !n.post_ops.empty()) b.add_activations(n.post_ops, y_md, dst);
  if (absorbed >= 0) b.absorb(absorbed, n);
  return true;
}

// The hand-written step of conv_stem.h for a float 3x3 convolution at stride 2 (padding 1) from at most 4 channels,
// read row-major as the image comes, to at most 16 maps, channels-last, at AVX-512, its activations applied after it
// in place: the first layer of each model, whose five shapes in a cold process reading one image took 6 ms to make in
// oneDNN (0.05 to 0.55 ms to run), beside a reorder of the image to channels-last. Not when an Add could be folded
// into it. False when it does not apply; then no oneDNN descriptor was made.
bool lower_conv_stem(plan_builder& b, const node& n) {
  if (n.op != op_kind::conv || n.attr_i("group", 1) != 1 || !b.runtime(n.inputs[0])) return false;
  const host_tensor& w = *b.value(n.inputs[1]).known;
  const window_2d win = checked_window(n, w);
  const bool window = win.kh == 3 && win.kw == 3 && win.sh == 2 && win.sw == 2 && win.dh == 1 && win.dw == 1 &&
                      win.pt == 1 && win.pl == 1 && win.pb == 1 && win.pr == 1;
  const auto& xs = b.value(n.inputs[0]).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  int residual = -1;
  const bool summed = sums_into_result(n.post_ops);
  if (!window || summed || conv_type(b, n) != dt::f32 || result_type(b, n) != dt::f32 ||
      !conv_stem_takes(xs[1], ys[1]) || b.absorbable_add(n, residual) >= 0)
    return false;
  const dnnl::memory::desc x_md({xs[0], xs[1], xs[2], xs[3]}, dt::f32, tag::nchw);
  const dnnl::memory::desc y_md({ys[0], ys[1], ys[2], ys[3]}, dt::f32, tag::nhwc);
  const conv_stem_geometry g{xs[0], xs[1], ys[1], xs[2], xs[3], ys[2], ys[3]};
  const float* bias_values = bias_values_of(b, n);
  const float* weights = b.packed_constant(&n, 0, conv_stem_packed_weights_size(g.channels), [&](float* to) {
    conv_stem_pack_weights(w.f.data(), g.maps, g.channels, to);
  });
  const float* bias = b.packed_constant(&n, 1, conv_stem_packed_bias_size(),
                                        [&](float* to) { conv_stem_pack_bias(bias_values, g.maps, to); });
  const int src = b.slot_as(n.inputs[0], x_md);
  const int dst = b.new_output(n.outputs[0], y_md);
  const shape_plan* plan = b.plan();
  b.add_step([=](char* base, dnnl::stream&) {
    conv_stem(g, reinterpret_cast<const float*>(plan->slot_address(base, src)), weights, bias,
              reinterpret_cast<float*>(plan->slot_address(base, dst)));
  });
  if (!n.post_ops.empty()) b.add_activations(n.post_ops, y_md, dst);
  return true;
}

bool lower_direct(plan_builder& b, const node& n) {
  if (lower_conv_rows(b, n) || lower_conv_stem(b, n)) return true;
  const conv_layouts l = layouts_of(b, n);
  int absorbed = -1, residual = -1;
  const dnnl::primitive_desc pd = conv_with_residual(b, n, l, absorbed, residual);
  if (absorbed < 0 && lower_conv3x3(b, n, l, pd)) return true;
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = b.memory_as(n.inputs[0], pd.src_desc());
  // Weights: the constant in its file layout, reordered once into the layout the primitive chose.
  args[DNNL_ARG_WEIGHTS] = b.weights_as(&n, pd.weights_desc(), l.file_weights, b.value(n.inputs[1]).known->f.data());
  if (l.has_bias)
    args[DNNL_ARG_BIAS] = dnnl::memory(l.bias, b.engine(), const_cast<float*>(b.value(n.inputs[2]).known->f.data()));
  args[DNNL_ARG_DST] = b.slot_memory(pd.dst_desc(), b.new_output(n.outputs[0], pd.dst_desc()));
  if (absorbed >= 0) b.add_residual_arg(pd, args, n.post_ops.size(), residual);
  b.add_primitive(pd, std::move(args));
  if (absorbed >= 0) b.absorb(absorbed, n);
  return true;
}

// --- A ConvTranspose whose stride equals its kernel, without padding, dilation or groups, writes every output
// pixel from exactly one input pixel: it is a 1x1 convolution to out_channels * kh * kw maps followed by moving each
// map's pixels to their place in the kh x kw block. oneDNN's own deconvolution is far slower for this case. ---

bool is_unpooling(const node& n, const window_2d& win) {
  const auto* op = n.attr_ints("output_padding");
  const bool out_pad = op && ((*op)[0] != 0 || (*op)[1] != 0);
  return n.attr_i("group", 1) == 1 && win.kh == win.sh && win.kw == win.sw && win.dh == 1 && win.dw == 1 &&
         win.pt == 0 && win.pl == 0 && win.pb == 0 && win.pr == 0 && !out_pad;
}

// Weights [channels, maps, kh, kw] -> [maps * kh * kw, channels, 1, 1]. Map c of the 1x1 result is output channel
// c % maps at block position c / maps, so that when maps fill whole channel blocks each block moves as one piece.
std::unique_ptr<host_tensor> unpool_weights(const host_tensor& w, int64_t channels, int64_t maps, int64_t block) {
  auto wt = std::make_unique<host_tensor>();
  wt->shape = {maps * block, channels, 1, 1};
  wt->f.resize(maps * block * channels);
  for (int64_t ic = 0; ic < channels; ++ic)
    for (int64_t oc = 0; oc < maps; ++oc)
      for (int64_t k = 0; k < block; ++k) wt->f[(k * maps + oc) * channels + ic] = w.f[(ic * maps + oc) * block + k];
  return wt;
}

// The bias repeated per block position, in the order of unpool_weights' maps.
std::unique_ptr<host_tensor> unpool_bias(const host_tensor* bias, int64_t maps, int64_t block) {
  auto bt = std::make_unique<host_tensor>();
  bt->shape = {maps * block};
  bt->f.assign(maps * block, 0.0f);
  if (bias != nullptr)
    for (int64_t oc = 0; oc < maps; ++oc)
      for (int64_t k = 0; k < block; ++k) bt->f[k * maps + oc] = bias->f[oc];
  return bt;
}

// Whether the node's activations run on the moved output instead of inside the 1x1 convolution: when they hold an
// exponential (sigmoid, swish), whose cost in a post-op is high, and the 1x1 result has at least as many padded
// channels as real ones (the detector's last layer: 4 maps in blocks of 8 or 16), so that a post-op would compute
// it as often on padding as on the result.
bool activations_after_move(const node& n, const dnnl::memory::desc& mid_md, int64_t wide) {
  const bool costly = std::any_of(n.post_ops.begin(), n.post_ops.end(), [](const post_op& op) {
    return op.type == post_op::kind::sigmoid || op.type == post_op::kind::swish;
  });
  const bool summed = sums_into_result(n.post_ops);
  return costly && !summed && mid_md.data.padded_dims[1] >= 2 * wide;
}

// The 1x1 convolution to `wide` channels (maps * block for all block positions at once, maps for one) computing
// post-ops `ops`, its result in the layout oneDNN picks for this CPU.
dnnl::convolution_forward::primitive_desc unpool_desc(plan_builder& b, const node& n, int64_t wide,
                                                      const std::vector<post_op>& ops) {
  const auto& xs = b.value(n.inputs[0]).shape;
  const int64_t channels = xs[1];
  const dt act = conv_type(b, n);
  const dnnl::memory::desc src_any({xs[0], xs[1], xs[2], xs[3]}, act, tag::any);
  const dnnl::memory::desc w_any({wide, channels, 1, 1}, act, tag::any);
  const dnnl::memory::desc b_md({wide}, dt::f32, tag::a);
  const dnnl::memory::desc mid_any({xs[0], wide, xs[2], xs[3]}, result_type(b, n), tag::any);
  const auto lock = convolution_descriptor_lock();
  return dnnl::convolution_forward::primitive_desc(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_any,
                                      w_any, b_md, mid_any, {1, 1}, {0, 0}, {0, 0}, {0, 0}),
      attr_of(ops), b.engine());
}

// The step of `pd` (to `wide` maps from map `first` on of unpool_weights' order, whose weights and bias are `wt` and
// `bt`) into buffer `mid`, which the move below reads.
void unpool_convolution(plan_builder& b, const node& n, const dnnl::convolution_forward::primitive_desc& pd,
                        const host_tensor& wt, const host_tensor& bt, int64_t first, int64_t wide, int mid) {
  const int64_t channels = b.value(n.inputs[0]).shape[1];
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = b.memory_as(n.inputs[0], pd.src_desc());
  args[DNNL_ARG_WEIGHTS] =
      b.weights_as(&n, pd.weights_desc(), dnnl::memory::desc({wide, channels, 1, 1}, dt::f32, tag::oihw),
                   wt.f.data() + first * channels, static_cast<int>(first));
  args[DNNL_ARG_BIAS] = dnnl::memory(pd.bias_desc(), b.engine(), const_cast<float*>(bt.f.data() + first));
  args[DNNL_ARG_DST] = b.slot_memory(pd.dst_desc(), mid);
  b.add_primitive(pd, std::move(args));
}

// The block move: channel (p - first) * maps + oc of the 1x1 result at (iy, ix) is output channel oc at
// (iy * kh + ky, ix * kw + kx) for the block positions p = ky * kw + kx from `first` to `first + positions`, copied
// `run` channels at a time.
struct unpool_geometry {
  int64_t batch, maps, h, w, kh, kw;
  channel_geometry from, to;
  int64_t run;
  int64_t first = 0, positions = 0;
};

// `Run` is g.run when it is known when compiled (a whole channel block, which the compiler turns into vector
// moves), else 0. `T` is the element: float, or the bits of a bfloat16.
template <int64_t Run, typename T>
void move_unpooled(const unpool_geometry& g, const T* src, T* dst) {
  const int64_t run = Run > 0 ? Run : g.run;
#pragma omp parallel for collapse(3)
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t oc = 0; oc < g.maps; oc += run)
      for (int64_t iy = 0; iy < g.h; ++iy)
        for (int64_t p = g.first; p < g.first + g.positions; ++p) {
          const int64_t ky = p / g.kw, kx = p % g.kw, c = (p - g.first) * g.maps + oc;
          const T* in = src + g.from.offset(b, c, iy, 0);
          T* out = dst + g.to.offset(b, oc, iy * g.kh + ky, kx);
          const int64_t in_step = g.from.stride[3], out_step = g.to.stride[3] * g.kw;
          for (int64_t ix = 0; ix < g.w; ++ix, in += in_step, out += out_step) {
            if constexpr (Run > 0)
              std::memcpy(out, in, Run * sizeof(T));  // a constant size: vector moves, no call
            else
              for (int64_t k = 0; k < run; ++k) out[k] = in[k];
          }
        }
}

// The step moving buffer `mid` into `out`, whose elements are `T`.
template <typename T>
void add_unpooling_move(plan_builder& b, const unpool_geometry& g, int mid, int out) {
  const shape_plan* plan = b.plan();
  const auto kernel = g.run == 8 ? move_unpooled<8, T> : g.run == 16 ? move_unpooled<16, T> : move_unpooled<0, T>;
  b.add_step([=](char* base, dnnl::stream&) {
    kernel(g, reinterpret_cast<const T*>(plan->slot_address(base, mid)),
           reinterpret_cast<T*>(plan->slot_address(base, out)));
  });
}

// A 2x2 / 2 unpooling whose result only a 2x2 / 2 unpooling to one map reads, both in float or both in bfloat16,
// where AVX-512 is allowed (the detector's last two layers): one hand-written step (unpool_pair.h), then the
// second's activations. The four 1x1 convolutions and moves of the first wrote a 12.5 MB map at 544 x 960 that the
// second read back, and the second's 1x1 convolution to 4 maps ran a dot product per pixel: 4.6 ms in all on Zen 5
// where the step takes about one. In bf16 the step reads the bfloat16 input, makes the first layer's sums of
// bfloat16 pairs' products (vdpbf16ps) and the second's in float from the float map between them (never rounded):
// 0.8 ms where the oneDNN bf16 head took 2.3. False when it does not apply.
bool lower_unpooling_pair(plan_builder& b, const node& n, const window_2d& win) {
  const int mid_value = n.outputs[0];
  const auto two_by_two = [](const window_2d& w) { return w.kh == 2 && w.kw == 2; };
  const dt type = conv_type(b, n);
  if (!two_by_two(win) || !b.runtime(n.inputs[0]) || b.value(mid_value).last_use == INT_MAX ||
      b.consumers(mid_value).size() != 1 || (type != dt::f32 && type != dt::bf16))
    return false;
  const int k = b.consumers(mid_value)[0];
  const node& next = b.model().nodes[k];
  if (next.op != op_kind::conv_transpose || next.inputs[0] != mid_value || !b.known(next.inputs[1])) return false;
  const host_tensor& w2 = *b.value(next.inputs[1]).known;
  const window_2d win2 = checked_window(next, w2);
  const bool summed = sums_into_result(next.post_ops);
  const auto& xs = b.value(n.inputs[0]).shape;
  const host_tensor& w1 = *b.value(n.inputs[1]).known;
  const int64_t mid = w1.shape[1];
  if (!is_unpooling(next, win2) || !two_by_two(win2) || summed || w2.shape[0] != mid || conv_type(b, next) != type ||
      !unpool_pair_takes(xs[1], mid, w2.shape[1], n.post_ops, type == dt::bf16))
    return false;
  auto packed = std::make_unique<host_tensor>();
  packed->f = unpool_pair_packed(w1.f.data(), bias_values_of(b, n), w2.f.data(), bias_values_of(b, next), xs[1], mid);
  packed->shape = {static_cast<int64_t>(packed->f.size())};
  const float* weights = b.keep(std::move(packed)).f.data();
  const unpool_pair_geometry g{xs[0], xs[2], xs[3], xs[1], mid};
  const int src = b.slot_as(n.inputs[0], dnnl::memory::desc({xs[0], xs[1], xs[2], xs[3]}, type, tag::nhwc));
  const dnnl::memory::desc out_md({xs[0], 1, 4 * xs[2], 4 * xs[3]}, dt::f32, tag::nchw);
  const int out = b.absorb_next(k, out_md);
  const std::vector<post_op> ops = n.post_ops;
  const shape_plan* plan = b.plan();
  const bool bf16 = type == dt::bf16;
  b.add_step([=](char* base, dnnl::stream&) {
    const char* x = plan->slot_address(base, src);
    auto* y = reinterpret_cast<float*>(plan->slot_address(base, out));
    if (bf16)
      unpool_pair_channels_last(g, reinterpret_cast<const uint16_t*>(x), weights, ops, y);
    else
      unpool_pair_channels_last(g, reinterpret_cast<const float*>(x), weights, ops, y);
  });
  if (!next.post_ops.empty()) b.add_activations(next.post_ops, out_md, out);
  return true;
}

bool lower_unpooling(plan_builder& b, const node& n) {
  const window_2d win = checked_window(n, *b.value(n.inputs[1]).known);
  if (!is_unpooling(n, win)) return false;
  if (lower_unpooling_pair(b, n, win)) return true;
  const auto& xs = b.value(n.inputs[0]).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  const int64_t maps = ys[1], block = win.kh * win.kw;
  // One convolution and move per block position when its maps fill whole channel blocks: the same sums, with a
  // temporary buffer of one position's maps instead of all (the detector's head at 1/4 of the input's size, 96
  // maps: 24 bytes per input pixel less). Not for fewer than 8 maps in a layout without blocks (channels-last on
  // AVX-512): a 1x1 kernel making one map is a dot product per pixel, six times slower than making all four at once
  // (the detector's last layer, 24 to 1 map at half the input's size: 3 ms a position against 2 for all four).
  dnnl::convolution_forward::primitive_desc pd = unpool_desc(b, n, maps, n.post_ops);
  const bool per_position = block > 1 && pd.dst_desc().data.padded_dims[1] == maps && maps % 8 == 0;
  bool after_move = false;
  if (!per_position) {
    pd = unpool_desc(b, n, maps * block, n.post_ops);
    after_move = activations_after_move(n, pd.dst_desc(), maps * block);
    if (after_move) pd = unpool_desc(b, n, maps * block, {});
  }
  const host_tensor* bias = n.inputs.size() > 2 && n.inputs[2] >= 0 ? b.value(n.inputs[2]).known : nullptr;
  const host_tensor& wt = b.keep(unpool_weights(*b.value(n.inputs[1]).known, xs[1], maps, block));
  const host_tensor& bt = b.keep(unpool_bias(bias, maps, block));
  const int mid = b.temp_slot(pd.dst_desc().get_size());
  const dnnl::memory::desc mid_md = pd.dst_desc();
  const std::optional<channel_geometry> from = geometry_of(mid_md);
  if (!from) throw dnnl::error(dnnl_unimplemented, "the unpooling convolution picked a layout the move cannot read");
  // The output in the result's channel blocks when its channels fill them (the next convolution most likely picks
  // the same), in 8-channel blocks when they fill those, channels-last when the result is, else row-major.
  const dnnl::memory::dims out_dims(ys.begin(), ys.end());
  tag out_tag = tag::nchw;
  if (from->block == 16 && maps % 16 == 0)
    out_tag = tag::nChw16c;
  else if (from->block % 8 == 0 && maps % 8 == 0)
    out_tag = tag::nChw8c;
  else if (from->block == 1 && from->stride[1] == 1)
    out_tag = tag::nhwc;
  const dnnl::memory::desc out_md(out_dims, mid_md.data_type(), out_tag);
  const int out = b.new_output(n.outputs[0], out_md);
  const int64_t wide = per_position ? maps : maps * block;
  unpool_geometry g{xs[0], maps, xs[2], xs[3], win.kh, win.kw, *from, *geometry_of(out_md), 1};
  g.run = std::gcd(from->channel_run(wide), g.to.channel_run(maps));
  const bool bf16 = mid_md.data_type() == dt::bf16;
  for (int64_t first = 0; first < block; first += wide / maps) {
    unpool_convolution(b, n, pd, wt, bt, first * maps, wide, mid);
    g.first = first;
    g.positions = wide / maps;
    if (bf16)
      add_unpooling_move<uint16_t>(b, g, mid, out);
    else
      add_unpooling_move<float>(b, g, mid, out);
  }
  if (after_move) b.add_activations(n.post_ops, out_md, out);
  return true;
}

}  // namespace

bool lower_conv(plan_builder& b, const node& n) {
  record_conv_input(b, n);
  return lower_conv_int8(b, n) || lower_direct(b, n);
}

bool lower_conv_transpose(plan_builder& b, const node& n) { return lower_unpooling(b, n) || lower_direct(b, n); }

}  // namespace ops
}  // namespace runner
