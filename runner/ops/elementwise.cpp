// Elementwise operations on row-major tensors: broadcasting binary arithmetic, activations, Clip, Cast, and
// BatchNormalization where it could not be folded into a convolution.
#include <algorithm>
#include <cmath>

#include "runner/ops/op.h"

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
    for (int64_t k = 0; k < inner; ++k) out[done + k] = f(a[oa + k * ia], b[ob + k * ib]);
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
    case op_kind::add:
      binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) { return x + y; });
      break;
    case op_kind::sub:
      binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) { return x - y; });
      break;
    case op_kind::mul:
      binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) { return x * y; });
      break;
    case op_kind::div:
      binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) {
        if constexpr (std::is_integral_v<T>) return y == 0 ? T{0} : static_cast<T>(x / y);
        else return x / y;
      });
      break;
    case op_kind::pow:
      binary_loop(pa, a.dims(), pb, b.dims(), po, out.dims(), [](T x, T y) {
        if constexpr (std::is_integral_v<T>) return static_cast<T>(std::pow(double(x), double(y)));
        else return y == T{2} ? x * x : std::pow(x, y);
      });
      break;
    default:
      break;
  }
}

float hard_sigmoid(float x, float alpha, float beta) { return std::clamp(alpha * x + beta, 0.0f, 1.0f); }

}  // namespace

bool check_none(const node&, int64_t, std::string&) { return true; }

bool infer_binary(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                  std::string& error) {
  if (in.size() != 2) {
    error = n.label() + ": expects 2 inputs";
    return false;
  }
  if (in[0].type != in[1].type) {
    error = n.label() + ": inputs of different element types";
    return false;
  }
  out.resize(1);
  out[0].type = in[0].type;
  if (!broadcast_shape(in[0].shape, in[1].shape, out[0].shape)) {
    error = n.label() + ": input shapes do not broadcast";
    return false;
  }
  return true;
}

void compute_binary(const node& n, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  if (out[0].type == elem::f32) binary_typed<float>(n.op, in[0], in[1], out[0]);
  else binary_typed<int64_t>(n.op, in[0], in[1], out[0]);
}

bool infer_unary(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                 std::string& error) {
  if (in.empty() || in[0].type != elem::f32) {
    error = n.label() + ": expects a float input";
    return false;
  }
  out.assign(1, shape_info{elem::f32, in[0].shape, nullptr});
  return true;
}

bool check_hard_sigmoid(const node& n, int64_t, std::string& error) {
  if (!std::isfinite(n.attr_f("alpha", 0.2f)) || !std::isfinite(n.attr_f("beta", 0.5f))) {
    error = n.label() + ": alpha and beta must be finite";
    return false;
  }
  return true;
}

bool check_clip(const node& n, int64_t opset, std::string& error) {
  if (opset < 11 && n.inputs.size() > 1) {
    error = n.label() + ": before opset 11 Clip takes its bounds as attributes";
    return false;
  }
  return true;
}

// Clip bounds: attributes before opset 11, optional constant inputs from 11 on.
static bool clip_bounds(const node& n, int64_t opset, std::span<const shape_info> in, float& lo, float& hi,
                        std::string* error) {
  lo = -INFINITY;
  hi = INFINITY;
  if (opset < 11) {
    lo = n.attr_f("min", lo);
    hi = n.attr_f("max", hi);
    return true;
  }
  for (size_t k = 1; k < 3 && k < in.size(); ++k) {
    if (n.inputs[k] < 0) continue;
    const host_tensor* c = in[k].constant;
    if (c == nullptr || c->type != elem::f32 || c->size() != 1) {
      if (error) *error = n.label() + ": min and max must be constant float scalars";
      return false;
    }
    (k == 1 ? lo : hi) = c->f[0];
  }
  return true;
}

bool infer_clip(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out,
                std::string& error) {
  float lo = 0, hi = 0;
  if (!clip_bounds(n, opset, in, lo, hi, &error)) return false;
  return infer_unary(n, opset, in, out, error);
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
    case op_kind::identity:
      std::copy(x, x + count, y);
      break;
    default:
      break;
  }
}

bool check_cast(const node& n, int64_t, std::string& error) {
  const int64_t to = n.attr_i("to", 0);
  // FLOAT, INT32, INT64, and DOUBLE computed as float.
  if (to != 1 && to != 6 && to != 7 && to != 11) {
    error = n.label() + ": cast to element type " + std::to_string(to) + " is not supported";
    return false;
  }
  return true;
}

bool infer_cast(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                std::string&) {
  const int64_t to = n.attr_i("to", 1);
  out.assign(1, shape_info{to == 6 || to == 7 ? elem::i64 : elem::f32, in[0].shape, nullptr});
  return true;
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
      out[0].i()[k] = to_int32 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint64_t>(v) & 0xffffffffu))
                               : v;
    }
  }
}

bool infer_batch_norm(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out,
                      std::string& error) {
  if (in.size() != 5 || in[0].shape.size() < 2) {
    error = n.label() + ": expects X of rank >= 2 and scale, bias, mean, var";
    return false;
  }
  const int64_t channels = in[0].shape[1];
  for (size_t k = 1; k < 5; ++k) {
    if (in[k].constant == nullptr || in[k].constant->type != elem::f32 || in[k].constant->size() != channels) {
      error = n.label() + ": scale, bias, mean and var must be constants of one value per channel";
      return false;
    }
  }
  out.assign(1, shape_info{elem::f32, in[0].shape, nullptr});
  return true;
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

}  // namespace ops
}  // namespace runner
