// A plan: the graph compiled for one set of input shapes. Every shape is resolved, everything computable from
// shapes alone is computed, oneDNN primitives are created, and each value gets a place in one arena (places are
// reused once a value is dead). Running a plan only copies the inputs in, executes the steps and copies the
// outputs out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <dnnl.hpp>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runner/arithmetic.h"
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
  dnnl::memory::desc copy_md;          // the layout of its first copy in another layout or type (see slot_as)
  int copy_slot = -1;                  // that copy's place, kept while the value lives
  int last_use = -1;                   // index of the last node reading it; INT_MAX for graph outputs
};

// An oneDNN memory object over arena buffer `slot`; a plan's are only descriptions (no handle), and each instance
// that runs the plan makes its own (plan_binding).
struct bound_memory {
  dnnl::memory memory;
  int slot = -1;
};

// Where the reordered weights of a model live: a few mappings of at least 4 MiB advised for huge pages, handed
// out in order and given back together with the model. A model's weights are MiBs written once, while its first
// plan is made; in 4 KiB pages, faulting them in is a good part of a cold start.
class weight_store {
 public:
  weight_store() = default;
  weight_store(const weight_store&) = delete;
  weight_store& operator=(const weight_store&) = delete;
  ~weight_store();
  // `bytes` of memory aligned to 64 bytes, alive as long as the store; null when none can be mapped.
  char* take(size_t bytes);

 private:
  struct mapping {
    char* base;
    size_t bytes;
  };
  std::vector<mapping> mappings_;
  size_t used_ = 0;  // of the last mapping
};

// Convolution weights already reordered for oneDNN, shared by all plans of a model and by the plans its instances
// make on several threads at once (the layout oneDNN picks can differ between shapes, so an entry is found by node
// and layout, and by part when a node's weights are split over several primitives).
struct weight_cache {
  struct entry {
    const node* owner = nullptr;
    dnnl::memory memory;
    int part = 0;
  };
  std::mutex mutex;  // held while an entry is looked up or made
  std::vector<entry> entries;
  weight_store store;  // the entries' memory
};

// One instance's memory objects for a plan: every arena buffer of the plan at that instance's arena, and each
// primitive step's arguments over them. Made at the instance's first run of the plan.
struct plan_binding {
  std::vector<dnnl::memory> memories;                       // one per bound_memory of the plan
  std::vector<std::unordered_map<int, dnnl::memory>> args;  // per step; empty for a hand-written step
  char* base = nullptr;                                     // the arena the handles point into
};

class shape_plan {
 public:
  using step = std::function<void(char* base, dnnl::stream&)>;

  // Compiles `g` for inputs of the given shapes into `out`. Fails with a message naming the node that cannot take
  // them.
  static status build(const graph& g, const dnnl::engine& engine, dnnl::stream& stream, weight_cache& weights,
                      conv_arithmetic& arithmetic, const std::vector<std::vector<int64_t>>& input_shapes,
                      std::unique_ptr<shape_plan>& out);

  size_t arena_bytes() const { return arena_bytes_; }
  // Where buffer `slot` lies in the arena at `base`; valid once the plan is built.
  char* slot_address(char* base, int slot) const { return base + slot_offsets_[slot]; }
  // Runs with the arena at `base` (arena_bytes() long, 64-byte aligned) and the caller's memory objects. Nothing of
  // the plan changes: instances of a model run one plan on several threads at once, each with its own binding,
  // arena and stream.
  // `consumed` (one of the inputs, or null) is emptied once the inputs are copied in. With `fill_byte` in 0..255,
  // each buffer's place is set to that byte just before the step that begins its life (a check: see
  // Model::fill_buffers_before_use).
  void run(plan_binding& binding, char* base, const dnnl::engine& engine, dnnl::stream& stream,
           const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs, Tensor* consumed,
           int fill_byte = -1) const;

 private:
  friend class plan_builder;
  void bind(plan_binding& binding, char* base, const dnnl::engine& engine) const;

  // A oneDNN primitive, whose arguments are the memory objects in `fixed` (weights, constants) and the arena
  // buffers `bound` (argument, index into bound_); or a hand-written step.
  struct planned_step {
    dnnl::primitive primitive;
    std::unordered_map<int, dnnl::memory> fixed;
    std::vector<std::pair<int, int>> bound;
    step hand_written;
  };
  std::vector<planned_step> steps_;
  std::vector<bound_memory> bound_;
  std::vector<size_t> slot_offsets_;
  size_t arena_bytes_ = 0;
  std::vector<int> input_slots_;
  // Per step, the arena ranges [offset, offset + size) of the buffers whose life begins there (inputs aside).
  std::vector<std::vector<std::pair<size_t, size_t>>> fresh_ranges_;
  struct output_place {
    const host_tensor* known = nullptr;
    int slot = -1;
    std::vector<int64_t> shape;
  };
  std::vector<output_place> outputs_;
  std::vector<std::unique_ptr<host_tensor>> owned_;  // values computed at plan time, and materialised constants
  std::vector<dnnl::memory> owned_memory_;           // reordered weights
};

// What the instances of one model share: the folded graph, which nothing changes after loading, one oneDNN engine,
// the reordered weights, and the plans made so far (at most max_plans, most recently used first). A plan is made
// once for a set of input shapes and thread count, by the first instance that needs it, while other instances
// needing another plan make theirs at the same time, and those needing the same one wait for it.
class shared_plans {
 public:
  // The input shapes, then the thread count, the precision and the convolutions left in f32.
  using key = std::vector<std::vector<int64_t>>;

  // Raises oneDNN's primitive cache to at least primitive_cache_capacity (see there).
  explicit shared_plans(std::shared_ptr<const graph> folded);
  const graph& model() const { return *folded_; }
  const dnnl::engine& engine() const { return engine_; }
  int plans_built() const { return plans_built_.load(); }

  // The plan for `shapes` at `threads` in `arithmetic` (f32 or bf16, whose plans read and write nothing of it): made
  // now on the calling thread (planning steps run on `stream`) or by another instance.
  status find(const std::vector<std::vector<int64_t>>& shapes, int threads, const conv_arithmetic& arithmetic,
              dnnl::stream& stream, std::shared_ptr<const shape_plan>& plan);
  // A plan for `shapes` in `arithmetic` (int8, or recording), made now for the calling instance alone, with the
  // model's weight cache.
  status build_own(const std::vector<std::vector<int64_t>>& shapes, dnnl::stream& stream, conv_arithmetic& arithmetic,
                   std::shared_ptr<const shape_plan>& plan);

  // The detector's canvas sizes come from a short list (ocr/platform), of which the development corpus takes 34 at
  // the accurate level: more than 32 plans, which kept fewer would make again.
  static constexpr size_t max_plans = 64;
  // Plans of one model in different precisions share primitives: the f32 and bf16 detector plans of one canvas
  // their leading f32 convolutions, the recogniser's f32 and bf16 plans of one width their f32 matmuls. oneDNN's
  // primitive cache, process-wide and 1024 primitives by default (about 15 plans), had by then dropped many that
  // kept plans still held, which a new plan then made again: at 8192, oneDNN primitive creations per image after
  // the first 10 (one CPU, Zen 5) 12.0 -> 11.65 over the screenshots and 8.17 -> 7.88 over the development corpus
  // (accurate level), peak memory +0.8 MB over the screenshots (its entries are mostly primitives that plans hold
  // anyway), output unchanged.
  static constexpr int primitive_cache_capacity = 8192;

 private:
  // A plan being made or made; `failure` when it could not be.
  struct entry {
    bool done = false;
    std::shared_ptr<const shape_plan> plan;
    status failure;
  };

  // Marks the plan `making` made (from `made`, when `outcome` is ok) or failed, and wakes the instances waiting for it.
  void publish(const std::shared_ptr<entry>& making, const status& outcome, std::unique_ptr<shape_plan>& made);

  std::shared_ptr<const graph> folded_;
  dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
  weight_cache weights_;
  std::mutex mutex_;  // guards entries_ and every entry's fields
  std::condition_variable made_;
  std::list<std::pair<key, std::shared_ptr<entry>>> entries_;
  std::atomic<int> plans_built_{0};
};

// A growable buffer of whole pages, asked to be backed by huge pages up to 64 MiB and by 4 KiB pages beyond (the
// reasons are at advise_pages in plan.cpp).
class arena {
 public:
  // Contents are not promised to be kept when it grows. The pages it grows by are backed before it returns, by
  // `threads` threads, so that the system's zeroing of them is shared out rather than left to the thread that
  // writes the plan's input.
  char* reserve(size_t bytes, int threads = 1);
  size_t size() const { return size_; }

 private:
  char* reserve_pages(size_t bytes, size_t& kept);  // kept: the bytes of pages touched before
  struct release {
    size_t bytes;
    void operator()(char* p) const;
  };
  std::unique_ptr<char, release> data_{nullptr, release{0}};
  size_t size_ = 0;
};

}  // namespace runner

// One instance of a loaded model: the model's shared plans, and this instance's stream, arena, thread count and
// memory objects for the plans it has run recently.
class runner::Plan {
 public:
  explicit Plan(std::shared_ptr<shared_plans> shared)
      : shared_(std::move(shared)), g(shared_->model()), stream(shared_->engine()) {}

 private:
  std::shared_ptr<shared_plans> shared_;

 public:
  const graph& g;
  dnnl::stream stream;
  int threads = 1;     // threads of the kernels of each run
  int fill_byte = -1;  // Model::fill_buffers_before_use
  // f32 and bf16 plans are shared with the model's other instances; plans in int8, or recording the ranges,
  // are this instance's own (their steps read and write this record). Changing the ranges or the recording drops
  // the plans bound so far.
  conv_arithmetic arithmetic;

  // Another instance over the same graph and plans, with buffers of its own, in the same precision with the same
  // ranges; it records nothing until told to.
  std::unique_ptr<Plan> instance() const;
  // `consumed`, when given, is one of the inputs, emptied once copied in.
  status run(const std::vector<const Tensor*>& inputs, std::vector<Tensor>& outputs, Tensor* consumed = nullptr);
  // Makes (or finds) and binds the plan for these input shapes, as a run of them would first.
  status prepare(const std::vector<std::vector<int64_t>>& shapes);
  size_t arena_size() const { return arena_->size(); }
  // Plans made so far by all instances of the model.
  int plans_built() const { return shared_->plans_built(); }
  void drop_plans() { bound_.clear(); }
  void release_arena() { *arena_ = runner::arena(); }
  // Runs use `with`'s arena, and so do those of every instance sharing it (Model::share_buffers).
  void share_arena(const Plan& with) { arena_ = with.arena_; }

 private:
  struct bound_plan {
    shared_plans::key key;
    std::shared_ptr<const shape_plan> plan;
    plan_binding binding;
  };
  status plan_for(const std::vector<std::vector<int64_t>>& shapes, bound_plan*& plan);

  std::list<bound_plan> bound_;  // most recent first, at most shared_plans::max_plans
  // This instance's own unless shared: instances that never run at the same time may use one.
  std::shared_ptr<runner::arena> arena_ = std::make_shared<runner::arena>();
};
