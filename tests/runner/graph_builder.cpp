/*
 * Turns test descriptions into in-memory ONNX models. The tensor, attribute and node helpers fill
 * protobuf messages that callers gather in a `model_graph`; `serialize` writes that into a
 * `ModelProto` and returns its bytes, which `build_model` hands to the loader. Models thus enter
 * through the serialized format, with no file on disk. The functions share no state.
 */
#include "tests/runner/graph_builder.h"

#include <gtest/gtest.h>

namespace runner::testing {

// The number of values isn't compared with the shape: {2, 3} needs six, and the caller must supply
// them.
onnx::TensorProto float_tensor(const std::string& name, const std::vector<int64_t>& shape,
                               const std::vector<float>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : shape) t.add_dims(d);
  for (float v : values) t.add_float_data(v);
  return t;
}

onnx::TensorProto int_tensor(const std::string& name, const std::vector<int64_t>& shape,
                             const std::vector<int64_t>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  for (int64_t d : shape) t.add_dims(d);
  for (int64_t v : values) t.add_int64_data(v);
  return t;
}

onnx::AttributeProto attr_i(const std::string& name, int64_t v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(v);
  return a;
}

onnx::AttributeProto attr_f(const std::string& name, float v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::FLOAT);
  a.set_f(v);
  return a;
}

onnx::AttributeProto attr_s(const std::string& name, const std::string& v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::STRING);
  a.set_s(v);
  return a;
}

onnx::AttributeProto attr_ints(const std::string& name, const std::vector<int64_t>& v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a.add_ints(x);
  return a;
}

onnx::NodeProto make_node(const std::string& op, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const std::vector<onnx::AttributeProto>& attrs) {
  onnx::NodeProto n;
  n.set_op_type(op);
  // Named after the first output, so "Conv" writing "y" becomes "Conv_y". Nodes of one op stay
  // distinct only while their first outputs differ; tests that look nodes up by name may set their
  // own.
  n.set_name(op + "_" + (outputs.empty() ? std::string("node") : outputs[0]));
  for (const auto& i : inputs) n.add_input(i);
  for (const auto& o : outputs) n.add_output(o);
  for (const auto& a : attrs) *n.add_attribute() = a;
  return n;
}

std::string serialize(const model_graph& net) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  auto* op = m.add_opset_import();
  op->set_domain("");
  op->set_version(net.opset);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("test");
  for (const auto& [name, shape] : net.inputs) {
    onnx::ValueInfoProto* in = g->add_input();
    in->set_name(name);
    auto* tt = in->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : shape) {
      auto* dim = tt->mutable_shape()->add_dim();
      // Any negative size, not just -1, becomes a symbolic dimension; 0 stays a fixed size.
      if (d >= 0)
        dim->set_dim_value(d);
      else
        dim->set_dim_param("free");
    }
  }
  // Initializers aren't repeated among the graph inputs, which makes them constants a caller can't
  // override.
  for (const auto& t : net.initializers) *g->add_initializer() = t;
  for (const auto& n : net.nodes) *g->add_node() = n;
  for (const auto& o : net.outputs) g->add_output()->set_name(o);
  return m.SerializeAsString();
}

std::unique_ptr<Model> build_model(const model_graph& net) {
  result<std::unique_ptr<Model>> loaded = Model::load_bytes(serialize(net));
  // An ASSERT_ macro can't be used in a function that returns a value, so a failure is recorded
  // here and the caller must check for null.
  EXPECT_TRUE(succeeded(loaded.why()));
  return loaded ? std::move(loaded).value() : nullptr;
}

std::vector<float> pseudo_random(size_t count, uint32_t seed) {
  std::vector<float> v(count);
  uint32_t s = seed * 2654435761u + 12345u;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly: 0 gives -1, 2^23 gives 0, and the largest, 2^24 - 1,
    // stays just below 1.
    x = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  return v;
}

}  // namespace runner::testing
