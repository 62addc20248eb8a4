// Resize, in the one form the runner supports: nearest neighbour, asymmetric coordinates, floor rounding
// (input index = floor(output index / scale), clamped to the input).
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "runner/ops/avx512_lanes.h"
#include "runner/ops/op.h"
#include "runner/plan_builder.h"

namespace runner::ops {
namespace {

// Index of the scales input, and of sizes (-1 when the opset has none).
int scales_input(int64_t opset) { return opset < 11 ? 1 : 2; }
int sizes_input(int64_t opset) { return opset < 11 ? -1 : 3; }

bool present(const node& n, int k) { return k >= 0 && k < static_cast<int>(n.inputs.size()) && n.inputs[k] >= 0; }

}  // namespace

status check_resize(const node& n, int64_t opset) {
  const std::string mode = n.attr_s("mode", "nearest");
  const std::string coords = n.attr_s("coordinate_transformation_mode", opset < 11 ? "asymmetric" : "half_pixel");
  const std::string rounding = n.attr_s("nearest_mode", "round_prefer_floor");
  if (mode != "nearest" || coords != "asymmetric" || (opset >= 11 && rounding != "floor")) {
    return fail(n.label() + ": only nearest, asymmetric, floor resizing is supported (mode " + mode +
                ", coordinate_transformation_mode " + coords + ", nearest_mode " + rounding + ")");
  }
  return {};
}

status infer_resize(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out) {
  const int si = scales_input(opset), zi = sizes_input(opset);
  const size_t rank = in[0].shape.size();
  std::vector<int64_t> shape(rank);
  const host_tensor* scales = present(n, si) ? in[si].constant : nullptr;
  const host_tensor* sizes = present(n, zi) ? in[zi].constant : nullptr;
  if (present(n, si) && scales == nullptr) {
    return fail(n.label() + ": scales must be known before running");
  }
  if (present(n, zi) && sizes == nullptr) {
    return fail(n.label() + ": sizes must be known before running");
  }
  if (scales != nullptr && scales->size() > 0) {
    if (scales->type != elem::f32 || static_cast<size_t>(scales->size()) != rank) {
      return fail(n.label() + ": scales must hold one float per input dim");
    }
    for (size_t d = 0; d < rank; ++d) {
      const float s = scales->f[d];
      if (!(s > 0) || !std::isfinite(s)) {
        return fail(n.label() + ": scales must be positive");
      }
      const double size = std::floor(static_cast<double>(in[0].shape[d]) * static_cast<double>(s));
      if (size > static_cast<double>(int64_t{1} << 40)) {
        return fail(n.label() + ": scales make the output too large");
      }
      shape[d] = static_cast<int64_t>(size);
    }
  } else if (sizes != nullptr) {
    if (sizes->type != elem::i64 || static_cast<size_t>(sizes->size()) != rank) {
      return fail(n.label() + ": sizes must hold one integer per input dim");
    }
    for (size_t d = 0; d < rank; ++d) {
      if (sizes->i[d] < 0) {
        return fail(n.label() + ": negative size");
      }
      shape[d] = sizes->i[d];
    }
  } else {
    return fail(n.label() + ": neither scales nor sizes is given");
  }
  out.assign(1, shape_info{elem::f32, shape, nullptr});
  return {};
}

void compute_resize(const node&, int64_t opset, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const int si = scales_input(opset);
  const auto in_dims = in[0].dims();
  const auto out_dims = out[0].dims();
  const size_t rank = in_dims.size();
  if (out[0].size() == 0) return;  // an empty result; its dims may still be large
  const bool have_scales = si < static_cast<int>(in.size()) && in[si].data != nullptr && in[si].size() > 0;
  // Per dim, the input index of each output index.
  std::vector<std::vector<int64_t>> source(rank);
  for (size_t d = 0; d < rank; ++d) {
    const float scale = have_scales ? in[si].f()[d] : static_cast<float>(out_dims[d]) / static_cast<float>(in_dims[d]);
    source[d].resize(out_dims[d]);
    for (int64_t o = 0; o < out_dims[d]; ++o) {
      // In float, as ONNX Runtime computes it; clamped before the conversion so that no value is out of range.
      const float v = std::floor(static_cast<float>(o) / scale);
      const float last = static_cast<float>(in_dims[d] - 1);
      source[d][o] = !(v < last) ? in_dims[d] - 1 : v > 0 ? static_cast<int64_t>(v) : 0;
    }
  }
  const std::vector<int64_t> strides = shape_strides(in_dims);
  const int64_t total = out[0].size();
  const float* x = in[0].f();
  float* y = out[0].f();
  std::vector<int64_t> idx(rank, 0);
  for (int64_t k = 0; k < total; ++k) {
    int64_t offset = 0;
    for (size_t d = 0; d < rank; ++d) offset += source[d][idx[d]] * strides[d];
    y[k] = x[offset];
    for (size_t d = rank; d-- > 0;) {
      if (++idx[d] < out_dims[d]) break;
      idx[d] = 0;
    }
  }
}

namespace {

// out = residual + x enlarged by whole factors (fh, fw), each of the three in a layout of its own; `run` channels
// lie contiguous in x and in the residual (out shares the residual's layout).
struct upsample_add_geometry {
  int64_t batch, channels, oh, ow, fh, fw, run;
  channel_geometry x, residual;
};

// `Run` is g.run when it is known when compiled (a whole channel block, which the compiler turns into vector adds),
// else 0.
template <int64_t Run>
void upsample_add(const upsample_add_geometry& g, const float* x, const float* residual, float* out) {
  const int64_t run = Run > 0 ? Run : g.run, sw = g.ow / g.fw;
#pragma omp parallel for collapse(3)
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t c = 0; c < g.channels; c += run)
      for (int64_t oy = 0; oy < g.oh; ++oy) {
        const int64_t xs = g.x.stride[3], rs = g.residual.stride[3];
        const float* in = x + g.x.offset(b, c, oy / g.fh, 0);
        const float* r = residual + g.residual.offset(b, c, oy, 0);
        float* o = out + g.residual.offset(b, c, oy, 0);
        for (int64_t ix = 0; ix < sw; ++ix, in += xs)
          for (int64_t f = 0; f < g.fw; ++f, r += rs, o += rs) {
            if constexpr (Run > 0) {
              // Through a local block: the compiler cannot tell that o overlaps neither r nor in, and would add
              // one float at a time.
              float sum[Run];
              for (int64_t k = 0; k < Run; ++k) sum[k] = r[k] + in[k];
              std::memcpy(o, sum, sizeof sum);
            } else {
              for (int64_t k = 0; k < run; ++k) o[k] = r[k] + in[k];
            }
          }
      }
}

// The same on bfloat16 values: each sum in float, rounded to nearest even by the instruction oneDNN's binary Add
// rounds with, so that the bits are those of its resampling and Add. AVX512_BF16 only (bf16_allowed).
OSTREL_AVX512_BF16 void upsample_add_bf16(const upsample_add_geometry& g, const uint16_t* x, const uint16_t* residual,
                                          uint16_t* out) {
  using namespace avx512_lanes;
  const int64_t run = g.run, sw = g.ow / g.fw;
#pragma omp parallel for collapse(3)
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t c = 0; c < g.channels; c += run)
      for (int64_t oy = 0; oy < g.oh; ++oy) {
        const int64_t xs = g.x.stride[3], rs = g.residual.stride[3];
        const uint16_t* in = x + g.x.offset(b, c, oy / g.fh, 0);
        const uint16_t* r = residual + g.residual.offset(b, c, oy, 0);
        uint16_t* o = out + g.residual.offset(b, c, oy, 0);
        for (int64_t ix = 0; ix < sw; ++ix, in += xs)
          for (int64_t f = 0; f < g.fw; ++f, r += rs, o += rs)
            for (int64_t k = 0; k < run; k += lanes) {
              const __mmask16 some = first_lanes(run - k);
              const __m512 sum = _mm512_add_ps(from_bf16(_mm256_maskz_loadu_epi16(some, in + k)),
                                               from_bf16(_mm256_maskz_loadu_epi16(some, r + k)));
              _mm256_mask_storeu_epi16(o + k, some, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(sum)));
            }
      }
}

// The Add reading only this Resize's result and a computed value, done in the same pass as the enlarging: the
// enlarged value is never written out. (oneDNN 2.6 runs resampling with a binary post-op in a slow reference kernel
// that gives wrong results on blocked layouts.) False when there is no such Add, a layout has no geometry here, or
// the values are neither all float nor all bfloat16 where the CPU has AVX512_BF16.
bool lower_upsample_add(plan_builder& b, const node& n) {
  int residual = -1;
  const int add = b.absorbable_add(n, residual);
  if (add < 0) return false;
  const int x = n.inputs[0];
  const std::optional<channel_geometry> xg = geometry_of(b.value(x).md);
  const dnnl::memory::desc r_md = b.value(residual).md;
  const std::optional<channel_geometry> rg = geometry_of(r_md);
  const auto& xs = b.value(x).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  // The result's padded channels would stay unwritten, and oneDNN's kernels expect zeros there.
  const auto f32 = dnnl::memory::data_type::f32, bf16 = dnnl::memory::data_type::bf16;
  const auto type = b.value(x).md.data_type();
  const bool types = r_md.data_type() == type && (type == f32 || (type == bf16 && avx512_lanes::bf16_allowed()));
  if (!xg || !rg || ys[1] % rg->block != 0 || !types) return false;
  upsample_add_geometry g{ys[0], ys[1], ys[2], ys[3], ys[2] / xs[2], ys[3] / xs[3], 1, *xg, *rg};
  g.run = std::gcd(xg->channel_run(ys[1]), rg->channel_run(ys[1]));
  const int x_slot = b.value(x).slot, r_slot = b.value(residual).slot;
  // In the residual's place when the Add is its last reader: each element of it is read once, then written.
  const int out = residual == x ? b.new_output(n.outputs[0], r_md) : b.output_over(n.outputs[0], r_md, residual, add);
  const shape_plan* plan = b.plan();
  if (type == bf16) {
    b.add_step([=](char* base, dnnl::stream&) {
      upsample_add_bf16(g, reinterpret_cast<const uint16_t*>(plan->slot_address(base, x_slot)),
                        reinterpret_cast<const uint16_t*>(plan->slot_address(base, r_slot)),
                        reinterpret_cast<uint16_t*>(plan->slot_address(base, out)));
    });
    b.absorb(add, n);
    return true;
  }
  const auto kernel = g.run == 8 ? upsample_add<8> : g.run == 16 ? upsample_add<16> : upsample_add<0>;
  b.add_step([=](char* base, dnnl::stream&) {
    kernel(g, reinterpret_cast<const float*>(plan->slot_address(base, x_slot)),
           reinterpret_cast<const float*>(plan->slot_address(base, r_slot)),
           reinterpret_cast<float*>(plan->slot_address(base, out)));
  });
  b.absorb(add, n);
  return true;
}

// Each element of the result copied from the input's at floor(index / factor), both in one layout of geometry `g`
// (`run` channels contiguous), factors whole numbers.
struct upsample_geometry {
  int64_t batch, channels, oh, ow, fh, fw, run;
  channel_geometry x, y;
};

void upsample(const upsample_geometry& g, const float* x, float* out) {
#pragma omp parallel for collapse(3)
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t c = 0; c < g.channels; c += g.run)
      for (int64_t oy = 0; oy < g.oh; ++oy) {
        const float* in = x + g.x.offset(b, c, oy / g.fh, 0);
        float* o = out + g.y.offset(b, c, oy, 0);
        for (int64_t ox = 0; ox < g.ow; ++ox, o += g.y.stride[3])
          std::memcpy(o, in + ox / g.fw * g.x.stride[3], static_cast<size_t>(g.run) * sizeof(float));
      }
}

// The enlarging alone as a hand-written step, its result in its input's layout: oneDNN's resampling is a primitive
// per map size, made anew for every input shape of the model (three per detector canvas), for a copy. False when
// the input's layout has no geometry here or pads its channels.
bool lower_upsample(plan_builder& b, const node& n) {
  const int x = n.inputs[0];
  const auto& xs = b.value(x).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  const dnnl::memory::desc& x_md = b.value(x).md;
  const dnnl::memory::format_tag format = channel_tag_of(x_md);
  const std::optional<channel_geometry> xg = geometry_of(x_md);
  if (format == dnnl::memory::format_tag::undef || !xg || xs[1] % xg->block != 0) return false;
  const dnnl::memory::desc y_md({ys[0], ys[1], ys[2], ys[3]}, x_md.data_type(), format);
  const std::optional<channel_geometry> yg = geometry_of(y_md);
  if (!yg) return false;
  const upsample_geometry g{ys[0], ys[1], ys[2], ys[3], ys[2] / xs[2], ys[3] / xs[3], xg->channel_run(xs[1]), *xg, *yg};
  const int x_slot = b.value(x).slot;
  const int out = b.new_output(n.outputs[0], y_md);
  const shape_plan* plan = b.plan();
  b.add_step([=](char* base, dnnl::stream&) {
    upsample(g, reinterpret_cast<const float*>(plan->slot_address(base, x_slot)),
             reinterpret_cast<float*>(plan->slot_address(base, out)));
  });
  return true;
}

}  // namespace

// A hand-written step, with the Add that follows when there is one, or else oneDNN's nearest resampling in the
// input's layout; all agree with floor(out / scale) for whole-number scales only, which other scales leave to the
// plain kernel.
bool lower_resize(plan_builder& b, const node& n) {
  const int x = n.inputs[0];
  const auto& xs = b.value(x).shape;
  const auto& ys = b.value(n.outputs[0]).shape;
  if (xs.size() != 4 || b.known(x) || xs[0] != ys[0] || xs[1] != ys[1] || ys[2] % xs[2] != 0 || ys[3] % xs[3] != 0)
    return false;
  if (lower_upsample_add(b, n) || lower_upsample(b, n)) return true;
  const std::vector<float> factors{static_cast<float>(ys[2] / xs[2]), static_cast<float>(ys[3] / xs[3])};
  const dnnl::memory::desc dst_any({ys[0], ys[1], ys[2], ys[3]}, b.value(x).md.data_type(),
                                   dnnl::memory::format_tag::any);
  const dnnl::resampling_forward::primitive_desc pd(
      dnnl::resampling_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::resampling_nearest, factors,
                                     b.value(x).md, dst_any),
      attr_of({}), b.engine());
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = b.slot_memory(b.value(x).md, b.value(x).slot);
  args[DNNL_ARG_DST] = b.slot_memory(pd.dst_desc(), b.new_output(n.outputs[0], pd.dst_desc()));
  b.add_primitive(pd, std::move(args));
  return true;
}

}  // namespace runner::ops
