// Host tensors for constants and shape computations, and borrowed views of float data for the plain kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace runner {

enum class elem { f32, i64 };  // integer tensors of any width are held as int64

// The float values of a host tensor: its own, or a view of a model file's mapped bytes (the mapping kept alive by
// `keep`), which becomes a copy of its own at the first access that may write. A cold process then never copies the
// weights it only reads (MiBs of fresh pages to fill), only those that folding changes.
class float_values {
 public:
  float_values() = default;
  float_values(std::vector<float> values) : own_(std::move(values)) {}  // NOLINT: a vector stands for its values
  float_values(std::initializer_list<float> values) : own_(values) {}
  float_values(const float* data, size_t count, std::shared_ptr<const void> keep)
      : view_(data), view_size_(count), keep_(std::move(keep)) {}

  size_t size() const { return view_ != nullptr ? view_size_ : own_.size(); }
  bool empty() const { return size() == 0; }
  const float* data() const { return view_ != nullptr ? view_ : own_.data(); }
  float* data() { return own().data(); }
  const float& operator[](size_t k) const { return data()[k]; }
  float& operator[](size_t k) { return own()[k]; }
  const float* begin() const { return data(); }
  const float* end() const { return data() + size(); }
  float* begin() { return data(); }
  float* end() { return data() + size(); }
  operator std::span<const float>() const { return {data(), size()}; }  // NOLINT: read as a span anywhere

  void resize(size_t count, float value = 0.0f) { own().resize(count, value); }
  void assign(size_t count, float value) {
    drop_view();
    own_.assign(count, value);
  }
  template <typename It>
  void assign(It first, It last) {
    drop_view();
    own_.assign(first, last);
  }
  void reserve(size_t count) { own().reserve(count); }
  // Whether the values are a view of the mapped file (for tests and diagnostics).
  bool is_view() const { return view_ != nullptr; }

 private:
  std::vector<float>& own() {
    if (view_ != nullptr) {
      own_.assign(view_, view_ + view_size_);
      drop_view();
    }
    return own_;
  }
  void drop_view() {
    view_ = nullptr;
    view_size_ = 0;
    keep_.reset();
  }
  std::vector<float> own_;
  const float* view_ = nullptr;
  size_t view_size_ = 0;
  std::shared_ptr<const void> keep_;
};

// An owning tensor on the host, row-major. Exactly one of f and i is used, after `type`.
struct host_tensor {
  elem type = elem::f32;
  std::vector<int64_t> shape;
  float_values f;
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
// A plain kernel only reads its inputs, so a constant's values are handed over as they are, a view or not.
inline tensor_ref ref_of(const host_tensor& t) {
  return {t.type, t.shape.data(), static_cast<int>(t.shape.size()),
          t.type == elem::f32 ? static_cast<void*>(const_cast<float*>(t.f.data()))
                              : static_cast<void*>(const_cast<int64_t*>(t.i.data()))};
}

}  // namespace runner
