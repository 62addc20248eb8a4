// Operations that move or select data without arithmetic: Concat, Reshape, Squeeze, Unsqueeze, Transpose, Slice,
// Shape. They work on float and integer tensors alike (integer ones carry the models' shape computations).
#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "runner/ops/op.h"
#include "runner/plan_builder.h"

namespace runner::ops {
namespace {

// Two-way choice: whatever is not f32 is sized as an 8-byte integer. The memcpy lengths in
// compute_concat and compute_copy rest on it, so a new element type must be added here first.
size_t elem_bytes(elem t) { return t == elem::f32 ? sizeof(float) : sizeof(int64_t); }

// Normalises a possibly negative axis against `rank`; false when out of range.
bool normalise_axis(int64_t& axis, int64_t rank) {
  // The axis is rewritten in place even when the result is false. With rank 4, -1 becomes 3 and
  // passes, while -5 becomes -1 and is refused; with rank 0 no axis passes.
  if (axis < 0) axis += rank;
  return axis >= 0 && axis < rank;
}

// An integer list from a constant input, or false when the input is not a known integer tensor.
bool constant_ints(const shape_info& s, std::vector<int64_t>& out) {
  // On failure `out` keeps what it held, so callers that treat an empty list as "not given" must
  // pass in an empty one.
  if (s.constant == nullptr || s.constant->type != elem::i64) return false;
  out = s.constant->i;
  return true;
}

std::vector<int64_t> ints_of(const tensor_ref& t) { return {t.i(), t.i() + t.size()}; }

// Resolved per-axis slice parameters for every dim of the input.
struct slice_plan {
  // One entry per input dim, in elements. Axes that the node does not name keep start 0, step 1
  // and their full count, so the copy loop needs no special case for them.
  std::vector<int64_t> start, step, count;
};

// Fails with the reason alone; the caller names the node.
status resolve_slice(std::span<const int64_t> dims, const std::vector<int64_t>& starts,
                     const std::vector<int64_t>& ends, std::vector<int64_t> axes, std::vector<int64_t> steps,
                     slice_plan& plan) {
  const int64_t rank = static_cast<int64_t>(dims.size());
  // Missing axes mean the leading ones: two starts give axes 0 and 1. More starts than dims are
  // caught later by the axis check.
  if (axes.empty())
    for (size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  if (steps.empty()) steps.assign(starts.size(), 1);
  // Compared after the defaults are filled in, so omitted axes or steps pass, while a list given
  // with the wrong length fails before it is indexed.
  if (starts.size() != ends.size() || axes.size() != starts.size() || steps.size() != starts.size())
    return fail("starts, ends, axes and steps differ in length");
  plan.start.assign(rank, 0);
  plan.step.assign(rank, 1);
  plan.count.assign(dims.begin(), dims.end());
  std::vector<bool> seen(rank, false);
  for (size_t k = 0; k < axes.size(); ++k) {
    int64_t axis = axes[k];
    // A repeated axis is refused because the second entry would silently overwrite the first. -1
    // and 3 count as the same axis at rank 4, since `seen` is indexed after normalising.
    if (!normalise_axis(axis, rank) || seen[axis])
      return fail("axis " + std::to_string(axes[k]) + " is out of range or repeated");
    seen[axis] = true;
    const int64_t dim = dims[axis];
    const int64_t step = steps[k];
    if (step == 0) return fail("step 0");
    // A negative index counts from the end; adding dim to a negative value cannot overflow, and INT64_MAX
    // ends are only clamped.
    auto clamp = [&](int64_t v, int64_t lo, int64_t hi) { return std::clamp<int64_t>(v < 0 ? v + dim : v, lo, hi); };
    int64_t start, end;
    // Forward, the end may be dim itself: dim 5, start -3, end INT64_MAX gives 2 and 5.
    if (step > 0) {
      start = clamp(starts[k], 0, dim);
      end = clamp(ends[k], 0, dim);
    } else {
      // Backward, the end must be able to reach -1, one before the first element, or element 0
      // could not be taken. An end given as -1 still means the last element; with dim 5 it takes
      // -6 or lower to clamp to -1.
      start = clamp(starts[k], 0, dim - 1);
      end = clamp(ends[k], -1, dim - 1);
    }
    int64_t count = 0;
    // Rounds up, so that a partial last step still yields its first element. From 2 to 5 by 2 is
    // (3 + 1) / 2 = 2 elements, 2 and 4.
    if (step > 0 && end > start) count = (end - start + step - 1) / step;
    // The same with signs turned: from 4 down to -1 by -2 is (5 + 1) / 2 = 3 elements, 4, 2 and 0.
    if (step < 0 && start > end) count = (start - end + (-step) - 1) / (-step);
    plan.start[axis] = start;
    plan.step[axis] = step;
    plan.count[axis] = count;
  }
  return {};
}

bool slice_params(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<int64_t>& starts,
                  std::vector<int64_t>& ends, std::vector<int64_t>& axes, std::vector<int64_t>& steps) {
  // Before opset 10 the parameters are attributes and there are no steps. The two dereferences
  // rely on check_slice having refused a node that lacks them.
  if (opset < 10) {
    starts = *n.attr_ints("starts");
    ends = *n.attr_ints("ends");
    if (const auto* a = n.attr_ints("axes")) axes = *a;
    return true;
  }
  if (in.size() < 3 || !constant_ints(in[1], starts) || !constant_ints(in[2], ends)) return false;
  // A negative input index marks an optional input left out. Its list then stays empty and
  // resolve_slice supplies the default; an input that is present but not constant makes the whole
  // call fail.
  if (in.size() > 3 && n.inputs[3] >= 0 && !constant_ints(in[3], axes)) return false;
  if (in.size() > 4 && n.inputs[4] >= 0 && !constant_ints(in[4], steps)) return false;
  return true;
}

}  // namespace

status check_concat(const node& n, int64_t) {
  if (!n.has_attr("axis")) {
    return fail(n.label() + ": the axis attribute is required");
  }
  return {};
}

status infer_concat(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  if (in.empty()) {
    return fail(n.label() + ": no inputs");
  }
  const int64_t rank = static_cast<int64_t>(in[0].shape.size());
  int64_t axis = n.attr_i("axis", 0);
  if (!normalise_axis(axis, rank)) {
    return fail(n.label() + ": axis out of range");
  }
  std::vector<int64_t> shape = in[0].shape;
  // Zeroed so that the loop can add every input alike, the first one included.
  shape[axis] = 0;
  for (const shape_info& s : in) {
    if (s.type != in[0].type || static_cast<int64_t>(s.shape.size()) != rank) {
      return fail(n.label() + ": inputs differ in element type or rank");
    }
    for (int64_t d = 0; d < rank; ++d) {
      if (d != axis && s.shape[d] != in[0].shape[d]) {
        return fail(n.label() + ": inputs differ in dims other than the axis");
      }
    }
    shape[axis] += s.shape[axis];
  }
  out.assign(1, shape_info{in[0].type, shape, nullptr});
  return {};
}

void compute_concat(const node& n, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const auto dims = out[0].dims();
  int64_t axis = n.attr_i("axis", 0);
  // The result can be ignored: infer_concat has accepted the same axis against the same rank, and
  // only the rewriting of a negative axis is wanted here.
  normalise_axis(axis, static_cast<int64_t>(dims.size()));
  // The output is seen as `outer` rows, each holding one run per input. Shapes {2,3,4} and {2,1,4}
  // on axis 1 give outer 2, inner 4 and rows of 16 elements: the first input fills 0 to 11 of each
  // row and the second 12 to 15, so the second is written at 12 and 28.
  const int64_t outer = shape_size(dims.subspan(0, axis));
  const int64_t inner = shape_size(dims.subspan(axis + 1));
  const size_t bytes = elem_bytes(out[0].type);
  char* dst = static_cast<char*>(out[0].data);
  const int64_t out_row = dims[axis] * inner;
  int64_t offset = 0;
  for (const tensor_ref& t : in) {
    const int64_t row = t.shape[axis] * inner;
    if (row == 0) continue;  // an empty input adds nothing (and may have no data pointer)
    for (int64_t o = 0; o < outer; ++o)
      std::memcpy(dst + (o * out_row + offset) * bytes, static_cast<const char*>(t.data) + o * row * bytes,
                  row * bytes);
    // Counted in elements within one output row, not in bytes; the conversion happens once, inside
    // the memcpy arguments.
    offset += row;
  }
}

status infer_reshape(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  std::vector<int64_t> target;
  if (in.size() != 2 || !constant_ints(in[1], target)) {
    return fail(n.label() + ": the shape input must be known before running (a constant or computed from shapes)");
  }
  if (n.attr_i("allowzero", 0) != 0) {
    return fail(n.label() + ": allowzero=1 is not supported");
  }
  const int64_t total = shape_size(in[0].shape);
  int64_t known = 1;
  int infer_at = -1;
  // Resolves the target in place. Input {2,3,4} with target {0,-1} first becomes {2,-1}, with
  // known = 2, and after the loop {2,12}.
  for (size_t k = 0; k < target.size(); ++k) {
    if (target[k] == 0) {
      if (k >= in[0].shape.size()) {
        return fail(n.label() + ": 0 in the shape beyond the input's rank");
      }
      // The copied dim goes on through the checks below, so it is counted in `known`; if it is 0
      // itself, `known` becomes 0.
      target[k] = in[0].shape[k];
    }
    if (target[k] == -1) {
      if (infer_at >= 0) {
        return fail(n.label() + ": more than one -1 in the shape");
      }
      infer_at = static_cast<int>(k);
    } else if (target[k] < 0) {
      return fail(n.label() + ": negative dim in the shape");
    } else {
      // Tested by division before multiplying, so `known` stays at or below 2^62 and the product
      // cannot overflow. The first condition keeps a zero dim out of the divisor.
      if (target[k] > 0 && known > (int64_t{1} << 62) / target[k]) {
        return fail(n.label() + ": the shape is too large");
      }
      known *= target[k];
    }
  }
  if (infer_at >= 0) {
    // With known = 0 any size would fit the -1, so there is nothing to infer; testing it first
    // also keeps the remainder from dividing by zero.
    if (known == 0 || total % known != 0) {
      return fail(n.label() + ": cannot infer the -1 dim");
    }
    target[infer_at] = total / known;
  } else if (known != total) {
    return fail(n.label() + ": the shape has " + std::to_string(known) + " elements, the input " +
                std::to_string(total));
  }
  out.assign(1, shape_info{in[0].type, target, nullptr});
  return {};
}

status infer_squeeze(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out) {
  std::vector<int64_t> axes;
  // Separates axes that are absent, which drop every dim of size 1, from an empty list that was
  // given, which drops none.
  bool have_axes = false;
  if (opset < 13) {
    if (const auto* a = n.attr_ints("axes")) {
      axes = *a;
      have_axes = true;
    }
  } else if (in.size() > 1 && n.inputs[1] >= 0) {
    if (!constant_ints(in[1], axes)) {
      return fail(n.label() + ": axes must be constant");
    }
    have_axes = true;
  }
  const int64_t rank = static_cast<int64_t>(in[0].shape.size());
  std::vector<bool> drop(rank, false);
  if (!have_axes) {
    for (int64_t d = 0; d < rank; ++d) drop[d] = in[0].shape[d] == 1;
  }
  for (int64_t axis : axes) {
    if (!normalise_axis(axis, rank) || in[0].shape[axis] != 1) {
      return fail(n.label() + ": axis " + std::to_string(axis) + " is out of range or not of size 1");
    }
    // A repeated axis is harmless here, as it only sets the same flag again.
    drop[axis] = true;
  }
  std::vector<int64_t> shape;
  for (int64_t d = 0; d < rank; ++d)
    if (!drop[d]) shape.push_back(in[0].shape[d]);
  out.assign(1, shape_info{in[0].type, shape, nullptr});
  return {};
}

status infer_unsqueeze(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out) {
  std::vector<int64_t> axes;
  if (opset < 13) {
    if (const auto* a = n.attr_ints("axes")) axes = *a;
  } else if (in.size() < 2 || !constant_ints(in[1], axes)) {
    return fail(n.label() + ": axes must be constant");
  }
  // Axes refer to the output's dims, so the rank to normalise against counts the new ones. {3,4}
  // with axes {0,-1} has output rank 4, and -1 means position 3, giving {1,3,4,1}.
  const int64_t rank = static_cast<int64_t>(in[0].shape.size() + axes.size());
  std::vector<bool> inserted(rank, false);
  for (int64_t axis : axes) {
    if (!normalise_axis(axis, rank) || inserted[axis]) {
      return fail(n.label() + ": axis out of range or repeated");
    }
    inserted[axis] = true;
  }
  std::vector<int64_t> shape;
  size_t next = 0;
  // Repeats were refused above, so exactly axes.size() flags are set and `next` stops just at the
  // input's rank.
  for (int64_t d = 0; d < rank; ++d) shape.push_back(inserted[d] ? 1 : in[0].shape[next++]);
  out.assign(1, shape_info{in[0].type, shape, nullptr});
  return {};
}

void compute_copy(const node&, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const int64_t count = out[0].size();
  // Serves operations that change the shape but not the order of elements. When input and output
  // share a buffer there is nothing to do, and memcpy must not be given overlapping ranges; an
  // empty tensor is skipped before its pointers are looked at.
  if (count > 0 && in[0].data != out[0].data) std::memcpy(out[0].data, in[0].data, count * elem_bytes(out[0].type));
}

status check_transpose(const node& n, int64_t) {
  if (const auto* perm = n.attr_ints("perm")) {
    std::vector<int64_t> sorted = *perm;
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, a permutation reads 0, 1, 2 and so on, so this one comparison catches repeats,
    // gaps and negative values: {0,2,2} fails at position 1. The input's rank is not known here;
    // infer_transpose compares the length with it.
    for (size_t k = 0; k < sorted.size(); ++k) {
      if (sorted[k] != static_cast<int64_t>(k)) {
        return fail(n.label() + ": perm is not a permutation");
      }
    }
  }
  return {};
}

static std::vector<int64_t> transpose_perm(const node& n, size_t rank) {
  if (const auto* perm = n.attr_ints("perm")) return *perm;
  std::vector<int64_t> perm(rank);
  // Without perm the axes are reversed: rank 3 gives {2,1,0}.
  for (size_t k = 0; k < rank; ++k) perm[k] = static_cast<int64_t>(rank - 1 - k);
  return perm;
}

status infer_transpose(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  const std::vector<int64_t> perm = transpose_perm(n, in[0].shape.size());
  if (perm.size() != in[0].shape.size()) {
    return fail(n.label() + ": perm does not match the input's rank");
  }
  std::vector<int64_t> shape(perm.size());
  for (size_t k = 0; k < perm.size(); ++k) shape[k] = in[0].shape[perm[k]];
  out.assign(1, shape_info{in[0].type, shape, nullptr});
  return {};
}

// Writes the output in order and walks the input with the permuted strides. Input {2,3} with perm
// {1,0} has strides {3,1}, so the output is {3,2} with steps {1,3}, and the reads go 0, 3, then 1,
// 4, then 2, 5.
template <class T>
static void transpose_typed(const T* src, std::span<const int64_t> in_dims, const std::vector<int64_t>& perm, T* dst) {
  const size_t rank = perm.size();
  const std::vector<int64_t> in_strides = shape_strides(in_dims);
  std::vector<int64_t> out_dims(rank), step(rank);
  for (size_t k = 0; k < rank; ++k) {
    out_dims[k] = in_dims[perm[k]];
    step[k] = in_strides[perm[k]];
  }
  const int64_t total = shape_size(out_dims);
  // A scalar has no last axis for the loops below to run along, so its single element is copied
  // here.
  if (rank == 0 || total == 0) {
    if (total) dst[0] = src[0];
    return;
  }
  const int64_t inner = out_dims[rank - 1], inner_step = step[rank - 1];
  std::vector<int64_t> idx(rank, 0);
  int64_t offset = 0;
  for (int64_t done = 0; done < total; done += inner) {
    for (int64_t k = 0; k < inner; ++k) dst[done + k] = src[offset + k * inner_step];
    // Advances the outer axes like an odometer, from the last but one up to the first. An axis
    // that runs over takes back its whole travel and carries into the next; one that does not ends
    // the carry. At rank 1 the loop body never runs.
    for (size_t d = rank - 1; d-- > 0;) {
      ++idx[d];
      offset += step[d];
      if (idx[d] < out_dims[d]) break;
      offset -= step[d] * out_dims[d];
      idx[d] = 0;
    }
  }
}

void compute_transpose(const node& n, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  const std::vector<int64_t> perm = transpose_perm(n, in[0].rank);
  if (in[0].type == elem::f32)
    transpose_typed(in[0].f(), in[0].dims(), perm, out[0].f());
  else
    transpose_typed(in[0].i(), in[0].dims(), perm, out[0].i());
}

status check_slice(const node& n, int64_t opset) {
  // slice_params and compute_slice dereference both attributes without a test below opset 10, so
  // their absence has to be refused here.
  if (opset < 10 && (n.attr_ints("starts") == nullptr || n.attr_ints("ends") == nullptr)) {
    return fail(n.label() + ": starts and ends attributes are required");
  }
  return {};
}

status infer_slice(const node& n, int64_t opset, std::span<const shape_info> in, std::vector<shape_info>& out) {
  std::vector<int64_t> starts, ends, axes, steps;
  if (!slice_params(n, opset, in, starts, ends, axes, steps)) {
    return fail(n.label() + ": starts, ends, axes and steps must be known before running");
  }
  slice_plan plan;
  if (status s = resolve_slice(in[0].shape, starts, ends, axes, steps, plan); !s)
    return std::move(s).within(n.label() + ": ");
  out.assign(1, shape_info{in[0].type, plan.count, nullptr});
  return {};
}

template <class T>
static void slice_typed(const T* src, std::span<const int64_t> in_dims, const slice_plan& plan, T* dst) {
  const size_t rank = in_dims.size();
  const std::vector<int64_t> strides = shape_strides(in_dims);
  const int64_t total = shape_size(plan.count);
  // Must come before any read: an empty slice may start at dim itself, which puts the base offset
  // past the end of the input.
  if (total == 0) return;
  int64_t base = 0;
  // Offset of the first element taken. Input {3,4} with starts {0,3}, steps {2,-1} and counts
  // {2,2} has base 3 and reads 3, 2, then 11, 10. Negative steps need no other handling, as they
  // only make the offsets move backwards.
  for (size_t d = 0; d < rank; ++d) base += plan.start[d] * strides[d];
  if (rank == 0) {
    dst[0] = src[0];
    return;
  }
  std::vector<int64_t> idx(rank, 0);
  const int64_t inner = plan.count[rank - 1], inner_step = plan.step[rank - 1] * strides[rank - 1];
  int64_t offset = base;
  for (int64_t done = 0; done < total; done += inner) {
    for (int64_t k = 0; k < inner; ++k) dst[done + k] = src[offset + k * inner_step];
    for (size_t d = rank - 1; d-- > 0;) {
      ++idx[d];
      offset += plan.step[d] * strides[d];
      if (idx[d] < plan.count[d]) break;
      // Undoes exactly the count[d] steps added on this axis, returning it to its own start before
      // the carry.
      offset -= plan.step[d] * strides[d] * plan.count[d];
      idx[d] = 0;
    }
  }
}

void compute_slice(const node& n, int64_t opset, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  std::vector<int64_t> starts, ends, axes, steps;
  if (opset < 10) {
    starts = *n.attr_ints("starts");
    ends = *n.attr_ints("ends");
    if (const auto* a = n.attr_ints("axes")) axes = *a;
  } else {
    starts = ints_of(in[1]);
    ends = ints_of(in[2]);
    // At run time an omitted optional input shows as a null data pointer; the list stays empty and
    // gets the default, as in slice_params.
    if (in.size() > 3 && in[3].data) axes = ints_of(in[3]);
    if (in.size() > 4 && in[4].data) steps = ints_of(in[4]);
  }
  slice_plan plan;
  // The plan is worked out again from the same parameters as in infer_slice, which has already
  // sized the output from it. The two must go on using the same resolver, or the copy would not
  // match the output's size.
  [[maybe_unused]] const status resolved = resolve_slice(in[0].dims(), starts, ends, axes, steps, plan);
  assert(resolved.ok() && "slice parameters are checked by infer_slice");
  if (in[0].type == elem::f32)
    slice_typed(in[0].f(), in[0].dims(), plan, out[0].f());
  else
    slice_typed(in[0].i(), in[0].dims(), plan, out[0].i());
}

static void shape_range(const node& n, int64_t rank, int64_t& start, int64_t& end) {
  start = n.attr_i("start", 0);
  end = n.attr_i("end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<int64_t>(start, 0, rank);
  // The lower bound is start, not 0, so end - start cannot be negative. At rank 4, start 1 and end
  // -1 give dims 1 and 2; start 3 and end 1 give an empty range.
  end = std::clamp<int64_t>(end, start, rank);
}

status infer_shape(const node& n, int64_t, std::span<const shape_info> in, std::vector<shape_info>& out) {
  int64_t start = 0, end = 0;
  shape_range(n, static_cast<int64_t>(in[0].shape.size()), start, end);
  out.assign(1, shape_info{elem::i64, {end - start}, nullptr});
  return {};
}

void compute_shape(const node& n, int64_t, std::span<const tensor_ref> in, std::span<const tensor_ref> out) {
  int64_t start = 0, end = 0;
  shape_range(n, in[0].rank, start, end);
  // Reads only the input's dims, not its data. The range comes from the same helper as in
  // infer_shape, so the writes fit the length inferred there.
  for (int64_t k = start; k < end; ++k) out[0].i()[k - start] = in[0].shape[k];
}

// --- Lowering: Concat of 4-D values, along channels by block copies when the layouts allow, else by oneDNN. ---

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// The channel block of a 4-D layout of elements `type`: 1 for row-major NCHW, 8 or 16 for nChw8c / nChw16c, 0 for
// any other.
int64_t channel_block(const dnnl::memory::desc& md, const std::vector<int64_t>& shape, dt type) {
  if (shape.size() != 4) return 0;
  const dnnl::memory::dims dims(shape.begin(), shape.end());
  // Whole descriptors are compared, so a value with the right order but other strides or another
  // element type matches none of these and yields 0.
  if (md == dnnl::memory::desc(dims, type, tag::nchw)) return 1;
  if (md == dnnl::memory::desc(dims, type, tag::nChw8c)) return 8;
  if (md == dnnl::memory::desc(dims, type, tag::nChw16c)) return 16;
  return 0;
}

// Meant only for a nonzero result of channel_block; any value other than 1 and 8 is taken as 16.
tag channel_block_tag(int64_t block) { return block == 1 ? tag::nchw : block == 8 ? tag::nChw8c : tag::nChw16c; }

// A copy of `count` bytes from buffer `slot` at `from` to the output at `to`.
struct piece {
  int slot;
  int64_t from, to, count;
};

// One image: each input is one contiguous run of the output, so the inputs' buffers are placed inside the output's,
// where their producers write them, and nothing is copied. Not when a buffer cannot move (a graph input, or already
// inside another concatenation) or an input is given twice.
bool concat_in_place(plan_builder& b, const node& n, int out, size_t element_bytes) {
  std::vector<int> slots;
  for (int v : n.inputs) {
    const int slot = b.value(v).slot;
    // All inputs are tested before any is placed, so returning false leaves the plan as it was and
    // the caller can still copy. A repeated input would need its one buffer at two offsets.
    if (!b.movable(slot) || std::find(slots.begin(), slots.end(), slot) != slots.end()) return false;
    slots.push_back(slot);
  }
  size_t offset = 0;
  for (size_t k = 0; k < slots.size(); ++k) {
    b.place_inside(slots[k], out, offset);
    // Byte offset of the next input. With 8 and then 16 float channels of 10 x 10, the second
    // starts at 8 * 100 * 4 = 3200. The plain shape gives the right size because concat_channels
    // has ruled out padded channels.
    offset += shape_size(b.value(n.inputs[k]).shape) * element_bytes;
  }
  return true;
}

// Concatenation along channels of values that share one layout in which every input's channels fill whole
// blocks: per image, each input is one contiguous run of the output, so the step is a few memcpy calls.
bool concat_channels(plan_builder& b, const node& n) {
  int64_t block = -1;
  if (!b.runtime(n.inputs[0])) return false;
  const dt type = b.value(n.inputs[0]).md.data_type();
  const size_t element_bytes = type == dt::bf16 ? 2 : 4;
  for (int v : n.inputs) {
    if (!b.runtime(v)) return false;
    const int64_t c = channel_block(b.value(v).md, b.value(v).shape, type);
    // A last block only partly filled is padded, which would leave a gap in the output: 24
    // channels fit blocks of 8 but not of 16. Since `type` is the first input's, an input of
    // another type gives c = 0 and is refused too.
    if (c == 0 || (block >= 0 && c != block) || b.value(v).shape[1] % c != 0) return false;
    block = c;
  }
  const auto& ys = b.value(n.outputs[0]).shape;
  const dnnl::memory::desc md(dnnl::memory::dims(ys.begin(), ys.end()), type, channel_block_tag(block));
  // Made only after every input has passed, because a false return sends lower_concat on to
  // another method that makes the output itself.
  const int out = b.new_output(n.outputs[0], md);
  // Only with one image is an input a single run; with more, its images lie apart in the output.
  if (ys[0] == 1 && concat_in_place(b, n, out, element_bytes)) return true;
  // Pieces of at most 256 KiB, so that the copies spread over the threads.
  std::vector<piece> pieces;
  const int64_t bytes = static_cast<int64_t>(element_bytes), piece_bytes = 262144;
  const int64_t batch = ys[0], per_image = ys[1] * ys[2] * ys[3] * static_cast<int64_t>(element_bytes);
  for (int64_t i = 0; i < batch; ++i) {
    int64_t offset = i * per_image;
    for (int v : n.inputs) {
      const auto& vs = b.value(v).shape;
      const int64_t count = vs[1] * vs[2] * vs[3] * bytes;
      // An input of 600000 bytes gives pieces of 262144, 262144 and 75712.
      for (int64_t done = 0; done < count; done += piece_bytes)
        pieces.push_back({b.value(v).slot, i * count + done, offset + done, std::min(piece_bytes, count - done)});
      offset += count;
    }
  }
  const shape_plan* plan = b.plan();
  // The step keeps slots and byte offsets rather than pointers, since addresses depend on the
  // `base` passed at each run. Pieces write disjoint ranges, so the threads need no ordering among
  // themselves.
  b.add_step([plan, pieces, out](char* base, dnnl::stream&) {
    char* dst = plan->slot_address(base, out);
    const int64_t count = static_cast<int64_t>(pieces.size());
#pragma omp parallel for
    for (int64_t k = 0; k < count; ++k) {
      const piece& p = pieces[k];
      const char* src = plan->slot_address(base, p.slot);
      std::memcpy(dst + p.to, src + p.from, p.count);
    }
  });
  return true;
}

// Concatenation along channels of channels-last values (the layout of AVX-512's convolutions): each input's pixel
// is a run of its channels inside the output's pixel. oneDNN 2.6 has only its generic copy for this (`simple:any`,
// 8 ms for the detector's four 24-channel maps at a quarter of 544 x 960, against 2.4 ms here).
bool concat_channels_last(plan_builder& b, const node& n) {
  if (!b.runtime(n.inputs[0])) return false;
  const dt type = b.value(n.inputs[0]).md.data_type();
  const int64_t bytes = type == dt::bf16 ? 2 : 4;
  struct source {
    int slot;
    int64_t offset, run;  // the input's channels start `offset` bytes into an output pixel and take `run` bytes
  };
  std::vector<source> sources;
  int64_t offset = 0;
  for (int v : n.inputs) {
    const auto& vs = b.value(v).shape;
    if (!b.runtime(v) || vs.size() != 4 ||
        b.value(v).md != dnnl::memory::desc(dnnl::memory::dims(vs.begin(), vs.end()), type, tag::nhwc))
      return false;
    // Float inputs of 24 and 8 channels get runs of 96 and 32 bytes at offsets 0 and 96; the final
    // offset, 128, is the size of an output pixel.
    sources.push_back({b.value(v).slot, offset, vs[1] * bytes});
    offset += vs[1] * bytes;
  }
  const auto& ys = b.value(n.outputs[0]).shape;
  const int out =
      b.new_output(n.outputs[0], dnnl::memory::desc(dnnl::memory::dims(ys.begin(), ys.end()), type, tag::nhwc));
  // Images and their rows are packed one after another in this layout, so they are counted
  // together as one range of rows to share among the threads.
  const int64_t rows = ys[0] * ys[2], width = ys[3], pixel = offset;
  const shape_plan* plan = b.plan();
  b.add_step([plan, sources, out, rows, width, pixel](char* base, dnnl::stream&) {
    char* dst = plan->slot_address(base, out);
#pragma omp parallel for
    for (int64_t r = 0; r < rows; ++r)
      for (const source& s : sources) {
        const char* in = plan->slot_address(base, s.slot) + r * width * s.run;
        char* o = dst + r * width * pixel + s.offset;
        if (s.run % 16 == 0)  // in 16-byte moves of constant size, which the compiler inlines: no call a pixel
          for (int64_t x = 0; x < width; ++x)
            for (int64_t k = 0; k < s.run; k += 16) std::memcpy(o + x * pixel + k, in + x * s.run + k, 16);
        else
          for (int64_t x = 0; x < width; ++x) std::memcpy(o + x * pixel, in + x * s.run, s.run);
      }
  });
  return true;
}

}  // namespace

bool lower_concat(plan_builder& b, const node& n) {
  const auto& ys = b.value(n.outputs[0]).shape;
  if (ys.size() != 4 || b.value(n.outputs[0]).type != elem::f32) return false;
  int64_t axis = n.attr_i("axis", 0);
  // Tries the cheapest method first: both helpers work along channels only and return false
  // without having added anything, after which oneDNN takes any axis and mixed layouts.
  if (axis < 0) axis += 4;
  if (axis == 1 && (concat_channels(b, n) || concat_channels_last(b, n))) return true;
  std::vector<dnnl::memory> srcs;
  std::vector<dnnl::memory::desc> mds;
  for (int v : n.inputs) {
    // Inputs that are empty along the axis are left out, so positions in srcs and mds can lag
    // behind those in n.inputs.
    if (b.value(v).shape[axis] == 0) continue;
    srcs.push_back(b.memory_of(v, 4));
    mds.push_back(srcs.back().get_desc());
  }
  // oneDNN concatenates values of one element type: in bf16, a float input (a plain kernel's) is converted.
  const dt act = b.arithmetic().activation_type();
  if (std::any_of(mds.begin(), mds.end(), [&](const auto& md) { return md.data_type() != mds[0].data_type(); }))
    for (size_t k = 0, i = 0; k < n.inputs.size(); ++k) {
      const int v = n.inputs[k];
      if (b.value(v).shape[axis] == 0) continue;
      if (mds[i].data_type() != act) {
        const dnnl::memory::dims dims = mds[i].dims();
        srcs[i] = b.memory_as(v, dnnl::memory::desc(dims, act, tag::nchw));
        mds[i] = srcs[i].get_desc();
      }
      ++i;
    }
  // No output layout is given, so oneDNN picks one; the output's buffer is then made from the
  // descriptor it chose.
  const dnnl::concat::primitive_desc pd(static_cast<int>(axis), mds, b.engine(), attr_of({}));
  std::unordered_map<int, dnnl::memory> args;
  // Source arguments are numbered in the order of mds, without gaps for skipped inputs, as the
  // primitive was described with that list.
  for (size_t k = 0; k < srcs.size(); ++k) args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = srcs[k];
  args[DNNL_ARG_DST] = b.slot_memory(pd.dst_desc(), b.new_output(n.outputs[0], pd.dst_desc()));
  b.add_primitive(pd, std::move(args));
  return true;
}

}  // namespace runner::ops

namespace runner {

// --- Constant: its value attribute becomes a constant of the graph when the model is loaded. ---

status constant_value(node& n, host_tensor& out) {
  // The first attribute whose name and kind both match decides; a known name with another kind is
  // passed over.
  for (auto& [key, a] : n.attrs) {
    if (key == "value" && a.type == attribute::kind::tensor) {
      // Moves the tensor out of the node, which spares a copy of large weights but leaves the
      // attribute without its contents afterwards.
      out = std::move(a.t);
      return {};
    }
    if (key == "value_float" && a.type == attribute::kind::f) {
      // Empty dims make a scalar of one element, whereas the list forms below give a 1-D tensor
      // even for a single value.
      out = host_tensor{elem::f32, {}, {a.f}, {}};
      return {};
    }
    if (key == "value_floats" && a.type == attribute::kind::floats) {
      out = host_tensor{elem::f32, {static_cast<int64_t>(a.floats.size())}, a.floats, {}};
      return {};
    }
    if (key == "value_int" && a.type == attribute::kind::i) {
      out = host_tensor{elem::i64, {}, {}, {a.i}};
      return {};
    }
    if (key == "value_ints" && a.type == attribute::kind::ints) {
      out = host_tensor{elem::i64, {static_cast<int64_t>(a.ints.size())}, {}, a.ints};
      return {};
    }
  }
  return fail(n.label() + ": no value attribute the runner reads");
}

}  // namespace runner
