// ONNX ModelProto -> runner graph. Everything read from the file is checked: element types, tensor sizes against
// their dims, node inputs against the values produced before them, attributes against each op's rules.
//
// The file is read in the protocol buffer wire format directly (runner/wire_format.h), over the caller's bytes: a
// tensor's values are copied once, from the file's bytes into the host tensor that keeps them, where a parsed
// message would hold a copy of its own first. Fields are read as the generated parser reads them: an unknown field
// or one of an unexpected wire type is skipped, a singular field given twice keeps its last value, a message field
// given twice is the merge of both, and packed and unpacked repeated values are both taken.
#include "runner/loader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>
#include <type_traits>
#include <unordered_map>

#include "runner/ops/op.h"
#include "runner/wire_format.h"

namespace runner {
namespace {

using wire::field;
using wire::wire_type;

// The most elements a single tensor of the file may hold; larger claims are treated as corrupt.
constexpr int64_t max_tensor_elements = int64_t{1} << 31;

const char* const malformed = "not a valid ONNX model (the protobuf data is truncated or corrupt)";

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// ONNX's element type numbers (TensorProto.DataType) the runner reads.
enum element_type : int32_t { onnx_float = 1, onnx_int32 = 6, onnx_int64 = 7, onnx_double = 11 };
// AttributeProto.AttributeType: the kinds the runner reads, and the highest number the format defines.
enum attribute_type : int32_t {
  attr_float = 1,
  attr_int = 2,
  attr_string = 3,
  attr_tensor = 4,
  attr_floats = 6,
  attr_ints = 7,
  attr_type_last = 14
};

bool is_bytes(const field& f) { return f.type == wire_type::bytes; }
bool is_varint(const field& f) { return f.type == wire_type::varint; }

// TensorProto, as far as the runner reads it.
struct tensor_message {
  std::string_view name;
  std::vector<int64_t> dims;
  int32_t data_type = 0;
  std::string_view raw;
  bool has_raw = false;
  std::vector<float> float_data;
  std::vector<int32_t> int32_data;
  std::vector<int64_t> int64_data;
  std::vector<double> double_data;
  bool located_externally = false;  // data_location EXTERNAL
  bool external_entries = false;    // any external_data entry
};

// Merges the TensorProto `bytes` into `t`; false when they are malformed.
bool parse_tensor(std::string_view bytes, tensor_message& t) {
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    bool ok = true;
    switch (f.number) {
      case 1: ok = wire::append_repeated(f, t.dims); break;
      case 2:
        if (is_varint(f)) t.data_type = static_cast<int32_t>(f.integer);
        break;
      case 4: ok = wire::append_repeated(f, t.float_data); break;
      case 5: ok = wire::append_repeated(f, t.int32_data); break;
      case 7: ok = wire::append_repeated(f, t.int64_data); break;
      case 8:
        if (is_bytes(f)) t.name = f.data;
        break;
      case 9:
        if (is_bytes(f)) {
          t.raw = f.data;
          t.has_raw = true;
        }
        break;
      case 10: ok = wire::append_repeated(f, t.double_data); break;
      case 13:
        if (is_bytes(f)) t.external_entries = true;
        break;
      case 14:
        // An enum (DEFAULT 0, EXTERNAL 1): a number it does not define is no value of the field.
        if (is_varint(f) && (static_cast<int32_t>(f.integer) == 0 || static_cast<int32_t>(f.integer) == 1))
          t.located_externally = static_cast<int32_t>(f.integer) == 1;
        break;
      default: break;
    }
    if (!ok) return false;
  }
  return !in.failed();
}

// Makes the pages of a large fresh buffer in one call rather than one fault at a time.
void prefault(void* data, size_t bytes) {
  constexpr uintptr_t page = 4096;
  if (bytes < (size_t{64} << 10)) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Copies the `count` values of a tensor stored as `Stored` into `out` as `Target`, from its raw bytes (little
// endian, as ONNX writes them) or from its typed field. The count is checked against what the file holds before
// anything is allocated: the dims are the file's claim.
template <typename Stored, typename Target, typename SizeError>
status copy_values(std::string_view raw, bool has_raw, std::vector<Stored>& field_values, int64_t count,
                   std::vector<Target>& out, SizeError size_error) {
  if (has_raw && raw.size() != static_cast<size_t>(count) * sizeof(Stored)) {
    return size_error(static_cast<int64_t>(raw.size() / sizeof(Stored)));
  }
  if (!has_raw && static_cast<int64_t>(field_values.size()) != count)
    return size_error(static_cast<int64_t>(field_values.size()));
  if (!has_raw) {
    if constexpr (std::is_same_v<Stored, Target>) {
      out = std::move(field_values);
    } else {
      out.assign(field_values.begin(), field_values.end());
    }
    return {};
  }
  out.reserve(static_cast<size_t>(count));
  prefault(out.data(), static_cast<size_t>(count) * sizeof(Target));
  out.resize(static_cast<size_t>(count));
  if constexpr (std::is_same_v<Stored, Target>) {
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

// Whether `raw` holds exactly `count` values of T, aligned for T, so that it can be read in place.
template <typename T>
bool raw_view_fits(std::string_view raw, int64_t count) {
  return raw.size() == static_cast<size_t>(count) * sizeof(T) &&
         reinterpret_cast<uintptr_t>(raw.data()) % alignof(T) == 0;
}

// Converts a TensorProto to a host tensor. Float, double (narrowed), int32 and int64 are accepted. The typed values
// of `t` are moved out. With `keep` (what keeps the bytes mapped), float values stored raw and aligned are read where
// they lie, not copied.
status tensor_from_message(tensor_message& t, host_tensor& out, const std::shared_ptr<const void>& keep) {
  const std::string name = quoted(t.name);
  if (t.located_externally || t.external_entries)
    return fail("tensor " + name + " keeps its data in an external file, which is not supported");
  out.shape.clear();
  // The non-zero dims are bounded together even when a zero dim makes the tensor empty: kernels still loop over
  // the others (a Softmax over an empty tensor of dims 2^31 x 0 x 2^62 would otherwise fold forever).
  int64_t count = 1;
  int64_t extent = 1;
  for (int64_t d : t.dims) {
    if (d < 0 || (d > 0 && extent > max_tensor_elements / d)) {
      return fail("tensor " + name + " has a negative or oversized dim");
    }
    if (d > 0) extent *= d;
    count *= d;
    out.shape.push_back(d);
  }
  auto size_error = [&](int64_t got) {
    return fail("tensor " + name + " holds " + std::to_string(got) + " values where its dims need " +
                std::to_string(count));
  };
  const auto floats_from = [&](auto& field_values) {
    std::vector<float> values;
    const status s = copy_values(t.raw, t.has_raw, field_values, count, values, size_error);
    out.f = std::move(values);
    return s;
  };
  switch (t.data_type) {
    case onnx_float:
      out.type = elem::f32;
      if (keep && t.has_raw && raw_view_fits<float>(t.raw, count)) {
        out.f = float_values(reinterpret_cast<const float*>(t.raw.data()), static_cast<size_t>(count), keep);
        return {};
      }
      return floats_from(t.float_data);
    case onnx_double:
      out.type = elem::f32;  // narrowed
      return floats_from(t.double_data);
    case onnx_int64: out.type = elem::i64; return copy_values(t.raw, t.has_raw, t.int64_data, count, out.i, size_error);
    case onnx_int32:
      out.type = elem::i64;  // widened
      return copy_values(t.raw, t.has_raw, t.int32_data, count, out.i, size_error);
    default:
      return fail("tensor " + name + " has element type " + std::to_string(t.data_type) +
                  "; only float, double, int32 and int64 are supported");
  }
}

// A TensorProto given as the parts of its field, merged in order.
status tensor_from_parts(const std::vector<std::string_view>& parts, host_tensor& out,
                         const std::shared_ptr<const void>& keep) {
  tensor_message t;
  for (std::string_view part : parts)
    if (!parse_tensor(part, t)) return fail(malformed);
  return tensor_from_message(t, out, keep);
}

// `keep` as for tensor_from_message.
status attribute_from_bytes(std::string_view bytes, std::string& name, attribute& out,
                            const std::shared_ptr<const void>& keep) {
  int32_t type = 0;
  std::vector<std::string_view> tensor_parts;
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    bool ok = true;
    switch (f.number) {
      case 1:
        if (is_bytes(f)) name.assign(f.data);
        break;
      case 20:
        // An enum: a number it does not define is no value of the field.
        if (is_varint(f) && static_cast<int32_t>(f.integer) >= 0 && static_cast<int32_t>(f.integer) <= attr_type_last)
          type = static_cast<int32_t>(f.integer);
        break;
      case 2:
        if (f.type == wire_type::fixed32) out.f = wire::float_of(f.integer);
        break;
      case 3:
        if (is_varint(f)) out.i = static_cast<int64_t>(f.integer);
        break;
      case 4:
        if (is_bytes(f)) out.s.assign(f.data);
        break;
      case 5:
        if (is_bytes(f)) tensor_parts.push_back(f.data);
        break;
      case 7: ok = wire::append_repeated(f, out.floats); break;
      case 8: ok = wire::append_repeated(f, out.ints); break;
      default: break;
    }
    if (!ok) return fail(malformed);
  }
  if (in.failed()) return fail(malformed);
  switch (type) {
    case attr_float: out.type = attribute::kind::f; break;
    case attr_int: out.type = attribute::kind::i; break;
    case attr_string: out.type = attribute::kind::s; break;
    case attr_floats: out.type = attribute::kind::floats; break;
    case attr_ints: out.type = attribute::kind::ints; break;
    case attr_tensor: out.type = attribute::kind::tensor; return tensor_from_parts(tensor_parts, out.t, keep);
    default: return fail("attribute " + quoted(name) + " has a type the runner does not read");
  }
  // Only the value of the attribute's type is kept, as a parsed message would give no other.
  if (out.type != attribute::kind::f) out.f = 0;
  if (out.type != attribute::kind::i) out.i = 0;
  if (out.type != attribute::kind::s) out.s.clear();
  if (out.type != attribute::kind::floats) out.floats.clear();
  if (out.type != attribute::kind::ints) out.ints.clear();
  return {};
}

// NodeProto, as far as the runner reads it.
struct node_message {
  std::vector<std::string_view> input;
  std::vector<std::string_view> output;
  std::string_view name;
  std::string_view op_type;
  std::string_view domain;
  std::vector<std::string_view> attributes;
};

bool parse_node(std::string_view bytes, node_message& n) {
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    if (!is_bytes(f)) continue;
    switch (f.number) {
      case 1: n.input.push_back(f.data); break;
      case 2: n.output.push_back(f.data); break;
      case 3: n.name = f.data; break;
      case 4: n.op_type = f.data; break;
      case 5: n.attributes.push_back(f.data); break;
      case 7: n.domain = f.data; break;
      default: break;
    }
  }
  return !in.failed();
}

// ValueInfoProto: the name and, when its type is a tensor, the element type and dims (-1 where free).
struct value_info_message {
  std::string_view name;
  bool tensor = false;
  int32_t elem_type = 0;
  bool has_shape = false;
  std::vector<int64_t> dims;
};

// TensorShapeProto.Dimension: its value when dim_value is the last of its oneof given, else -1.
bool parse_dimension(std::string_view bytes, int64_t& dim) {
  bool has_value = false;
  int64_t value = 0;
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    if (f.number == 1 && is_varint(f)) {
      has_value = true;
      value = static_cast<int64_t>(f.integer);
    } else if (f.number == 2 && is_bytes(f)) {
      has_value = false;
    }
  }
  dim = has_value && value > 0 ? value : -1;
  return !in.failed();
}

bool parse_shape(std::string_view bytes, value_info_message& v) {
  v.has_shape = true;
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    if (f.number != 1 || !is_bytes(f)) continue;
    int64_t dim = -1;
    if (!parse_dimension(f.data, dim)) return false;
    v.dims.push_back(dim);
  }
  return !in.failed();
}

bool parse_tensor_type(std::string_view bytes, value_info_message& v) {
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    if (f.number == 1 && is_varint(f)) v.elem_type = static_cast<int32_t>(f.integer);
    if (f.number == 2 && is_bytes(f) && !parse_shape(f.data, v)) return false;
  }
  return !in.failed();
}

// TypeProto: its value is a oneof, so a later member of another kind clears the tensor type read before it.
bool parse_type(std::string_view bytes, value_info_message& v) {
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    if (!is_bytes(f)) continue;
    if (f.number == 1) {
      if (!v.tensor) v = value_info_message{v.name, true, 0, false, {}};
      if (!parse_tensor_type(f.data, v)) return false;
    } else if (f.number == 4 || f.number == 5 || (f.number >= 7 && f.number <= 9)) {
      v = value_info_message{v.name, false, 0, false, {}};
    }
  }
  return !in.failed();
}

bool parse_value_info(std::string_view bytes, value_info_message& v) {
  wire::reader in(bytes);
  field f;
  std::vector<std::string_view> type_parts;
  while (in.next(f)) {
    if (f.number == 1 && is_bytes(f)) v.name = f.data;
    if (f.number == 2 && is_bytes(f)) type_parts.push_back(f.data);
  }
  if (in.failed()) return false;
  for (std::string_view part : type_parts)
    if (!parse_type(part, v)) return false;
  return true;
}

// GraphProto's repeated fields (all the runner reads of it); a graph given twice is both graphs' fields in order.
struct graph_message {
  std::vector<std::string_view> nodes;
  std::vector<std::string_view> initializers;
  std::vector<std::string_view> inputs;
  std::vector<std::string_view> outputs;
  bool sparse_initializers = false;
};

bool parse_graph(std::string_view bytes, graph_message& g) {
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    if (!is_bytes(f)) continue;
    switch (f.number) {
      case 1: g.nodes.push_back(f.data); break;
      case 5: g.initializers.push_back(f.data); break;
      case 11: g.inputs.push_back(f.data); break;
      case 12: g.outputs.push_back(f.data); break;
      case 15: g.sparse_initializers = true; break;
      default: break;
    }
  }
  return !in.failed();
}

// ModelProto: the opsets it imports and its graph.
struct model_message {
  std::vector<std::pair<std::string_view, int64_t>> opsets;  // domain, version
  bool has_graph = false;
  graph_message graph;
};

bool parse_opset(std::string_view bytes, std::pair<std::string_view, int64_t>& opset) {
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    if (f.number == 1 && is_bytes(f)) opset.first = f.data;
    if (f.number == 2 && is_varint(f)) opset.second = static_cast<int64_t>(f.integer);
  }
  return !in.failed();
}

bool parse_model(std::string_view bytes, model_message& m) {
  wire::reader in(bytes);
  field f;
  while (in.next(f)) {
    if (!is_bytes(f)) continue;
    if (f.number == 8) {
      std::pair<std::string_view, int64_t> opset{{}, 0};
      if (!parse_opset(f.data, opset)) return false;
      m.opsets.push_back(opset);
    } else if (f.number == 7) {
      m.has_graph = true;
      if (!parse_graph(f.data, m.graph)) return false;
    }
  }
  return !in.failed();
}

}  // namespace

namespace {

// The graph being read, with its values by name.
struct graph_reader {
  graph& g;
  std::unordered_map<std::string, int> by_name;
  std::shared_ptr<const void> keep;  // what keeps the bytes mapped, when initializers may be read in place

  int add_value(const std::string& name) {
    g.values.push_back(value{name, std::nullopt, -1});
    const int v = static_cast<int>(g.values.size()) - 1;
    by_name[name] = v;
    return v;
  }
};

status read_opset(const model_message& model, graph& g) {
  for (const auto& [domain, version] : model.opsets)
    if (domain.empty() || domain == "ai.onnx") g.opset = version;
  if (g.opset <= 0) return fail("the model imports no opset of the default ONNX domain");
  if (!model.has_graph) return fail("the model has no graph");
  return {};
}

status read_initializers(const graph_message& gp, graph_reader& r) {
  for (std::string_view bytes : gp.initializers) {
    tensor_message t;
    if (!parse_tensor(bytes, t)) return fail(malformed);
    const std::string name(t.name);
    if (r.by_name.count(name)) return fail("initializer " + quoted(name) + " is defined twice");
    host_tensor h;
    if (status s = tensor_from_message(t, h, r.keep); !s) return s;
    r.g.values[r.add_value(name)].constant = std::move(h);
  }
  if (gp.sparse_initializers) return fail("sparse initializers are not supported");
  return {};
}

status read_inputs(const graph_message& gp, graph_reader& r) {
  for (std::string_view bytes : gp.inputs) {
    value_info_message in;
    if (!parse_value_info(bytes, in)) return fail(malformed);
    const std::string name(in.name);
    if (r.by_name.count(name)) continue;  // an initializer listed as an input: a constant here
    if (!in.tensor) return fail("input " + quoted(name) + " is not a tensor");
    if (in.elem_type != onnx_float)
      return fail("input " + quoted(name) + " has element type " + std::to_string(in.elem_type) +
                  "; only float inputs are supported");
    graph_input gi;
    gi.value = r.add_value(name);
    if (in.has_shape) gi.dims = std::move(in.dims);
    r.g.inputs.push_back(std::move(gi));
  }
  return {};
}

// A node's operation, attributes and output, and its input count against the op's arity. Its inputs are resolved
// once every node's output is known (resolve_inputs).
status read_node(const node_message& np, graph_reader& r, node& n) {
  n.name = std::string(!np.name.empty() ? np.name : (!np.output.empty() ? np.output[0] : "(unnamed)"));
  if (!np.domain.empty() && np.domain != "ai.onnx")
    return fail("node " + quoted(n.name) + ": operation " + std::string(np.domain) + "." + std::string(np.op_type) +
                " is not supported");
  const auto kind = op_kind_from_name(np.op_type);
  if (!kind) return fail("node " + quoted(n.name) + ": operation " + quoted(np.op_type) + " is not supported");
  n.op = *kind;
  const op_info& info = op_info_of(n.op);
  for (std::string_view bytes : np.attributes) {
    attribute attr;
    std::string name;
    if (status s = attribute_from_bytes(bytes, name, attr, r.keep); !s) return std::move(s).within(n.label() + ": ");
    n.attrs[name] = std::move(attr);
  }
  const bool unused_indices = info.indices_output && np.output.size() == 2 && np.output[1].empty();
  if ((np.output.size() != 1 && !unused_indices) || np.output[0].empty())
    return fail(n.label() + ": expects exactly one output");
  const std::string output(np.output[0]);
  if (r.by_name.count(output)) return fail(n.label() + ": output " + quoted(output) + " is already defined");
  n.outputs.push_back(r.add_value(output));
  const auto present = static_cast<size_t>(
      std::count_if(np.input.begin(), np.input.end(), [](std::string_view s) { return !s.empty(); }));
  if (np.input.size() > info.inputs.max_at(r.g.opset) || present < info.inputs.min_at(r.g.opset))
    return fail(n.label() + ": wrong number of inputs (" + std::to_string(np.input.size()) + ")");
  return {};
}

// The node's inputs as value indices (-1 for an absent optional one), then the op's attribute check.
status resolve_inputs(const node_message& np, const graph_reader& r, node& n) {
  const size_t required = op_info_of(n.op).inputs.min_at(r.g.opset);
  for (size_t i = 0; i < np.input.size(); ++i) {
    const std::string in(np.input[i]);
    if (in.empty()) {
      if (i < required) return fail(n.label() + ": required input " + std::to_string(i) + " is absent");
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

status read_outputs(const graph_message& gp, graph_reader& r) {
  for (std::string_view bytes : gp.outputs) {
    value_info_message out;
    if (!parse_value_info(bytes, out)) return fail(malformed);
    auto it = r.by_name.find(std::string(out.name));
    if (it == r.by_name.end()) return fail("output " + quoted(out.name) + " is not produced by any node");
    r.g.outputs.push_back(it->second);
  }
  if (r.g.outputs.empty()) return fail("the graph has no outputs");
  return {};
}

status read_nodes(const graph_message& gp, graph_reader& r) {
  std::vector<node_message> messages(gp.nodes.size());
  for (size_t k = 0; k < gp.nodes.size(); ++k)
    if (!parse_node(gp.nodes[k], messages[k])) return fail(malformed);
  std::vector<node> nodes(gp.nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k)
    if (status s = read_node(messages[k], r, nodes[k]); !s) return s;
  for (size_t k = 0; k < nodes.size(); ++k)
    if (status s = resolve_inputs(messages[k], r, nodes[k]); !s) return s;
  if (status s = sort_topologically(nodes, r.g); !s) return s;
  return constants_from_nodes(r.g);
}

}  // namespace

status load_graph(std::string_view bytes, graph& g, std::shared_ptr<const void> keep) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return fail("model file too large");
  model_message model;
  if (bytes.empty() || !parse_model(bytes, model)) return fail(malformed);
  g = graph{};
  if (status s = read_opset(model, g); !s) return s;
  graph_reader r{g, {}, std::move(keep)};
  if (status s = read_initializers(model.graph, r); !s) return s;
  if (status s = read_inputs(model.graph, r); !s) return s;
  if (status s = read_nodes(model.graph, r); !s) return s;
  return read_outputs(model.graph, r);
}

}  // namespace runner
