// A plan: the graph compiled for one set of input shapes. Every shape is resolved, everything computable from
// shapes alone is computed, oneDNN primitives are created, and each value gets a place in one arena (places are
// reused once a value is dead). Running a plan only copies the inputs in, executes the steps and copies the
// outputs out.
#pragma once

#include <dnnl.hpp>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runner/graph.h"
#include "runner/ops/op.h"
#include "runner/runner.h"
#include "runner/status.h"

namespace runner {

// What a plan knows of one graph value.
struct planned_value {
  bool ready = false;
  elem type = elem::f32;
  std::vector<int64_t> shape;
  const host_tensor* known = nullptr;  // data known at plan time (graph constant or computed from shapes)
  dnnl::memory::desc md;               // layout of a run-time float value (plain or blocked)
  int slot = -1;                       // arena place of the run-time value
  int plain_slot = -1;                 // place of its row-major copy, made when a plain kernel needs one
  int last_use = -1;                   // index of the last node reading it; INT_MAX for graph outputs
};

// An oneDNN memory object whose handle points into the arena; rebound when the arena moves.
struct bound_memory {
  dnnl::memory memory;
  int slot = -1;
};

// Convolution weights already reordered for oneDNN, shared by all plans of a model (the layout oneDNN picks can
// differ between shapes, so an entry is found by node and layout).
struct weight_cache {
  struct entry {
    const node* owner = nullptr;
    dnnl::memory memory;
  };
  std::vector<entry> entries;
};

class shape_plan {
 public:
  // Compiles `g` for inputs of the given shapes into `out`. Fails with a message naming the node that cannot take
  // them.
  static status build(const graph& g, const dnnl::engine& engine, dnnl::stream& stream, weight_cache& weights,
                      const std::vector<std::vector<int64_t>>& input_shapes, std::unique_ptr<shape_plan>& out);

  size_t arena_bytes() const { return arena_bytes_; }
  // Where buffer `slot` lies in the arena at `base`; valid once the plan is built.
  char* slot_address(char* base, int slot) const { return base + slot_offsets_[slot]; }
  // Runs with the arena at `base` (arena_bytes() long, 64-byte aligned).
  void run(char* base, dnnl::stream& stream, const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs);

 private:
  friend class plan_builder;
  void bind(char* base);

  std::vector<std::function<void(char* base, dnnl::stream&)>> steps_;
  std::vector<bound_memory> bound_;
  std::vector<size_t> slot_offsets_;
  size_t arena_bytes_ = 0;
  char* bound_base_ = nullptr;
  std::vector<int> input_slots_;
  struct output_place {
    const host_tensor* known = nullptr;
    int slot = -1;
    std::vector<int64_t> shape;
  };
  std::vector<output_place> outputs_;
  std::vector<std::unique_ptr<host_tensor>> owned_;  // values computed at plan time, and materialised constants
  std::vector<dnnl::memory> owned_memory_;           // reordered weights
};

// A growable buffer of whole pages, asked to be backed by huge pages where the system allows it: a plan's
// arena runs to tens of MiB, and faulting it in 4 KiB at a time costs as much as a small image's recognition.
class arena {
 public:
  char* reserve(size_t bytes);  // contents are not kept when it grows
  size_t size() const { return size_; }

 private:
  struct release {
    size_t bytes;
    void operator()(char* p) const;
  };
  std::unique_ptr<char, release> data_{nullptr, release{0}};
  size_t size_ = 0;
};

}  // namespace runner

// One instance of a loaded model: its folded graph (read-only, shared by every instance of the model), and a plan
// per input shape seen recently, with the buffers and thread count of this instance.
class runner::Plan {
 public:
  explicit Plan(std::shared_ptr<const graph> folded) : shared_graph_(std::move(folded)), g(*shared_graph_) {}

 private:
  std::shared_ptr<const graph> shared_graph_;

 public:
  const graph& g;
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  int threads = 1;      // threads of the kernels of each run
  int plans_built = 0;  // plans made so far, each creating its primitives (or finding them in oneDNN's cache)

  // Another instance over the same graph, with plans and buffers of its own.
  std::unique_ptr<Plan> instance() const { return std::make_unique<Plan>(shared_graph_); }
  status run(const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs);
  size_t arena_size() const { return arena_.size(); }
  void release_arena() { arena_ = runner::arena(); }

 private:
  status plan_for(const std::vector<std::vector<int64_t>>& shapes, shape_plan*& plan);

  static constexpr size_t max_plans = 32;
  std::list<std::pair<std::vector<std::vector<int64_t>>, std::unique_ptr<shape_plan>>> plans_;  // most recent first
  runner::arena arena_;
  weight_cache weights_;
};
