// Host tensors for constants and shape computations, and borrowed views of float data for the plain kernels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace runner {

enum class elem { f32, i64 };  // integer tensors of any width are held as int64

// An owning tensor on the host, row-major. Exactly one of f and i is used, after `type`.
struct host_tensor {
  elem type = elem::f32;
  std::vector<int64_t> shape;
  std::vector<float> f;
  std::vector<int64_t> i;

  int64_t size() const;
};

// Product of the dims; 1 for a scalar (empty shape). The dims must be non-negative and their product known to fit.
int64_t shape_size(std::span<const int64_t> shape);

// Product of the dims, or INT64_MAX when a dim is negative or the product exceeds 2^62 (untrusted shapes).
int64_t shape_size_saturated(std::span<const int64_t> shape);

// Row-major strides (in elements) of a shape.
std::vector<int64_t> shape_strides(std::span<const int64_t> shape);

// A borrowed view of a row-major tensor. `data` points at floats or int64s after `type`.
struct tensor_ref {
  elem type = elem::f32;
  const int64_t* shape = nullptr;
  int rank = 0;
  void* data = nullptr;

  std::span<const int64_t> dims() const { return {shape, static_cast<size_t>(rank)}; }
  int64_t size() const { return shape_size(dims()); }
  float* f() const { return static_cast<float*>(data); }
  int64_t* i() const { return static_cast<int64_t*>(data); }
};

inline tensor_ref ref_of(host_tensor& t) {
  return {t.type, t.shape.data(), static_cast<int>(t.shape.size()),
          t.type == elem::f32 ? static_cast<void*>(t.f.data()) : static_cast<void*>(t.i.data())};
}
inline tensor_ref ref_of(const host_tensor& t) { return ref_of(const_cast<host_tensor&>(t)); }

}  // namespace runner
