/*
 * Answers the small queries asked of a graph: shape arithmetic, typed attribute lookup, and who
 * reads or holds a value. Nothing here changes the graph, and lookups that find nothing suitable
 * return a fallback, null, none or -1 rather than fail.
 */
#include "runner/graph.h"

#include <algorithm>
#include <cstdint>

namespace runner {

int64_t shape_size(std::span<const int64_t> shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Dividing before multiplying keeps `n` within 2^62: with n = 2^40 and d = 2^30, limit / d is
// 2^32, so INT64_MAX is returned. Order matters with a zero dim: {0, 2^62, 2^62} gives 0, {2^62,
// 2^62, 0} saturates.
int64_t shape_size_saturated(std::span<const int64_t> shape) {
  constexpr int64_t limit = int64_t{1} << 62;
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0 || (d > 0 && n > limit / d)) return INT64_MAX;
    n *= d;
  }
  return n;
}

std::vector<int64_t> shape_strides(std::span<const int64_t> shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  // Runs from the innermost dim outwards: {2, 3, 4} gives {12, 4, 1}.
  for (size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
  return strides;
}

int64_t host_tensor::size() const { return shape_size(shape); }

int64_t node::attr_i(std::string_view key, int64_t fallback) const {
  auto it = attrs.find(key);
  return it != attrs.end() && it->second.type == attribute::kind::i ? it->second.i : fallback;
}

float node::attr_f(std::string_view key, float fallback) const {
  auto it = attrs.find(key);
  return it != attrs.end() && it->second.type == attribute::kind::f ? it->second.f : fallback;
}

std::string node::attr_s(std::string_view key, std::string fallback) const {
  auto it = attrs.find(key);
  return it != attrs.end() && it->second.type == attribute::kind::s ? it->second.s : fallback;
}

// Also null when the attribute has another type. The pointer refers into `attrs`.
const std::vector<int64_t>* node::attr_ints(std::string_view key) const {
  auto it = attrs.find(key);
  return it != attrs.end() && it->second.type == attribute::kind::ints ? &it->second.ints : nullptr;
}

std::string node::label() const { return std::string(op_kind_name(op)) + " node '" + name + "'"; }

int use_count(const graph& g, int v) {
  int count = 0;
  for (const node& n : g.nodes) {
    if (n.removed) continue;
    // A node reading `v` twice, as in x * x, counts twice.
    count += static_cast<int>(std::count(n.inputs.begin(), n.inputs.end(), v));
  }
  count += static_cast<int>(std::count(g.outputs.begin(), g.outputs.end(), v));
  return count;
}

const host_tensor* constant_of(const graph& g, int v) {
  return v >= 0 && g.values[v].constant ? &*g.values[v].constant : nullptr;
}

std::optional<float> scalar_of(const graph& g, int v) {
  const host_tensor* t = constant_of(g, v);
  if (t == nullptr || t->type != elem::f32 || t->f.size() != 1 || t->shape.size() > 1) return std::nullopt;
  return t->f[0];
}

// For x * x this returns `v` itself.
int other_operand(const node& n, int v) {
  if (n.inputs.size() != 2) return -1;
  if (n.inputs[0] == v) return n.inputs[1];
  if (n.inputs[1] == v) return n.inputs[0];
  return -1;
}

}  // namespace runner
