// ONNX ModelProto -> runner graph. Everything read from the file is checked: element types, tensor sizes against
// their dims, node inputs against the values produced before them, attributes against each op's rules.
#include <google/protobuf/stubs/logging.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>
#include <type_traits>
#include <unordered_map>

#include "runner/loader.h"
#include "runner/ops/op.h"

namespace runner {
namespace {

// The most elements a single tensor of the file may hold; larger claims are treated as corrupt.
constexpr int64_t max_tensor_elements = int64_t{1} << 31;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Minimum number of (present) inputs of each op kind.
size_t min_inputs(op_kind op, int64_t opset) {
  switch (op) {
    case op_kind::conv:
    case op_kind::conv_transpose:
    case op_kind::add:
    case op_kind::sub:
    case op_kind::mul:
    case op_kind::div:
    case op_kind::pow:
    case op_kind::reshape:
    case op_kind::mat_mul:
      return 2;
    case op_kind::batch_normalization:
      return 5;
    case op_kind::resize:
      return 2;
    case op_kind::slice:
      return opset < 10 ? 1 : 3;
    case op_kind::unsqueeze:
      return opset < 13 ? 1 : 2;
    case op_kind::constant:
      return 0;
    default:
      return 1;
  }
}

size_t max_inputs(op_kind op, int64_t opset) {
  switch (op) {
    case op_kind::conv:
    case op_kind::conv_transpose:
      return 3;
    case op_kind::batch_normalization:
      return 5;
    case op_kind::add:
    case op_kind::sub:
    case op_kind::mul:
    case op_kind::div:
    case op_kind::pow:
    case op_kind::reshape:
    case op_kind::mat_mul:
      return 2;
    case op_kind::clip:
      return opset < 11 ? 1 : 3;
    case op_kind::resize:
      return opset < 11 ? 2 : 4;
    case op_kind::slice:
      return opset < 10 ? 1 : 5;
    case op_kind::squeeze:
    case op_kind::unsqueeze:
      return opset < 13 ? 1 : 2;
    case op_kind::concat:
      return 1 << 16;
    case op_kind::constant:
      return 0;
    default:
      return 1;
  }
}

// Copies the `count` values of a tensor stored as `Stored` into `out` as `Target`, from its raw bytes (little
// endian, as ONNX writes them) or from its typed field. The count is checked against what the file holds before
// anything is allocated: the dims are the file's claim.
template <typename Stored, typename Field, typename Target, typename SizeError>
bool copy_values(const std::string& raw, bool has_raw, const Field& field, int64_t count, std::vector<Target>& out,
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
  return true;
}

}  // namespace

// Converts a TensorProto to a host tensor. Float, double (narrowed), int32 and int64 are accepted.
bool tensor_from_proto(const onnx::TensorProto& t, host_tensor& out, std::string& error) {
  const std::string name = quoted(t.name());
  if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0) {
    error = "tensor " + name + " keeps its data in an external file, which is not supported";
    return false;
  }
  out.shape.clear();
  // The non-zero dims are bounded together even when a zero dim makes the tensor empty: kernels still loop over
  // the others (a Softmax over an empty tensor of dims 2^31 x 0 x 2^62 would otherwise fold forever).
  int64_t count = 1;
  int64_t extent = 1;
  for (int64_t d : t.dims()) {
    if (d < 0 || (d > 0 && extent > max_tensor_elements / d)) {
      error = "tensor " + name + " has a negative or oversized dim";
      return false;
    }
    if (d > 0) extent *= d;
    count *= d;
    out.shape.push_back(d);
  }
  const std::string& raw = t.raw_data();
  const bool has_raw = t.has_raw_data();
  auto size_error = [&](int64_t got) {
    error = "tensor " + name + " holds " + std::to_string(got) + " values where its dims need " +
            std::to_string(count);
    return false;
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
      error = "tensor " + name + " has element type " + std::to_string(t.data_type()) +
              "; only float, double, int32 and int64 are supported";
      return false;
  }
}

namespace {

bool attribute_from_proto(const onnx::AttributeProto& a, attribute& out, std::string& error) {
  switch (a.type()) {
    case onnx::AttributeProto::FLOAT:
      out.type = attribute::kind::f;
      out.f = a.f();
      return true;
    case onnx::AttributeProto::INT:
      out.type = attribute::kind::i;
      out.i = a.i();
      return true;
    case onnx::AttributeProto::STRING:
      out.type = attribute::kind::s;
      out.s = a.s();
      return true;
    case onnx::AttributeProto::FLOATS:
      out.type = attribute::kind::floats;
      out.floats.assign(a.floats().begin(), a.floats().end());
      return true;
    case onnx::AttributeProto::INTS:
      out.type = attribute::kind::ints;
      out.ints.assign(a.ints().begin(), a.ints().end());
      return true;
    case onnx::AttributeProto::TENSOR:
      out.type = attribute::kind::tensor;
      return tensor_from_proto(a.t(), out.t, error);
    default:
      error = "attribute " + quoted(a.name()) + " has a type the runner does not read";
      return false;
  }
}

// The tensor of a Constant node, from whichever value attribute it uses.
bool constant_value(node& n, host_tensor& out, std::string& error) {
  for (auto& [key, a] : n.attrs) {
    if (key == "value" && a.type == attribute::kind::tensor) {
      out = std::move(a.t);
      return true;
    }
    if (key == "value_float" && a.type == attribute::kind::f) {
      out = host_tensor{elem::f32, {}, {a.f}, {}};
      return true;
    }
    if (key == "value_floats" && a.type == attribute::kind::floats) {
      out = host_tensor{elem::f32, {static_cast<int64_t>(a.floats.size())}, a.floats, {}};
      return true;
    }
    if (key == "value_int" && a.type == attribute::kind::i) {
      out = host_tensor{elem::i64, {}, {}, {a.i}};
      return true;
    }
    if (key == "value_ints" && a.type == attribute::kind::ints) {
      out = host_tensor{elem::i64, {static_cast<int64_t>(a.ints.size())}, {}, a.ints};
      return true;
    }
  }
  error = n.label() + ": no value attribute the runner reads";
  return false;
}

void silence_protobuf() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  });
}

}  // namespace

bool load_graph(std::string_view bytes, graph& g, std::string& error) {
  silence_protobuf();
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    error = "model file too large";
    return false;
  }
  onnx::ModelProto model;
  if (bytes.empty() || !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    error = "not a valid ONNX model (the protobuf data is truncated or corrupt)";
    return false;
  }
  g = graph{};
  for (const auto& op : model.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") g.opset = op.version();
  if (g.opset <= 0) {
    error = "the model imports no opset of the default ONNX domain";
    return false;
  }
  if (!model.has_graph()) {
    error = "the model has no graph";
    return false;
  }
  const onnx::GraphProto& gp = model.graph();
  std::unordered_map<std::string, int> by_name;
  auto add_value = [&](const std::string& name) {
    g.values.push_back(value{name, std::nullopt, -1});
    const int v = static_cast<int>(g.values.size()) - 1;
    by_name[name] = v;
    return v;
  };

  for (const onnx::TensorProto& t : gp.initializer()) {
    if (by_name.count(t.name())) {
      error = "initializer " + quoted(t.name()) + " is defined twice";
      return false;
    }
    host_tensor h;
    if (!tensor_from_proto(t, h, error)) return false;
    g.values[add_value(t.name())].constant = std::move(h);
  }
  if (gp.sparse_initializer_size() > 0) {
    error = "sparse initializers are not supported";
    return false;
  }
  for (const onnx::ValueInfoProto& in : gp.input()) {
    if (by_name.count(in.name())) continue;  // an initializer listed as an input: a constant here
    const auto& type = in.type();
    if (!type.has_tensor_type()) {
      error = "input " + quoted(in.name()) + " is not a tensor";
      return false;
    }
    if (type.tensor_type().elem_type() != onnx::TensorProto::FLOAT) {
      error = "input " + quoted(in.name()) + " has element type " + std::to_string(type.tensor_type().elem_type()) +
              "; only float inputs are supported";
      return false;
    }
    graph_input gi;
    gi.value = add_value(in.name());
    if (type.tensor_type().has_shape()) {
      for (const auto& d : type.tensor_type().shape().dim())
        gi.dims.push_back(d.has_dim_value() && d.dim_value() > 0 ? d.dim_value() : -1);
    }
    g.inputs.push_back(std::move(gi));
  }

  // Nodes: outputs are named once; inputs are resolved once every node's outputs are known, then sorted.
  std::vector<node> nodes;
  nodes.reserve(gp.node_size());
  for (const onnx::NodeProto& np : gp.node()) {
    node n;
    n.name = !np.name().empty() ? np.name() : (np.output_size() > 0 ? np.output(0) : std::string("(unnamed)"));
    if (!np.domain().empty() && np.domain() != "ai.onnx") {
      error = "node " + quoted(n.name) + ": operation " + np.domain() + "." + np.op_type() + " is not supported";
      return false;
    }
    const auto kind = op_kind_from_name(np.op_type());
    if (!kind) {
      error = "node " + quoted(n.name) + ": operation " + quoted(np.op_type()) + " is not supported";
      return false;
    }
    n.op = *kind;
    for (const onnx::AttributeProto& a : np.attribute()) {
      attribute attr;
      if (!attribute_from_proto(a, attr, error)) {
        error = n.label() + ": " + error;
        return false;
      }
      n.attrs[a.name()] = std::move(attr);
    }
    if (np.output_size() != 1 || np.output(0).empty()) {
      if (!(n.op == op_kind::max_pool && np.output_size() == 2 && np.output(1).empty())) {
        error = n.label() + ": expects exactly one output";
        return false;
      }
    }
    if (by_name.count(np.output(0))) {
      error = n.label() + ": output " + quoted(np.output(0)) + " is already defined";
      return false;
    }
    n.outputs.push_back(add_value(np.output(0)));
    const size_t present = std::count_if(np.input().begin(), np.input().end(), [](const std::string& s) { return !s.empty(); });
    if (static_cast<size_t>(np.input_size()) > max_inputs(n.op, g.opset) || present < min_inputs(n.op, g.opset)) {
      error = n.label() + ": wrong number of inputs (" + std::to_string(np.input_size()) + ")";
      return false;
    }
    nodes.push_back(std::move(n));
  }
  for (int k = 0; k < gp.node_size(); ++k) {
    const onnx::NodeProto& np = gp.node(k);
    node& n = nodes[k];
    for (int i = 0; i < np.input_size(); ++i) {
      const std::string& in = np.input(i);
      if (in.empty()) {
        if (i < static_cast<int>(min_inputs(n.op, g.opset))) {
          error = n.label() + ": required input " + std::to_string(i) + " is absent";
          return false;
        }
        n.inputs.push_back(-1);
        continue;
      }
      auto it = by_name.find(in);
      if (it == by_name.end()) {
        error = n.label() + ": input " + quoted(in) + " is neither a graph input, an initializer nor a node output";
        return false;
      }
      n.inputs.push_back(it->second);
    }
    if (!op_info_of(n.op).check(n, g.opset, error)) return false;
  }

  // Topological order (Kahn), keeping the file's order among ready nodes.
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
  if (order.size() != nodes.size()) {
    error = "the graph has a cycle";
    return false;
  }
  for (int k : order) g.nodes.push_back(std::move(nodes[k]));

  // Constant nodes become constants.
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    node& n = g.nodes[k];
    g.values[n.outputs[0]].producer = static_cast<int>(k);
    if (n.op != op_kind::constant) continue;
    host_tensor t;
    if (!constant_value(n, t, error)) return false;
    g.values[n.outputs[0]].constant = std::move(t);
    g.values[n.outputs[0]].producer = -1;
    n.removed = true;
  }

  for (const onnx::ValueInfoProto& out : gp.output()) {
    auto it = by_name.find(out.name());
    if (it == by_name.end()) {
      error = "output " + quoted(out.name()) + " is not produced by any node";
      return false;
    }
    g.outputs.push_back(it->second);
  }
  if (g.outputs.empty()) {
    error = "the graph has no outputs";
    return false;
  }
  return true;
}

}  // namespace runner
