/*
 * Implements Model as a thin layer over a Plan. Loading parses the bytes into a graph, folds it
 * and hands it to the Plan, which the runs, shape preparation and buffer calls then go to.
 * Settings for reduced precision are kept in the Plan's `arithmetic`; activation ranges must be
 * set there before an int8 mode is accepted. Removed nodes stay in the graph's node list, so code
 * that walks it has to skip them, and per-node vectors can use the same indices.
 */
#include "runner/runner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "runner/loader.h"
#include "runner/plan.h"

namespace runner {
namespace {

// Closes the file on every way out of load_file. A mapping stays valid after its descriptor is
// closed, so the model does not need the file kept open.
struct file_descriptor {
  int fd;
  ~file_descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Carries the length because munmap needs it. The null check matters: a shared_ptr calls its
// deleter even for a null pointer, which is what an empty file gets.
struct mapping_release {
  size_t bytes;
  void operator()(void* p) const {
    if (p != nullptr) munmap(p, bytes);
  }
};

// `keep`, when given, keeps `bytes` mapped: the weights are read there (load_graph).
status load(std::string_view bytes, std::unique_ptr<Plan>& plan, std::shared_ptr<const void> keep = nullptr) {
  // The two exceptions the libraries below throw for a model that is only too large or that oneDNN cannot take;
  // anything else is a fault of the runner and is not renamed.
  try {
    auto folded = std::make_shared<graph>();
    if (status s = load_graph(bytes, *folded, std::move(keep)); !s) return s;
    if (status s = fold_graph(*folded); !s) return s;
    // Reached only when parsing and folding both succeeded, so a failed load leaves `plan` as the
    // caller passed it.
    plan = std::make_unique<Plan>(std::make_shared<shared_plans>(std::move(folded)));
    return {};
  } catch (const std::bad_alloc&) {
    return fail("out of memory while loading the model");
  } catch (const dnnl::error& e) {
    return fail(std::string("oneDNN: ") + e.what());
  }
}

}  // namespace

Model::Model(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
// Defined here because deleting through the unique_ptr needs Plan to be a complete type.
Model::~Model() = default;

result<std::unique_ptr<Model>> Model::load_file(const std::string& path) {
  // Mapped rather than read: the file's pages come straight from the page cache, with no zeroed copy to fill.
  const file_descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  const int fd = file.fd;
  if (fd < 0) return fail("cannot open model file '" + path + "'");
  // This variable hides the type runner::status for the rest of the function, which is why the
  // result of load is declared with the qualified name.
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return fail("cannot read model file '" + path + "'");
  const auto size = static_cast<size_t>(status.st_size);
  // mmap refuses a length of 0, so an empty file skips it and goes to the loader as empty bytes.
  void* mapped = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Has to come before `mapping` takes the pointer: MAP_FAILED is not null, so the deleter would
  // try to unmap it.
  if (mapped == MAP_FAILED) return fail("cannot read model file '" + path + "'");
  // Kept while any of the model's weights read from it lives: the weights are read in place, not copied.
  const std::shared_ptr<void> mapping(mapped, mapping_release{size});
  std::unique_ptr<Plan> plan;
  if (runner::status s = load(std::string_view(static_cast<const char*>(mapped), size), plan, mapping); !s)
    return std::move(s).within("model '" + path + "': ");
  return std::unique_ptr<Model>(new Model(std::move(plan)));
}

result<std::unique_ptr<Model>> Model::load_bytes(std::string_view bytes) {
  std::unique_ptr<Plan> plan;
  if (status s = load(bytes, plan); !s) return s;
  return std::unique_ptr<Model>(new Model(std::move(plan)));
}

namespace {

// A run of a model of one input and one output; `consumed` as in Plan::run.
status run_single(Plan& plan, const Tensor& input, Tensor& output, Tensor* consumed) {
  if (plan.g.inputs.size() != 1 || plan.g.outputs.size() != 1) {
    return fail("the model has " + std::to_string(plan.g.inputs.size()) + " inputs and " +
                std::to_string(plan.g.outputs.size()) + " outputs; use the multi-tensor run");
  }
  // The output's storage is reused: a fresh vector for each run would be allocated, zero-filled and faulted in
  // anew (the detector's map of a page is a few megabytes).
  std::vector<Tensor> outputs(1);
  // Moved into the vector for the run and moved back before returning, on failure too, so the
  // caller does not lose its storage. That is why the status is held in `s` instead of being
  // returned at once.
  outputs[0] = std::move(output);
  const status s = plan.run({&input}, outputs, consumed);
  output = std::move(outputs[0]);
  return s;
}

}  // namespace

status Model::run(const Tensor& input, Tensor& output) { return run_single(*plan_, input, output, nullptr); }

status Model::run(Tensor&& input, Tensor& output) {
  const status s = run_single(*plan_, input, output, &input);
  // Leaves the caller's tensor empty whether the run succeeded or failed, and whether or not it
  // made use of the storage, so nobody can rely on what is left in it.
  input = Tensor{};
  return s;
}

status Model::prepare(const std::vector<int64_t>& input_shape) { return plan_->prepare({input_shape}); }

status Model::run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) {
  // The pointers borrow from `inputs`, which outlives the call; no tensor is copied.
  std::vector<const Tensor*> ptrs;
  for (const Tensor& t : inputs) ptrs.push_back(&t);
  return plan_->run(ptrs, outputs);
}

std::vector<std::string> Model::input_names() const {
  std::vector<std::string> names;
  for (const graph_input& in : plan_->g.inputs) names.push_back(plan_->g.values[in.value].name);
  return names;
}

std::vector<std::string> Model::output_names() const {
  std::vector<std::string> names;
  for (int v : plan_->g.outputs) names.push_back(plan_->g.values[v].name);
  return names;
}

std::vector<Model::node_count> Model::node_counts() const {
  // A map keeps the counts sorted by operation name, so the result does not depend on the order of
  // nodes in the graph.
  std::map<std::string, int> counts;
  for (const node& n : plan_->g.nodes)
    if (!n.removed) ++counts[std::string(op_kind_name(n.op))];
  std::vector<node_count> out;
  for (const auto& [op, count] : counts) out.push_back({op, count});
  return out;
}

int Model::fused_post_op_count() const {
  int count = 0;
  for (const node& n : plan_->g.nodes)
    if (!n.removed) count += static_cast<int>(n.post_ops.size());
  return count;
}

size_t Model::arena_bytes() const { return plan_->arena_size(); }
void Model::release_buffers() { plan_->release_arena(); }
void Model::share_buffers(const Model& with) { plan_->share_arena(*with.plan_); }
void Model::fill_buffers_before_use(int byte) { plan_->fill_byte = byte; }

std::unique_ptr<Model> Model::instance() const {
  auto copy = std::unique_ptr<Model>(new Model(plan_->instance()));
  // Passes this model's thread count on to the new one explicitly.
  copy->set_threads(threads());
  return copy;
}

// Zero and negative counts become 1.
void Model::set_threads(int threads) { plan_->threads = std::max(threads, 1); }
int Model::threads() const { return plan_->threads; }
int Model::plans_built() const { return plan_->plans_built(); }

status Model::set_precision(precision p) {
  conv_arithmetic& a = plan_->arithmetic;
  const bool quantized = p == precision::int8 || p == precision::int8_emulated;
  // Checked before the mode is stored, so a refused call leaves the previous precision in force.
  // Whether the CPU runs `p` natively is not tested here.
  if (quantized && a.ranges.empty()) return fail("int8 needs the activation ranges of the model");
  a.mode = p;
  return {};
}

precision Model::current_precision() const { return plan_->arithmetic.mode; }

status Model::set_float_leading_convolutions(int count) {
  const auto& nodes = plan_->g.nodes;
  // Transposed convolutions count here too, unlike in set_activation_ranges, which accepts only
  // plain ones. In a model with 3 live convolutions, counts 0 to 3 are accepted and 4 fails.
  const auto convolutions = std::count_if(nodes.begin(), nodes.end(), [](const node& n) {
    return !n.removed && (n.op == op_kind::conv || n.op == op_kind::conv_transpose);
  });
  if (count < 0 || count > convolutions)
    return fail("the model has " + std::to_string(convolutions) + " convolutions, not " + std::to_string(count));
  plan_->arithmetic.float_leading = count;
  return {};
}

status Model::set_activation_ranges(const activation_table& table) {
  const graph& g = plan_->g;
  std::map<std::string, size_t, std::less<>> convolutions;
  // Maps names to node indices. emplace keeps the first entry, so if two convolutions share a
  // name, the range goes to the earlier one.
  for (size_t k = 0; k < g.nodes.size(); ++k)
    if (!g.nodes[k].removed && g.nodes[k].op == op_kind::conv) convolutions.emplace(g.nodes[k].name, k);
  // One entry per graph node, at the node's own index; nodes without a measured range stay empty.
  // It is filled locally and stored only after every name was found, so an unknown name leaves the
  // old ranges untouched.
  std::vector<std::optional<activation_range>> ranges(g.nodes.size());
  for (const activation_range& r : table.ranges) {
    const auto it = convolutions.find(r.node);
    if (it == convolutions.end()) return fail("activation range of '" + r.node + "', which is no convolution");
    // If the table lists a node twice, the later line wins.
    ranges[it->second] = r;
  }
  plan_->arithmetic.ranges = std::move(ranges);
  // Plans made earlier were built with the previous ranges, so they must not be used again.
  plan_->drop_plans();
  return {};
}

void Model::record_activation_ranges(bool on) {
  conv_arithmetic& a = plan_->arithmetic;
  // Setting the same state again returns here, which spares the plans from being dropped and
  // rebuilt.
  if (a.recording == on) return;
  a.recording = on;
  // Sized once, with one record per node. Turning recording off and on again keeps the existing
  // records instead of clearing them.
  if (on && a.records.empty()) a.records.resize(plan_->g.nodes.size());
  plan_->drop_plans();  // their steps record or not
}

std::vector<Model::recorded_range> Model::recorded_activation_ranges() const {
  std::vector<recorded_range> out;
  const conv_arithmetic& a = plan_->arithmetic;
  for (size_t k = 0; k < a.records.size(); ++k)
    if (!a.records[k].run_highest.empty())
      out.push_back({plan_->g.nodes[k].name, a.records[k].lowest, a.records[k].run_highest});
  return out;
}

}  // namespace runner
