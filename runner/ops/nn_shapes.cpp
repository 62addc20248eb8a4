// Attribute checks and shape rules of the heavy operations (Conv, ConvTranspose, pooling, MatMul), which run
// as oneDNN primitives (runner/plan.cpp) and have scalar references in runner/reference/.
#include <algorithm>

#include "runner/ops/op.h"

namespace runner {

// Fills `w` from the node's attributes, and on failure sets `error` and returns false, possibly
// with `w` partly written. Without a `pads` attribute the padding in `w` is left as it came, so
// callers pass a fresh window_2d, whose padding is zero.
bool read_window(const node& n, std::optional<std::pair<int64_t, int64_t>> kernel, window_2d& w, std::string& error) {
  // An absent attribute gives both values the fallback and counts as success; only a list of the
  // wrong length fails.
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
  // A convolution passes the kernel size of its weights. Pooling has none to pass, and a missing
  // kernel_shape then falls back to 0, which the range check below rejects.
  if (kernel) {
    w.kh = kernel->first;
    w.kw = kernel->second;
  } else if (!pair_of("kernel_shape", 0, w.kh, w.kw)) {
    error = n.label() + ": kernel_shape must have 2 values";
    return false;
  }
  // With weights at hand kernel_shape is redundant, so it may be absent, but if present it must
  // agree with them.
  if (const auto* k = n.attr_ints("kernel_shape"); kernel && k && (k->size() != 2 || (*k)[0] != w.kh || (*k)[1] != w.kw)) {
    error = n.label() + ": kernel_shape does not match the weights";
    return false;
  }
  if (!pair_of("strides", 1, w.sh, w.sw) || !pair_of("dilations", 1, w.dh, w.dw)) {
    error = n.label() + ": strides and dilations must have 2 values";
    return false;
  }
  if (const auto* p = n.attr_ints("pads")) {
    if (p->size() != 4) {
      error = n.label() + ": pads must have 4 values";
      return false;
    }
    // ONNX lists the padding at the start of both axes first, then at their ends: top, left,
    // bottom, right.
    w.pt = (*p)[0];
    w.pl = (*p)[1];
    w.pb = (*p)[2];
    w.pr = (*p)[3];
  }
  // The shape rules divide by the strides, so these must not be zero. The upper bound keeps the
  // size arithmetic far from overflow: dh * (kh - 1) is at most 4096 * 4095 = 16773120.
  if (w.kh < 1 || w.kw < 1 || w.sh < 1 || w.sw < 1 || w.dh < 1 || w.dw < 1 || w.pt < 0 || w.pl < 0 || w.pb < 0 ||
      w.pr < 0 || w.kh > 4096 || w.kw > 4096 || w.sh > 4096 || w.sw > 4096 || w.dh > 4096 || w.dw > 4096 ||
      w.pt > 4096 || w.pl > 4096 || w.pb > 4096 || w.pr > 4096) {
    error = n.label() + ": kernel, strides, dilations and pads must be positive (pads non-negative) and small";
    return false;
  }
  return true;
}

namespace ops {
namespace {

// The SAME modes of ONNX derive their padding from the input size, which nothing here computes, so
// they are refused.
bool check_auto_pad(const node& n, std::string& error) {
  const std::string pad = n.attr_s("auto_pad", "NOTSET");
  if (pad != "NOTSET" && pad != "VALID") {
    error = n.label() + ": auto_pad " + pad + " is not supported";
    return false;
  }
  return true;
}

// Callers index shape[0] to shape[3] freely once this has passed.
bool rank4_float(const node& n, const shape_info& x, std::string& error) {
  if (x.type != elem::f32 || x.shape.size() != 4) {
    error = n.label() + ": expects a float NCHW input";
    return false;
  }
  return true;
}

}  // namespace

// Needs attributes and input indices only, no shapes. The shape rules of the convolutions take a
// remainder by `group` without testing it again, so they rely on the check for a positive group
// made here.
bool check_conv(const node& n, int64_t, std::string& error) {
  if (!check_auto_pad(n, error)) return false;
  if (n.has_attr("output_shape")) {
    error = n.label() + ": output_shape is not supported";
    return false;
  }
  if (n.attr_i("group", 1) < 1) {
    error = n.label() + ": group must be positive";
    return false;
  }
  // A negative input index marks an optional input left out.
  if (n.inputs.size() < 2 || n.inputs[1] < 0) {
    error = n.label() + ": expects weights";
    return false;
  }
  return true;
}

// Common checks of Conv and ConvTranspose; `out_per_group_dim` is the weights dim that holds output channels
// (0 for Conv, 1 for ConvTranspose).
static bool conv_common(const node& n, std::span<const shape_info> in, window_2d& w, std::string& error) {
  if (!rank4_float(n, in[0], error)) return false;
  const host_tensor* weights = in[1].constant;
  if (weights == nullptr || weights->type != elem::f32 || weights->shape.size() != 4) {
    error = n.label() + ": weights must be a constant 4-D float tensor";
    return false;
  }
  // Dims 2 and 3 of the weights are the kernel's height and width for Conv and ConvTranspose
  // alike; only the meaning of dims 0 and 1 differs.
  if (!read_window(n, std::make_pair(weights->shape[2], weights->shape[3]), w, error)) return false;
  return true;
}

bool infer_conv(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                std::string& error) {
  window_2d w;
  if (!conv_common(n, in, w, error)) return false;
  const auto& ws = in[1].constant->shape;
  const int64_t group = n.attr_i("group", 1);
  const int64_t channels = in[0].shape[1], maps = ws[0];
  // Weights are {output channels, input channels per group, kh, kw}. A depthwise case: 32 input
  // channels in 32 groups take weights {32, 1, 3, 3}, as 1 * 32 = 32.
  if (channels != ws[1] * group || maps % group != 0) {
    error = n.label() + ": input channels " + std::to_string(channels) + " do not fit weights of " +
            std::to_string(ws[1]) + " channels in " + std::to_string(group) + " groups";
    return false;
  }
  if (in.size() > 2 && n.inputs[2] >= 0 &&
      (in[2].constant == nullptr || in[2].constant->type != elem::f32 || in[2].constant->size() != maps)) {
    error = n.label() + ": bias must be a constant of one value per output channel";
    return false;
  }
  // A dilated kernel covers dh * (kh - 1) + 1 rows. Height 48 with kernel 3, stride 2 and padding
  // 1 on both sides gives (48 + 2 - 2 - 1) / 2 + 1 = 24.
  const int64_t oh = (in[0].shape[2] + w.pt + w.pb - w.dh * (w.kh - 1) - 1) / w.sh + 1;
  const int64_t ow = (in[0].shape[3] + w.pl + w.pr - w.dw * (w.kw - 1) - 1) / w.sw + 1;
  if (oh < 1 || ow < 1) {
    error = n.label() + ": the input is smaller than the kernel";
    return false;
  }
  out.assign(1, shape_info{elem::f32, {in[0].shape[0], maps, oh, ow}, nullptr});
  return true;
}

bool infer_conv_transpose(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                          std::string& error) {
  window_2d w;
  if (!conv_common(n, in, w, error)) return false;
  const auto& ws = in[1].constant->shape;
  const int64_t group = n.attr_i("group", 1);
  // The first two weights dims swap roles against Conv: weights {64, 16, kh, kw} in 2 groups take
  // 64 channels and make 32.
  const int64_t channels = in[0].shape[1], maps = ws[1] * group;
  if (channels != ws[0] || channels % group != 0) {
    error = n.label() + ": input channels do not fit the weights";
    return false;
  }
  if (in.size() > 2 && n.inputs[2] >= 0 &&
      (in[2].constant == nullptr || in[2].constant->type != elem::f32 || in[2].constant->size() != maps)) {
    error = n.label() + ": bias must be a constant of one value per output channel";
    return false;
  }
  int64_t oph = 0, opw = 0;
  if (const auto* op = n.attr_ints("output_padding")) {
    // Padding must stay below the larger of stride and dilation on its axis: with stride 2 and
    // dilation 1, only 0 or 1 passes.
    if (op->size() != 2 || (*op)[0] < 0 || (*op)[1] < 0 || (*op)[0] >= std::max(w.sh, w.dh) ||
        (*op)[1] >= std::max(w.sw, w.dw)) {
      error = n.label() + ": bad output_padding";
      return false;
    }
    oph = (*op)[0];
    opw = (*op)[1];
  }
  // The Conv formula solved for its input size. Height 24 with kernel 3, stride 2 and padding 1 on
  // both sides gives 46 - 2 + 2 + 1 = 47, or 48 with an output padding of 1; a Conv with that
  // window maps both back to 24.
  const int64_t oh = (in[0].shape[2] - 1) * w.sh - w.pt - w.pb + w.dh * (w.kh - 1) + oph + 1;
  const int64_t ow = (in[0].shape[3] - 1) * w.sw - w.pl - w.pr + w.dw * (w.kw - 1) + opw + 1;
  // Padding crops the result here, so large pads can leave nothing of it.
  if (oh < 1 || ow < 1) {
    error = n.label() + ": the output would be empty";
    return false;
  }
  out.assign(1, shape_info{elem::f32, {in[0].shape[0], maps, oh, ow}, nullptr});
  return true;
}

bool check_pool(const node& n, int64_t, std::string& error) {
  if (!check_auto_pad(n, error)) return false;
  if (n.attr_ints("kernel_shape") == nullptr) {
    error = n.label() + ": kernel_shape is required";
    return false;
  }
  // Dilations of 1 are let through. The window arithmetic in infer_pool has no dilation term and
  // depends on this.
  if (const auto* d = n.attr_ints("dilations"); d && std::any_of(d->begin(), d->end(), [](int64_t v) { return v != 1; })) {
    error = n.label() + ": dilated pooling is not supported";
    return false;
  }
  if (n.attr_i("storage_order", 0) != 0 || n.outputs.size() > 1) {
    error = n.label() + ": the indices output is not supported";
    return false;
  }
  return true;
}

bool infer_pool(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                std::string& error) {
  if (!rank4_float(n, in[0], error)) return false;
  window_2d w;
  if (!read_window(n, std::nullopt, w, error)) return false;
  const bool ceil_mode = n.attr_i("ceil_mode", 0) != 0;
  // Number of window positions along one axis. A window larger than the padded input returns 0
  // before the division, which rounds towards zero and would turn a span of -1 at stride 2 into
  // one window. In ceil mode, size 3 with window 2, stride 2 and padding 1 on both sides first
  // gives 3 windows; the third would start at 4, not below 3 + 1, so 2 remain.
  auto extent = [&](int64_t size, int64_t k, int64_t s, int64_t p0, int64_t p1) {
    const int64_t span = size + p0 + p1 - k;
    if (span < 0) return int64_t{0};
    int64_t o = (ceil_mode ? (span + s - 1) / s : span / s) + 1;
    if (ceil_mode && (o - 1) * s >= size + p0) --o;  // the last window must start inside the input
    return o;
  };
  const int64_t oh = extent(in[0].shape[2], w.kh, w.sh, w.pt, w.pb);
  const int64_t ow = extent(in[0].shape[3], w.kw, w.sw, w.pl, w.pr);
  if (oh < 1 || ow < 1) {
    error = n.label() + ": the input is smaller than the window";
    return false;
  }
  out.assign(1, shape_info{elem::f32, {in[0].shape[0], in[0].shape[1], oh, ow}, nullptr});
  return true;
}

// Same result shape as a window over the whole map, so no attributes are read; an empty map is
// refused because it has no values to pool.
bool infer_global_pool(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                       std::string& error) {
  if (!rank4_float(n, in[0], error)) return false;
  if (in[0].shape[2] < 1 || in[0].shape[3] < 1) {
    error = n.label() + ": empty input";
    return false;
  }
  out.assign(1, shape_info{elem::f32, {in[0].shape[0], in[0].shape[1], 1, 1}, nullptr});
  return true;
}

bool infer_mat_mul(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                   std::string& error) {
  const auto& a = in[0].shape;
  const auto& b = in[1].shape;
  // The rank test comes first because the sizes are unsigned: `size() - 2` below would wrap around
  // for a rank under 2.
  if (in[0].type != elem::f32 || in[1].type != elem::f32 || a.size() < 2 || b.size() < 2) {
    error = n.label() + ": expects float inputs of rank 2 or more";
    return false;
  }
  if (a.back() != b[b.size() - 2]) {
    error = n.label() + ": inner dims differ (" + std::to_string(a.back()) + " and " +
            std::to_string(b[b.size() - 2]) + ")";
    return false;
  }
  std::vector<int64_t> batch;
  // Only the dims before the last two broadcast; for two plain matrices both spans are empty. {8,
  // 1, 40, 120} by {4, 120, 50} broadcasts {8, 1} with {4} to {8, 4}, and the rows and columns
  // appended next make {8, 4, 40, 50}.
  if (!broadcast_shape(std::span(a).first(a.size() - 2), std::span(b).first(b.size() - 2), batch)) {
    error = n.label() + ": batch dims do not broadcast";
    return false;
  }
  batch.push_back(a[a.size() - 2]);
  batch.push_back(b.back());
  out.assign(1, shape_info{elem::f32, batch, nullptr});
  return true;
}

}  // namespace ops
}  // namespace runner
