// Load-time rewrites of the graph, in order: constant folding; removal of multiplications by one; folding of
// BatchNormalization and per-channel scale/bias steps into the preceding convolution; recognition of hard-swish
// and swish; activations and scalar affine steps fused behind convolutions and matrix products as post-ops.
#include <algorithm>
#include <cmath>
#include <optional>

#include "runner/loader.h"
#include "runner/ops/op.h"

namespace runner {
namespace {

constexpr size_t max_post_ops = 8;

bool near(float a, float b) { return std::fabs(a - b) <= 1e-6f * std::max(1.0f, std::fabs(b)); }

// The only live node reading `v`, or -1 when there are several, none, or `v` is a graph output.
int sole_consumer(const graph& g, int v) {
  int found = -1;
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    const node& n = g.nodes[k];
    if (n.removed) continue;
    for (int in : n.inputs) {
      if (in != v) continue;
      if (found >= 0) return -1;
      found = static_cast<int>(k);
    }
  }
  for (int out : g.outputs)
    if (out == v) return -1;
  return found;
}

void replace_uses(graph& g, int from, int to) {
  for (node& n : g.nodes)
    for (int& in : n.inputs)
      if (in == from) in = to;
}

int add_constant(graph& g, const std::string& name, host_tensor t) {
  g.values.push_back(value{name, std::move(t), -1});
  return static_cast<int>(g.values.size()) - 1;
}

// A constant that, broadcast against an [N, channels, H, W] tensor, varies along the channel axis only.
bool per_channel(const host_tensor* t, int64_t channels, std::vector<float>& values) {
  if (t == nullptr || t->type != elem::f32 || t->shape.size() > 4) return false;
  std::vector<int64_t> dims(4 - t->shape.size(), 1);
  dims.insert(dims.end(), t->shape.begin(), t->shape.end());
  if (dims[0] != 1 || dims[2] != 1 || dims[3] != 1 || (dims[1] != 1 && dims[1] != channels)) return false;
  values.resize(channels);
  for (int64_t c = 0; c < channels; ++c) values[c] = t->f[dims[1] == 1 ? 0 : c];
  return true;
}

status fold_constants(graph& g) {
  for (node& n : g.nodes) {
    if (n.removed) continue;
    const op_info& info = op_info_of(n.op);
    if (info.compute == nullptr || info.infer == nullptr) continue;
    std::vector<shape_info> in(n.inputs.size());
    bool all_constant = true;
    for (size_t k = 0; k < n.inputs.size(); ++k) {
      if (n.inputs[k] < 0) continue;
      const host_tensor* t = constant_of(g, n.inputs[k]);
      if (t == nullptr) {
        all_constant = false;
        break;
      }
      in[k] = shape_info{t->type, t->shape, t};
    }
    if (!all_constant) continue;
    std::vector<shape_info> out;
    if (status s = info.infer(n, g.opset, in, out); !s) return s;
    host_tensor result;
    result.type = out[0].type;
    result.shape = out[0].shape;
    if (shape_size_saturated(result.shape) > (int64_t{1} << 24)) continue;  // leave huge results to run time
    if (result.type == elem::f32)
      result.f.resize(shape_size(result.shape));
    else
      result.i.resize(shape_size(result.shape));
    std::vector<tensor_ref> refs(n.inputs.size());
    for (size_t k = 0; k < n.inputs.size(); ++k)
      if (n.inputs[k] >= 0) refs[k] = ref_of(*g.values[n.inputs[k]].constant);
    const tensor_ref out_ref = ref_of(result);
    info.compute(n, g.opset, refs, std::span(&out_ref, 1));
    g.values[n.outputs[0]].constant = std::move(result);
    g.values[n.outputs[0]].producer = -1;
    n.removed = true;
  }
  return {};
}

// Mul by one and Identity pass their input on.
void remove_identities(graph& g) {
  for (node& n : g.nodes) {
    if (n.removed) continue;
    int source = -1;
    if (n.op == op_kind::identity) source = n.inputs[0];
    if (n.op == op_kind::mul || n.op == op_kind::div) {
      for (int k = 0; k < 2; ++k) {
        if (n.op == op_kind::div && k == 0) continue;
        const auto s = scalar_of(g, n.inputs[k]);
        if (s && *s == 1.0f && g.values[n.inputs[k]].constant->shape.empty()) source = n.inputs[1 - k];
      }
    }
    if (source < 0 || constant_of(g, source)) continue;
    const int out = n.outputs[0];
    if (std::find(g.outputs.begin(), g.outputs.end(), out) != g.outputs.end()) continue;
    replace_uses(g, out, source);
    n.removed = true;
  }
}

// Scales output channel `oc` of a Conv ([M, C/g, kh, kw]) or ConvTranspose ([C, M/g, kh, kw]) weight tensor.
void scale_weights(const node& conv, host_tensor& w, const std::vector<float>& scale) {
  const int64_t khw = w.shape[2] * w.shape[3];
  if (conv.op == op_kind::conv) {
    const int64_t per = w.shape[1] * khw;
    for (int64_t oc = 0; oc < w.shape[0]; ++oc)
      for (int64_t k = 0; k < per; ++k) w.f[oc * per + k] *= scale[oc];
    return;
  }
  const int64_t group = conv.attr_i("group", 1);
  const int64_t in_channels = w.shape[0], per_group_out = w.shape[1];
  const int64_t in_per_group = in_channels / group;
  for (int64_t ic = 0; ic < in_channels; ++ic)
    for (int64_t j = 0; j < per_group_out; ++j) {
      const float s = scale[(ic / in_per_group) * per_group_out + j];
      for (int64_t k = 0; k < khw; ++k) w.f[(ic * per_group_out + j) * khw + k] *= s;
    }
}

// The per-channel y * scale + shift that `next` computes from `y` ([N, maps, H, W]): a BatchNormalization with
// constant parameters, or a Mul, Div, Add or Sub by a constant that varies along channels only. False otherwise.
bool channel_affine_of(const graph& g, const node& next, int y, int64_t maps, std::vector<float>& scale,
                       std::vector<float>& shift) {
  if (next.op == op_kind::batch_normalization && next.inputs[0] == y) {
    // BatchNormalization's parameters are 1-D, one value per channel.
    auto param = [&](int k) -> const float_values* {
      const host_tensor* t = constant_of(g, next.inputs[k]);
      return t && t->type == elem::f32 && t->shape.size() == 1 && t->size() == maps ? &t->f : nullptr;
    };
    if (!param(1) || !param(2) || !param(3) || !param(4)) return false;
    const float_values &gamma = *param(1), &beta = *param(2), &mean = *param(3), &var = *param(4);
    const float epsilon = next.attr_f("epsilon", 1e-5f);
    scale.resize(maps);
    shift.resize(maps);
    for (int64_t c = 0; c < maps; ++c) {
      scale[c] = gamma[c] / std::sqrt(var[c] + epsilon);
      shift[c] = beta[c] - mean[c] * scale[c];
    }
    return true;
  }
  if (next.op != op_kind::mul && next.op != op_kind::add && next.op != op_kind::sub && next.op != op_kind::div)
    return false;
  const int other = other_operand(next, y);
  std::vector<float> k;
  if (other < 0 || other == y || !per_channel(constant_of(g, other), maps, k)) return false;
  if ((next.op == op_kind::sub || next.op == op_kind::div) && next.inputs[0] != y) return false;
  scale.assign(maps, 1.0f);
  shift.assign(maps, 0.0f);
  for (int64_t c = 0; c < maps; ++c) {
    if (next.op == op_kind::mul) scale[c] = k[c];
    if (next.op == op_kind::div) scale[c] = 1.0f / k[c];
    if (next.op == op_kind::add) shift[c] = k[c];
    if (next.op == op_kind::sub) shift[c] = -k[c];
  }
  return true;
}

// Folds BatchNormalization and constant per-channel Mul/Div/Add/Sub that follow a convolution into its
// weights and bias.
void fold_into_convolutions(graph& g) {
  for (size_t ci = 0; ci < g.nodes.size(); ++ci) {
    node& conv = g.nodes[ci];
    if (conv.removed || (conv.op != op_kind::conv && conv.op != op_kind::conv_transpose)) continue;
    const host_tensor* w0 = constant_of(g, conv.inputs[1]);
    if (w0 == nullptr || w0->type != elem::f32 || w0->shape.size() != 4) continue;
    const int64_t group = conv.attr_i("group", 1);
    const int64_t maps = conv.op == op_kind::conv ? w0->shape[0] : w0->shape[1] * group;
    const bool has_bias = conv.inputs.size() > 2 && conv.inputs[2] >= 0;
    const host_tensor* b0 = has_bias ? constant_of(g, conv.inputs[2]) : nullptr;
    if (has_bias && (b0 == nullptr || b0->type != elem::f32 || b0->size() != maps)) continue;
    if (conv.op == op_kind::conv && (w0->shape[0] % group != 0)) continue;
    if (conv.op == op_kind::conv_transpose && (w0->shape[0] % group != 0)) continue;

    // The weights are copied only once a step folds into them, and taken over when this convolution alone reads
    // them: a model's weights are MiBs, and most convolutions have nothing to fold.
    std::optional<host_tensor> w;
    bool took_weights = false;
    host_tensor b{elem::f32, {maps}, has_bias ? b0->f : float_values(std::vector<float>(maps, 0.0f)), {}};
    bool changed = false;
    for (;;) {
      const int m = sole_consumer(g, conv.outputs[0]);
      if (m < 0) break;
      node& next = g.nodes[m];
      std::vector<float> scale, shift;
      if (!channel_affine_of(g, next, conv.outputs[0], maps, scale, shift)) break;
      if (!w) {
        took_weights = use_count(g, conv.inputs[1]) == 1;
        host_tensor& original = *g.values[conv.inputs[1]].constant;
        w = took_weights ? std::move(original) : original;
      }
      scale_weights(conv, *w, scale);
      for (int64_t c = 0; c < maps; ++c) b.f[c] = b.f[c] * scale[c] + shift[c];
      conv.outputs[0] = next.outputs[0];
      g.values[conv.outputs[0]].producer = static_cast<int>(ci);
      next.removed = true;
      changed = true;
    }
    if (!changed) continue;
    if (took_weights) g.values[conv.inputs[1]].constant.reset();  // emptied, and read by nothing from now on
    conv.inputs[1] = add_constant(g, g.values[conv.inputs[1]].name + ".folded", std::move(*w));
    const int bias = add_constant(g, conv.name + ".bias", std::move(b));
    if (conv.inputs.size() < 3) conv.inputs.resize(3, -1);
    conv.inputs[2] = bias;
  }
}

// Producer node of value v when it is a live node of kind `op`, else null.
node* produced_by(graph& g, int v, op_kind op) {
  if (v < 0) return nullptr;
  const int p = g.values[v].producer;
  if (p < 0 || g.nodes[p].removed || g.nodes[p].op != op) return nullptr;
  return &g.nodes[p];
}

bool clip_is(const graph& g, const node& clip, float lo, float hi) {
  if (g.opset < 11) return near(clip.attr_f("min", -INFINITY), lo) && near(clip.attr_f("max", INFINITY), hi);
  if (clip.inputs.size() < 3) return false;
  const auto a = scalar_of(g, clip.inputs[1]), b = scalar_of(g, clip.inputs[2]);
  return a && b && near(*a, lo) && near(*b, hi);
}

// Replaces node `last` by a one-input activation of kind `op` reading `x`; `inner` nodes are removed.
void replace_with_activation(node& last, op_kind op, int x, std::initializer_list<node*> inner) {
  for (node* n : inner) n->removed = true;
  last.op = op;
  last.inputs = {x};
  last.attrs.clear();
}

// Hard-swish written as Div(Mul(x, Clip(Add(x, 3), 0, 6)), 6) or Mul(x, HardSigmoid(x; 1/6, 1/2)), and swish
// written as Mul(x, Sigmoid(x)), become single nodes.
void recognise_activations(graph& g) {
  for (node& n : g.nodes) {
    if (n.removed) continue;
    if (n.op == op_kind::div) {
      const auto six = scalar_of(g, n.inputs[1]);
      node* mul = produced_by(g, n.inputs[0], op_kind::mul);
      if (!six || *six != 6.0f || mul == nullptr || sole_consumer(g, n.inputs[0]) < 0) continue;
      for (int side = 0; side < 2; ++side) {
        const int x = mul->inputs[side];
        node* clip = produced_by(g, mul->inputs[1 - side], op_kind::clip);
        if (clip == nullptr || !clip_is(g, *clip, 0.0f, 6.0f) || sole_consumer(g, mul->inputs[1 - side]) < 0) continue;
        node* add = produced_by(g, clip->inputs[0], op_kind::add);
        if (add == nullptr || sole_consumer(g, clip->inputs[0]) < 0) continue;
        const int other = other_operand(*add, x);
        const auto three = scalar_of(g, other);
        if (other < 0 || !three || *three != 3.0f) continue;
        replace_with_activation(n, op_kind::hard_swish, x, {add, clip, mul});
        break;
      }
      continue;
    }
    if (n.op != op_kind::mul) continue;
    for (int side = 0; side < 2; ++side) {
      const int x = n.inputs[side], gate = n.inputs[1 - side];
      if (sole_consumer(g, gate) < 0) continue;
      if (node* hs = produced_by(g, gate, op_kind::hard_sigmoid); hs && hs->inputs[0] == x &&
                                                                  near(hs->attr_f("alpha", 0.2f), 1.0f / 6.0f) &&
                                                                  near(hs->attr_f("beta", 0.5f), 0.5f)) {
        replace_with_activation(n, op_kind::hard_swish, x, {hs});
        break;
      }
      if (node* s = produced_by(g, gate, op_kind::sigmoid); s && s->inputs[0] == x) {
        replace_with_activation(n, op_kind::swish, x, {s});
        break;
      }
    }
  }
}

// Appends `op` to the chain, merging consecutive linear steps. False (chain unchanged) when the chain already
// holds a step of the same kind with other parameters: oneDNN 2.6's kernels then apply the first one's
// parameters to both, so such a chain must not be made.
bool append_post_op(std::vector<post_op>& ops, post_op op) {
  if (op.type == post_op::kind::linear && !ops.empty() && ops.back().type == post_op::kind::linear) {
    post_op merged = ops.back();
    merged.beta = merged.beta * op.alpha + op.beta;
    merged.alpha *= op.alpha;
    for (size_t k = 0; k + 1 < ops.size(); ++k)
      if (ops[k].type == post_op::kind::linear && (ops[k].alpha != merged.alpha || ops[k].beta != merged.beta))
        return false;
    ops.back() = merged;
    return true;
  }
  for (const post_op& have : ops)
    if (have.type == op.type && (have.alpha != op.alpha || have.beta != op.beta)) return false;
  ops.push_back(op);
  return true;
}

// x + x * g becomes x * (g + 1): one pass over x instead of two (the squeeze-excite blocks' residual form).
// The Mul node is rewritten into g + 1 and the Add node into the product, which keeps the order topological.
void factor_residual_gates(graph& g) {
  int one = -1;
  for (node& add : g.nodes) {
    if (add.removed || add.op != op_kind::add || add.inputs.size() != 2) continue;
    for (int side = 0; side < 2; ++side) {
      const int x = add.inputs[1 - side], m = add.inputs[side];
      node* mul = produced_by(g, m, op_kind::mul);
      if (mul == nullptr || sole_consumer(g, m) < 0 || constant_of(g, x)) continue;
      int gate = -1;
      if (mul->inputs[0] == x)
        gate = mul->inputs[1];
      else if (mul->inputs[1] == x)
        gate = mul->inputs[0];
      if (gate < 0 || constant_of(g, gate)) continue;
      if (one < 0) one = add_constant(g, "one", host_tensor{elem::f32, {}, {1.0f}, {}});
      mul->op = op_kind::add;
      mul->inputs = {gate, one};
      add.op = op_kind::mul;
      add.inputs = {x, m};
      break;
    }
  }
}

// MatMul by a constant matrix followed by Add of a constant row vector takes the vector as its bias.
void fold_mat_mul_bias(graph& g) {
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    node& mm = g.nodes[k];
    if (mm.removed || mm.op != op_kind::mat_mul || mm.inputs.size() != 2) continue;
    const host_tensor* w = constant_of(g, mm.inputs[1]);
    if (w == nullptr || w->shape.size() != 2) continue;
    const int m = sole_consumer(g, mm.outputs[0]);
    if (m < 0 || g.nodes[m].op != op_kind::add) continue;
    node& add = g.nodes[m];
    const int other = other_operand(add, mm.outputs[0]);
    const host_tensor* b = constant_of(g, other);
    if (b == nullptr || b->type != elem::f32 || b->size() != w->shape[1] || b->shape.empty() ||
        b->shape.back() != w->shape[1] || b->shape.size() > 2)
      continue;
    mm.inputs.push_back(other);
    mm.outputs[0] = add.outputs[0];
    g.values[mm.outputs[0]].producer = static_cast<int>(k);
    add.removed = true;
  }
}

// Activations and scalar affine steps behind the ops that take post-ops (Conv, ConvTranspose, MatMul) become
// post-ops, after the fusion pattern of each op's unit (op_info::fuse).
void fuse_post_ops(graph& g) {
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    node& c = g.nodes[k];
    if (c.removed || !op_info_of(c.op).takes_post_ops) continue;
    for (;;) {
      const int y = c.outputs[0];
      const int m = sole_consumer(g, y);
      if (m < 0) break;
      node& next = g.nodes[m];
      const fuse_fn fuse = op_info_of(next.op).fuse;
      const std::vector<post_op> ops = fuse != nullptr ? fuse(g, c, next, y) : std::vector<post_op>{};
      if (ops.empty()) break;
      std::vector<post_op> chain = c.post_ops;
      bool fits = true;
      for (const post_op& op : ops) fits = fits && append_post_op(chain, op);
      if (!fits || chain.size() > max_post_ops) break;
      c.post_ops = std::move(chain);
      c.outputs[0] = next.outputs[0];
      g.values[c.outputs[0]].producer = static_cast<int>(k);
      next.removed = true;
    }
  }
}

// Drops nodes whose results nobody reads, and constants nobody reads any more.
void remove_dead(graph& g) {
  std::vector<int> uses(g.values.size(), 0);
  for (int out : g.outputs) ++uses[out];
  for (const node& n : g.nodes)
    if (!n.removed)
      for (int in : n.inputs)
        if (in >= 0) ++uses[in];
  for (size_t k = g.nodes.size(); k-- > 0;) {
    node& n = g.nodes[k];
    if (n.removed || uses[n.outputs[0]] > 0) continue;
    n.removed = true;
    for (int in : n.inputs)
      if (in >= 0) --uses[in];
  }
  for (size_t v = 0; v < g.values.size(); ++v)
    if (uses[v] == 0 && g.values[v].constant) g.values[v].constant.reset();
}

}  // namespace

status fold_graph(graph& g) {
  if (status s = fold_constants(g); !s) return s;
  remove_identities(g);
  fold_into_convolutions(g);
  recognise_activations(g);
  factor_residual_gates(g);
  fold_mat_mul_bias(g);
  fuse_post_ops(g);
  remove_dead(g);
  return {};
}

}  // namespace runner
