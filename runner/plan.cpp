// Building a plan for one set of input shapes, and running it. The steps of each op are made by its unit's `lower`
// function (runner/ops/); this file holds what every plan needs: value places, layouts, lifetimes and the run.
#include "runner/plan.h"

#include <omp.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "runner/plan_builder.h"

// Linux 5.14 and later; older headers lack the name, and an older kernel refuses the call (the code then touches
// each page itself).
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace runner {
namespace {

// The most elements one value may hold; larger shapes are refused when a plan is made.
constexpr int64_t max_value_elements = int64_t{1} << 28;

dnnl::algorithm eltwise_of(post_op::kind k) {
  switch (k) {
    case post_op::kind::relu: return dnnl::algorithm::eltwise_relu;
    case post_op::kind::sigmoid: return dnnl::algorithm::eltwise_logistic;
    case post_op::kind::hard_swish: return dnnl::algorithm::eltwise_hardswish;
    case post_op::kind::swish: return dnnl::algorithm::eltwise_swish;
    case post_op::kind::linear: return dnnl::algorithm::eltwise_linear;
    case post_op::kind::clip: return dnnl::algorithm::eltwise_clip;
    case post_op::kind::sum: break;
  }
  return dnnl::algorithm::undef;
}

}  // namespace

dnnl::memory::desc plain_md(const std::vector<int64_t>& shape) {
  dnnl::memory::dims dims(shape.begin(), shape.end());
  if (dims.empty()) dims.push_back(1);
  const std::vector<int64_t> strides = shape_strides(dims);
  return dnnl::memory::desc(dims, dnnl::memory::data_type::f32, dnnl::memory::dims(strides.begin(), strides.end()));
}

std::vector<int64_t> padded_to(const std::vector<int64_t>& shape, size_t rank) {
  std::vector<int64_t> out(rank - std::min(rank, shape.size()), 1);
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

std::optional<channel_geometry> geometry_of(const dnnl::memory::desc& md) {
  const dnnl_memory_desc_t& d = md.data;
  if (d.ndims != 4 || d.format_kind != dnnl_blocked || d.offset0 != 0) return std::nullopt;
  const dnnl_blocking_desc_t& blk = d.format_desc.blocking;
  channel_geometry g;
  if (blk.inner_nblks == 1 && blk.inner_idxs[0] == 1)
    g.block = blk.inner_blks[0];
  else if (blk.inner_nblks != 0)
    return std::nullopt;
  for (int k = 0; k < 4; ++k) g.stride[k] = blk.strides[k];
  return g;
}

dnnl::memory::format_tag channel_tag_of(const dnnl::memory::desc& md) {
  using tag = dnnl::memory::format_tag;
  if (md.data.ndims != 4 || md.data_type() != dnnl::memory::data_type::f32) return tag::undef;
  for (const tag t : {tag::nchw, tag::nhwc, tag::nChw8c, tag::nChw16c})
    if (md == dnnl::memory::desc(md.dims(), md.data_type(), t)) return t;
  return tag::undef;
}

dnnl::primitive_attr attr_of(const std::vector<post_op>& ops) {
  dnnl::post_ops po;
  for (const post_op& op : ops) {
    if (op.type == post_op::kind::sum)
      po.append_sum(1.0f);
    else
      po.append_eltwise(1.0f, eltwise_of(op.type), op.alpha, op.beta);
  }
  dnnl::primitive_attr attr;
  attr.set_post_ops(po);
  // oneDNN's own scratchpad is one buffer shared by the primitives of a thread, and the primitive cache hands the
  // same primitive to every plan that asks for it: each primitive's scratchpad is a buffer of its plan instead
  // (add_primitive), so that plans of different models run at the same time on different threads.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

std::unique_lock<std::mutex> convolution_descriptor_lock() {
  static std::mutex descriptors;
  return std::unique_lock<std::mutex>(descriptors);
}

dnnl::primitive_attr attr_with_residual(const std::vector<post_op>& ops, const dnnl::memory::desc& md) {
  dnnl::primitive_attr attr = attr_of(ops);
  dnnl::post_ops po = attr.get_post_ops();
  po.append_binary(dnnl::algorithm::binary_add, md);
  attr.set_post_ops(po);
  return attr;
}

// Every buffer is its own slot with a lifetime in steps; places in the arena are assigned once the plan is
// complete (assign_offsets), so buffers whose lifetimes do not overlap share memory.
int plan_builder::alloc_slot(size_t bytes) {
  slot_size_.push_back((bytes + 63) / 64 * 64);
  slot_refs_.push_back(1);
  slot_first_.push_back(p_.steps_.size());
  slot_own_first_.push_back(p_.steps_.size());
  slot_last_.push_back(SIZE_MAX);
  slot_within_.push_back(-1);
  slot_offset_within_.push_back(0);
  slot_holds_parts_.push_back(false);
  return static_cast<int>(slot_size_.size()) - 1;
}

bool plan_builder::movable(int part) const {
  const bool input = std::find(p_.input_slots_.begin(), p_.input_slots_.end(), part) != p_.input_slots_.end();
  return !input && slot_within_[part] < 0 && !slot_holds_parts_[part];
}

void plan_builder::place_inside(int part, int whole, size_t offset) {
  assert(movable(part) && part != whole && slot_within_[whole] < 0 && offset < slot_size_[whole]);
  slot_within_[part] = whole;
  slot_offset_within_[part] = offset;
  slot_holds_parts_[whole] = true;
  slot_first_[whole] = std::min(slot_first_[whole], slot_first_[part]);
}

void plan_builder::release(int slot) {
  assert(slot < 0 || slot_refs_[slot] > 0);
  // Read up to the last step made so far: the next step may write its place.
  if (slot >= 0 && --slot_refs_[slot] == 0)
    slot_last_[slot] = std::max(slot_first_[slot], p_.steps_.empty() ? size_t{0} : p_.steps_.size() - 1);
}

// A buffer placed inside another keeps that one alive for as long as it is itself.
void plan_builder::extend_wholes() {
  for (size_t s = 0; s < slot_size_.size(); ++s) {
    const int whole = slot_within_[s];
    if (whole < 0) continue;
    slot_last_[whole] = std::max(slot_last_[whole], slot_last_[s]);
  }
}

// Greedy by size: the largest buffers are placed first, each at the lowest offset where it overlaps no placed
// buffer that is alive at the same time. A buffer holding parts (a concatenation's inputs) is alive in pieces:
// each part's range from the step writing that part, the whole from its own first step, so that the range of a
// part written late may lie over a buffer that dies before it.
void plan_builder::assign_offsets() {
  struct piece {
    size_t offset, size, first, last;  // offset within its buffer
  };
  const size_t count = slot_size_.size();
  std::vector<std::vector<piece>> pieces(count);
  for (size_t s = 0; s < count; ++s)
    if (slot_within_[s] < 0) pieces[s].push_back({0, slot_size_[s], slot_own_first_[s], slot_last_[s]});
  for (size_t s = 0; s < count; ++s) {
    const int whole = slot_within_[s];
    if (whole >= 0) pieces[whole].push_back({slot_offset_within_[s], slot_size_[s], slot_first_[s], slot_last_[whole]});
  }
  std::vector<size_t> order(count);
  for (size_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slot_size_[a] > slot_size_[b]; });
  p_.slot_offsets_.assign(count, 0);
  std::vector<size_t> placed;
  size_t end = 64;
  for (size_t s : order) {
    if (slot_within_[s] >= 0) continue;  // placed with its whole, below
    // The arena ranges [lo, hi) of placed pieces alive with piece k of s, each with k.
    struct busy_range {
      size_t lo, hi, k;
    };
    std::vector<busy_range> busy;
    for (size_t q : placed)
      for (const piece& other : pieces[q])
        for (size_t k = 0; k < pieces[s].size(); ++k) {
          const piece& mine = pieces[s][k];
          if (other.first <= mine.last && mine.first <= other.last)
            busy.push_back({p_.slot_offsets_[q] + other.offset, p_.slot_offsets_[q] + other.offset + other.size, k});
        }
    // The lowest offset is 0 or puts one of s's pieces right after a busy range.
    std::vector<size_t> candidates{0};
    for (const busy_range& r : busy)
      if (r.hi >= pieces[s][r.k].offset) candidates.push_back(r.hi - pieces[s][r.k].offset);
    std::sort(candidates.begin(), candidates.end());
    size_t offset = 0;  // above every busy range when no candidate fits
    for (const busy_range& r : busy) offset = std::max(offset, r.hi);
    for (size_t at : candidates) {
      const bool free = std::none_of(busy.begin(), busy.end(), [&](const busy_range& r) {
        const piece& mine = pieces[s][r.k];
        return at + mine.offset < r.hi && r.lo < at + mine.offset + mine.size;
      });
      if (free) {
        offset = at;
        break;
      }
    }
    p_.slot_offsets_[s] = offset;
    end = std::max(end, offset + slot_size_[s]);
    placed.push_back(s);
  }
  for (size_t s = 0; s < count; ++s)
    if (slot_within_[s] >= 0) p_.slot_offsets_[s] = p_.slot_offsets_[slot_within_[s]] + slot_offset_within_[s];
  p_.arena_bytes_ = end;
  // A buffer holding parts lives from its first part's writing on; its parts begin their lives one by one.
  p_.fresh_ranges_.assign(p_.steps_.size(), {});
  for (size_t s = 0; s < count; ++s) {
    const bool input =
        std::find(p_.input_slots_.begin(), p_.input_slots_.end(), static_cast<int>(s)) != p_.input_slots_.end();
    if (input || slot_holds_parts_[s] || slot_own_first_[s] >= p_.steps_.size()) continue;
    p_.fresh_ranges_[slot_own_first_[s]].emplace_back(p_.slot_offsets_[s], slot_size_[s]);
  }
}

void plan_builder::release_value(int v) {
  planned_value& pv = vals_[v];
  if (pv.plain_slot >= 0 && pv.plain_slot != pv.slot) release(pv.plain_slot);
  if (pv.copy_slot >= 0) release(pv.copy_slot);
  release(pv.slot);
  pv.slot = pv.plain_slot = pv.copy_slot = -1;
}

void plan_builder::release_dead_inputs(const node& n, size_t k) {
  for (int v : n.inputs)
    if (v >= 0 && vals_[v].last_use == static_cast<int>(k) && runtime(v)) {
      release_value(v);
      vals_[v].last_use = -1;
    }
}

dnnl::memory plan_builder::slot_memory(const dnnl::memory::desc& md, int slot) {
  assert(slot >= 0 && static_cast<size_t>(slot) < slot_size_.size() && md.get_size() <= slot_size_[slot]);
  dnnl::memory m(md, engine_, DNNL_MEMORY_NONE);
  bound_index_[m.get()] = static_cast<int>(p_.bound_.size());
  p_.bound_.push_back({m, slot});
  return m;
}

dnnl::memory plan_builder::known_memory(const host_tensor& t, const dnnl::memory::desc& md) {
  // The plain view of the host data; reordered once into plan-owned memory when another layout is wanted.
  const dnnl::memory::dims dims = md.dims();
  const std::vector<int64_t> shape(dims.begin(), dims.end());
  dnnl::memory plain(plain_md(shape), engine_, const_cast<float*>(t.f.data()));
  if (md == plain.get_desc()) return plain;
  dnnl::memory converted(md, engine_);
  reorder_now(plain, converted);
  p_.owned_memory_.push_back(converted);
  return converted;
}

// The weights of `owner` in layout `md`: from the model's cache when an earlier plan made them, else reordered
// from their file layout `plain` (data stays owned by the graph or the plan) and cached. Other instances of the
// model may be making plans at the same time.
dnnl::memory plan_builder::weights_as(const node* owner, const dnnl::memory::desc& md, const dnnl::memory::desc& plain,
                                      const float* data, int part) {
  const std::lock_guard<std::mutex> lock(weights_.mutex);
  for (const weight_cache::entry& e : weights_.entries)
    if (e.owner == owner && e.part == part && e.memory.get_desc() == md) return e.memory;
  dnnl::memory source(plain, engine_, const_cast<float*>(data));
  char* memory = weights_.store.take(md.get_size());
  if (memory == nullptr) throw std::bad_alloc();
  dnnl::memory converted(md, engine_, memory);
  reorder_now(source, converted);
  weights_.entries.push_back({owner, converted, part});
  return converted;
}

const float* plan_builder::packed_constant(const node* owner, int part, size_t count,
                                           const std::function<void(float*)>& fill) {
  // Parts below any weights_as takes, so that the two never meet.
  const int key = -1 - part;
  const dnnl::memory::desc md({static_cast<dnnl::memory::dim>(count)}, dnnl::memory::data_type::f32,
                              dnnl::memory::format_tag::a);
  const std::lock_guard<std::mutex> lock(weights_.mutex);
  for (const weight_cache::entry& e : weights_.entries)
    if (e.owner == owner && e.part == key && e.memory.get_desc() == md)
      return static_cast<const float*>(e.memory.get_data_handle());
  char* memory = weights_.store.take(md.get_size());
  if (memory == nullptr) throw std::bad_alloc();
  fill(reinterpret_cast<float*>(memory));
  weights_.entries.push_back({owner, dnnl::memory(md, engine_, memory), key});
  return reinterpret_cast<const float*>(memory);
}

int plan_builder::temp_slot(size_t bytes) {
  const int slot = alloc_slot(bytes);
  temps_.push_back(slot);
  return slot;
}

const host_tensor& plan_builder::keep(std::unique_ptr<host_tensor> t) {
  p_.owned_.push_back(std::move(t));
  return *p_.owned_.back();
}

int plan_builder::new_output(int v, const dnnl::memory::desc& md) {
  planned_value& pv = vals_[v];
  pv.md = md;
  pv.slot = alloc_slot(md.get_size());
  return pv.slot;
}

int plan_builder::output_over(int v, const dnnl::memory::desc& md, int x, int absorbed_add) {
  const planned_value& in = vals_[x];
  const bool last_read = in.last_use == lowering_ || (absorbed_add >= 0 && in.last_use == absorbed_add);
  const int slot = in.slot;
  if (!runtime(x) || !last_read || slot < 0 || !(in.md == md) || slot_refs_[slot] != 1 || !movable(slot))
    return new_output(v, md);
  planned_value& pv = vals_[v];
  pv.md = md;
  pv.slot = slot;
  retain(slot);  // x's reference goes when its last reader is done; the result's stays
  return slot;
}

// A reorder run once while planning, with a scratchpad of its own (see attr_of).
void plan_builder::reorder_now(const dnnl::memory& src, const dnnl::memory& dst) {
  const dnnl::reorder::primitive_desc pd(src, dst, attr_of({}));
  std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}};
  if (pd.scratchpad_desc().get_size() > 0) args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(pd.scratchpad_desc(), engine_);
  dnnl::reorder(pd).execute(stream_, args);
  stream_.wait();
}

void plan_builder::add_reorder(const dnnl::memory& src, const dnnl::memory& dst) {
  add_primitive(dnnl::reorder::primitive_desc(src, dst, attr_of({})), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}});
}

// Every argument must be in the layout the descriptor expects for it: oneDNN 2.6 does not check, and reads a
// buffer of another layout as if it were its own. A mismatch is a fault of the planner, stopped here.
void plan_builder::add_primitive(const dnnl::primitive_desc_base& pd, std::unordered_map<int, dnnl::memory> args) {
  for (const auto& [arg, memory] : args) {
    const dnnl::memory::desc expected = pd.query_md(dnnl::query::exec_arg_md, arg);
    assert(expected == memory.get_desc() && "a primitive argument in another layout than its descriptor's");
    if (!(expected == memory.get_desc()))
      throw planner_fault("argument " + std::to_string(arg) + " is not in the layout its descriptor holds");
  }
  // Its scratchpad lives in the arena, alive for this node's steps only (see attr_of).
  const bool own_scratchpad = pd.get_primitive_attr().get_scratchpad_mode() == dnnl::scratchpad_mode::user;
  assert(own_scratchpad && "a primitive made without attr_of");
  if (!own_scratchpad) throw planner_fault("a primitive would use oneDNN's shared scratchpad");
  const dnnl::memory::desc scratchpad = pd.scratchpad_desc();
  if (scratchpad.get_size() > 0) args[DNNL_ARG_SCRATCHPAD] = slot_memory(scratchpad, temp_slot(scratchpad.get_size()));
  // Arena buffers are bound per instance at its first run (shape_plan::bind); the rest is the same for every run.
  shape_plan::planned_step made;
  made.primitive = dnnl::primitive(pd.get());
  for (auto& [arg, memory] : args) {
    const auto bound = bound_index_.find(memory.get());
    if (bound == bound_index_.end())
      made.fixed.emplace(arg, std::move(memory));
    else
      made.bound.emplace_back(arg, bound->second);
  }
  p_.steps_.push_back(std::move(made));
}

void plan_builder::add_step(step s) {
  shape_plan::planned_step made;
  made.hand_written = std::move(s);
  p_.steps_.push_back(std::move(made));
}

void plan_builder::add_activations(const std::vector<post_op>& ops, const dnnl::memory::desc& md, int slot) {
  for (const post_op& op : ops) {
    assert(op.type != post_op::kind::sum);
    const dnnl::eltwise_forward::primitive_desc pd(
        dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, eltwise_of(op.type), md, op.alpha, op.beta),
        attr_of({}), engine_);
    const dnnl::memory m = slot_memory(md, slot);
    add_primitive(pd, {{DNNL_ARG_SRC, m}, {DNNL_ARG_DST, m}});
  }
}

// The Add node that only adds a computed value of the same shape to `n`'s result, which oneDNN can do as a binary
// post-op of `n`'s primitive; -1 when there is none.
int plan_builder::absorbable_add(const node& n, int& residual) {
  const int out = n.outputs[0];
  if (vals_[out].last_use == INT_MAX || consumers_[out].size() != 1) return -1;
  const int a = consumers_[out][0];
  const node& add = g_.nodes[a];
  if (add.op != op_kind::add || add.inputs.size() != 2 || add.inputs[0] == add.inputs[1]) return -1;
  const int r = add.inputs[0] == out ? add.inputs[1] : add.inputs[0];
  if (!runtime(r) || !vals_[r].ready || vals_[r].type != elem::f32 || vals_[r].shape != vals_[out].shape ||
      vals_[r].shape.size() != 4)
    return -1;
  residual = r;
  return a;
}

// The residual as post-op `index` of `pd` expects it: in exactly the layout the descriptor holds for that argument,
// reordered into it when the value lives in another.
void plan_builder::add_residual_arg(const dnnl::primitive_desc_base& pd, std::unordered_map<int, dnnl::memory>& args,
                                    size_t index, int residual) {
  const int arg = DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(index)) | DNNL_ARG_SRC_1;
  args[arg] = memory_as(residual, pd.query_md(dnnl::query::exec_arg_md, arg));
}

// The Add node's result is `n`'s result: same place, same layout.
void plan_builder::absorb(int add_node, const node& n) {
  const planned_value& src = vals_[n.outputs[0]];
  planned_value& dst = vals_[g_.nodes[add_node].outputs[0]];
  assert(src.slot >= 0 && !absorbed_[add_node]);
  dst.ready = true;
  dst.type = elem::f32;
  dst.shape = src.shape;
  dst.md = src.md;
  dst.slot = src.slot;
  retain(src.slot);
  absorbed_[add_node] = true;
}

int plan_builder::absorb_next(int k, const dnnl::memory::desc& md) {
  assert(!absorbed_[k]);
  const int v = g_.nodes[k].outputs[0];
  planned_value& pv = vals_[v];
  const dnnl::memory::dims dims = md.dims();
  pv.ready = true;
  pv.type = elem::f32;
  pv.shape.assign(dims.begin(), dims.end());
  absorbed_[k] = true;
  return new_output(v, md);
}

int plan_builder::plain_slot_of(int v) {
  planned_value& pv = vals_[v];
  assert(runtime(v) && pv.ready && pv.slot >= 0);
  const dnnl::memory::desc plain = plain_md(pv.shape);
  if (pv.md == plain) return pv.slot;
  if (pv.plain_slot < 0) {
    pv.plain_slot = alloc_slot(plain.get_size());
    add_reorder(slot_memory(pv.md, pv.slot), slot_memory(plain, pv.plain_slot));
  }
  return pv.plain_slot;
}

dnnl::memory plan_builder::memory_as(int v, const dnnl::memory::desc& md) {
  if (known(v)) return known_memory(*vals_[v].known, md);
  return slot_memory(md, slot_as(v, md));
}

int plan_builder::slot_as(int v, const dnnl::memory::desc& md) {
  planned_value& pv = vals_[v];
  assert(runtime(v));
  if (pv.md == md) return pv.slot;
  if (md == plain_md(pv.shape)) return plain_slot_of(v);
  if (pv.copy_slot >= 0 && pv.copy_md == md) return pv.copy_slot;
  // The first copy is kept for the value's later readers: in bf16, the last float convolution's result is read in
  // bfloat16 by the next layer and by a branch further on (the detector's), which made it twice.
  const bool kept = pv.copy_slot < 0;
  const int copy = kept ? alloc_slot(md.get_size()) : temp_slot(md.get_size());
  add_reorder(slot_memory(pv.md, pv.slot), slot_memory(md, copy));
  if (kept) {
    pv.copy_slot = copy;
    pv.copy_md = md;
  }
  return copy;
}

dnnl::memory plan_builder::memory_of(int v, size_t rank) {
  const std::vector<int64_t> shape = padded_to(vals_[v].shape, rank);
  if (known(v)) return known_memory(*vals_[v].known, plain_md(shape));
  planned_value& pv = vals_[v];
  if (shape.size() == pv.shape.size()) return slot_memory(pv.md, pv.slot);
  return slot_memory(plain_md(shape), plain_slot_of(v));
}

void plan_builder::step_plain(const node& n) {
  struct arg {
    int slot = -1;
    void* data = nullptr;
    elem type = elem::f32;
    std::vector<int64_t> shape;
  };
  std::vector<arg> ins(n.inputs.size());
  for (size_t k = 0; k < n.inputs.size(); ++k) {
    const int v = n.inputs[k];
    if (v < 0) continue;
    ins[k].type = vals_[v].type;
    ins[k].shape = vals_[v].shape;
    if (known(v)) {
      const host_tensor& t = *vals_[v].known;
      ins[k].data = t.type == elem::f32 ? static_cast<void*>(const_cast<float*>(t.f.data()))
                                        : static_cast<void*>(const_cast<int64_t*>(t.i.data()));
    } else {
      ins[k].slot = plain_slot_of(v);
    }
  }
  const int out = n.outputs[0];
  const dnnl::memory::desc md = plain_md(vals_[out].shape);
  // Ops whose result is their input under another shape only rename a row-major value: the output shares its place.
  if (op_info_of(n.op).result == result_data::renamed && ins[0].slot >= 0) {
    vals_[out].md = md;
    vals_[out].slot = ins[0].slot;
    retain(ins[0].slot);
    return;
  }
  arg o{new_output(out, md), nullptr, elem::f32, vals_[out].shape};
  const compute_fn compute = op_info_of(n.op).compute;
  const int64_t opset = g_.opset;
  const shape_plan* plan = &p_;
  add_step([plan, &n, compute, opset, ins = std::move(ins), o = std::move(o)](char* base, dnnl::stream&) {
    std::vector<tensor_ref> refs(ins.size());
    for (size_t k = 0; k < ins.size(); ++k) {
      const arg& a = ins[k];
      void* data = a.slot >= 0 ? plan->slot_address(base, a.slot) : a.data;
      refs[k] = tensor_ref{a.type, a.shape.data(), static_cast<int>(a.shape.size()), data};
    }
    const tensor_ref out_ref{elem::f32, o.shape.data(), static_cast<int>(o.shape.size()),
                             plan->slot_address(base, o.slot)};
    compute(n, opset, refs, std::span(&out_ref, 1));
  });
}

// Last use and consumers of every value, for lifetimes and for absorbing Add nodes.
void plan_builder::mark_uses() {
  consumers_.assign(g_.values.size(), {});
  absorbed_.assign(g_.nodes.size(), false);
  for (size_t k = 0; k < g_.nodes.size(); ++k) {
    const node& n = g_.nodes[k];
    if (n.removed) continue;
    for (int v : n.inputs) {
      if (v < 0) continue;
      vals_[v].last_use = static_cast<int>(k);
      consumers_[v].push_back(static_cast<int>(k));
    }
  }
  for (int v : g_.outputs) vals_[v].last_use = INT_MAX;
}

// Constants are known; graph inputs get their row-major places.
void plan_builder::seed_values(const std::vector<std::vector<int64_t>>& input_shapes) {
  for (size_t v = 0; v < g_.values.size(); ++v) {
    if (!g_.values[v].constant) continue;
    planned_value& pv = vals_[v];
    pv.ready = true;
    pv.known = &*g_.values[v].constant;
    pv.type = pv.known->type;
    pv.shape = pv.known->shape;
  }
  for (size_t k = 0; k < g_.inputs.size(); ++k) {
    planned_value& pv = vals_[g_.inputs[k].value];
    pv.ready = true;
    pv.type = elem::f32;
    pv.shape = input_shapes[k];
    pv.md = plain_md(pv.shape);
    pv.slot = alloc_slot(pv.md.get_size());
    p_.input_slots_.push_back(pv.slot);
  }
}

// The node's result type and shape from its inputs'; `all_known` tells whether every input is known now.
status plan_builder::infer_result(const node& n, bool& all_known) {
  const op_info& info = op_info_of(n.op);
  std::vector<shape_info> in(n.inputs.size());
  all_known = true;
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    const int v = n.inputs[i];
    if (v < 0) continue;
    if (!vals_[v].ready) return fail(n.label() + ": input '" + g_.values[v].name + "' is not computed before it");
    in[i] = shape_info{vals_[v].type, vals_[v].shape, vals_[v].known};
    all_known = all_known && known(v);
  }
  if (info.infer == nullptr) return fail(n.label() + ": cannot be planned");
  std::vector<shape_info> out;
  if (status s = info.infer(n, g_.opset, in, out); !s) return s;
  planned_value& pv = vals_[n.outputs[0]];
  pv.ready = true;
  pv.type = out[0].type;
  pv.shape = out[0].shape;
  if (std::any_of(pv.shape.begin(), pv.shape.end(), [](int64_t d) { return d < 0; }))
    return fail(n.label() + ": negative dim in the result");
  if (shape_size_saturated(pv.shape) > max_value_elements)
    return fail(n.label() + ": the result would hold too many elements");
  return {};
}

// Runs the plain kernel now, on values known at plan time; the result is kept by the plan.
void plan_builder::compute_known(const node& n) {
  planned_value& pv = vals_[n.outputs[0]];
  auto t = std::make_unique<host_tensor>();
  t->type = pv.type;
  t->shape = pv.shape;
  if (t->type == elem::f32)
    t->f.resize(shape_size(t->shape));
  else
    t->i.resize(shape_size(t->shape));
  std::vector<tensor_ref> refs(n.inputs.size());
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    const int v = n.inputs[i];
    if (v < 0) continue;
    if (known(v))
      refs[i] = ref_of(*vals_[v].known);
    else
      refs[i] = tensor_ref{vals_[v].type, vals_[v].shape.data(), static_cast<int>(vals_[v].shape.size()), nullptr};
  }
  const tensor_ref out_ref = ref_of(*t);
  op_info_of(n.op).compute(n, g_.opset, refs, std::span(&out_ref, 1));
  pv.known = t.get();
  p_.owned_.push_back(std::move(t));
}

// The run-time steps of a node: its oneDNN lowering when it has one for these shapes, else its plain kernel.
status plan_builder::make_steps(const node& n) {
  const op_info& info = op_info_of(n.op);
  if (vals_[n.outputs[0]].type != elem::f32)
    return fail(n.label() + ": an integer result computed from the input's data is not supported");
  for (int v : n.inputs)
    if (runtime(v) && vals_[v].type != elem::f32)
      return fail(n.label() + ": integer inputs computed from data are not supported");
  if (info.lower != nullptr && info.lower(*this, n)) return {};
  if (info.compute == nullptr) return fail(n.label() + ": no kernel for these shapes");
  step_plain(n);
  return {};
}

status plan_builder::plan_node(const node& n, size_t k) {
  if (absorbed_[k]) {
    release_dead_inputs(n, k);
    return {};
  }
  lowering_ = static_cast<int>(k);
  bool all_known = false;
  if (status s = infer_result(n, all_known); !s) return s;
  // Computable now: shapes of known-shaped values, and ops whose inputs are all known.
  const op_info& info = op_info_of(n.op);
  if (info.result == result_data::shape || (info.compute != nullptr && all_known)) {
    compute_known(n);
  } else if (status s = make_steps(n); !s) {
    return s;
  }
  for (int t : temps_) release(t);
  temps_.clear();
  release_dead_inputs(n, k);
  return {};
}

void plan_builder::place_outputs() {
  for (int v : g_.outputs) {
    shape_plan::output_place place;
    place.shape = vals_[v].shape;
    if (known(v))
      place.known = vals_[v].known;
    else
      place.slot = plain_slot_of(v);
    p_.outputs_.push_back(std::move(place));
  }
}

status plan_builder::build(const std::vector<std::vector<int64_t>>& input_shapes) {
  mark_uses();
  seed_values(input_shapes);
  for (size_t k = 0; k < g_.nodes.size(); ++k)
    if (!g_.nodes[k].removed)
      if (status s = plan_node(g_.nodes[k], k); !s) return s;
  place_outputs();
  for (int t : temps_) release(t);
  temps_.clear();
  extend_wholes();
  assign_offsets();
  return {};
}

// Only the exceptions a plan can meet are caught, each named for what it is: oneDNN reports a shape or layout it has
// no kernel for by throwing, any allocation may fail, and add_primitive stops a step the planner got wrong.
status shape_plan::build(const graph& g, const dnnl::engine& engine, dnnl::stream& stream, weight_cache& weights,
                         conv_arithmetic& arithmetic, const std::vector<std::vector<int64_t>>& input_shapes,
                         std::unique_ptr<shape_plan>& out) {
  auto plan = std::make_unique<shape_plan>();
  plan_builder builder(g, engine, stream, weights, arithmetic, *plan);
  try {
    if (status s = builder.build(input_shapes); !s) return s;
  } catch (const dnnl::error& e) {
    return fail(std::string("oneDNN could not make a primitive: ") + e.what());
  } catch (const std::bad_alloc&) {
    return fail("out of memory while planning");
  } catch (const planner_fault& e) {
    return fail(std::string("the runner made an inconsistent step: ") + e.what());
  }
  out = std::move(plan);
  return {};
}

void shape_plan::bind(plan_binding& binding, char* base, const dnnl::engine& engine) const {
  if (binding.memories.size() != bound_.size()) {
    binding.memories.clear();
    for (const bound_memory& b : bound_)
      binding.memories.push_back(dnnl::memory(b.memory.get_desc(), engine, DNNL_MEMORY_NONE));
    binding.args.assign(steps_.size(), {});
    for (size_t k = 0; k < steps_.size(); ++k) {
      binding.args[k] = steps_[k].fixed;
      for (const auto& [arg, index] : steps_[k].bound) binding.args[k].emplace(arg, binding.memories[index]);
    }
    binding.base = nullptr;
  }
  if (binding.base == base) return;
  for (size_t k = 0; k < bound_.size(); ++k) binding.memories[k].set_data_handle(base + slot_offsets_[bound_[k].slot]);
  binding.base = base;
}

void shape_plan::run(plan_binding& binding, char* base, const dnnl::engine& engine, dnnl::stream& stream,
                     const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs, Tensor* consumed,
                     int fill_byte) const {
  assert(inputs.size() == input_slots_.size());
  bind(binding, base, engine);
  for (size_t k = 0; k < inputs.size(); ++k)
    std::memcpy(slot_address(base, input_slots_[k]), inputs[k]->data.data(), inputs[k]->data.size() * sizeof(float));
  if (consumed != nullptr) *consumed = Tensor{};
  for (size_t k = 0; k < steps_.size(); ++k) {
    if (fill_byte >= 0 && fill_byte <= 255)
      for (const auto& [offset, size] : fresh_ranges_[k]) std::memset(base + offset, fill_byte, size);
    if (steps_[k].hand_written)
      steps_[k].hand_written(base, stream);
    else
      steps_[k].primitive.execute(stream, binding.args[k]);
  }
  stream.wait();
  outputs.resize(outputs_.size());
  for (size_t k = 0; k < outputs_.size(); ++k) {
    const output_place& place = outputs_[k];
    Tensor& out = outputs[k];
    out.shape = place.shape;
    const int64_t count = shape_size(place.shape);
    // Assigned, not resized and then copied: the caller's storage is reused without a fill first.
    if (place.known == nullptr) {
      const float* src = reinterpret_cast<const float*>(slot_address(base, place.slot));
      out.data.assign(src, src + count);
    } else if (place.known->type == elem::f32) {
      out.data.assign(place.known->f.begin(), place.known->f.end());
    } else {
      out.data.resize(count);
      for (int64_t i = 0; i < count; ++i) out.data[i] = static_cast<float>(place.known->i[i]);
    }
  }
}

namespace {

// The most bytes one call backs. The call holds the process's lock on its memory map throughout, and while a thread
// waits to change the map (each kernel oneDNN makes is made executable so) every other thread's first touch of a
// page waits too: a line worker's arena backed in one call of 56 ms kept the others' kernels waiting as long, and in
// steps of a huge page the others get in between (a step takes 1 to 6 ms on a guest whose host has not backed the
// memory yet, see advise_pages). Unmapping stays one call: each call flushes the map from every core's cache of it.
constexpr size_t map_step = size_t{2} << 20;

// Whether the process may run on more than one core (its affinity mask, which `taskset` narrows, read once).
bool process_has_other_cores() {
  static const bool more = [] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    return sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 1;
  }();
  return more;
}

// Backs every page of [begin, end), in `threads` contiguous parts on as many OpenMP threads: the first touch of a page
// has the system zero it, which one thread would otherwise do alone inside the first step, while the others wait.
// MADV_POPULATE_WRITE backs a part in calls of map_step, about a sixth cheaper than a fault for each 4 KiB page
// (200 MiB: 85 against 100 ms here); where the system lacks it, a byte is written into each page. A buffer backed by
// one thread in a process that may run on other cores is backed by writing too: each call holds the map's lock for
// its step (a huge page the host has not backed takes up to 6 ms), while a fault holds the lock of that buffer only,
// and the other threads making kernels meanwhile (instances planning beside it) wait on the map's lock. A plan of
// the first four line widths of a screenshot read cold on four cores stalled 100-170 ms so in about one run of three
// on a loaded guest; there the lines took 26-102 ms less with writing (medians of 12 pairs), on a quiet one the same
// within the noise. On one core there is no such wait, and writing took 9-178 ms more.
void pages_touch(char* begin, char* end, int threads) {
  constexpr std::ptrdiff_t page = 4096;
  const std::ptrdiff_t pages = (end - begin + page - 1) / page;
  const std::ptrdiff_t per_part = (pages + threads - 1) / threads;
  const bool by_writing = threads == 1 && process_has_other_cores();
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int t = 0; t < threads; ++t) {
    char* const first = begin + std::min(pages, t * per_part) * page;
    char* const last = std::min(end, begin + std::min(pages, (t + 1) * per_part) * page);
    for (char* from = first; from < last;) {
      char* const to = last - from > static_cast<std::ptrdiff_t>(map_step) ? from + map_step : last;
      if (by_writing || madvise(from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE) != 0)
        for (char* p = from; p < to; p += page) *static_cast<volatile char*>(p) = 0;
      from = to;
    }
  }
}

// Huge pages for an arena of up to 64 MiB, 4 KiB pages beyond. An arena kept from run to run pays its first touch
// once, and huge pages cost less to fault on bare metal and cover more of it in the TLB. A larger arena is the one a
// caller gives back between runs, and a fresh huge page is dear in a guest that reports free memory to its host:
// freed for two seconds, it costs about 3 ms a MiB to touch again (the host backs it anew) against 0.5 ms a MiB for
// 4 KiB pages, so a 200 MiB arena faulted so takes more than half a second, while the kernels over it measured no
// slower on 4 KiB pages once they are backed. The advice is redone as the arena grows; pages already backed keep the
// size they have.
void advise_pages(void* p, size_t bytes) {
  constexpr size_t most_huge = size_t{64} << 20;
  madvise(p, bytes, bytes <= most_huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);  // advice only: may be refused
}

}  // namespace

char* arena::reserve(size_t bytes, int threads) {
  if (bytes <= size_) return data_.get();
  size_t kept = 0;
  char* const base = reserve_pages(bytes, kept);
  const size_t mapped = data_.get_deleter().bytes;
  if (base != nullptr && mapped > kept) pages_touch(base + kept, base + mapped, std::max(threads, 1));
  return base;
}

char* arena::reserve_pages(size_t bytes, size_t& kept) {
  constexpr size_t huge_page = size_t{2} << 20;
  const size_t mapped = (bytes + huge_page - 1) / huge_page * huge_page;
  kept = data_ ? data_.get_deleter().bytes : 0;
  if (data_ && mapped <= kept) {
    size_ = bytes;
    return data_.get();
  }
  if (data_) {
    // Grown with the pages it has, so that the system zeroes only the new ones: the first touch of a fresh page costs
    // about a millisecond a MiB, and the detector's second pass over a screenshot would zero again the 88 MiB of
    // its first.
    void* p = mremap(data_.get(), data_.get_deleter().bytes, mapped, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) {
      static_cast<void>(data_.release());
      advise_pages(p, mapped);
      data_ = std::unique_ptr<char, release>(static_cast<char*>(p), release{mapped});
      size_ = bytes;
      return data_.get();
    }
  }
  {
    kept = 0;
    data_.reset();
    size_ = 0;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    advise_pages(p, mapped);
    data_ = std::unique_ptr<char, release>(static_cast<char*>(p), release{mapped});
    size_ = bytes;
  }
  return data_.get();
}

void arena::release::operator()(char* p) const { munmap(p, bytes); }

char* weight_store::take(size_t bytes) {
  constexpr size_t alignment = 64;
  bytes = (bytes + alignment - 1) / alignment * alignment;
  if (mappings_.empty() || mappings_.back().bytes - used_ < bytes) {
    constexpr size_t huge_page = size_t{2} << 20;
    const size_t mapped = std::max(size_t{4} << 20, (bytes + huge_page - 1) / huge_page * huge_page);
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, mapped, MADV_HUGEPAGE);  // advice only: without transparent huge pages it is 4 KiB pages
    mappings_.push_back({static_cast<char*>(p), mapped});
    used_ = 0;
  }
  char* taken = mappings_.back().base + used_;
  used_ += bytes;
  return taken;
}

weight_store::~weight_store() {
  for (const mapping& m : mappings_) munmap(m.base, m.bytes);
}

namespace {

// An input's shape against what the graph declares; `count` becomes its number of values.
status check_shape(const graph& g, size_t k, const std::vector<int64_t>& shape, int64_t& count) {
  const graph_input& gi = g.inputs[k];
  const std::string name = "input '" + g.values[gi.value].name + "'";
  if (!gi.dims.empty() && shape.size() != gi.dims.size())
    return fail(name + " must have rank " + std::to_string(gi.dims.size()));
  count = 1;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] <= 0 || shape[d] > max_value_elements) return fail(name + " has an empty or oversized dim");
    if (!gi.dims.empty() && gi.dims[d] > 0 && gi.dims[d] != shape[d])
      return fail(name + " must have dim " + std::to_string(d) + " of " + std::to_string(gi.dims[d]));
    count *= shape[d];
    if (count > max_value_elements) return fail(name + " is too large");
  }
  return {};
}

// An input's shape against what the graph declares, and its data against its shape.
status check_input(const graph& g, size_t k, const Tensor& t) {
  int64_t count = 0;
  if (status s = check_shape(g, k, t.shape, count); !s) return s;
  if (static_cast<int64_t>(t.data.size()) != count)
    return fail("input '" + g.values[g.inputs[k].value].name + "' holds " + std::to_string(t.data.size()) +
                " values where its shape needs " + std::to_string(count));
  return {};
}

}  // namespace

shared_plans::shared_plans(std::shared_ptr<const graph> folded) : folded_(std::move(folded)) {
  // Once for the process, and never lowered: whoever set it larger before meant it.
  static const bool sized = [] {
    if (dnnl::get_primitive_cache_capacity() < primitive_cache_capacity)
      dnnl::set_primitive_cache_capacity(primitive_cache_capacity);
    return true;
  }();
  static_cast<void>(sized);
}

status shared_plans::find(const std::vector<std::vector<int64_t>>& shapes, int threads,
                          const conv_arithmetic& arithmetic, dnnl::stream& stream,
                          std::shared_ptr<const shape_plan>& plan) {
  assert((arithmetic.mode == precision::f32 || arithmetic.mode == precision::bf16) && !arithmetic.recording);
  // oneDNN tunes primitives to the thread count they are made with, so a plan is kept per thread count too.
  key wanted = shapes;
  wanted.push_back({threads, static_cast<int64_t>(arithmetic.mode), arithmetic.float_leading});
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == wanted; });
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
    const std::shared_ptr<entry> found = entries_.front().second;
    made_.wait(lock, [&] { return found->done; });
    if (!found->plan) return found->failure;
    plan = found->plan;
    return {};
  }
  const auto making = std::make_shared<entry>();
  entries_.emplace_front(wanted, making);
  if (entries_.size() > max_plans) entries_.pop_back();  // a plan still being made lives on in its entry
  lock.unlock();

  std::unique_ptr<shape_plan> made;
  status s = fail("planning stopped on a fault of the runner");  // what waiting instances learn if build throws
  {
    // Published however the planning ends, so that no instance waits for it forever.
    struct publish_on_exit {
      shared_plans& owner;
      const std::shared_ptr<entry>& making;
      const status& outcome;
      std::unique_ptr<shape_plan>& made;
      ~publish_on_exit() { owner.publish(making, outcome, made); }
    } publishing{*this, making, s, made};
    // What the plan is made with: nothing of the instance's own (ranges, records), which another instance's runs
    // of the plan could not see.
    conv_arithmetic shared;
    shared.mode = arithmetic.mode;
    shared.float_leading = arithmetic.float_leading;
    s = shape_plan::build(*folded_, engine_, stream, weights_, shared, shapes, made);
  }
  if (!s) return s;
  plan = making->plan;
  return {};
}

status shared_plans::build_own(const std::vector<std::vector<int64_t>>& shapes, dnnl::stream& stream,
                               conv_arithmetic& arithmetic, std::shared_ptr<const shape_plan>& plan) {
  std::unique_ptr<shape_plan> made;
  if (status s = shape_plan::build(*folded_, engine_, stream, weights_, arithmetic, shapes, made); !s) return s;
  ++plans_built_;
  plan = std::move(made);
  return {};
}

void shared_plans::publish(const std::shared_ptr<entry>& making, const status& outcome,
                           std::unique_ptr<shape_plan>& made) {
  const std::lock_guard<std::mutex> lock(mutex_);
  making->done = true;
  if (outcome && made) {
    making->plan = std::move(made);
    ++plans_built_;
  } else {
    // Not kept: a later run of these shapes tries again, as one that came first would.
    making->failure = outcome ? fail("planning stopped on a fault of the runner") : outcome;
    entries_.remove_if([&](const auto& e) { return e.second == making; });
  }
  made_.notify_all();
}

// The plan for these input shapes at this instance's thread count, with this instance's memory objects: the one
// bound before, moved to the front, or the model's plan bound now.
status Plan::plan_for(const std::vector<std::vector<int64_t>>& shapes, bound_plan*& plan) {
  shared_plans::key key = shapes;
  key.push_back({threads, static_cast<int64_t>(arithmetic.mode), arithmetic.float_leading});
  auto it = std::find_if(bound_.begin(), bound_.end(), [&](const bound_plan& p) { return p.key == key; });
  if (it == bound_.end()) {
    std::shared_ptr<const shape_plan> shared;
    const bool shareable = arithmetic.mode == precision::f32 || arithmetic.mode == precision::bf16;
    const bool own = !shareable || arithmetic.recording;
    if (status s = own ? shared_->build_own(shapes, stream, arithmetic, shared)
                       : shared_->find(shapes, threads, arithmetic, stream, shared);
        !s)
      return s;
    bound_.push_front(bound_plan{std::move(key), std::move(shared), {}});
    if (bound_.size() > shared_plans::max_plans) bound_.pop_back();
  } else if (it != bound_.begin()) {
    bound_.splice(bound_.begin(), bound_, it);
  }
  plan = &bound_.front();
  return {};
}

// The instance runs in the same precision with the same ranges, and records nothing of its own until told to.
std::unique_ptr<Plan> Plan::instance() const {
  auto copy = std::make_unique<Plan>(shared_);
  copy->arithmetic.mode = arithmetic.mode;
  copy->arithmetic.float_leading = arithmetic.float_leading;
  copy->arithmetic.ranges = arithmetic.ranges;
  return copy;
}

status Plan::prepare(const std::vector<std::vector<int64_t>>& shapes) {
  if (shapes.size() != g.inputs.size())
    return fail("the model takes " + std::to_string(g.inputs.size()) + " inputs, " + std::to_string(shapes.size()) +
                " given");
  for (size_t k = 0; k < shapes.size(); ++k) {
    int64_t count = 0;
    if (status s = check_shape(g, k, shapes[k], count); !s) return s;
  }
  omp_set_num_threads(threads);  // primitives are made for the thread count they run at (see run)
  bound_plan* plan = nullptr;
  return plan_for(shapes, plan);
}

status Plan::run(const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs, Tensor* consumed) {
  if (inputs.size() != g.inputs.size())
    return fail("the model takes " + std::to_string(g.inputs.size()) + " inputs, " + std::to_string(inputs.size()) +
                " given");
  std::vector<std::vector<int64_t>> shapes;
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (status s = check_input(g, k, *inputs[k]); !s) return s;
    shapes.push_back(inputs[k]->shape);
  }
  // The thread count is a setting of the calling thread in OpenMP, which oneDNN reads when it makes and runs a
  // primitive: set on every run, since another instance may run on this thread with another count.
  omp_set_num_threads(threads);
  bound_plan* plan = nullptr;
  if (status s = plan_for(shapes, plan); !s) return s;
  char* base = arena_->reserve(plan->plan->arena_bytes(), threads);
  if (base == nullptr) return fail("out of memory for the model's buffers");
  try {
    plan->plan->run(plan->binding, base, shared_->engine(), stream, inputs, outputs, consumed, fill_byte);
  } catch (const dnnl::error& e) {
    return fail(std::string("oneDNN failed: ") + e.what());
  } catch (const std::bad_alloc&) {
    return fail("out of memory for the outputs");
  }
  return {};
}

}  // namespace runner
