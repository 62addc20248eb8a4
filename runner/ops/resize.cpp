// Resize, in the one form the runner supports: nearest neighbour, asymmetric coordinates, floor rounding
// (input index = floor(output index / scale), clamped to the input).
#include <cmath>

#include "runner/ops/op.h"

namespace runner::ops {
namespace {

// Index of the scales input, and of sizes (-1 when the opset has none).
int scales_input(int64_t opset) { return opset < 11 ? 1 : 2; }
int sizes_input(int64_t opset) { return opset < 11 ? -1 : 3; }

bool present(const node& n, int k) { return k >= 0 && k < static_cast<int>(n.inputs.size()) && n.inputs[k] >= 0; }

}  // namespace

bool check_resize(const node& n, int64_t opset, std::string& error) {
  const std::string mode = n.attr_s("mode", "nearest");
  const std::string coords = n.attr_s("coordinate_transformation_mode", opset < 11 ? "asymmetric" : "half_pixel");
  const std::string rounding = n.attr_s("nearest_mode", "round_prefer_floor");
  if (mode != "nearest" || coords != "asymmetric" || (opset >= 11 && rounding != "floor")) {
    error = n.label() + ": only nearest, asymmetric, floor resizing is supported (mode " + mode +
            ", coordinate_transformation_mode " + coords + ", nearest_mode " + rounding + ")";
    return false;
  }
  return true;
}

bool infer_resize(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out,
                  std::string& error) {
  const int si = scales_input(opset), zi = sizes_input(opset);
  const size_t rank = in[0].shape.size();
  std::vector<int64_t> shape(rank);
  const host_tensor* scales = present(n, si) ? in[si].constant : nullptr;
  const host_tensor* sizes = present(n, zi) ? in[zi].constant : nullptr;
  if (present(n, si) && scales == nullptr) {
    error = n.label() + ": scales must be known before running";
    return false;
  }
  if (present(n, zi) && sizes == nullptr) {
    error = n.label() + ": sizes must be known before running";
    return false;
  }
  if (scales != nullptr && scales->size() > 0) {
    if (scales->type != elem::f32 || static_cast<size_t>(scales->size()) != rank) {
      error = n.label() + ": scales must hold one float per input dim";
      return false;
    }
    for (size_t d = 0; d < rank; ++d) {
      const float s = scales->f[d];
      if (!(s > 0) || !std::isfinite(s)) {
        error = n.label() + ": scales must be positive";
        return false;
      }
      const double size = std::floor(static_cast<double>(in[0].shape[d]) * static_cast<double>(s));
      if (size > static_cast<double>(int64_t{1} << 40)) {
        error = n.label() + ": scales make the output too large";
        return false;
      }
      shape[d] = static_cast<int64_t>(size);
    }
  } else if (sizes != nullptr) {
    if (sizes->type != elem::i64 || static_cast<size_t>(sizes->size()) != rank) {
      error = n.label() + ": sizes must hold one integer per input dim";
      return false;
    }
    for (size_t d = 0; d < rank; ++d) {
      if (sizes->i[d] < 0) {
        error = n.label() + ": negative size";
        return false;
      }
      shape[d] = sizes->i[d];
    }
  } else {
    error = n.label() + ": neither scales nor sizes is given";
    return false;
  }
  out.assign(1, shape_info{elem::f32, shape, nullptr});
  return true;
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
    const float scale = have_scales ? in[si].f()[d]
                                    : static_cast<float>(out_dims[d]) / static_cast<float>(in_dims[d]);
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

}  // namespace runner::ops
