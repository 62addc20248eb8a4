// Building a plan for one set of input shapes, and running it.
#include "runner/plan.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <omp.h>
#include <sys/mman.h>

namespace runner {
namespace {

using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

// The most elements one value may hold; larger shapes are refused when a plan is made.
constexpr int64_t max_value_elements = int64_t{1} << 28;

dnnl::memory::desc plain_md(const std::vector<int64_t>& shape) {
  dnnl::memory::dims dims(shape.begin(), shape.end());
  if (dims.empty()) dims.push_back(1);
  const std::vector<int64_t> strides = shape_strides(dims);
  return dnnl::memory::desc(dims, dt::f32, dnnl::memory::dims(strides.begin(), strides.end()));
}

std::vector<int64_t> padded_to(const std::vector<int64_t>& shape, size_t rank) {
  std::vector<int64_t> out(rank - std::min(rank, shape.size()), 1);
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

dnnl::algorithm eltwise_of(post_op::kind k) {
  switch (k) {
    case post_op::kind::relu:
      return dnnl::algorithm::eltwise_relu;
    case post_op::kind::sigmoid:
      return dnnl::algorithm::eltwise_logistic;
    case post_op::kind::hard_swish:
      return dnnl::algorithm::eltwise_hardswish;
    case post_op::kind::swish:
      return dnnl::algorithm::eltwise_swish;
    case post_op::kind::linear:
      return dnnl::algorithm::eltwise_linear;
    case post_op::kind::clip:
      return dnnl::algorithm::eltwise_clip;
    case post_op::kind::sum:
      break;
  }
  return dnnl::algorithm::undef;
}

dnnl::primitive_attr attr_of(const std::vector<post_op>& ops) {
  dnnl::post_ops po;
  for (const post_op& op : ops) {
    if (op.type == post_op::kind::sum) po.append_sum(1.0f);
    else po.append_eltwise(1.0f, eltwise_of(op.type), op.alpha, op.beta);
  }
  dnnl::primitive_attr attr;
  attr.set_post_ops(po);
  return attr;
}

// The channel block of a 4-D layout: 1 for row-major NCHW, 8 or 16 for nChw8c / nChw16c, 0 for any other.
int64_t channel_block(const dnnl::memory::desc& md, const std::vector<int64_t>& shape) {
  if (shape.size() != 4) return 0;
  const dnnl::memory::dims dims(shape.begin(), shape.end());
  if (md == dnnl::memory::desc(dims, dt::f32, tag::nchw)) return 1;
  if (md == dnnl::memory::desc(dims, dt::f32, tag::nChw8c)) return 8;
  if (md == dnnl::memory::desc(dims, dt::f32, tag::nChw16c)) return 16;
  return 0;
}

// `ops` followed by the Add of a residual declared in layout `md`, which must be the layout of the result.
dnnl::primitive_attr attr_with_residual(const std::vector<post_op>& ops, const dnnl::memory::desc& md) {
  dnnl::primitive_attr attr = attr_of(ops);
  dnnl::post_ops po = attr.get_post_ops();
  po.append_binary(dnnl::algorithm::binary_add, md);
  attr.set_post_ops(po);
  return attr;
}

tag channel_block_tag(int64_t block) { return block == 1 ? tag::nchw : block == 8 ? tag::nChw8c : tag::nChw16c; }

}  // namespace

class plan_builder {
 public:
  plan_builder(const graph& g, const dnnl::engine& engine, dnnl::stream& stream, weight_cache& weights,
               shape_plan& plan)
      : g_(g), engine_(engine), stream_(stream), weights_(weights), p_(plan), vals_(g.values.size()) {}

  bool build(const std::vector<std::vector<int64_t>>& input_shapes, std::string& error);

 private:
  int alloc_slot(size_t bytes);
  void assign_offsets();
  void retain(int slot) { ++slot_refs_[slot]; }
  void release(int slot);
  void release_value(int v);
  void release_dead_inputs(const node& n, size_t k);
  dnnl::memory slot_memory(const dnnl::memory::desc& md, int slot);
  dnnl::memory known_memory(const host_tensor& t, const dnnl::memory::desc& md);
  dnnl::memory weights_as(const node* owner, const dnnl::memory::desc& md, const dnnl::memory::desc& plain,
                          const float* data);
  int plain_slot_of(int v);
  dnnl::memory memory_as(int v, const dnnl::memory::desc& md);
  dnnl::memory memory_of(int v, size_t rank);
  void add_reorder(const dnnl::memory& src, const dnnl::memory& dst);
  void add_primitive(const dnnl::primitive_desc_base& pd, std::unordered_map<int, dnnl::memory> args);
  int new_output(int v, const dnnl::memory::desc& md);

  struct conv_layouts {
    bool transposed = false, has_bias = false;
    dnnl::memory::desc src, weights, bias;
    dnnl::memory::dims strides, dilation, pad_l, pad_r;
  };
  dnnl::primitive_desc conv_desc(const conv_layouts& l, const dnnl::memory::desc& dst,
                                 const dnnl::primitive_attr& attr);
  bool step_conv(const node& n);
  bool step_unpool_transpose(const node& n);
  bool step_mat_mul(const node& n);
  bool step_pool(const node& n);
  bool step_binary(const node& n);
  bool step_eltwise(const node& n);
  bool step_concat(const node& n);
  bool step_concat_channels(const node& n);
  bool step_resize(const node& n);
  bool step_softmax(const node& n);
  void step_plain(const node& n);

  int absorbable_add(const node& n);
  void add_residual_arg(const dnnl::primitive_desc& pd, std::unordered_map<int, dnnl::memory>& args, size_t index,
                        int residual);
  void absorb(int add_node, const node& n);

  bool known(int v) const { return v >= 0 && vals_[v].known != nullptr; }
  bool runtime(int v) const { return v >= 0 && vals_[v].known == nullptr; }

  const graph& g_;
  const dnnl::engine& engine_;
  dnnl::stream& stream_;
  weight_cache& weights_;
  shape_plan& p_;
  std::vector<planned_value> vals_;
  std::vector<size_t> slot_size_;
  std::vector<int> slot_refs_;
  std::vector<size_t> slot_first_, slot_last_;  // first step writing, last step reading (SIZE_MAX: never freed)
  std::vector<int> temps_;  // slots to release once the current node's steps are made
  std::vector<std::vector<int>> consumers_;  // live nodes reading each value
  std::vector<bool> absorbed_;               // Add nodes computed as a post-op of the node before
  int residual_ = -1;                        // the value a step being made adds as its last post-op
};

// Every buffer is its own slot with a lifetime in steps; places in the arena are assigned once the plan is
// complete (assign_offsets), so buffers whose lifetimes do not overlap share memory.
int plan_builder::alloc_slot(size_t bytes) {
  slot_size_.push_back((bytes + 63) / 64 * 64);
  slot_refs_.push_back(1);
  slot_first_.push_back(p_.steps_.size());
  slot_last_.push_back(SIZE_MAX);
  return static_cast<int>(slot_size_.size()) - 1;
}

void plan_builder::release(int slot) {
  if (slot >= 0 && --slot_refs_[slot] == 0)
    slot_last_[slot] = std::max(slot_first_[slot], p_.steps_.size());  // read up to the last step made so far
}

// Greedy by size: the largest buffers are placed first, each at the lowest offset where it overlaps no placed
// buffer that is alive at the same time.
void plan_builder::assign_offsets() {
  const size_t count = slot_size_.size();
  std::vector<size_t> order(count);
  for (size_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slot_size_[a] > slot_size_[b]; });
  p_.slot_offsets_.assign(count, 0);
  std::vector<size_t> placed;
  size_t end = 64;
  for (size_t s : order) {
    std::vector<std::pair<size_t, size_t>> busy;  // [offset, offset + size) of live neighbours
    for (size_t q : placed)
      if (slot_first_[q] <= slot_last_[s] && slot_first_[s] <= slot_last_[q])
        busy.emplace_back(p_.slot_offsets_[q], p_.slot_offsets_[q] + slot_size_[q]);
    std::sort(busy.begin(), busy.end());
    size_t offset = 0;
    for (const auto& [lo, hi] : busy) {
      if (lo >= offset + slot_size_[s]) break;
      offset = std::max(offset, hi);
    }
    p_.slot_offsets_[s] = offset;
    end = std::max(end, offset + slot_size_[s]);
    placed.push_back(s);
  }
  p_.arena_bytes_ = end;
}

void plan_builder::release_value(int v) {
  planned_value& pv = vals_[v];
  if (pv.plain_slot >= 0 && pv.plain_slot != pv.slot) release(pv.plain_slot);
  release(pv.slot);
  pv.slot = pv.plain_slot = -1;
}

void plan_builder::release_dead_inputs(const node& n, size_t k) {
  for (int v : n.inputs)
    if (v >= 0 && vals_[v].last_use == static_cast<int>(k) && runtime(v)) {
      release_value(v);
      vals_[v].last_use = -1;
    }
}

dnnl::memory plan_builder::slot_memory(const dnnl::memory::desc& md, int slot) {
  dnnl::memory m(md, engine_, DNNL_MEMORY_NONE);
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
  dnnl::reorder(plain, converted).execute(stream_, plain, converted);
  stream_.wait();
  p_.owned_memory_.push_back(converted);
  return converted;
}

// The weights of `owner` in layout `md`: from the model's cache when an earlier plan made them, else reordered
// from their file layout `plain` (data stays owned by the graph or the plan) and cached.
dnnl::memory plan_builder::weights_as(const node* owner, const dnnl::memory::desc& md,
                                      const dnnl::memory::desc& plain, const float* data) {
  for (const weight_cache::entry& e : weights_.entries)
    if (e.owner == owner && e.memory.get_desc() == md) return e.memory;
  dnnl::memory source(plain, engine_, const_cast<float*>(data));
  dnnl::memory converted(md, engine_);
  dnnl::reorder(source, converted).execute(stream_, source, converted);
  stream_.wait();
  weights_.entries.push_back({owner, converted});
  return converted;
}

int plan_builder::new_output(int v, const dnnl::memory::desc& md) {
  planned_value& pv = vals_[v];
  pv.md = md;
  pv.slot = alloc_slot(md.get_size());
  return pv.slot;
}

void plan_builder::add_reorder(const dnnl::memory& src, const dnnl::memory& dst) {
  dnnl::reorder prim(src, dst);
  p_.steps_.push_back([prim, src, dst](char*, dnnl::stream& s) {
    prim.execute(s, {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}});
  });
}

// Every argument must be in the layout the descriptor expects for it: oneDNN 2.6 does not check, and reads a
// buffer of another layout as if it were its own. A mismatch is a fault of the planner, stopped here.
void plan_builder::add_primitive(const dnnl::primitive_desc_base& pd, std::unordered_map<int, dnnl::memory> args) {
  for (const auto& [arg, memory] : args) {
    const dnnl::memory::desc expected = pd.query_md(dnnl::query::exec_arg_md, arg);
    if (!(expected == memory.get_desc()))
      throw std::logic_error("argument " + std::to_string(arg) + " is not in the layout the primitive expects");
  }
  const dnnl::primitive prim(pd.get());
  p_.steps_.push_back([prim, args](char*, dnnl::stream& s) { prim.execute(s, args); });
}

// The Add node that only adds a computed value of the same shape to `n`'s result, which oneDNN can do as a binary
// post-op of `n`'s primitive; -1 when there is none.
int plan_builder::absorbable_add(const node& n) {
  const int out = n.outputs[0];
  if (vals_[out].last_use == INT_MAX || consumers_[out].size() != 1) return -1;
  const int a = consumers_[out][0];
  const node& add = g_.nodes[a];
  if (add.op != op_kind::add || add.inputs.size() != 2 || add.inputs[0] == add.inputs[1]) return -1;
  const int r = add.inputs[0] == out ? add.inputs[1] : add.inputs[0];
  if (!runtime(r) || !vals_[r].ready || vals_[r].type != elem::f32 || vals_[r].shape != vals_[out].shape ||
      vals_[r].shape.size() != 4)
    return -1;
  residual_ = r;
  return a;
}

// The residual as post-op `index` of `pd` expects it: in exactly the layout the descriptor holds for that argument,
// reordered into it when the value lives in another.
void plan_builder::add_residual_arg(const dnnl::primitive_desc& pd, std::unordered_map<int, dnnl::memory>& args,
                                    size_t index, int residual) {
  const int arg = DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(index)) | DNNL_ARG_SRC_1;
  args[arg] = memory_as(residual, pd.query_md(dnnl::query::exec_arg_md, arg));
}

// The Add node's result is `n`'s result: same place, same layout.
void plan_builder::absorb(int add_node, const node& n) {
  const planned_value& src = vals_[n.outputs[0]];
  planned_value& dst = vals_[g_.nodes[add_node].outputs[0]];
  dst.ready = true;
  dst.type = elem::f32;
  dst.shape = src.shape;
  dst.md = src.md;
  dst.slot = src.slot;
  retain(src.slot);
  absorbed_[add_node] = true;
}

int plan_builder::plain_slot_of(int v) {
  planned_value& pv = vals_[v];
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
  planned_value& pv = vals_[v];
  if (pv.md == md) return slot_memory(md, pv.slot);
  if (md == plain_md(pv.shape)) return slot_memory(md, plain_slot_of(v));
  const int temp = alloc_slot(md.get_size());
  temps_.push_back(temp);
  dnnl::memory dst = slot_memory(md, temp);
  add_reorder(slot_memory(pv.md, pv.slot), dst);
  return dst;
}

dnnl::memory plan_builder::memory_of(int v, size_t rank) {
  const std::vector<int64_t> shape = padded_to(vals_[v].shape, rank);
  if (known(v)) return known_memory(*vals_[v].known, plain_md(shape));
  planned_value& pv = vals_[v];
  if (shape.size() == pv.shape.size()) return slot_memory(pv.md, pv.slot);
  return slot_memory(plain_md(shape), plain_slot_of(v));
}

// The descriptor of a convolution or transposed convolution; empty when oneDNN has no kernel for it.
dnnl::primitive_desc plan_builder::conv_desc(const conv_layouts& l, const dnnl::memory::desc& dst,
                                             const dnnl::primitive_attr& attr) {
  const auto fwd = dnnl::prop_kind::forward_inference;
  if (!l.transposed) {
    const auto desc = l.has_bias ? dnnl::convolution_forward::desc(fwd, dnnl::algorithm::convolution_direct, l.src,
                                                                   l.weights, l.bias, dst, l.strides, l.dilation,
                                                                   l.pad_l, l.pad_r)
                                 : dnnl::convolution_forward::desc(fwd, dnnl::algorithm::convolution_direct, l.src,
                                                                   l.weights, dst, l.strides, l.dilation, l.pad_l,
                                                                   l.pad_r);
    return dnnl::convolution_forward::primitive_desc(desc, attr, engine_, true);
  }
  const auto desc = l.has_bias ? dnnl::deconvolution_forward::desc(fwd, dnnl::algorithm::deconvolution_direct, l.src,
                                                                   l.weights, l.bias, dst, l.strides, l.dilation,
                                                                   l.pad_l, l.pad_r)
                               : dnnl::deconvolution_forward::desc(fwd, dnnl::algorithm::deconvolution_direct, l.src,
                                                                   l.weights, dst, l.strides, l.dilation, l.pad_l,
                                                                   l.pad_r);
  return dnnl::deconvolution_forward::primitive_desc(desc, attr, engine_, true);
}

bool plan_builder::step_conv(const node& n) {
  const bool transposed = n.op == op_kind::conv_transpose;
  const int x = n.inputs[0];
  const host_tensor& w = *vals_[n.inputs[1]].known;
  const auto& xs = vals_[x].shape;
  const auto& ys = vals_[n.outputs[0]].shape;
  const int64_t group = n.attr_i("group", 1);
  window_2d win;
  std::string ignored;
  read_window(n, std::make_pair(w.shape[2], w.shape[3]), win, ignored);
  const int64_t maps = ys[1], channels = xs[1];
  dnnl::memory::dims wdims = group == 1 ? dnnl::memory::dims{maps, channels, win.kh, win.kw}
                                        : dnnl::memory::dims{group, maps / group, channels / group, win.kh, win.kw};
  const tag wtag = transposed ? (group == 1 ? tag::iohw : tag::giohw) : (group == 1 ? tag::oihw : tag::goihw);
  int64_t oph = 0, opw = 0;
  if (const auto* op = n.attr_ints("output_padding")) {
    oph = (*op)[0];
    opw = (*op)[1];
  }
  conv_layouts l;
  l.transposed = transposed;
  l.has_bias = n.inputs.size() > 2 && n.inputs[2] >= 0;
  l.src = dnnl::memory::desc({xs[0], xs[1], xs[2], xs[3]}, dt::f32, tag::any);
  l.weights = dnnl::memory::desc(wdims, dt::f32, tag::any);
  l.bias = dnnl::memory::desc({maps}, dt::f32, tag::a);
  l.strides = {win.sh, win.sw};
  l.dilation = {win.dh - 1, win.dw - 1};
  l.pad_l = {win.pt, win.pl};
  l.pad_r = {win.pb - oph, win.pr - opw};
  const dnnl::memory::desc dst_any({ys[0], ys[1], ys[2], ys[3]}, dt::f32, tag::any);
  // Layouts first: the primitive picks them without the residual, and the residual is then declared in the result's
  // layout it picked (oneDNN 2.6 reads a post-op argument in its declared layout without checking the memory given).
  dnnl::primitive_desc pd = conv_desc(l, dst_any, attr_of(n.post_ops));
  if (!pd) throw dnnl::error(dnnl_unimplemented, "no convolution kernel for these shapes");
  int absorbed = transposed ? -1 : absorbable_add(n);
  if (absorbed >= 0) {
    const dnnl::memory::desc dst_md = pd.dst_desc();
    dnnl::primitive_desc with_residual = conv_desc(l, dst_md, attr_with_residual(n.post_ops, dst_md));
    if (with_residual) pd = with_residual;
    else absorbed = -1;  // the Add stays a step of its own
  }
  // Weights: the constant in its file layout, reordered once into the layout the primitive chose.
  const dnnl::memory w_mem = weights_as(&n, pd.weights_desc(), dnnl::memory::desc(wdims, dt::f32, wtag), w.f.data());

  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = memory_as(x, pd.src_desc());
  args[DNNL_ARG_WEIGHTS] = w_mem;
  if (l.has_bias)
    args[DNNL_ARG_BIAS] = dnnl::memory(l.bias, engine_, const_cast<float*>(vals_[n.inputs[2]].known->f.data()));
  args[DNNL_ARG_DST] = slot_memory(pd.dst_desc(), new_output(n.outputs[0], pd.dst_desc()));
  if (absorbed >= 0) add_residual_arg(pd, args, n.post_ops.size(), residual_);
  add_primitive(pd, std::move(args));
  if (absorbed >= 0) absorb(absorbed, n);
  return true;
}

// A ConvTranspose whose stride equals its kernel, without padding, dilation or groups, writes every output pixel
// from exactly one input pixel: it is a 1x1 convolution to out_channels * kh * kw maps followed by moving each
// map's pixels to their place in the kh x kw block. oneDNN's own deconvolution is far slower for this case.
bool plan_builder::step_unpool_transpose(const node& n) {
  const host_tensor& w = *vals_[n.inputs[1]].known;
  window_2d win;
  std::string ignored;
  read_window(n, std::make_pair(w.shape[2], w.shape[3]), win, ignored);
  const auto* op = n.attr_ints("output_padding");
  const bool out_pad = op && ((*op)[0] != 0 || (*op)[1] != 0);
  if (n.attr_i("group", 1) != 1 || win.kh != win.sh || win.kw != win.sw || win.dh != 1 || win.dw != 1 || win.pt ||
      win.pl || win.pb || win.pr || out_pad)
    return false;
  const int x = n.inputs[0];
  const auto& xs = vals_[x].shape;
  const auto& ys = vals_[n.outputs[0]].shape;
  const int64_t channels = xs[1], maps = ys[1], kh = win.kh, kw = win.kw, block = kh * kw;
  const int64_t wide = maps * block;
  // Weights [channels, maps, kh, kw] -> [maps * kh * kw, channels, 1, 1]; bias repeated per block position.
  auto wt = std::make_unique<host_tensor>();
  wt->shape = {wide, channels, 1, 1};
  wt->f.resize(wide * channels);
  // Map c of the 1x1 result is output channel c % maps at block position c / maps, so that when maps fill whole
  // 8-channel blocks each block of the result moves as one piece.
  for (int64_t ic = 0; ic < channels; ++ic)
    for (int64_t oc = 0; oc < maps; ++oc)
      for (int64_t k = 0; k < block; ++k) wt->f[(k * maps + oc) * channels + ic] = w.f[(ic * maps + oc) * block + k];
  auto bt = std::make_unique<host_tensor>();
  bt->shape = {wide};
  bt->f.assign(wide, 0.0f);
  if (n.inputs.size() > 2 && n.inputs[2] >= 0)
    for (int64_t oc = 0; oc < maps; ++oc)
      for (int64_t k = 0; k < block; ++k) bt->f[k * maps + oc] = vals_[n.inputs[2]].known->f[oc];
  const dnnl::memory::desc src_any({xs[0], xs[1], xs[2], xs[3]}, dt::f32, tag::any);
  // The 1x1 result in 8-channel blocks (oneDNN's fast layout here); the output in blocks too when its channels
  // fill them, else row-major.
  const dnnl::memory::desc mid_md({xs[0], wide, xs[2], xs[3]}, dt::f32, tag::nChw8c);
  const dnnl::memory::desc w_any({wide, channels, 1, 1}, dt::f32, tag::any);
  const dnnl::memory::desc b_md({wide}, dt::f32, tag::a);
  const dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                      src_any, w_any, b_md, mid_md, {1, 1}, {0, 0}, {0, 0}, {0, 0}),
      attr_of(n.post_ops), engine_);
  const dnnl::memory w_mem =
      weights_as(&n, pd.weights_desc(), dnnl::memory::desc({wide, channels, 1, 1}, dt::f32, tag::oihw), wt->f.data());
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = memory_as(x, pd.src_desc());
  args[DNNL_ARG_WEIGHTS] = w_mem;
  args[DNNL_ARG_BIAS] = dnnl::memory(b_md, engine_, bt->f.data());
  const int mid = alloc_slot(mid_md.get_size());
  temps_.push_back(mid);
  args[DNNL_ARG_DST] = slot_memory(mid_md, mid);
  add_primitive(pd, std::move(args));
  p_.owned_.push_back(std::move(wt));
  p_.owned_.push_back(std::move(bt));

  const bool out_blocked = maps % 8 == 0;
  const dnnl::memory::desc out_md(dnnl::memory::dims(ys.begin(), ys.end()), dt::f32, out_blocked ? tag::nChw8c : tag::nchw);
  const int out = new_output(n.outputs[0], out_md);
  const shape_plan* plan = &p_;
  const int64_t batch = xs[0], h = xs[2], wd = xs[3];
  const int64_t wide_padded = (wide + 7) / 8 * 8;
  p_.steps_.push_back([=](char* base, dnnl::stream&) {
    const float* src = reinterpret_cast<const float*>(base + plan->slot_offsets_[mid]);
    float* dst = reinterpret_cast<float*>(base + plan->slot_offsets_[out]);
    const int64_t oh = h * kh, ow = wd * kw;
    if (out_blocked) {
      // Each 8-float vector of the output is one 8-float vector of the result.
      const int64_t out_blocks = maps / 8;
#pragma omp parallel for collapse(3)
      for (int64_t b = 0; b < batch; ++b)
        for (int64_t ob = 0; ob < out_blocks; ++ob)
          for (int64_t iy = 0; iy < h; ++iy)
            for (int64_t ky = 0; ky < kh; ++ky) {
              float* row = dst + ((b * out_blocks + ob) * oh + iy * kh + ky) * ow * 8;
              for (int64_t kx = 0; kx < kw; ++kx) {
                const int64_t sb = (ky * kw + kx) * out_blocks + ob;
                const float* in_row = src + ((b * wide_padded / 8 + sb) * h + iy) * wd * 8;
                for (int64_t ix = 0; ix < wd; ++ix) std::memcpy(row + (ix * kw + kx) * 8, in_row + ix * 8, 8 * sizeof(float));
              }
            }
      return;
    }
#pragma omp parallel for collapse(3)
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t oc = 0; oc < maps; ++oc)
        for (int64_t iy = 0; iy < h; ++iy)
          for (int64_t ky = 0; ky < kh; ++ky) {
            float* row = dst + ((b * maps + oc) * oh + iy * kh + ky) * ow;
            for (int64_t kx = 0; kx < kw; ++kx) {
              const int64_t c = (ky * kw + kx) * maps + oc;
              // Map c of the nChw8c result: its pixels are 8 floats apart.
              const float* in_row = src + ((b * wide_padded / 8 + c / 8) * h + iy) * wd * 8 + c % 8;
              for (int64_t ix = 0; ix < wd; ++ix) row[ix * kw + kx] = in_row[ix * 8];
            }
          }
  });
  return true;
}

bool plan_builder::step_mat_mul(const node& n) {
  const auto& ys = vals_[n.outputs[0]].shape;
  const size_t rank = ys.size();
  const dnnl::memory a = memory_of(n.inputs[0], rank);
  const dnnl::memory b = memory_of(n.inputs[1], rank);
  const dnnl::memory::desc dst_md = plain_md(ys);
  const bool has_bias = n.inputs.size() > 2 && n.inputs[2] >= 0;
  std::unordered_map<int, dnnl::memory> args;
  dnnl::memory::desc bias_md;
  if (has_bias) {
    std::vector<int64_t> bshape(rank, 1);
    bshape.back() = ys.back();
    bias_md = plain_md(bshape);
    args[DNNL_ARG_BIAS] = dnnl::memory(bias_md, engine_, const_cast<float*>(vals_[n.inputs[2]].known->f.data()));
  }
  const auto desc = has_bias ? dnnl::matmul::desc(a.get_desc(), b.get_desc(), bias_md, dst_md)
                             : dnnl::matmul::desc(a.get_desc(), b.get_desc(), dst_md);
  const dnnl::matmul::primitive_desc pd(desc, attr_of(n.post_ops), engine_);
  args[DNNL_ARG_SRC] = a;
  args[DNNL_ARG_WEIGHTS] = b;
  args[DNNL_ARG_DST] = slot_memory(dst_md, new_output(n.outputs[0], dst_md));
  add_primitive(pd, std::move(args));
  return true;
}

bool plan_builder::step_pool(const node& n) {
  const int x = n.inputs[0];
  const auto& xs = vals_[x].shape;
  const auto& ys = vals_[n.outputs[0]].shape;
  window_2d win;
  dnnl::algorithm alg = dnnl::algorithm::pooling_avg_exclude_padding;
  if (n.op == op_kind::global_average_pool) {
    win.kh = xs[2];
    win.kw = xs[3];
  } else {
    std::string ignored;
    read_window(n, std::nullopt, win, ignored);
    if (n.op == op_kind::max_pool) alg = dnnl::algorithm::pooling_max;
    else if (n.attr_i("count_include_pad", 0) != 0) alg = dnnl::algorithm::pooling_avg_include_padding;
  }
  // Right/bottom padding that makes the output come out at the planned size (ceil_mode adds some).
  const int64_t pb = (ys[2] - 1) * win.sh + win.kh - xs[2] - win.pt;
  const int64_t pr = (ys[3] - 1) * win.sw + win.kw - xs[3] - win.pl;
  const dnnl::memory src = memory_of(x, 4);
  const dnnl::memory::desc dst_any({ys[0], ys[1], ys[2], ys[3]}, dt::f32, tag::any);
  const dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference, alg, src.get_desc(), dst_any,
                                         {win.sh, win.sw}, {win.kh, win.kw}, {win.pt, win.pl},
                                         {std::max<int64_t>(pb, 0), std::max<int64_t>(pr, 0)});
  const dnnl::pooling_forward::primitive_desc pd(desc, engine_);
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = src;
  args[DNNL_ARG_DST] = slot_memory(pd.dst_desc(), new_output(n.outputs[0], pd.dst_desc()));
  if (pd.workspace_desc().get_size() > 0) {
    const int ws = alloc_slot(pd.workspace_desc().get_size());
    temps_.push_back(ws);
    args[DNNL_ARG_WORKSPACE] = slot_memory(pd.workspace_desc(), ws);
  }
  add_primitive(pd, std::move(args));
  return true;
}

bool plan_builder::step_binary(const node& n) {
  const auto& ys = vals_[n.outputs[0]].shape;
  if (ys.size() != 4 || n.op == op_kind::pow) return false;
  int a = n.inputs[0], b = n.inputs[1];
  const bool commutative = n.op == op_kind::add || n.op == op_kind::mul;
  if (vals_[a].shape != ys || known(a)) {
    if (!commutative || vals_[b].shape != ys || known(b)) return false;
    std::swap(a, b);
  }
  dnnl::algorithm alg = dnnl::algorithm::binary_add;
  if (n.op == op_kind::sub) alg = dnnl::algorithm::binary_sub;
  if (n.op == op_kind::mul) alg = dnnl::algorithm::binary_mul;
  if (n.op == op_kind::div) alg = dnnl::algorithm::binary_div;
  const dnnl::memory::desc a_md = vals_[a].md;
  const dnnl::memory src1 = vals_[b].shape == ys ? memory_as(b, a_md) : memory_of(b, 4);
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC_0] = slot_memory(a_md, vals_[a].slot);
  args[DNNL_ARG_SRC_1] = src1;
  // An Add behind it is absorbed only when its residual already lives in the result's layout (a reorder would
  // cost as much as the Add).
  const int add = absorbable_add(n);
  const int absorbed = add >= 0 && vals_[residual_].md == a_md ? add : -1;
  const dnnl::primitive_attr attr = absorbed >= 0 ? attr_with_residual({}, a_md) : dnnl::primitive_attr();
  const dnnl::binary::primitive_desc pd(dnnl::binary::desc(alg, a_md, src1.get_desc(), a_md), attr, engine_);
  args[DNNL_ARG_DST] = slot_memory(a_md, new_output(n.outputs[0], a_md));
  if (absorbed >= 0) add_residual_arg(pd, args, 0, residual_);
  add_primitive(pd, std::move(args));
  if (absorbed >= 0) absorb(absorbed, n);
  return true;
}

bool plan_builder::step_eltwise(const node& n) {
  const int x = n.inputs[0];
  if (vals_[x].shape.size() != 4 || known(x)) return false;
  dnnl::algorithm alg;
  float alpha = 0, beta = 0;
  switch (n.op) {
    case op_kind::relu:
      alg = dnnl::algorithm::eltwise_relu;
      break;
    case op_kind::sigmoid:
      alg = dnnl::algorithm::eltwise_logistic;
      break;
    case op_kind::hard_swish:
      alg = dnnl::algorithm::eltwise_hardswish;
      break;
    case op_kind::swish:
      alg = dnnl::algorithm::eltwise_swish;
      alpha = 1.0f;
      break;
    case op_kind::sqrt:
      alg = dnnl::algorithm::eltwise_sqrt;
      break;
    default:
      return false;
  }
  const dnnl::memory::desc md = vals_[x].md;
  const dnnl::eltwise_forward::primitive_desc pd(
      dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, alg, md, alpha, beta), engine_);
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = slot_memory(md, vals_[x].slot);
  args[DNNL_ARG_DST] = slot_memory(md, new_output(n.outputs[0], md));
  add_primitive(pd, std::move(args));
  return true;
}

// Concatenation along channels of values that share one layout in which every input's channels fill whole
// blocks: per image, each input is one contiguous run of the output, so the step is a few memcpy calls.
bool plan_builder::step_concat_channels(const node& n) {
  int64_t block = -1;
  for (int v : n.inputs) {
    if (!runtime(v)) return false;
    const int64_t b = channel_block(vals_[v].md, vals_[v].shape);
    if (b == 0 || (block >= 0 && b != block) || vals_[v].shape[1] % b != 0) return false;
    block = b;
  }
  const auto& ys = vals_[n.outputs[0]].shape;
  const dnnl::memory::desc md(dnnl::memory::dims(ys.begin(), ys.end()), dt::f32, channel_block_tag(block));
  const int out = new_output(n.outputs[0], md);
  // Copies as pieces of at most 64K floats: (source slot, source offset, destination offset, count).
  struct piece {
    int slot;
    int64_t from, to, count;
  };
  std::vector<piece> pieces;
  constexpr int64_t piece_floats = 65536;
  const int64_t batch = ys[0], per_image = ys[1] * ys[2] * ys[3];
  for (int64_t b = 0; b < batch; ++b) {
    int64_t offset = b * per_image;
    for (int v : n.inputs) {
      const int64_t count = vals_[v].shape[1] * vals_[v].shape[2] * vals_[v].shape[3];
      for (int64_t done = 0; done < count; done += piece_floats)
        pieces.push_back({vals_[v].slot, b * count + done, offset + done, std::min(piece_floats, count - done)});
      offset += count;
    }
  }
  const shape_plan* plan = &p_;
  p_.steps_.push_back([plan, pieces, out](char* base, dnnl::stream&) {
    float* dst = reinterpret_cast<float*>(base + plan->slot_offsets_[out]);
    const int64_t count = static_cast<int64_t>(pieces.size());
#pragma omp parallel for
    for (int64_t k = 0; k < count; ++k) {
      const piece& p = pieces[k];
      const float* src = reinterpret_cast<const float*>(base + plan->slot_offsets_[p.slot]);
      std::memcpy(dst + p.to, src + p.from, p.count * sizeof(float));
    }
  });
  return true;
}

bool plan_builder::step_concat(const node& n) {
  const auto& ys = vals_[n.outputs[0]].shape;
  if (ys.size() != 4 || vals_[n.outputs[0]].type != elem::f32) return false;
  int64_t axis = n.attr_i("axis", 0);
  if (axis < 0) axis += 4;
  if (axis == 1 && step_concat_channels(n)) return true;
  std::vector<dnnl::memory> srcs;
  std::vector<dnnl::memory::desc> mds;
  for (int v : n.inputs) {
    if (vals_[v].shape[axis] == 0) continue;
    srcs.push_back(memory_of(v, 4));
    mds.push_back(srcs.back().get_desc());
  }
  const dnnl::concat::primitive_desc pd(static_cast<int>(axis), mds, engine_);
  std::unordered_map<int, dnnl::memory> args;
  for (size_t k = 0; k < srcs.size(); ++k) args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = srcs[k];
  args[DNNL_ARG_DST] = slot_memory(pd.dst_desc(), new_output(n.outputs[0], pd.dst_desc()));
  add_primitive(pd, std::move(args));
  return true;
}

bool plan_builder::step_resize(const node& n) {
  const int x = n.inputs[0];
  const auto& xs = vals_[x].shape;
  const auto& ys = vals_[n.outputs[0]].shape;
  // oneDNN's nearest resampling agrees with floor(out / scale) for whole-number scales only.
  if (xs.size() != 4 || known(x) || xs[0] != ys[0] || xs[1] != ys[1] || ys[2] % xs[2] != 0 || ys[3] % xs[3] != 0)
    return false;
  const std::vector<float> factors{static_cast<float>(ys[2] / xs[2]), static_cast<float>(ys[3] / xs[3])};
  // No Add is absorbed here: oneDNN 2.6 runs resampling with a binary post-op in a slow reference kernel that
  // gives wrong results on blocked layouts.
  const dnnl::memory::desc dst_any({ys[0], ys[1], ys[2], ys[3]}, dt::f32, tag::any);
  const dnnl::resampling_forward::primitive_desc pd(
      dnnl::resampling_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::resampling_nearest,
                                     factors, vals_[x].md, dst_any),
      engine_);
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = slot_memory(vals_[x].md, vals_[x].slot);
  args[DNNL_ARG_DST] = slot_memory(pd.dst_desc(), new_output(n.outputs[0], pd.dst_desc()));
  add_primitive(pd, std::move(args));
  return true;
}

// Softmax over one axis of a row-major value (before opset 13 the rule flattens the dims from `axis` on, which is
// one axis when the rest are 1).
bool plan_builder::step_softmax(const node& n) {
  const int x = n.inputs[0];
  const auto& xs = vals_[x].shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  if (known(x) || rank == 0) return false;
  int64_t axis = n.attr_i("axis", g_.opset < 13 ? 1 : -1);
  if (axis < 0) axis += rank;
  if (g_.opset < 13)
    for (int64_t d = axis + 1; d < rank; ++d)
      if (xs[d] != 1) return false;
  const dnnl::memory::desc md = plain_md(xs);
  const dnnl::softmax_forward::primitive_desc pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, static_cast<int>(axis)), engine_);
  std::unordered_map<int, dnnl::memory> args;
  args[DNNL_ARG_SRC] = slot_memory(md, plain_slot_of(x));
  args[DNNL_ARG_DST] = slot_memory(md, new_output(n.outputs[0], md));
  add_primitive(pd, std::move(args));
  return true;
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
  // Reshape-like ops on a row-major value only rename it: the output shares the input's place.
  if ((n.op == op_kind::reshape || n.op == op_kind::squeeze || n.op == op_kind::unsqueeze) && ins[0].slot >= 0) {
    vals_[out].md = md;
    vals_[out].slot = ins[0].slot;
    retain(ins[0].slot);
    return;
  }
  arg o{new_output(out, md), nullptr, elem::f32, vals_[out].shape};
  const compute_fn compute = op_info_of(n.op).compute;
  const int64_t opset = g_.opset;
  const shape_plan* plan = &p_;
  p_.steps_.push_back([plan, &n, compute, opset, ins = std::move(ins), o = std::move(o)](char* base, dnnl::stream&) {
    std::vector<tensor_ref> refs(ins.size());
    for (size_t k = 0; k < ins.size(); ++k) {
      const arg& a = ins[k];
      void* data = a.slot >= 0 ? base + plan->slot_offsets_[a.slot] : a.data;
      refs[k] = tensor_ref{a.type, a.shape.data(), static_cast<int>(a.shape.size()), data};
    }
    const tensor_ref out_ref{elem::f32, o.shape.data(), static_cast<int>(o.shape.size()),
                             base + plan->slot_offsets_[o.slot]};
    compute(n, opset, refs, std::span(&out_ref, 1));
  });
}

bool plan_builder::build(const std::vector<std::vector<int64_t>>& input_shapes, std::string& error) {
  for (size_t k = 0; k < g_.nodes.size(); ++k) {
    const node& n = g_.nodes[k];
    if (n.removed) continue;
    for (int v : n.inputs)
      if (v >= 0) vals_[v].last_use = static_cast<int>(k);
  }
  for (int v : g_.outputs) vals_[v].last_use = INT_MAX;
  consumers_.assign(g_.values.size(), {});
  absorbed_.assign(g_.nodes.size(), false);
  for (size_t k = 0; k < g_.nodes.size(); ++k) {
    if (g_.nodes[k].removed) continue;
    for (int v : g_.nodes[k].inputs)
      if (v >= 0) consumers_[v].push_back(static_cast<int>(k));
  }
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

  for (size_t k = 0; k < g_.nodes.size(); ++k) {
    const node& n = g_.nodes[k];
    if (n.removed) continue;
    if (absorbed_[k]) {
      release_dead_inputs(n, k);
      continue;
    }
    const op_info& info = op_info_of(n.op);
    std::vector<shape_info> in(n.inputs.size());
    bool all_known = true;
    for (size_t i = 0; i < n.inputs.size(); ++i) {
      const int v = n.inputs[i];
      if (v < 0) continue;
      if (!vals_[v].ready) {
        error = n.label() + ": input '" + g_.values[v].name + "' is not computed before it";
        return false;
      }
      in[i] = shape_info{vals_[v].type, vals_[v].shape, vals_[v].known};
      all_known = all_known && known(v);
    }
    std::vector<shape_info> out;
    if (info.infer == nullptr || !info.infer(n, g_.opset, in, out, error)) {
      if (info.infer == nullptr) error = n.label() + ": cannot be planned";
      return false;
    }
    const int ov = n.outputs[0];
    planned_value& pv = vals_[ov];
    pv.ready = true;
    pv.type = out[0].type;
    pv.shape = out[0].shape;
    for (int64_t d : pv.shape) {
      if (d < 0) {
        error = n.label() + ": negative dim in the result";
        return false;
      }
    }
    if (shape_size_saturated(pv.shape) > max_value_elements) {
      error = n.label() + ": the result would hold too many elements";
      return false;
    }
    // Computable now: shapes of known-shaped values, and ops whose inputs are all known.
    if (n.op == op_kind::shape || (info.compute != nullptr && all_known)) {
      auto t = std::make_unique<host_tensor>();
      t->type = pv.type;
      t->shape = pv.shape;
      if (t->type == elem::f32) t->f.resize(shape_size(t->shape));
      else t->i.resize(shape_size(t->shape));
      std::vector<tensor_ref> refs(n.inputs.size());
      for (size_t i = 0; i < n.inputs.size(); ++i) {
        const int v = n.inputs[i];
        if (v < 0) continue;
        if (known(v)) refs[i] = ref_of(*vals_[v].known);
        else refs[i] = tensor_ref{vals_[v].type, vals_[v].shape.data(), static_cast<int>(vals_[v].shape.size()), nullptr};
      }
      const tensor_ref out_ref = ref_of(*t);
      info.compute(n, g_.opset, refs, std::span(&out_ref, 1));
      pv.known = t.get();
      p_.owned_.push_back(std::move(t));
    } else {
      if (pv.type != elem::f32) {
        error = n.label() + ": an integer result computed from the input's data is not supported";
        return false;
      }
      for (int v : n.inputs) {
        if (runtime(v) && vals_[v].type != elem::f32) {
          error = n.label() + ": integer inputs computed from data are not supported";
          return false;
        }
      }
      bool done = false;
      switch (n.op) {
        case op_kind::conv:
          done = step_conv(n);
          break;
        case op_kind::conv_transpose:
          done = step_unpool_transpose(n) || step_conv(n);
          break;
        case op_kind::mat_mul:
          done = step_mat_mul(n);
          break;
        case op_kind::average_pool:
        case op_kind::max_pool:
        case op_kind::global_average_pool:
          done = step_pool(n);
          break;
        case op_kind::add:
        case op_kind::sub:
        case op_kind::mul:
        case op_kind::div:
        case op_kind::pow:
          done = step_binary(n);
          break;
        case op_kind::relu:
        case op_kind::sigmoid:
        case op_kind::hard_swish:
        case op_kind::swish:
        case op_kind::sqrt:
          done = step_eltwise(n);
          break;
        case op_kind::concat:
          done = step_concat(n);
          break;
        case op_kind::resize:
          done = step_resize(n);
          break;
        case op_kind::softmax:
          done = step_softmax(n);
          break;
        default:
          break;
      }
      if (!done) {
        if (info.compute == nullptr) {
          error = n.label() + ": no kernel for these shapes";
          return false;
        }
        step_plain(n);
      }
    }
    for (int t : temps_) release(t);
    temps_.clear();
    release_dead_inputs(n, k);
  }

  for (int v : g_.outputs) {
    shape_plan::output_place place;
    place.shape = vals_[v].shape;
    if (known(v)) place.known = vals_[v].known;
    else place.slot = plain_slot_of(v);
    p_.outputs_.push_back(std::move(place));
  }
  assign_offsets();
  return true;
}

std::unique_ptr<shape_plan> shape_plan::build(const graph& g, const dnnl::engine& engine, dnnl::stream& stream,
                                              weight_cache& weights,
                                              const std::vector<std::vector<int64_t>>& input_shapes,
                                              std::string& error) {
  auto plan = std::make_unique<shape_plan>();
  plan_builder builder(g, engine, stream, weights, *plan);
  try {
    if (!builder.build(input_shapes, error)) return nullptr;
  } catch (const dnnl::error& e) {
    error = std::string("oneDNN could not make a primitive: ") + e.what();
    return nullptr;
  } catch (const std::logic_error& e) {
    error = std::string("the planner made an inconsistent step: ") + e.what();
    return nullptr;
  } catch (const std::bad_alloc&) {
    error = "out of memory while planning";
    return nullptr;
  } catch (const std::exception&) {
    error = "out of memory while planning";
    return nullptr;
  }
  return plan;
}

void shape_plan::bind(char* base) {
  for (bound_memory& b : bound_) b.memory.set_data_handle(base + slot_offsets_[b.slot]);
  bound_base_ = base;
}

void shape_plan::run(char* base, dnnl::stream& stream, const std::vector<const Tensor*>& inputs,
                     std::vector<Tensor>& outputs) {
  if (base != bound_base_) bind(base);
  for (size_t k = 0; k < inputs.size(); ++k)
    std::memcpy(base + slot_offsets_[input_slots_[k]], inputs[k]->data.data(), inputs[k]->data.size() * sizeof(float));
  for (auto& step : steps_) step(base, stream);
  stream.wait();
  outputs.resize(outputs_.size());
  for (size_t k = 0; k < outputs_.size(); ++k) {
    const output_place& place = outputs_[k];
    Tensor& out = outputs[k];
    out.shape = place.shape;
    const int64_t count = shape_size(place.shape);
    out.data.resize(count);
    if (place.known == nullptr) {
      const float* src = reinterpret_cast<const float*>(base + slot_offsets_[place.slot]);
      std::copy(src, src + count, out.data.begin());
    } else if (place.known->type == elem::f32) {
      std::copy(place.known->f.begin(), place.known->f.end(), out.data.begin());
    } else {
      for (int64_t i = 0; i < count; ++i) out.data[i] = static_cast<float>(place.known->i[i]);
    }
  }
}

char* arena::reserve(size_t bytes) {
  if (bytes > size_) {
    data_.reset();
    size_ = 0;
    constexpr size_t huge_page = size_t{2} << 20;
    const size_t mapped = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, mapped, MADV_HUGEPAGE);  // advice only: without transparent huge pages it is 4 KiB pages
    data_ = std::unique_ptr<char, release>(static_cast<char*>(p), release{mapped});
    size_ = bytes;
  }
  return data_.get();
}

void arena::release::operator()(char* p) const { munmap(p, bytes); }

bool Plan::run(const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs, std::string& error) {
  if (inputs.size() != g.inputs.size()) {
    error = "the model takes " + std::to_string(g.inputs.size()) + " inputs, " + std::to_string(inputs.size()) +
            " given";
    return false;
  }
  std::vector<std::vector<int64_t>> shapes;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Tensor& t = *inputs[k];
    const graph_input& gi = g.inputs[k];
    const std::string name = "input '" + g.values[gi.value].name + "'";
    if (!gi.dims.empty() && t.shape.size() != gi.dims.size()) {
      error = name + " must have rank " + std::to_string(gi.dims.size());
      return false;
    }
    int64_t count = 1;
    for (size_t d = 0; d < t.shape.size(); ++d) {
      if (t.shape[d] <= 0 || t.shape[d] > max_value_elements) {
        error = name + " has an empty or oversized dim";
        return false;
      }
      if (!gi.dims.empty() && gi.dims[d] > 0 && gi.dims[d] != t.shape[d]) {
        error = name + " must have dim " + std::to_string(d) + " of " + std::to_string(gi.dims[d]);
        return false;
      }
      count *= t.shape[d];
      if (count > max_value_elements) {
        error = name + " is too large";
        return false;
      }
    }
    if (static_cast<int64_t>(t.data.size()) != count) {
      error = name + " holds " + std::to_string(t.data.size()) + " values where its shape needs " +
              std::to_string(count);
      return false;
    }
    shapes.push_back(t.shape);
  }
  // oneDNN tunes primitives to the thread count they are made with, so a plan is kept per thread count too.
  std::vector<std::vector<int64_t>> key = shapes;
  key.push_back({omp_get_max_threads()});
  auto it = std::find_if(plans_.begin(), plans_.end(), [&](const auto& p) { return p.first == key; });
  if (it == plans_.end()) {
    std::unique_ptr<shape_plan> plan = shape_plan::build(g, engine, stream, weights_, shapes, error);
    if (plan == nullptr) return false;
    plans_.emplace_front(std::move(key), std::move(plan));
    if (plans_.size() > max_plans) plans_.pop_back();
  } else if (it != plans_.begin()) {
    plans_.splice(plans_.begin(), plans_, it);
  }
  shape_plan& plan = *plans_.front().second;
  char* base = arena_.reserve(plan.arena_bytes());
  if (base == nullptr) {
    error = "out of memory for the model's buffers";
    return false;
  }
  try {
    plan.run(base, stream, inputs, outputs);
  } catch (const dnnl::error& e) {
    error = std::string("oneDNN failed: ") + e.what();
    return false;
  } catch (const std::exception&) {
    error = "out of memory for the outputs";
    return false;
  }
  return true;
}

}  // namespace runner
