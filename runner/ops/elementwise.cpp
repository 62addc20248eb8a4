// Elementwise operations on row-major tensors: broadcasting binary arithmetic, activations, Clip, Cast, and
// BatchNormalization where it could not be folded into a convolution.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string_view>

#include "runner/ops/avx512_lanes.h"
#include "runner/ops/op.h"
#include "runner/plan_builder.h"

namespace runner {

bool broadcast_shape(std::span<const int64_t> a, std::span<const int64_t> b, std::vector<int64_t>& out) {
  const size_t rank = std::max(a.size(), b.size());
  out.assign(rank, 1);
  for (size_t k = 0; k < rank; ++k) {
    const int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
    const int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
    if (da != db && da != 1 && db != 1) return false;
    out[k] = da == 1 ? db : da;
  }
  return true;
}

namespace ops {
namespace {

// Strides of `in` seen through the broadcast to `out_rank` dims: 0 along broadcast dims.
std::vector<int64_t> broadcast_strides(std::span<const int64_t> in, std::span<const int64_t> out) {
  std::vector<int64_t> strides(out.size(), 0);
  const std::vector<int64_t> own = shape_strides(in);
  const size_t lead = out.size() - in.size();
  for (size_t k = 0; k < in.size(); ++k)
    if (in[k] != 1) strides[lead + k] = own[k];
  return strides;
}

template <class T, class F>
void binary_loop(const T* a, std::span<const int64_t> as, const T* b, std::span<const int64_t> bs, T* out,
                 std::span<const int64_t> os, F f) {
  const int64_t total = shape_size(os);
  const int64_t na = shape_size(as), nb = shape_size(bs);
  if (na == total && nb == total) {
    for (int64_t k = 0; k < total; ++k) out[k] = f(a[k], b[k]);
    return;
  }
  if (nb == 1 && na == total) {
    const T v = b[0];
    for (int64_t k = 0; k < total; ++k) out[k] = f(a[k], v);
    return;
  }
  if (na == 1 && nb == total) {
    const T v = a[0];
    for (int64_t k = 0; k < total; ++k) out[k] = f(v, b[k]);
    return;
  }
  if (os.empty()) {
    out[0] = f(a[0], b[0]);
    return;
  }
  const std::vector<int64_t> sa = broadcast_strides(as, os), sb = broadcast_strides(bs, os);
  const size_t rank = os.size();
  const int64_t inner = os[rank - 1], ia = sa[rank - 1], ib = sb[rank - 1];
  std::vector<int64_t> idx(rank, 0);
  int64_t oa = 0, ob = 0;
  for (int64_t done = 0; done < total; done += inner) {
    // The inner run at strides known when compiled where it can (a row and a row, or a row and one value: the
    // recogniser's layer norms over [1, 40, 120]), so that it is computed in vectors; the same operations either way.
    if (ia == 1 && ib == 1) {
      for (int64_t k = 0; k < inner; ++k) out[done + k] = f(a[oa + k], b[ob + k]);
    } else if (ia == 1 && ib == 0) {
      const T v = b[ob];
      for (int64_t k = 0; k < inner; ++k) out[done + k] = f(a[oa + k], v);
    } else if (ia == 0 && ib == 1) {
      const T v = a[oa];
      for (int64_t k = 0; k < inner; ++k) out[done + k] = f(v, b[ob + k]);
    } else {
      for (int64_t k = 0; k < inner; ++k) out[done + k] = f(a[oa + k * ia], b[ob + k * ib]);
    }
    // Advance the outer index (all dims but the last).
    for (size_t d = rank - 1; d-- > 0;) {
      ++idx[d];
      oa += sa[d];
      ob += sb[d];
      if (idx[d] < os[d]) break;
      oa -= sa[d] * os[d];
      ob -= sb[d] * os[d];
      idx[d] = 0;
    }
  }
}

template <class T>
void binary_typed(op_kind op, const tensor_ref& a, const tensor_ref& b, const tensor_ref& out) {
  const T* pa = static_cast<const T*>(a.data);
  const T* pb = static_cast<const T*>(b.data);
  T* po = static_cast<T*>(out.data);
  switch (op) {
    case op_kind::add: binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) { return x + y; }); break;
    case op_kind::sub: binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) { return x - y; }); break;
    case op_kind::mul: binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) { return x * y; }); break;
    case op_kind::div:
      binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) {
        if constexpr (std::is_integral_v<T>)
          return y == 0 ? T{0} : static_cast<T>(x / y);
        else
          return x / y;
      });
      break;
    case op_kind::pow:
      binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) {
        if constexpr (std::is_integral_v<T>)
          return static_cast<T>(std::pow(double(x), double(y)));
        else
          return y == T{2} ? x * x : std::pow(x, y);
      });
      break;
    default: break;
  }
}

float hard_sigmoid(float x, float alpha, float beta) { return std::clamp(alpha * x + beta, 0.0f, 1.0f); }

}  // namespace

status check_none(const node&, int64_t) { return {}; }

status infer_binary(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  if (in.size() != 2) {
    return fail(n.label() + ": expects 2 inputs");
  }
  if (in[0].type != in[1].type) {
    return fail(n.label() + ": inputs of different element types");
  }
  out.resize(1);
  out[0].type = in[0].type;
  if (!broadcast_shape(in[0].shape, in[1].shape, out[0].shape)) {
    return fail(n.label() + ": input shapes do not broadcast");
  }
  return {};
}

void compute_binary(const node& n, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  if (out[0].type == elem::f32)
    binary_typed<float>(n.op, in[0], in[1], out[0]);
  else
    binary_typed<int64_t>(n.op, in[0], in[1], out[0]);
}

status infer_unary(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  if (in.empty() || in[0].type != elem::f32) {
    return fail(n.label() + ": expects a float input");
  }
  out.assign(1, shape_info{elem::f32, in[0].shape, nullptr});
  return {};
}

status check_hard_sigmoid(const node& n, int64_t) {
  if (!std::isfinite(n.attr_f("alpha", 0.2f)) || !std::isfinite(n.attr_f("beta", 0.5f))) {
    return fail(n.label() + ": alpha and beta must be finite");
  }
  return {};
}

status check_clip(const node& n, int64_t opset) {
  if (opset < 11 && n.inputs.size() > 1) {
    return fail(n.label() + ": before opset 11 Clip takes its bounds as attributes");
  }
  return {};
}

// Clip bounds: attributes before opset 11, optional constant inputs from 11 on.
static status clip_bounds(const node& n, int64_t opset, std::span<const shape_info> in, float& lo, float& hi) {
  lo = -INFINITY;
  hi = INFINITY;
  if (opset < 11) {
    lo = n.attr_f("min", lo);
    hi = n.attr_f("max", hi);
    return {};
  }
  for (size_t k = 1; k < 3 && k < in.size(); ++k) {
    if (n.inputs[k] < 0) continue;
    const host_tensor* c = in[k].constant;
    if (c == nullptr || c->type != elem::f32 || c->size() != 1)
      return fail(n.label() + ": min and max must be constant float scalars");
    (k == 1 ? lo : hi) = c->f[0];
  }
  return {};
}

status infer_clip(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out) {
  float lo = 0, hi = 0;
  if (status s = clip_bounds(n, opset, in, lo, hi); !s) return s;
  return infer_unary(n, opset, in, out);
}

void compute_unary(const node& n, int64_t opset, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const float* x = in[0].f();
  float* y = out[0].f();
  const int64_t count = out[0].size();
  switch (n.op) {
    case op_kind::sqrt:
      for (int64_t k = 0; k < count; ++k) y[k] = std::sqrt(x[k]);
      break;
    case op_kind::relu:
      for (int64_t k = 0; k < count; ++k) y[k] = std::max(x[k], 0.0f);
      break;
    case op_kind::sigmoid:
      for (int64_t k = 0; k < count; ++k) y[k] = 1.0f / (1.0f + std::exp(-x[k]));
      break;
    case op_kind::swish:
      for (int64_t k = 0; k < count; ++k) y[k] = x[k] / (1.0f + std::exp(-x[k]));
      break;
    case op_kind::hard_sigmoid: {
      const float alpha = n.attr_f("alpha", 0.2f), beta = n.attr_f("beta", 0.5f);
      for (int64_t k = 0; k < count; ++k) y[k] = hard_sigmoid(x[k], alpha, beta);
      break;
    }
    case op_kind::hard_swish:
      for (int64_t k = 0; k < count; ++k) y[k] = x[k] * hard_sigmoid(x[k], 1.0f / 6.0f, 0.5f);
      break;
    case op_kind::clip: {
      float lo = -INFINITY, hi = INFINITY;
      if (opset < 11) {
        lo = n.attr_f("min", lo);
        hi = n.attr_f("max", hi);
      } else {
        if (in.size() > 1 && in[1].data != nullptr) lo = in[1].f()[0];
        if (in.size() > 2 && in[2].data != nullptr) hi = in[2].f()[0];
      }
      for (int64_t k = 0; k < count; ++k) y[k] = std::min(std::max(x[k], lo), hi);
      break;
    }
    case op_kind::identity: std::copy(x, x + count, y); break;
    default: break;
  }
}

status check_cast(const node& n, int64_t) {
  const int64_t to = n.attr_i("to", 0);
  // FLOAT, INT32, INT64, and DOUBLE computed as float.
  if (to != 1 && to != 6 && to != 7 && to != 11) {
    return fail(n.label() + ": cast to element type " + std::to_string(to) + " is not supported");
  }
  return {};
}

status infer_cast(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  const int64_t to = n.attr_i("to", 1);
  out.assign(1, shape_info{to == 6 || to == 7 ? elem::i64 : elem::f32, in[0].shape, nullptr});
  return {};
}

void compute_cast(const node& n, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const int64_t count = out[0].size();
  const bool to_int32 = n.attr_i("to", 1) == 6;
  if (in[0].type == elem::f32 && out[0].type == elem::f32) {
    std::copy(in[0].f(), in[0].f() + count, out[0].f());
  } else if (in[0].type == elem::f32) {
    for (int64_t k = 0; k < count; ++k) {
      const float v = std::trunc(in[0].f()[k]);
      // Out-of-range casts are undefined in ONNX; saturate rather than invoke undefined behaviour here.
      const float bound = to_int32 ? 2147483520.0f : 9.2233715e18f;
      out[0].i()[k] = std::isnan(v) ? 0 : static_cast<int64_t>(std::clamp(v, -bound, bound));
    }
  } else if (out[0].type == elem::f32) {
    for (int64_t k = 0; k < count; ++k) out[0].f()[k] = static_cast<float>(in[0].i()[k]);
  } else {
    for (int64_t k = 0; k < count; ++k) {
      const int64_t v = in[0].i()[k];
      out[0].i()[k] = to_int32 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint64_t>(v) & 0xffffffffu)) : v;
    }
  }
}

status infer_batch_norm(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  if (in.size() != 5 || in[0].shape.size() < 2) {
    return fail(n.label() + ": expects X of rank >= 2 and scale, bias, mean, var");
  }
  const int64_t channels = in[0].shape[1];
  for (size_t k = 1; k < 5; ++k) {
    if (in[k].constant == nullptr || in[k].constant->type != elem::f32 || in[k].constant->size() != channels) {
      return fail(n.label() + ": scale, bias, mean and var must be constants of one value per channel");
    }
  }
  out.assign(1, shape_info{elem::f32, in[0].shape, nullptr});
  return {};
}

void compute_batch_norm(const node& n, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const auto dims = in[0].dims();
  const int64_t channels = dims[1];
  const int64_t inner = shape_size(dims.subspan(2));
  const int64_t outer = dims[0];
  const float epsilon = n.attr_f("epsilon", 1e-5f);
  for (int64_t b = 0; b < outer; ++b) {
    for (int64_t c = 0; c < channels; ++c) {
      const float scale = in[1].f()[c] / std::sqrt(in[4].f()[c] + epsilon);
      const float shift = in[2].f()[c] - in[3].f()[c] * scale;
      const float* x = in[0].f() + (b * channels + c) * inner;
      float* y = out[0].f() + (b * channels + c) * inner;
      for (int64_t k = 0; k < inner; ++k) y[k] = x[k] * scale + shift;
    }
  }
}

// --- Lowering: binary arithmetic on 4-D values (Pow stays a plain kernel) and activations, in the layout their
// input has.

namespace {

// x (op) s, s one value per image and channel (a gate or scale [N or 1, C, 1, 1]), x and the result in one layout
// whose geometry is `x`; `run` channels lie contiguous.
struct channel_broadcast {
  int64_t batch, channels, h, w, run;
  bool scale_per_image;  // s has one row per image (else one row for all)
  channel_geometry x, s;
};

template <op_kind Op>
float apply(float a, float b) {
  if constexpr (Op == op_kind::add) return a + b;
  if constexpr (Op == op_kind::sub) return a - b;
  if constexpr (Op == op_kind::mul) return a * b;
  return a / b;
}

// `Run` is g.run when it is known when compiled (a whole channel block, which the compiler turns into vector
// operations), else 0.
template <op_kind Op, int64_t Run>
void broadcast_channels(const channel_broadcast& g, const float* x, const float* s, float* out) {
  const int64_t run = Run > 0 ? Run : g.run;
  std::vector<float> row(g.batch * g.channels);  // s gathered from its own layout
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t c = 0; c < g.channels; ++c)
      row[b * g.channels + c] = s[g.s.offset(g.scale_per_image ? b : 0, c, 0, 0)];
#pragma omp parallel for collapse(3)
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t c = 0; c < g.channels; c += run)
      for (int64_t y = 0; y < g.h; ++y) {
        const float* in = x + g.x.offset(b, c, y, 0);
        float* o = out + g.x.offset(b, c, y, 0);
        const float* gate = row.data() + b * g.channels + c;
        for (int64_t xx = 0; xx < g.w; ++xx, in += g.x.stride[3], o += g.x.stride[3]) {
          if constexpr (Run > 0) {
            float block[Run];  // through a local block, so that the compiler need not fear an overlap
            for (int64_t k = 0; k < Run; ++k) block[k] = apply<Op>(in[k], gate[k]);
            for (int64_t k = 0; k < Run; ++k) o[k] = block[k];
          } else {
            for (int64_t k = 0; k < run; ++k) o[k] = apply<Op>(in[k], gate[k]);
          }
        }
      }
}

template <op_kind Op>
void (*broadcast_kernel(int64_t run))(const channel_broadcast&, const float*, const float*, float*) {
  return run == 8 ? broadcast_channels<Op, 8> : run == 16 ? broadcast_channels<Op, 16> : broadcast_channels<Op, 0>;
}

// The same on bfloat16 values: each result in float, rounded to nearest even by the instruction oneDNN's binary
// steps round with, so that the bits are those of its kernel. AVX512_BF16 only (bf16_allowed).
template <op_kind Op>
OSTREL_AVX512_BF16 __m512 apply_lanes(__m512 a, __m512 b) {
  if constexpr (Op == op_kind::add) return _mm512_add_ps(a, b);
  if constexpr (Op == op_kind::sub) return _mm512_sub_ps(a, b);
  if constexpr (Op == op_kind::mul) return _mm512_mul_ps(a, b);
  return _mm512_div_ps(a, b);
}

template <op_kind Op>
OSTREL_AVX512_BF16 void broadcast_channels_bf16(const channel_broadcast& g, const uint16_t* x, const uint16_t* s,
                                                uint16_t* out) {
  using namespace avx512_lanes;
  const int64_t run = g.run;
  std::vector<float> row(g.batch * g.channels);  // s gathered from its own layout, as floats
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t c = 0; c < g.channels; ++c)
      row[b * g.channels + c] = bf16_value(s[g.s.offset(g.scale_per_image ? b : 0, c, 0, 0)]);
  // Channels-last with all channels in a run (the detector's): a row is one stretch of w x channels values, gated
  // by a pattern of the channels' gates repeated to a whole number of vectors (3 for 24 channels), so that the
  // vectors run on across pixels instead of ending part-full at each.
  const int64_t period = std::lcm<int64_t>(run, lanes);
  if (run == g.channels && g.x.stride[3] == run && g.x.stride[2] == g.w * run && period <= 16 * lanes) {
    std::vector<float> pattern(static_cast<size_t>(g.batch * period));
    for (int64_t b = 0; b < g.batch; ++b)
      for (int64_t k = 0; k < period; ++k) pattern[b * period + k] = row[b * g.channels + k % run];
    const int64_t length = g.w * run;
#pragma omp parallel for collapse(2)
    for (int64_t b = 0; b < g.batch; ++b)
      for (int64_t y = 0; y < g.h; ++y) {
        const uint16_t* in = x + g.x.offset(b, 0, y, 0);
        uint16_t* o = out + g.x.offset(b, 0, y, 0);
        const float* gates = pattern.data() + b * period;
        for (int64_t k = 0, p = 0; k < length; k += lanes, p = p + lanes == period ? 0 : p + lanes) {
          const __mmask16 some = first_lanes(length - k);
          const __m512 v =
              apply_lanes<Op>(from_bf16(_mm256_maskz_loadu_epi16(some, in + k)), _mm512_loadu_ps(gates + p));
          _mm256_mask_storeu_epi16(o + k, some, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v)));
        }
      }
    return;
  }
#pragma omp parallel for collapse(3)
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t c = 0; c < g.channels; c += run)
      for (int64_t y = 0; y < g.h; ++y) {
        const uint16_t* in = x + g.x.offset(b, c, y, 0);
        uint16_t* o = out + g.x.offset(b, c, y, 0);
        const float* gate = row.data() + b * g.channels + c;
        for (int64_t xx = 0; xx < g.w; ++xx, in += g.x.stride[3], o += g.x.stride[3])
          for (int64_t k = 0; k < run; k += lanes) {
            const __mmask16 some = first_lanes(run - k);
            const __m512 v = apply_lanes<Op>(from_bf16(_mm256_maskz_loadu_epi16(some, in + k)),
                                             _mm512_maskz_loadu_ps(some, gate + k));
            _mm256_mask_storeu_epi16(o + k, some, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v)));
          }
      }
}

// x (op) y for y of one value per image and channel, as a hand-written step in x's layout, for where oneDNN 2.6
// has no vector kernel for this broadcast (8-channel blocks below AVX2, a gate in another layout than x). False when
// a layout has no geometry here, the values are neither all float nor all bfloat16 where the CPU has AVX512_BF16,
// or x has padded channels (which the step would leave unwritten).
bool lower_channel_broadcast(plan_builder& b, const node& n, int x, int y) {
  const auto& ys = b.value(n.outputs[0]).shape;
  const std::vector<int64_t> gate = padded_to(b.value(y).shape, 4);
  if (!b.runtime(y) || gate[1] != ys[1] || gate[2] != 1 || gate[3] != 1 || (gate[0] != 1 && gate[0] != ys[0]))
    return false;
  const dnnl::memory::desc x_md = b.value(x).md;
  const std::optional<channel_geometry> xg = geometry_of(x_md);
  const dnnl::memory s_mem = b.memory_of(y, 4);
  const std::optional<channel_geometry> sg = geometry_of(s_mem.get_desc());
  const auto f32 = dnnl::memory::data_type::f32, bf16 = dnnl::memory::data_type::bf16;
  const auto type = x_md.data_type();
  const bool types =
      s_mem.get_desc().data_type() == type && (type == f32 || (type == bf16 && avx512_lanes::bf16_allowed()));
  if (!xg || !sg || ys[1] % xg->block != 0 || !types) return false;
  const channel_broadcast g{ys[0], ys[1], ys[2], ys[3], xg->channel_run(ys[1]), gate[0] != 1, *xg, *sg};
  const int x_slot = b.value(x).slot;
  const int s_slot = b.value(y).shape.size() == 4 ? b.value(y).slot : b.plain_slot_of(y);
  const int out = b.output_over(n.outputs[0], x_md, x);
  const shape_plan* plan = b.plan();
  if (type == bf16) {
    auto kernel = broadcast_channels_bf16<op_kind::div>;
    if (n.op == op_kind::add) kernel = broadcast_channels_bf16<op_kind::add>;
    if (n.op == op_kind::sub) kernel = broadcast_channels_bf16<op_kind::sub>;
    if (n.op == op_kind::mul) kernel = broadcast_channels_bf16<op_kind::mul>;
    b.add_step([=](char* base, dnnl::stream&) {
      kernel(g, reinterpret_cast<const uint16_t*>(plan->slot_address(base, x_slot)),
             reinterpret_cast<const uint16_t*>(plan->slot_address(base, s_slot)),
             reinterpret_cast<uint16_t*>(plan->slot_address(base, out)));
    });
    return true;
  }
  auto kernel = broadcast_kernel<op_kind::div>(g.run);
  if (n.op == op_kind::add) kernel = broadcast_kernel<op_kind::add>(g.run);
  if (n.op == op_kind::sub) kernel = broadcast_kernel<op_kind::sub>(g.run);
  if (n.op == op_kind::mul) kernel = broadcast_kernel<op_kind::mul>(g.run);
  b.add_step([=](char* base, dnnl::stream&) {
    kernel(g, reinterpret_cast<const float*>(plan->slot_address(base, x_slot)),
           reinterpret_cast<const float*>(plan->slot_address(base, s_slot)),
           reinterpret_cast<float*>(plan->slot_address(base, out)));
  });
  return true;
}

}  // namespace

bool lower_binary(plan_builder& b, const node& n) {
  const auto& ys = b.value(n.outputs[0]).shape;
  if (ys.size() != 4 || n.op == op_kind::pow) return false;
  int x = n.inputs[0], y = n.inputs[1];
  const bool commutative = n.op == op_kind::add || n.op == op_kind::mul;
  if (b.value(x).shape != ys || b.known(x)) {
    if (!commutative || b.value(y).shape != ys || b.known(y)) return false;
    std::swap(x, y);
  }
  dnnl::algorithm alg = dnnl::algorithm::binary_add;
  if (n.op == op_kind::sub) alg = dnnl::algorithm::binary_sub;
  if (n.op == op_kind::mul) alg = dnnl::algorithm::binary_mul;
  if (n.op == op_kind::div) alg = dnnl::algorithm::binary_div;
  const dnnl::memory::desc x_md = b.value(x).md;
  // An Add behind it is absorbed only when its residual already lives in the result's layout (a reorder would
  // cost as much as the Add).
  int residual = -1;
  const int add = b.absorbable_add(n, residual);
  const int absorbed = add >= 0 && b.value(residual).md == x_md ? add : -1;
  const dnnl::memory src1 = b.value(y).shape == ys ? b.memory_as(y, x_md) : b.memory_of(y, 4);
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC_0] = b.slot_memory(x_md, b.value(x).slot);
  args[DNNL_ARG_SRC_1] = src1;
  const dnnl::primitive_attr attr = absorbed >= 0 ? attr_with_residual({}, x_md) : attr_of({});
  const dnnl::binary::primitive_desc pd(dnnl::binary::desc(alg, x_md, src1.get_desc(), x_md), attr, b.engine());
  // oneDNN's reference kernel is a hundred times slower than a vector one; a broadcast gate has a hand-written step.
  // So has a gate on channels-last values, which oneDNN's vector kernel takes a pixel at a time (the detector's
  // 24-channel gates at a quarter of 544 x 960: 3 ms, ten times the step's).
  const bool reference_kernel = std::string_view(pd.impl_info_str()).starts_with("ref");
  const bool channels_last = x_md == dnnl::memory::desc(x_md.dims(), x_md.data_type(), dnnl::memory::format_tag::nhwc);
  if ((reference_kernel || channels_last) && absorbed < 0 && b.value(y).shape != ys &&
      lower_channel_broadcast(b, n, x, y))
    return true;
  args[DNNL_ARG_DST] = b.slot_memory(x_md, b.output_over(n.outputs[0], x_md, x));
  if (absorbed >= 0) b.add_residual_arg(pd, args, 0, residual);
  b.add_primitive(pd, std::move(args));
  if (absorbed >= 0) b.absorb(absorbed, n);
  return true;
}

bool lower_eltwise(plan_builder& b, const node& n) {
  const int x = n.inputs[0];
  if (b.value(x).shape.size() != 4 || b.known(x)) return false;
  dnnl::algorithm alg = dnnl::algorithm::undef;
  float alpha = 0;
  switch (n.op) {
    case op_kind::relu: alg = dnnl::algorithm::eltwise_relu; break;
    case op_kind::sigmoid: alg = dnnl::algorithm::eltwise_logistic; break;
    case op_kind::hard_swish: alg = dnnl::algorithm::eltwise_hardswish; break;
    case op_kind::swish:
      alg = dnnl::algorithm::eltwise_swish;
      alpha = 1.0f;
      break;
    case op_kind::sqrt: alg = dnnl::algorithm::eltwise_sqrt; break;
    default: return false;
  }
  const dnnl::memory::desc md = b.value(x).md;
  const dnnl::eltwise_forward::primitive_desc pd(
      dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, alg, md, alpha, 0.0f), attr_of({}), b.engine());
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = b.slot_memory(md, b.value(x).slot);
  args[DNNL_ARG_DST] = b.slot_memory(md, b.output_over(n.outputs[0], md, x));
  b.add_primitive(pd, std::move(args));
  return true;
}

// --- Fusion patterns: what each op becomes as post-ops behind a convolution or matrix product `producer` whose
// result `y` it reads. ---

std::vector<post_op> fuse_activation(const graph&, const node&, const node& next, int y) {
  if (next.inputs.empty() || next.inputs[0] != y) return {};
  switch (next.op) {
    case op_kind::relu: return {{post_op::kind::relu}};
    case op_kind::sigmoid: return {{post_op::kind::sigmoid}};
    case op_kind::hard_swish: return {{post_op::kind::hard_swish}};
    case op_kind::swish: return {{post_op::kind::swish, 1.0f, 0.0f}};
    default: return {};
  }
}

// alpha * x + beta, clipped to [0, 1].
std::vector<post_op> fuse_hard_sigmoid(const graph&, const node&, const node& next, int y) {
  if (next.inputs.empty() || next.inputs[0] != y) return {};
  return {{post_op::kind::linear, next.attr_f("alpha", 0.2f), next.attr_f("beta", 0.5f)},
          {post_op::kind::clip, 0.0f, 1.0f}};
}

// Bounds from attributes before opset 11, from constant scalar inputs after; none when a bound is computed.
std::vector<post_op> fuse_clip(const graph& g, const node&, const node& next, int y) {
  if (next.inputs.empty() || next.inputs[0] != y) return {};
  float lo = -INFINITY, hi = INFINITY;
  if (g.opset < 11) {
    lo = next.attr_f("min", lo);
    hi = next.attr_f("max", hi);
    return {{post_op::kind::clip, lo, hi}};
  }
  for (size_t k = 1; k < 3 && k < next.inputs.size(); ++k) {
    if (next.inputs[k] < 0) continue;
    const auto s = scalar_of(g, next.inputs[k]);
    if (!s) return {};
    (k == 1 ? lo : hi) = *s;
  }
  return {{post_op::kind::clip, lo, hi}};
}

// Mul, Div, Add or Sub by a constant scalar (of rank no more than the result's) as alpha * x + beta.
std::vector<post_op> fuse_scalar_affine(const graph& g, const node& producer, const node& next, int y) {
  const int other = other_operand(next, y);
  const auto s = other >= 0 && other != y ? scalar_of(g, other) : std::nullopt;
  if (!s) return {};
  if (constant_of(g, other)->shape.size() > (producer.op == op_kind::mat_mul ? 2u : 4u)) return {};
  if ((next.op == op_kind::sub || next.op == op_kind::div) && next.inputs[0] != y) return {};
  switch (next.op) {
    case op_kind::mul: return {{post_op::kind::linear, *s, 0.0f}};
    case op_kind::div: return {{post_op::kind::linear, 1.0f / *s, 0.0f}};
    case op_kind::add: return {{post_op::kind::linear, 1.0f, *s}};
    case op_kind::sub: return {{post_op::kind::linear, 1.0f, -*s}};
    default: return {};
  }
}

}  // namespace ops
}  // namespace runner
