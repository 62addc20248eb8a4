// Making a plan: the builder walks the graph once, and each op's `lower` function (runner/ops/) turns its node
// into oneDNN primitives or hand-written steps through the interface below. Internal to the runner.
#pragma once

#include <dnnl.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "runner/ops/op.h"
#include "runner/plan.h"

namespace runner {

// The row-major layout of a float value of `shape` (a scalar is one element).
dnnl::memory::desc plain_md(const std::vector<int64_t>& shape);
// `shape` with leading 1s up to `rank` dims.
std::vector<int64_t> padded_to(const std::vector<int64_t>& shape, size_t rank);
// Where element (n, c, h, w) of a 4-D layout lies: row-major or channels-last, or blocked by `block` channels
// (nChw8c, nChw16c), possibly with padded channels; what the hand-written steps on 4-D values read and write.
struct channel_geometry {
  int64_t stride[4] = {};  // of n, of a channel block (a channel when block is 1), of h and of w, in floats
  int64_t block = 1;

  int64_t offset(int64_t n, int64_t c, int64_t h, int64_t w) const {
    return n * stride[0] + c / block * stride[1] + h * stride[2] + w * stride[3] + c % block;
  }
  // The longest run of channels, starting at a multiple of it, that lies contiguous in memory.
  int64_t channel_run(int64_t channels) const { return block > 1 ? block : stride[1] == 1 ? channels : 1; }
};
// The geometry of `md`; none for layouts of another rank or kind (blocked on two dims, or not blocked at all).
std::optional<channel_geometry> geometry_of(const dnnl::memory::desc& md);

// The format of a float 4-D layout among row-major, channels-last and 8- or 16-channel blocks, with which a value of
// other dims is laid out the same way; undef for any other (or with padded channels).
dnnl::memory::format_tag channel_tag_of(const dnnl::memory::desc& md);

// A oneDNN attribute holding `ops` as post-ops, with the scratchpad given by the plan; every primitive of a plan is
// made with one (add_primitive checks).
dnnl::primitive_attr attr_of(const std::vector<post_op>& ops);
// `ops` followed by the Add of a residual declared in layout `md`, which must be the layout of the result.
dnnl::primitive_attr attr_with_residual(const std::vector<post_op>& ops, const dnnl::memory::desc& md);

// Held while a convolution's or transposed convolution's descriptor is made, on any thread of the process. oneDNN
// 2.6 keeps a setting of the descriptor it is making in a variable of the whole process (the brgemm convolutions'
// input channel grouping: 1 for f32 weights, 2 for bf16), so a f32 model planned beside a bf16 one could make the
// other's convolution with its grouping: the recogniser's first convolution then computed other numbers, the same
// wrong ones every time, for as long as the plan was kept.
std::unique_lock<std::mutex> convolution_descriptor_lock();

// A step the planner made inconsistently (a fault of the runner, asserted in debug builds); thrown by add_primitive
// so that release builds fail the plan with a message instead of computing wrong numbers.
struct planner_fault : std::logic_error {
  using std::logic_error::logic_error;
};

class plan_builder {
 public:
  using step = shape_plan::step;

  plan_builder(const graph& g, const dnnl::engine& engine, dnnl::stream& stream, weight_cache& weights,
               conv_arithmetic& arithmetic, shape_plan& plan)
      : g_(g),
        engine_(engine),
        stream_(stream),
        weights_(weights),
        arithmetic_(arithmetic),
        p_(plan),
        vals_(g.values.size()) {}

  status build(const std::vector<std::vector<int64_t>>& input_shapes);

  // --- What the lowerings use. ---
  const graph& model() const { return g_; }
  const dnnl::engine& engine() const { return engine_; }
  const shape_plan* plan() const { return &p_; }
  conv_arithmetic& arithmetic() { return arithmetic_; }
  planned_value& value(int v) { return vals_[v]; }
  bool known(int v) const { return v >= 0 && vals_[v].known != nullptr; }
  bool runtime(int v) const { return v >= 0 && vals_[v].known == nullptr; }

  // A new arena buffer of `bytes`, alive from the next step on until released.
  int alloc_slot(size_t bytes);
  // A buffer needed only by the steps of the node being lowered.
  int temp_slot(size_t bytes);
  // Whether buffer `part` may be placed inside another: not a graph input, not placed inside one already, holding
  // no others.
  bool movable(int part) const;
  // Places movable buffer `part` at `offset` bytes into buffer `whole` (which then lives from the first step
  // writing either to the last reading either), so that values written before `whole` existed are already in it.
  void place_inside(int part, int whole, size_t offset);
  // The output place of value `v` in layout `md`.
  int new_output(int v, const dnnl::memory::desc& md);
  // The output place of value `v` in layout `md`, taken over from input `x` when this node (or the Add node
  // `absorbed_add` it computes too) is the last to read x, x has that layout and nothing else lives in its place: a
  // dead input's buffer need not sit beside its result's. Else a new place. Only for steps that read each element
  // of x before they write the same element of the result, and nothing else of x.
  int output_over(int v, const dnnl::memory::desc& md, int x, int absorbed_add = -1);
  // A oneDNN memory over an arena buffer, rebound whenever the arena moves.
  dnnl::memory slot_memory(const dnnl::memory::desc& md, int slot);
  // Value `v` in layout `md`: its own buffer when it is in that layout, else a reordered copy.
  dnnl::memory memory_as(int v, const dnnl::memory::desc& md);
  // The buffer of computed value `v` in layout `md`, for a hand-written step: as memory_as.
  int slot_as(int v, const dnnl::memory::desc& md);
  // Value `v` in its own layout, or row-major with leading 1s when `rank` exceeds its rank.
  dnnl::memory memory_of(int v, size_t rank);
  // The row-major buffer of `v` (reordered once when it lives in another layout).
  int plain_slot_of(int v);
  // The weights of `owner` in layout `md`, from the model's cache or reordered from `plain`.
  // `part` tells apart the pieces of one node's weights that its primitives take in the same layout.
  dnnl::memory weights_as(const node* owner, const dnnl::memory::desc& md, const dnnl::memory::desc& plain,
                          const float* data, int part = 0);
  // The weights of `owner` quantized per output channel to their int8 steps (`scales`, in the order of the plain
  // layout's output channels), in layout `md`: int8 (the weights times their scales), or float, rounded to those
  // steps, for int8_emulated; cached like weights_as.
  dnnl::memory quantized_weights_as(const node* owner, const dnnl::memory::desc& md, const dnnl::memory::desc& plain,
                                    const float* data, const std::vector<float>& scales);
  // Constants of `owner` in a hand-written step's own order (packed weights, padded bias): `count` floats that `fill`
  // writes, made at the first plan that asks and kept in the model's weight cache, shared by all its plans (a cold
  // process plans each model for two or three shapes). `part` tells apart the constants of one node.
  const float* packed_constant(const node* owner, int part, size_t count, const std::function<void(float*)>& fill);
  // A tensor the plan keeps for its lifetime (rearranged weights, repeated bias).
  const host_tensor& keep(std::unique_ptr<host_tensor> t);

  // A step running `pd`'s primitive on `args`; every argument must be in the layout `pd` expects for it, and `pd`
  // made with attr_of's scratchpad mode. Its scratchpad is added here.
  void add_primitive(const dnnl::primitive_desc_base& pd, std::unordered_map<int, dnnl::memory> args);
  // A hand-written step.
  void add_step(step s);
  // Steps applying the activations and affine steps `ops` (no sum) to buffer `slot` of layout `md` in place.
  void add_activations(const std::vector<post_op>& ops, const dnnl::memory::desc& md, int slot);

  // The Add node reading only `n`'s result and another computed value of the same shape, which oneDNN can do as a
  // binary post-op of `n`'s primitive; -1 when there is none. `residual` is set to the other value.
  int absorbable_add(const node& n, int& residual);
  // Post-op `index` of `pd`, the residual, as `pd` expects it.
  void add_residual_arg(const dnnl::primitive_desc_base& pd, std::unordered_map<int, dnnl::memory>& args, size_t index,
                        int residual);
  // The Add node's result is `n`'s result: same place, same layout.
  void absorb(int add_node, const node& n);
  // The live nodes reading value `v`.
  const std::vector<int>& consumers(int v) const { return consumers_[v]; }
  // The place, in layout `md`, of the result of node `k`, which the steps of the node being lowered compute as well:
  // node k makes no step of its own.
  int absorb_next(int k, const dnnl::memory::desc& md);

 private:
  void retain(int slot) { ++slot_refs_[slot]; }
  void release(int slot);
  void release_value(int v);
  void release_dead_inputs(const node& n, size_t k);
  void extend_wholes();
  void assign_offsets();
  dnnl::memory known_memory(const host_tensor& t, const dnnl::memory::desc& md);
  void add_reorder(const dnnl::memory& src, const dnnl::memory& dst);
  void reorder_now(const dnnl::memory& src, const dnnl::memory& dst);

  void mark_uses();
  void seed_values(const std::vector<std::vector<int64_t>>& input_shapes);
  status plan_node(const node& n, size_t k);
  status infer_result(const node& n, bool& all_known);
  void compute_known(const node& n);
  status make_steps(const node& n);
  void step_plain(const node& n);
  void place_outputs();

  const graph& g_;
  const dnnl::engine& engine_;
  dnnl::stream& stream_;
  weight_cache& weights_;
  conv_arithmetic& arithmetic_;
  shape_plan& p_;
  std::vector<planned_value> vals_;
  std::vector<size_t> slot_size_;
  std::vector<int> slot_refs_;
  std::vector<size_t> slot_first_, slot_last_;  // first step writing, last step reading (SIZE_MAX: never freed)
  std::vector<size_t> slot_own_first_;          // first step writing a buffer that holds parts, not its parts
  std::vector<int> slot_within_;                // the buffer a buffer is placed inside (place_inside), or -1
  std::vector<size_t> slot_offset_within_;      // and its offset there
  std::vector<bool> slot_holds_parts_;
  std::vector<int> temps_;                   // slots to release once the current node's steps are made
  std::vector<std::vector<int>> consumers_;  // live nodes reading each value
  std::vector<bool> absorbed_;               // Add nodes computed as a post-op of the node before
  int lowering_ = -1;                        // index of the node whose steps are being made
  // The index in the plan's bound_ of each arena buffer's memory object, by the object's handle.
  std::unordered_map<dnnl_memory_t, int> bound_index_;
};

}  // namespace runner
