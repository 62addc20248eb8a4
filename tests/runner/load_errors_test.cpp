// Models the runner cannot run are refused at load time, with a message naming the cause, and never crash.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/runner/graph_builder.h"

namespace runner::testing {
namespace {

std::string detector_path() { return std::string(OSTREL_MODEL_DIR) + "/ch_PP-OCRv4_det_infer.onnx"; }

// Loads `bytes` and expects a refusal whose message contains `needle`.
void expect_refused(const std::string& bytes, const std::string& needle) {
  // Both the refusal and its text are checked. `needle` may be empty: `find("")` matches at
  // position 0, so such a call asks only for a refusal with some message.
  const result<std::unique_ptr<Model>> loaded = Model::load_bytes(bytes);
  EXPECT_FALSE(loaded);
  const std::string& error = loaded.why().message();
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error.find(needle), std::string::npos) << "message: " << error;
}

// A minimal one-node graph that the tests below copy and then spoil in one place, so that a
// refusal can be put down to that change.
model_graph relu_model() {
  model_graph net;
  net.inputs = {{"x", {1, 2}}};
  net.nodes = {make_node("Relu", {"x"}, {"y"})};
  net.outputs = {"y"};
  return net;
}

TEST(load_errors, corrupt_and_empty_bytes) {
  expect_refused("", "not a valid ONNX model");
  expect_refused(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x01\x02", 10), "not a valid ONNX model");
  std::string noise(4096, '\0');
  // The formula gives the same bytes on each run: 13, 151, 38 and so on, all in the range 0 to
  // 250.
  for (size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<char>((k * 7919u + 13u) % 251u);
  // Which check trips on noise is left open, hence the empty needle.
  expect_refused(noise, "");
}

TEST(load_errors, truncated_detector_at_many_points) {
  std::ifstream file(detector_path(), std::ios::binary);
  if (!file) GTEST_SKIP() << "the detector model is not at " << detector_path() << " (build the models target)";
  std::ostringstream ss;
  ss << file.rdbuf();
  const std::string bytes = ss.str();
  // The fixed cuts below reach 65537 bytes. On a shorter file `substr` would clamp to the whole
  // content, and a cut would then test an intact model.
  ASSERT_GT(bytes.size(), 100000u);
  // The untouched bytes must load first, otherwise the refusals below would say nothing about
  // truncation.
  ASSERT_TRUE(succeeded(Model::load_bytes(bytes).why()));
  // The cuts fall near the start, in the middle and close to the end. The last one drops a single
  // byte, so even an almost complete file has to be refused.
  for (size_t cut : {size_t{1}, size_t{16}, size_t{100}, size_t{1000}, size_t{65537}, bytes.size() / 3,
                     bytes.size() / 2, bytes.size() - 1000, bytes.size() - 17, bytes.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const result<std::unique_ptr<Model>> loaded = Model::load_bytes(std::string_view(bytes).substr(0, cut));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(loaded.why().message().empty());
  }
}

TEST(load_errors, missing_file_names_the_path) {
  const result<std::unique_ptr<Model>> loaded = Model::load_file("/nonexistent/model.onnx");
  EXPECT_FALSE(loaded);
  const std::string& error = loaded.why().message();
  EXPECT_NE(error.find("/nonexistent/model.onnx"), std::string::npos) << error;
}

TEST(load_errors, unknown_operation_names_node_and_op) {
  model_graph net = relu_model();
  net.nodes = {make_node("FancyOp", {"x"}, {"y"})};
  net.nodes[0].set_name("the_node");
  // One needle is checked per call, so the same graph is loaded twice, once for the operation and
  // once for the node name.
  expect_refused(serialize(net), "'FancyOp'");
  expect_refused(serialize(net), "'the_node'");
  // The operation name is a known one again, which leaves the foreign domain as the cause. The
  // message is expected to join the two with a dot.
  net.nodes[0].set_op_type("Relu");
  net.nodes[0].set_domain("com.example");
  expect_refused(serialize(net), "com.example.Relu");
}

TEST(load_errors, missing_input_names_it) {
  model_graph net = relu_model();
  // No graph input, initializer or node output is called `nowhere`.
  net.nodes = {make_node("Add", {"x", "nowhere"}, {"y"})};
  expect_refused(serialize(net), "'nowhere'");
  net.nodes = {make_node("Add", {"x"}, {"y"})};
  expect_refused(serialize(net), "number of inputs");
  // The node is made valid again so that the undefined graph output is the only fault left.
  net.nodes = {make_node("Relu", {"x"}, {"y"})};
  net.outputs = {"not_made"};
  expect_refused(serialize(net), "'not_made'");
}

TEST(load_errors, wrong_element_types) {
  model_graph net = relu_model();
  onnx::ModelProto model;
  // The graph is parsed back into a protobuf message so that the declared type of its input can be
  // overwritten in place.
  ASSERT_TRUE(model.ParseFromString(serialize(net)));
  model.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(
      onnx::TensorProto::INT64);
  // 7 is the number ONNX gives INT64 in its data type enum, and 10 below is FLOAT16.
  expect_refused(model.SerializeAsString(), "element type 7");

  net = relu_model();
  net.nodes = {make_node("Add", {"x", "k"}, {"y"})};
  onnx::TensorProto half = float_tensor("k", {1}, {});
  half.set_data_type(onnx::TensorProto::FLOAT16);
  // Two bytes are exactly one FLOAT16 element, matching the dims {1}, so the size is right and the
  // type is what gets refused.
  half.set_raw_data(std::string(2, '\0'));
  net.initializers = {half};
  expect_refused(serialize(net), "element type 10");

  net.nodes = {make_node("Cast", {"x"}, {"y"}, {attr_i("to", onnx::TensorProto::UINT8)})};
  net.initializers.clear();
  expect_refused(serialize(net), "Cast");
}

TEST(load_errors, bad_initializers) {
  model_graph net = relu_model();
  net.nodes = {make_node("Add", {"x", "k"}, {"y"})};
  // The dims 2 x 5 call for 10 values and three are given.
  net.initializers = {float_tensor("k", {2, 5}, {1, 2, 3})};
  expect_refused(serialize(net), "holds 3 values where its dims need 10");
  onnx::TensorProto external = float_tensor("k", {2}, {});
  external.set_data_location(onnx::TensorProto::EXTERNAL);
  auto* entry = external.add_external_data();
  entry->set_key("location");
  entry->set_value("weights.bin");
  net.initializers = {external};
  expect_refused(serialize(net), "external");
  onnx::TensorProto raw = float_tensor("k", {4}, {});
  // Four floats take 16 bytes. Seven is not even a whole number of floats.
  raw.set_raw_data(std::string(7, '\0'));
  net.initializers = {raw};
  expect_refused(serialize(net), "'k'");
  net.initializers = {float_tensor("k", {-3}, {})};
  expect_refused(serialize(net), "negative");
  // A huge claimed count with no data is refused before anything that size is allocated.
  for (auto type :
       {onnx::TensorProto::DOUBLE, onnx::TensorProto::INT32, onnx::TensorProto::FLOAT, onnx::TensorProto::INT64}) {
    // The dim is 2^31 - 1, which as DOUBLE would claim about 16 GiB.
    onnx::TensorProto claim = float_tensor("k", {2147483647}, {});
    claim.set_data_type(type);
    net.initializers = {claim};
    expect_refused(serialize(net), "holds 0 values");
  }
}

TEST(load_errors, empty_tensors_with_empty_raw_data_load_and_run) {
  // Zero-element initializers whose raw_data is present but empty (no data pointer to copy from).
  model_graph net;
  net.inputs = {{"x", {2}}};
  onnx::TensorProto empty_float = float_tensor("e", {0}, {});
  empty_float.set_raw_data("");
  onnx::TensorProto empty_int = int_tensor("none", {0}, {});
  empty_int.set_raw_data("");
  net.initializers = {empty_float, empty_int, int_tensor("two", {1}, {2})};
  // Each Concat joins an empty tensor with a filled one: `y` becomes {1, 2} and `target` becomes
  // {2}, so the Reshape leaves the two values as they were.
  net.nodes = {make_node("Concat", {"x", "e"}, {"y"}, {attr_i("axis", 0)}),
               make_node("Concat", {"none", "two"}, {"target"}, {attr_i("axis", 0)}),
               make_node("Reshape", {"y", "target"}, {"z"})};
  net.outputs = {"z"};
  std::unique_ptr<Model> model = build_model(net);
  ASSERT_NE(model, nullptr);
  Tensor out;
  ASSERT_TRUE(succeeded(model->run(Tensor{{2}, {1, 2}}, out)));
  EXPECT_EQ(out.data, (std::vector<float>{1, 2}));
}

TEST(load_errors, unsupported_attributes_name_the_node) {
  model_graph net = relu_model();
  net.inputs = {{"x", {1, 1, 2, 2}}};
  net.initializers = {float_tensor("roi", {0}, {}), float_tensor("scales", {4}, {1, 1, 2, 2})};
  net.nodes = {make_node("Resize", {"x", "roi", "scales"}, {"y"}, {attr_s("mode", "linear")})};
  expect_refused(serialize(net), "Resize node");
  net.initializers = {float_tensor("w", {1, 1, 3, 3}, std::vector<float>(9, 1))};
  net.nodes = {make_node("Conv", {"x", "w"}, {"y"}, {attr_s("auto_pad", "SAME_UPPER")})};
  expect_refused(serialize(net), "auto_pad");
  // In opset 9 Slice takes `starts` and `ends` as attributes, and this node has no `ends`. The
  // opset is lowered because later versions take them as inputs.
  net.nodes = {make_node("Slice", {"x"}, {"y"}, {attr_ints("starts", {0})})};
  net.opset = 9;
  expect_refused(serialize(net), "Slice node");
}

TEST(load_errors, cycles_and_redefinitions) {
  model_graph net = relu_model();
  // `a` needs `b` and `b` needs `a`, so no order of the nodes can compute either.
  net.nodes = {make_node("Add", {"x", "b"}, {"a"}), make_node("Relu", {"a"}, {"b"}), make_node("Relu", {"b"}, {"y"})};
  expect_refused(serialize(net), "cycle");
  net.nodes = {make_node("Relu", {"x"}, {"y"}), make_node("Relu", {"x"}, {"y"})};
  expect_refused(serialize(net), "already defined");
}

TEST(load_errors, no_default_opset) {
  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(serialize(relu_model())));
  // The entry now gives a version for another domain, leaving the default ONNX domain without one.
  model.mutable_opset_import(0)->set_domain("ai.onnx.ml");
  expect_refused(model.SerializeAsString(), "opset");
}

}  // namespace
}  // namespace runner::testing

namespace runner::testing {
namespace {

// Bytes of the classifier with a few bytes changed, at deterministic places: each either loads and runs (or is
// refused by run) or is refused at load, never crashes.
TEST(load_errors, mutated_classifier_bytes_fail_cleanly) {
  std::ifstream file(std::string(OSTREL_MODEL_DIR) + "/ch_ppocr_mobile_v2.0_cls_infer.onnx", std::ios::binary);
  if (!file) GTEST_SKIP() << "the classifier model is not in " << OSTREL_MODEL_DIR << " (build the models target)";
  std::ostringstream ss;
  ss << file.rdbuf();
  const std::string original = ss.str();
  uint32_t state = 12345;
  // A linear congruential generator that wraps at 32 bits. The low 8 bits are dropped because they
  // repeat with short periods, which leaves results below 2^24.
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int loaded = 0;
  for (int round = 0; round < 60; ++round) {
    std::string bytes = original;
    const int changes = 1 + static_cast<int>(next() % 4);
    // Since C++17 the right side of an assignment is evaluated first, so the new byte is drawn
    // before its position. Changing the order or number of draws changes every later mutation.
    for (int c = 0; c < changes; ++c) bytes[next() % bytes.size()] = static_cast<char>(next() & 0xff);
    result<std::unique_ptr<Model>> model = Model::load_bytes(bytes);
    if (!model) {
      EXPECT_FALSE(model.why().message().empty());
      continue;
    }
    ++loaded;
    Tensor out;
    // A refusal by `run` is accepted too, as long as it carries a message. The input is a uniform
    // 1 x 3 x 48 x 192 tensor, 27648 floats of 0.5.
    if (const status ran = model.value()->run(Tensor{{1, 3, 48, 192}, std::vector<float>(3 * 48 * 192, 0.5f)}, out);
        !ran) {
      EXPECT_FALSE(ran.message().empty());
    }
  }
  // Most single-byte changes land in weight data and leave a runnable model.
  EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace runner::testing
