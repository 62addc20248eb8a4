// The loader reads models in the protocol buffer wire format itself: it must read every model as the generated ONNX
// parser does (the same nodes, attributes, constants and their bits, inputs and outputs), whichever of the format's
// encodings the file uses, and refuse malformed bytes with a message.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <utility>

#include "runner/loader.h"
#include "runner/wire_format.h"
#include "tests/runner/graph_builder.h"

namespace runner::testing {
namespace {

std::string model_path(const std::string& name) { return std::string(OSTREL_MODEL_DIR) + "/" + name; }

// A file that cannot be opened gives an empty string, which the tests catch by checking the size
// before they parse.
std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream ss;
  ss << file.rdbuf();
  return ss.str();
}

// A tensor as text: element kind, dims and every value's bits (floats as their bit patterns, so -0 and NaNs count).
std::string tensor_text(bool floats, const std::vector<int64_t>& shape, std::span<const float> f,
                        const std::vector<int64_t>& i) {
  // Both describe functions end up here, so a constant from the loader and one from the generated
  // parser are equal as text only if kind, shape and values agree.
  std::ostringstream out;
  out << (floats ? "f32[" : "i64[");
  for (int64_t d : shape) out << d << ',';
  // The switch to hexadecimal comes after the dims, which therefore stay decimal.
  out << "]:" << std::hex;
  if (floats) {
    for (float v : f) out << std::bit_cast<uint32_t>(v) << ',';
  } else {
    // A negative integer prints as its two's complement in hexadecimal, so -1 becomes sixteen f
    // digits.
    for (int64_t v : i) out << v << ',';
  }
  return out.str();
}

// The bit pattern as a decimal number, 1065353216 for 1.0f; printing the value itself could round
// two different floats to the same text.
std::string float_bits(float v) { return std::to_string(std::bit_cast<uint32_t>(v)); }

// The runner's graph as lines keyed by what they describe: constants by value, live nodes by output, inputs, outputs.
using description = std::map<std::string, std::string>;

// The prefix names the kind, so an integer 1 and a float 1 stay different. The prefixes and
// separators must match those of proto_attribute_text, or equal attributes would compare as
// different.
std::string attribute_text(const attribute& a) {
  switch (a.type) {
    case attribute::kind::f: return "f:" + float_bits(a.f);
    case attribute::kind::i: return "i:" + std::to_string(a.i);
    case attribute::kind::s: return "s:" + a.s;
    case attribute::kind::floats: {
      std::string s = "floats:";
      for (float v : a.floats) s += float_bits(v) + ",";
      return s;
    }
    case attribute::kind::ints: {
      std::string s = "ints:";
      for (int64_t v : a.ints) s += std::to_string(v) + ",";
      return s;
    }
    case attribute::kind::tensor: return "t:" + tensor_text(a.t.type == elem::f32, a.t.shape, a.t.f, a.t.i);
  }
  return "?";
}

// Keys are names from the model, not positions, so the order in which the graph stores its nodes
// and values does not affect the comparison.
description describe(const graph& g) {
  description d;
  for (const value& v : g.values)
    if (v.constant)
      d["const " + v.name] =
          tensor_text(v.constant->type == elem::f32, v.constant->shape, v.constant->f, v.constant->i);
  for (const node& n : g.nodes) {
    // Nodes marked as removed stay in the vector, so they are skipped here.
    if (n.removed) continue;
    std::string line = std::string(op_kind_name(n.op)) + " '" + n.name + "' (";
    // A negative index stands for an input left out and is written as "-", the same mark the
    // parser side gives an empty input name.
    for (int v : n.inputs) line += (v < 0 ? std::string("-") : g.values[v].name) + ",";
    line += ")";
    for (const auto& [key, a] : n.attrs) line += " " + key + "=" + attribute_text(a);
    // The first output alone names the node; further outputs are not part of the description.
    d["node " + g.values[n.outputs[0]].name] = line;
  }
  for (const graph_input& in : g.inputs) {
    std::string dims;
    for (int64_t x : in.dims) dims += std::to_string(x) + ",";
    d["input " + g.values[in.value].name] = dims;
  }
  // Outputs go into a single line because their order matters, unlike that of nodes and constants.
  std::string outputs;
  for (int v : g.outputs) outputs += g.values[v].name + ",";
  d["outputs"] = outputs;
  return d;
}

// The same description made from the generated parser's message, independently of the loader.
std::string proto_tensor_text(const onnx::TensorProto& t) {
  // Starts from the message alone and shares only the final formatting with the loader's side.
  // Doubles are narrowed to float and 32-bit integers widened to 64, so that each tensor ends in
  // one of the two element kinds tensor_text knows.
  std::vector<int64_t> shape(t.dims().begin(), t.dims().end());
  std::vector<float> f;
  std::vector<int64_t> i;
  const std::string& raw = t.raw_data();
  // The first argument only carries the stored type; its value is not used.
  const auto from_raw = [&](auto stored, auto& out) {
    using stored_type = decltype(stored);
    // The condition admits whole elements only, so leftover bytes at the end are not read.
    for (size_t k = 0; k + sizeof(stored_type) <= raw.size(); k += sizeof(stored_type)) {
      stored_type v;
      // The bytes of a string need not be aligned for the stored type, so each element is copied
      // out instead of being read through a cast pointer.
      std::memcpy(&v, raw.data() + k, sizeof v);
      out.push_back(static_cast<typename std::remove_reference_t<decltype(out)>::value_type>(v));
    }
  };
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (t.has_raw_data())
        from_raw(float{}, f);
      else
        f.assign(t.float_data().begin(), t.float_data().end());
      return tensor_text(true, shape, f, i);
    case onnx::TensorProto::DOUBLE:
      if (t.has_raw_data())
        from_raw(double{}, f);
      else
        for (double v : t.double_data()) f.push_back(static_cast<float>(v));
      return tensor_text(true, shape, f, i);
    case onnx::TensorProto::INT64:
      if (t.has_raw_data())
        from_raw(int64_t{}, i);
      else
        i.assign(t.int64_data().begin(), t.int64_data().end());
      return tensor_text(false, shape, f, i);
    case onnx::TensorProto::INT32:
      if (t.has_raw_data())
        from_raw(int32_t{}, i);
      else
        i.assign(t.int32_data().begin(), t.int32_data().end());
      return tensor_text(false, shape, f, i);
    // This text cannot equal a loaded constant, whose text starts with f32[ or i64[, so a tensor
    // type not handled above shows up as a difference.
    default: return "unsupported";
  }
}

std::string proto_attribute_text(const onnx::AttributeProto& a) {
  switch (a.type()) {
    case onnx::AttributeProto::FLOAT: return "f:" + float_bits(a.f());
    case onnx::AttributeProto::INT: return "i:" + std::to_string(a.i());
    case onnx::AttributeProto::STRING: return "s:" + a.s();
    case onnx::AttributeProto::FLOATS: {
      std::string s = "floats:";
      for (float v : a.floats()) s += float_bits(v) + ",";
      return s;
    }
    case onnx::AttributeProto::INTS: {
      std::string s = "ints:";
      for (int64_t v : a.ints()) s += std::to_string(v) + ",";
      return s;
    }
    case onnx::AttributeProto::TENSOR: return "t:" + proto_tensor_text(a.t());
    default: return "?";
  }
}

// Builds the same keys and line format as the overload for the runner's graph; a change to the
// format of one has to be made in the other.
description describe(const onnx::ModelProto& model) {
  description d;
  const onnx::GraphProto& g = model.graph();
  // Initializers must be entered before the inputs are read, because the input loop looks them up
  // here.
  for (const onnx::TensorProto& t : g.initializer()) d["const " + t.name()] = proto_tensor_text(t);
  for (const onnx::NodeProto& n : g.node()) {
    // A Constant node is described as a constant under its output's name and gets no node line, so
    // it looks the same as an initializer.
    if (n.op_type() == "Constant") {
      const onnx::AttributeProto& a = n.attribute(0);
      EXPECT_EQ(a.name(), "value") << "a Constant of another form: describe it here";
      d["const " + n.output(0)] = proto_tensor_text(a.t());
      continue;
    }
    // A node without a name takes the name of its first output; the loader's graph must show the
    // same name for the lines to match.
    std::string line = n.op_type() + " '" + (n.name().empty() ? n.output(0) : n.name()) + "' (";
    for (const std::string& in : n.input()) line += (in.empty() ? std::string("-") : in) + ",";
    line += ")";
    // The map sorts attributes by name, so the order in which the file lists them does not show in
    // the line.
    std::map<std::string, std::string> attrs;
    for (const onnx::AttributeProto& a : n.attribute()) attrs[a.name()] = proto_attribute_text(a);
    for (const auto& [key, text] : attrs) line += " " + key + "=" + text;
    d["node " + n.output(0)] = line;
  }
  for (const onnx::ValueInfoProto& in : g.input()) {
    // A model may list an initializer among its graph inputs too; such an entry is a constant and
    // not something the caller supplies.
    if (d.count("const " + in.name())) continue;
    std::string dims;
    // A dimension that is symbolic, absent, zero or negative is written as -1; a fixed one such as
    // 3 keeps its value.
    for (const auto& x : in.type().tensor_type().shape().dim())
      dims += std::to_string(x.has_dim_value() && x.dim_value() > 0 ? x.dim_value() : -1) + ",";
    d["input " + in.name()] = dims;
  }
  std::string outputs;
  for (const onnx::ValueInfoProto& out : g.output()) outputs += out.name() + ",";
  d["outputs"] = outputs;
  return d;
}

// Lines that differ, at most a few, for a readable failure.
std::string differences(const description& got, const description& want) {
  // Keys of the expected description are walked first, which finds missing and changed lines; the
  // second walk finds lines that only the loaded graph has.
  std::string out;
  int shown = 0;
  const auto show = [&](const std::string& key, const std::string& a, const std::string& b) {
    // Four entries of at most 200 characters per side are shown, since the text of one weight
    // tensor alone can be enormous.
    if (shown++ < 4) out += key + "\n  loaded:   " + a.substr(0, 200) + "\n  expected: " + b.substr(0, 200) + "\n";
  };
  for (const auto& [key, line] : want) {
    const auto it = got.find(key);
    if (it == got.end())
      show(key, "(none)", line);
    else if (it->second != line)
      show(key, it->second, line);
  }
  for (const auto& [key, line] : got)
    if (!want.count(key)) show(key, line, "(none)");
  return out;
}

// The assertions return from this helper only, so a caller's loop goes on to its next model or
// encoding after a failure.
void expect_read_as_parser_reads(const std::string& bytes, const onnx::ModelProto& expected) {
  graph g;
  ASSERT_TRUE(succeeded(load_graph(bytes, g)));
  const description want = describe(expected);
  // The outputs line exists even for an empty graph, so this guards against a comparison of two
  // descriptions with almost nothing in them.
  ASSERT_GT(want.size(), 2u);
  const description got = describe(g);
  EXPECT_TRUE(got == want) << differences(got, want);
}

const std::vector<std::string> shipped_models = {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx",
                                                 "ch_ppocr_mobile_v2.0_cls_infer.onnx"};

TEST(wire_loader, reads_the_shipped_models_as_the_generated_parser_does) {
  for (const std::string& name : shipped_models) {
    SCOPED_TRACE(name);
    const std::string bytes = file_bytes(model_path(name));
    ASSERT_FALSE(bytes.empty()) << "build the models target";
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromString(bytes));
    expect_read_as_parser_reads(bytes, model);
  }
}

// Float values read in place from the bytes (load_graph with what keeps them alive) describe the same graph as
// copied ones, before and after folding, which writes into some of them: a write makes the tensor's own copy and
// leaves the bytes as they were.
TEST(wire_loader, reads_float_values_in_place_as_copied) {
  for (const std::string& name : shipped_models) {
    SCOPED_TRACE(name);
    // The bytes are held by a shared pointer because the second load below takes shared ownership
    // of them along with the view.
    const auto bytes = std::make_shared<const std::string>(file_bytes(model_path(name)));
    ASSERT_FALSE(bytes->empty()) << "build the models target";
    graph copied, in_place;
    ASSERT_TRUE(load_graph(*bytes, copied).ok());
    ASSERT_TRUE(load_graph(*bytes, in_place, bytes).ok());
    // Counts float constants that still point into the file's bytes.
    const auto views = [](const graph& g) {
      return std::count_if(g.values.begin(), g.values.end(), [](const value& v) {
        return v.constant && v.constant->type == elem::f32 && v.constant->f.is_view();
      });
    };
    // Loading without an owner must copy, since nothing would keep the bytes alive for a view.
    EXPECT_EQ(views(copied), 0);
    EXPECT_GT(views(in_place), 0);  // values that lie aligned in the file
    EXPECT_TRUE(describe(in_place) == describe(copied)) << differences(describe(in_place), describe(copied));
    // Both graphs are folded, so the comparison that follows is between two folded graphs and not
    // with the parser's message.
    ASSERT_TRUE(fold_graph(copied).ok());
    ASSERT_TRUE(fold_graph(in_place).ok());
    EXPECT_TRUE(describe(in_place) == describe(copied)) << differences(describe(in_place), describe(copied));

    // A full copy taken before the write, against which the shared bytes are compared at the end.
    const std::string before = *bytes;
    for (value& v : in_place.values) {
      if (!v.constant || !v.constant->f.is_view() || v.constant->f.empty()) continue;
      // Going through as_const selects read access, so the constant is still a view when the next
      // statement writes to it.
      const float first = std::as_const(v.constant->f)[0];
      v.constant->f[0] = first + 1;
      EXPECT_FALSE(v.constant->f.is_view());
      EXPECT_EQ(std::as_const(v.constant->f)[0], first + 1);
      // One write is enough to show the copy being made. If folding left no view with values, the
      // loop changes nothing.
      break;
    }
    EXPECT_TRUE(*bytes == before);
  }
}

// Every tensor of the model (initializers and Constant values), rewritten by `change`.
void for_each_tensor(onnx::ModelProto& model, const std::function<void(onnx::TensorProto&)>& change) {
  // Any attribute that holds a tensor is visited, whatever the type of its node.
  onnx::GraphProto& g = *model.mutable_graph();
  for (onnx::TensorProto& t : *g.mutable_initializer()) change(t);
  for (onnx::NodeProto& n : *g.mutable_node())
    for (onnx::AttributeProto& a : *n.mutable_attribute())
      if (a.has_t()) change(*a.mutable_t());
}

// The values of a tensor written in its typed field instead of raw_data: floats as float_data or as doubles,
// integers as int64_data or int32_data (the shipped models' integers all fit).
void typed_values(onnx::TensorProto& t, bool wide_floats, bool narrow_ints) {
  // Tensors that already use a typed field, or that hold another element type, are left as they
  // are.
  if (!t.has_raw_data() || (t.data_type() != onnx::TensorProto::FLOAT && t.data_type() != onnx::TensorProto::INT64))
    return;
  // This has to be a copy: raw_data() returns a reference to the field that the next line clears.
  const std::string raw = t.raw_data();
  t.clear_raw_data();
  if (t.data_type() == onnx::TensorProto::FLOAT) {
    for (size_t k = 0; k + 4 <= raw.size(); k += 4) {
      float v;
      std::memcpy(&v, raw.data() + k, 4);
      // A finite float converts to double and back without change, so the wide form still
      // describes the same values.
      if (wide_floats)
        t.add_double_data(v);
      else
        t.add_float_data(v);
    }
    // The type changes together with the field, because a reader chooses the field to read by
    // data_type.
    if (wide_floats) t.set_data_type(onnx::TensorProto::DOUBLE);
  } else if (t.data_type() == onnx::TensorProto::INT64) {
    for (size_t k = 0; k + 8 <= raw.size(); k += 8) {
      int64_t v;
      std::memcpy(&v, raw.data() + k, 8);
      if (narrow_ints)
        t.add_int32_data(static_cast<int32_t>(v));
      else
        t.add_int64_data(v);
    }
    if (narrow_ints) t.set_data_type(onnx::TensorProto::INT32);
  }
}

// The classifier (the smallest shipped model) written in other encodings the format allows; each reads as the
// original does.
TEST(wire_loader, reads_every_encoding_of_a_model_alike) {
  const std::string original = file_bytes(model_path("ch_ppocr_mobile_v2.0_cls_infer.onnx"));
  ASSERT_FALSE(original.empty()) << "build the models target";
  onnx::ModelProto expected;
  ASSERT_TRUE(expected.ParseFromString(original));
  struct encoding {
    const char* what;
    // The message is passed by value, so each encoding rewrites its own copy and `expected` stays
    // unchanged for the next.
    std::function<std::string(onnx::ModelProto)> write;
  };
  const std::vector<encoding> encodings = {
      {"typed float_data and int64_data",
       [](onnx::ModelProto m) {
         for_each_tensor(m, [](onnx::TensorProto& t) { typed_values(t, false, false); });
         return m.SerializeAsString();
       }},
      {"doubles and int32_data",
       [](onnx::ModelProto m) {
         for_each_tensor(m, [](onnx::TensorProto& t) { typed_values(t, true, true); });
         return m.SerializeAsString();
       }},
      {"fields the runner does not read",
       [](onnx::ModelProto m) {
         // The added strings appear in neither description, so the loader has to step over them
         // and still give the same result.
         m.set_doc_string("about the model");
         auto* entry = m.add_metadata_props();
         entry->set_key("k");
         entry->set_value("v");
         for (onnx::NodeProto& n : *m.mutable_graph()->mutable_node()) n.set_doc_string("a node");
         for_each_tensor(m, [](onnx::TensorProto& t) { t.set_doc_string("a tensor"); });
         return m.SerializeAsString();
       }},
      {"the graph in two halves, merged",
       [](onnx::ModelProto m) {
         // Two serialized messages one after the other are their merge: the second graph's nodes and
         // initializers follow the first's.
         onnx::ModelProto second;
         onnx::GraphProto& rest = *second.mutable_graph();
         onnx::GraphProto& first = *m.mutable_graph();
         // With five nodes the first message keeps nodes 0 and 1 and the second gets 2, 3 and 4.
         // Initializers and inputs stay in the first message.
         const int half = first.node_size() / 2;
         for (int k = half; k < first.node_size(); ++k) *rest.add_node() = first.node(k);
         // Deleting comes after copying, as the loop above reads these nodes from the first graph.
         first.mutable_node()->DeleteSubrange(half, first.node_size() - half);
         *rest.mutable_output() = first.output();
         // Repeated fields are concatenated in a merge, so outputs left in both halves would be
         // listed twice.
         first.clear_output();
         return m.SerializeAsString() + second.SerializeAsString();
       }},
  };
  for (const encoding& e : encodings) {
    SCOPED_TRACE(e.what);
    const std::string bytes = e.write(expected);
    // Makes sure the rewrite changed the file at all; otherwise the case would only repeat the
    // plain read.
    ASSERT_NE(bytes, original);
    onnx::ModelProto parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    expect_read_as_parser_reads(bytes, parsed);
    // Compares two parser results, so a mistake in the rewriting itself is told apart from one in
    // the loader.
    EXPECT_TRUE(describe(parsed) == describe(expected)) << "the encoding changed the model itself";
  }
}

// Every cut of a model inside its graph, and bytes overwritten at many places, are refused with a message or read;
// none may read past the bytes (the sanitizer builds check) or abort.
TEST(wire_loader, refuses_cut_and_overwritten_models_cleanly) {
  const std::string bytes = file_bytes(model_path("ch_ppocr_mobile_v2.0_cls_infer.onnx"));
  // The minimum size also keeps the steps below above zero: 10001 / 97 is 103 and 10001 / 211 is
  // 47, so both loops advance.
  ASSERT_GT(bytes.size(), 10000u) << "build the models target";
  // Starts at 1, so the empty input is not among the cuts, and takes about a hundred evenly spaced
  // lengths instead of each one.
  for (size_t cut = 1; cut < bytes.size(); cut += bytes.size() / 97) {
    graph g;
    const status s = load_graph(std::string_view(bytes).substr(0, cut), g);
    EXPECT_FALSE(s) << "cut at " << cut;
    EXPECT_FALSE(s.message().empty());
  }
  // The zero byte and 0x7f end a varint, with the smallest and largest seven-bit value, while 0xff
  // has the continuation bit set and makes the varint run on into the following bytes.
  for (const char replacement : {'\x00', '\x7f', '\xff'}) {
    for (size_t at = 0; at < bytes.size(); at += bytes.size() / 211) {
      // Each round starts from the intact bytes, so exactly one position is overwritten at a time.
      std::string changed = bytes;
      changed[at] = replacement;
      graph g;
      const status s = load_graph(changed, g);
      // Success is accepted here: a changed byte inside a weight or a name can still leave a
      // readable model. Only a refusal without a message fails.
      if (!s) {
        EXPECT_FALSE(s.message().empty()) << "byte " << at;
      }
    }
  }
}

// The wire reader on hand-written bytes: each field's number and value, and malformed framing refused.
TEST(wire_reader, reads_fields_and_refuses_malformed_framing) {
  struct case_row {
    const char* what;
    std::string bytes;
    bool well_formed;
  };
  // A tag is the field number times 8 plus the wire type: 0x08 is field 1 as varint, 0x15 field 2
  // as fixed32, 0x19 field 3 as fixed64 and 0x22 field 4 as bytes. Likewise 0x0b is field 1 with
  // type 3, a group start, and 0x0f field 1 with type 7. Literals that contain a zero byte need an
  // explicit length, or the string would end there.
  const std::vector<case_row> cases = {
      {"varint, fixed32, fixed64 and bytes fields",
       std::string("\x08\x96\x01\x15\x01\x02\x03\x04", 8) + std::string("\x19\x01\x02\x03\x04\x05\x06\x07\x08", 9) +
           std::string("\x22\x02hi", 4),
       true},
      {"empty", "", true},
      {"cut varint", "\x08\x96", false},
      {"varint of eleven bytes", std::string("\x08") + std::string(10, '\xff') + "\x01", false},
      {"length past the end",
       "\x0a\x05"
       "ab",
       false},
      {"cut fixed32", "\x0d\x01\x02", false},
      {"cut fixed64", "\x09\x01\x02\x03\x04", false},
      {"field number 0", std::string("\x00\x01", 2), false},
      {"group start", "\x0b\x0c", false},
      {"wire type 7", "\x0f", false},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.what);
    wire::reader in(c.bytes);
    std::vector<wire::field> fields;
    wire::field f;
    while (in.next(f)) fields.push_back(f);
    // The loop above stops both at the end of the bytes and at a fault; failed() tells the two
    // apart, and empty input counts as a normal end.
    EXPECT_EQ(in.failed(), !c.well_formed);
    // The conversion to std::string makes this compare characters; two const char pointers would
    // compare addresses.
    if (std::string(c.what) == "varint, fixed32, fixed64 and bytes fields") {
      ASSERT_EQ(fields.size(), 4u);
      EXPECT_EQ(fields[0].number, 1u);
      // The bytes 0x96 0x01 carry seven bits each, lowest first: 22 + 1 * 128 = 150.
      EXPECT_EQ(fields[0].integer, 150u);
      EXPECT_EQ(fields[1].number, 2u);
      // Fixed-width values are little-endian, so the first byte, 0x01, is the lowest.
      EXPECT_EQ(fields[1].integer, 0x04030201u);
      EXPECT_EQ(fields[2].number, 3u);
      EXPECT_EQ(fields[2].integer, 0x0807060504030201u);
      EXPECT_EQ(fields[3].number, 4u);
      EXPECT_EQ(fields[3].data, "hi");
    }
  }
}

// Repeated values, packed and unpacked, appended in order; packed values cut off are refused.
TEST(wire_reader, appends_packed_and_unpacked_repeated_values) {
  const auto fields_of = [](const std::string& bytes) {
    std::vector<wire::field> out;
    wire::reader in(bytes);
    wire::field f;
    while (in.next(f)) out.push_back(f);
    // The framing must be sound for each input used here, so a refusal further down comes from
    // append_repeated and not from the reader.
    EXPECT_FALSE(in.failed());
    return out;
  };
  // 1, 300 and -1 (ten bytes) packed, then 5 alone.
  const std::string ints = std::string("\x0a\x0d\x01\xac\x02", 5) + std::string(9, '\xff') + "\x01" + "\x08\x05";
  // The packed length 0x0d is 13: one byte for 1, two for 300 (0xac 0x02 is 44 + 2 * 128) and ten
  // for -1, which the wire format extends to 64 bits.
  std::vector<int64_t> wide;
  std::vector<int32_t> narrow;
  for (const wire::field& f : fields_of(ints)) {
    ASSERT_TRUE(wire::append_repeated(f, wide));
    // The same fields also go into 32-bit integers, where the ten-byte -1 must come out as -1
    // again.
    ASSERT_TRUE(wire::append_repeated(f, narrow));
  }
  EXPECT_EQ(wide, (std::vector<int64_t>{1, 300, -1, 5}));
  EXPECT_EQ(narrow, (std::vector<int32_t>{1, 300, -1, 5}));

  // 1.5 and -2 packed, then 0.25 as a fixed32 field of its own.
  std::string floats = "\x0a\x08";
  // The length byte 0x08 above covers these two floats. Their bytes are appended in memory order,
  // which matches the wire on a little-endian machine.
  for (float v : {1.5f, -2.0f}) floats.append(reinterpret_cast<const char*>(&v), 4);
  floats += "\x0d";
  const float quarter = 0.25f;
  floats.append(reinterpret_cast<const char*>(&quarter), 4);
  std::vector<float> values;
  // Both fields have number 1 but different wire types, and the same call has to take either form
  // and keep the order.
  for (const wire::field& f : fields_of(floats)) ASSERT_TRUE(wire::append_repeated(f, values));
  EXPECT_EQ(values, (std::vector<float>{1.5f, -2.0f, 0.25f}));

  // An empty packed field appends nothing (and copies nothing into a vector that has no storage yet).
  std::vector<float> none;
  std::vector<double> none_wide;
  std::vector<int64_t> no_ints;
  // A tag and a length of zero; the explicit size 2 keeps the zero byte in the string.
  for (const wire::field& f : fields_of(std::string("\x0a\x00", 2))) {
    EXPECT_TRUE(wire::append_repeated(f, none));
    EXPECT_TRUE(wire::append_repeated(f, none_wide));
    EXPECT_TRUE(wire::append_repeated(f, no_ints));
  }
  EXPECT_TRUE(none.empty() && none_wide.empty() && no_ints.empty());

  std::vector<float> ragged;
  // The length 3 agrees with the bytes that follow, so the framing holds, but three bytes do not
  // make a whole float.
  EXPECT_FALSE(wire::append_repeated(fields_of(std::string("\x0a\x03\x00\x00\x00", 5))[0], ragged));
  std::vector<int64_t> cut;
  // The single byte 0x96 has its continuation bit set and the field ends there, so the packed
  // varint is incomplete although the field itself is whole.
  EXPECT_FALSE(wire::append_repeated(fields_of("\x0a\x01\x96")[0], cut));
}

}  // namespace
}  // namespace runner::testing
