// ONNX ModelProto -> runner graph. Everything read from the file is checked: element types, tensor sizes against
// their dims, node inputs against the values produced before them, attributes against each op's rules.
#include "runner/loader.h"

#include <google/protobuf/stubs/logging.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>
#include <type_traits>
#include <unordered_map>

#include "runner/ops/op.h"

namespace runner {
namespace {

// The most elements a single tensor of the file may hold; larger claims are treated as corrupt.
constexpr int64_t max_tensor_elements = int64_t{1} << 31;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Copies the `count` values of a tensor stored as `Stored` into `out` as `Target`, from its raw bytes (little
// endian, as ONNX writes them) or from its typed field. The count is checked against what the file holds before
// anything is allocated: the dims are the file's claim.
template <typename Stored, typename Field, typename Target, typename SizeError>
status copy_values(const std::string& raw, bool has_raw, const Field& field, int64_t count, std::vector<Target>& out,
                   SizeError size_error) {
  if (has_raw && raw.size() != static_cast<size_t>(count) * sizeof(Stored)) {
    return size_error(static_cast<int64_t>(raw.size() / sizeof(Stored)));
  }
  if (!has_raw && field.size() != count) return size_error(field.size());
  out.resize(static_cast<size_t>(count));
  if (!has_raw) {
    for (int64_t k = 0; k < count; ++k) out[k] = static_cast<Target>(field.Get(static_cast<int>(k)));
  } else if constexpr (std::is_same_v<Stored, Target>) {
    if (count > 0) std::memcpy(out.data(), raw.data(), raw.size());
  } else {
    for (int64_t k = 0; k < count; ++k) {
      Stored v;
      std::memcpy(&v, raw.data() + k * sizeof(Stored), sizeof(Stored));
      out[k] = static_cast<Target>(v);
    }
  }
  return {};
}

}  // namespace

// Converts a TensorProto to a host tensor. Float, double (narrowed), int32 and int64 are accepted.
status tensor_from_proto(const onnx::TensorProto& t, host_tensor& out) {
  const std::string name = quoted(t.name());
  if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0) {
    return fail("tensor " + name + " keeps its data in an external file, which is not supported");
  }
  out.shape.clear();
  // The non-zero dims are bounded together even when a zero dim makes the tensor empty: kernels still loop over
  // the others (a Softmax over an empty tensor of dims 2^31 x 0 x 2^62 would otherwise fold forever).
  int64_t count = 1;
  int64_t extent = 1;
  for (int64_t d : t.dims()) {
    if (d < 0 || (d > 0 && extent > max_tensor_elements / d)) {
      return fail("tensor " + name + " has a negative or oversized dim");
    }
    if (d > 0) extent *= d;
    count *= d;
    out.shape.push_back(d);
  }
  const std::string& raw = t.raw_data();
  const bool has_raw = t.has_raw_data();
  auto size_error = [&](int64_t got) {
    return fail("tensor " + name + " holds " + std::to_string(got) + " values where its dims need " +
                std::to_string(count));
  };
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      out.type = elem::f32;
      return copy_values<float>(raw, has_raw, t.float_data(), count, out.f, size_error);
    case onnx::TensorProto::DOUBLE:
      out.type = elem::f32;  // narrowed
      return copy_values<double>(raw, has_raw, t.double_data(), count, out.f, size_error);
    case onnx::TensorProto::INT64:
      out.type = elem::i64;
      return copy_values<int64_t>(raw, has_raw, t.int64_data(), count, out.i, size_error);
    case onnx::TensorProto::INT32:
      out.type = elem::i64;  // widened
      return copy_values<int32_t>(raw, has_raw, t.int32_data(), count, out.i, size_error);
    default:
      return fail("tensor " + name + " has element type " + std::to_string(t.data_type()) +
                  "; only float, double, int32 and int64 are supported");
  }
}

namespace {

status attribute_from_proto(const onnx::AttributeProto& a, attribute& out) {
  switch (a.type()) {
    case onnx::AttributeProto::FLOAT:
      out.type = attribute::kind::f;
      out.f = a.f();
      return {};
    case onnx::AttributeProto::INT:
      out.type = attribute::kind::i;
      out.i = a.i();
      return {};
    case onnx::AttributeProto::STRING:
      out.type = attribute::kind::s;
      out.s = a.s();
      return {};
    case onnx::AttributeProto::FLOATS:
      out.type = attribute::kind::floats;
      out.floats.assign(a.floats().begin(), a.floats().end());
      return {};
    case onnx::AttributeProto::INTS:
      out.type = attribute::kind::ints;
      out.ints.assign(a.ints().begin(), a.ints().end());
      return {};
    case onnx::AttributeProto::TENSOR: out.type = attribute::kind::tensor; return tensor_from_proto(a.t(), out.t);
    default: return fail("attribute " + quoted(a.name()) + " has a type the runner does not read");
  }
}

void silence_protobuf() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  });
}

}  // namespace

namespace {

// The graph being read, with its values by name.
struct graph_reader {
  graph& g;
  std::unordered_map<std::string, int> by_name;

  int add_value(const std::string& name) {
    g.values.push_back(value{name, std::nullopt, -1});
    const int v = static_cast<int>(g.values.size()) - 1;
    by_name[name] = v;
    return v;
  }
};

status read_opset(const onnx::ModelProto& model, graph& g) {
  for (const auto& op : model.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") g.opset = op.version();
  if (g.opset <= 0) return fail("the model imports no opset of the default ONNX domain");
  if (!model.has_graph()) return fail("the model has no graph");
  return {};
}

status read_initializers(const onnx::GraphProto& gp, graph_reader& r) {
  for (const onnx::TensorProto& t : gp.initializer()) {
    if (r.by_name.count(t.name())) return fail("initializer " + quoted(t.name()) + " is defined twice");
    host_tensor h;
    if (status s = tensor_from_proto(t, h); !s) return s;
    r.g.values[r.add_value(t.name())].constant = std::move(h);
  }
  if (gp.sparse_initializer_size() > 0) return fail("sparse initializers are not supported");
  return {};
}

status read_inputs(const onnx::GraphProto& gp, graph_reader& r) {
  for (const onnx::ValueInfoProto& in : gp.input()) {
    if (r.by_name.count(in.name())) continue;  // an initializer listed as an input: a constant here
    const auto& type = in.type();
    if (!type.has_tensor_type()) return fail("input " + quoted(in.name()) + " is not a tensor");
    if (type.tensor_type().elem_type() != onnx::TensorProto::FLOAT)
      return fail("input " + quoted(in.name()) + " has element type " + std::to_string(type.tensor_type().elem_type()) +
                  "; only float inputs are supported");
    graph_input gi;
    gi.value = r.add_value(in.name());
    if (type.tensor_type().has_shape()) {
      for (const auto& d : type.tensor_type().shape().dim())
        gi.dims.push_back(d.has_dim_value() && d.dim_value() > 0 ? d.dim_value() : -1);
    }
    r.g.inputs.push_back(std::move(gi));
  }
  return {};
}

// A node's operation, attributes and output, and its input count against the op's arity. Its inputs are resolved
// once every node's output is known (resolve_inputs).
status read_node(const onnx::NodeProto& np, graph_reader& r, node& n) {
  n.name = !np.name().empty() ? np.name() : (np.output_size() > 0 ? np.output(0) : std::string("(unnamed)"));
  if (!np.domain().empty() && np.domain() != "ai.onnx")
    return fail("node " + quoted(n.name) + ": operation " + np.domain() + "." + np.op_type() + " is not supported");
  const auto kind = op_kind_from_name(np.op_type());
  if (!kind) return fail("node " + quoted(n.name) + ": operation " + quoted(np.op_type()) + " is not supported");
  n.op = *kind;
  const op_info& info = op_info_of(n.op);
  for (const onnx::AttributeProto& a : np.attribute()) {
    attribute attr;
    if (status s = attribute_from_proto(a, attr); !s) return std::move(s).within(n.label() + ": ");
    n.attrs[a.name()] = std::move(attr);
  }
  const bool unused_indices = info.indices_output && np.output_size() == 2 && np.output(1).empty();
  if ((np.output_size() != 1 && !unused_indices) || np.output(0).empty())
    return fail(n.label() + ": expects exactly one output");
  if (r.by_name.count(np.output(0)))
    return fail(n.label() + ": output " + quoted(np.output(0)) + " is already defined");
  n.outputs.push_back(r.add_value(np.output(0)));
  const auto present = static_cast<size_t>(
      std::count_if(np.input().begin(), np.input().end(), [](const std::string& s) { return !s.empty(); }));
  if (static_cast<size_t>(np.input_size()) > info.inputs.max_at(r.g.opset) || present < info.inputs.min_at(r.g.opset))
    return fail(n.label() + ": wrong number of inputs (" + std::to_string(np.input_size()) + ")");
  return {};
}

// The node's inputs as value indices (-1 for an absent optional one), then the op's attribute check.
status resolve_inputs(const onnx::NodeProto& np, const graph_reader& r, node& n) {
  const size_t required = op_info_of(n.op).inputs.min_at(r.g.opset);
  for (int i = 0; i < np.input_size(); ++i) {
    const std::string& in = np.input(i);
    if (in.empty()) {
      if (static_cast<size_t>(i) < required)
        return fail(n.label() + ": required input " + std::to_string(i) + " is absent");
      n.inputs.push_back(-1);
      continue;
    }
    auto it = r.by_name.find(in);
    if (it == r.by_name.end())
      return fail(n.label() + ": input " + quoted(in) + " is neither a graph input, an initializer nor a node output");
    n.inputs.push_back(it->second);
  }
  return op_info_of(n.op).check(n, r.g.opset);
}

// Puts `nodes` into g.nodes in topological order (Kahn), keeping the file's order among ready nodes.
status sort_topologically(std::vector<node>& nodes, graph& g) {
  std::vector<int> producer(g.values.size(), -1);
  for (size_t k = 0; k < nodes.size(); ++k) producer[nodes[k].outputs[0]] = static_cast<int>(k);
  std::vector<int> waiting(nodes.size(), 0);
  std::vector<std::vector<int>> consumers(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k) {
    for (int v : nodes[k].inputs) {
      if (v >= 0 && producer[v] >= 0) {
        ++waiting[k];
        consumers[producer[v]].push_back(static_cast<int>(k));
      }
    }
  }
  std::vector<int> order;
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
  for (size_t k = 0; k < nodes.size(); ++k)
    if (waiting[k] == 0) ready.push(static_cast<int>(k));
  while (!ready.empty()) {
    const int k = ready.top();
    ready.pop();
    order.push_back(k);
    for (int c : consumers[k])
      if (--waiting[c] == 0) ready.push(c);
  }
  if (order.size() != nodes.size()) return fail("the graph has a cycle");
  for (int k : order) g.nodes.push_back(std::move(nodes[k]));
  return {};
}

// Records each value's producer; Constant nodes become constants.
status constants_from_nodes(graph& g) {
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    node& n = g.nodes[k];
    g.values[n.outputs[0]].producer = static_cast<int>(k);
    if (n.op != op_kind::constant) continue;
    host_tensor t;
    if (status s = constant_value(n, t); !s) return s;
    g.values[n.outputs[0]].constant = std::move(t);
    g.values[n.outputs[0]].producer = -1;
    n.removed = true;
  }
  return {};
}

status read_outputs(const onnx::GraphProto& gp, graph_reader& r) {
  for (const onnx::ValueInfoProto& out : gp.output()) {
    auto it = r.by_name.find(out.name());
    if (it == r.by_name.end()) return fail("output " + quoted(out.name()) + " is not produced by any node");
    r.g.outputs.push_back(it->second);
  }
  if (r.g.outputs.empty()) return fail("the graph has no outputs");
  return {};
}

status read_nodes(const onnx::GraphProto& gp, graph_reader& r) {
  std::vector<node> nodes(gp.node_size());
  for (int k = 0; k < gp.node_size(); ++k)
    if (status s = read_node(gp.node(k), r, nodes[k]); !s) return s;
  for (int k = 0; k < gp.node_size(); ++k)
    if (status s = resolve_inputs(gp.node(k), r, nodes[k]); !s) return s;
  if (status s = sort_topologically(nodes, r.g); !s) return s;
  return constants_from_nodes(r.g);
}

}  // namespace

status load_graph(std::string_view bytes, graph& g) {
  silence_protobuf();
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return fail("model file too large");
  onnx::ModelProto model;
  if (bytes.empty() || !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail("not a valid ONNX model (the protobuf data is truncated or corrupt)");
  g = graph{};
  if (status s = read_opset(model, g); !s) return s;
  const onnx::GraphProto& gp = model.graph();
  graph_reader r{g, {}};
  if (status s = read_initializers(gp, r); !s) return s;
  if (status s = read_inputs(gp, r); !s) return s;
  if (status s = read_nodes(gp, r); !s) return s;
  return read_outputs(gp, r);
}

}  // namespace runner
