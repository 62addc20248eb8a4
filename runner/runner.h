// The ONNX graph runner: loads an ONNX model file, folds and fuses it once, and runs it on float tensors
// with oneDNN primitives. It knows nothing of what the models are for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/precision.h"
#include "runner/status.h"

namespace runner {

// A dense float32 tensor in row-major (NCHW for images) order; data.size() is the product of shape.
struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

class Plan;  // the folded graph with its cached primitives; defined in the runner

// A loaded model. Not thread-safe: one run at a time per Model; instances of one model (instance()) run at the same
// time on different threads. Primitives made for an input shape are kept and reused by later runs of the same
// shape.
class Model {
 public:
  // Parses, checks and prepares the model. Fails with a message naming the cause (file, node, operation) when
  // the model cannot be run: unreadable, truncated or corrupt file, unknown operation, missing input, unsupported
  // element type. Never aborts on bad input.
  static result<std::unique_ptr<Model>> load_file(const std::string& path);
  static result<std::unique_ptr<Model>> load_bytes(std::string_view bytes);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Runs the graph on its single input and yields its single output. Fails with a message when the input's shape
  // does not fit the graph.
  status run(const Tensor& input, Tensor& output);
  // The same, giving the input's memory back once it is copied into the model's buffers, before the graph runs:
  // a large input then does not lie beside the buffers of the run. `input` is left empty.
  status run(Tensor&& input, Tensor& output);

  // Runs the graph on all its inputs, given in the order of input_names(), and yields all its outputs in the
  // order of output_names(). Fails with a message when an input's shape does not fit the graph.
  status run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs);

  // Makes the plan that a run of an input of this shape needs (or finds it made), so that the run only runs it;
  // the thread that calls this may do it while others prepare the input. The outputs are the same either way. Fails
  // where a run of that shape would, without running anything.
  status prepare(const std::vector<int64_t>& input_shape);

  // Names of the graph's inputs (initializers excluded) and outputs, in graph order.
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;

  // Counts of the nodes left after folding and fusion, per op name ("Conv", "HardSwish", ...), and of the
  // post-ops fused into convolutions and matrix products; for tests and diagnostics.
  struct node_count {
    std::string op;
    int count = 0;
  };
  std::vector<node_count> node_counts() const;
  int fused_post_op_count() const;
  // Bytes of the buffer holding the intermediate values of the largest input shape run since it was last released.
  size_t arena_bytes() const;
  // Gives that buffer back to the system; the next run maps one of the size it needs (its plans are kept).
  void release_buffers();
  // From now on this model's runs use the buffer of `with` (of any model, and of every model sharing it), grown to
  // the largest run of any of them; arena_bytes() and release_buffers() are then that buffer's. The caller promises
  // that no two of them run at the same time (models run one after another on one thread, say): what a run leaves
  // in the buffer is never read by the next, and a cold process then backs one buffer's pages rather than each
  // model's. Outputs are the same either way.
  void share_buffers(const Model& with);

  // A check: with `byte` in 0..255, each intermediate buffer is set to it just before the step that begins its life,
  // so that a step reading what no step wrote (a value's padding, say) reads that byte rather than whatever an
  // earlier buffer or run left there (-1, the default: nothing is set). The outputs must not change.
  void fill_buffers_before_use(int byte);

  // Another instance of this model: the same folded graph, plans and reordered weights, shared by all instances,
  // with buffers and a thread count of its own (this one's to begin with). It may run on another thread while this
  // one runs, the same plan at the same time; it gives the same outputs, and may outlive this Model.
  std::unique_ptr<Model> instance() const;

  // Threads of the kernels of each run (default 1), on the thread that calls run(). Runs at different thread counts
  // need not give the same bits: oneDNN may split a sum differently.
  void set_threads(int threads);
  int threads() const;

  // Plans made so far by this model and all its instances, one per new input shape (and thread count): each
  // creates the primitives of every node, or finds them in oneDNN's primitive cache.
  int plans_built() const;

  // The arithmetic of the convolutions: f32 (the default), int8 or int8_emulated (runner/precision.h), which need the
  // activation ranges of set_activation_ranges; a convolution without a range, or one that oneDNN has no int8 kernel
  // for, stays f32. bf16 needs no ranges (cpu_runs_natively tells whether this CPU has it). Plans are kept per
  // precision. Fails when int8 is asked for before any range is set.
  status set_precision(precision p);
  precision current_precision() const;
  // In bf16, the first `count` convolutions (Conv and ConvTranspose, in graph order) stay f32: a model whose early
  // layers lose too much in bfloat16 (the detector's backbone) keeps the rest of the gain. 0 by default; plans are
  // kept per count. Fails, changing nothing, when the model has fewer convolutions.
  status set_float_leading_convolutions(int count);
  // The ranges of int8 runs, from a table measured for this model (activation_table_read checks its hash). Fails,
  // changing nothing, when a range names no convolution of the model.
  status set_activation_ranges(const activation_table& table);

  // Calibration: while on, every f32 run records the range of the values each convolution reads (off by default).
  void record_activation_ranges(bool on);
  struct recorded_range {
    std::string node;
    float lowest = 0;                // the smallest value over all runs recorded
    std::vector<float> run_highest;  // the largest magnitude, one per run
  };
  // What was recorded so far, per convolution in graph order; empty when nothing was.
  std::vector<recorded_range> recorded_activation_ranges() const;

 private:
  explicit Model(std::unique_ptr<Plan> plan);
  std::unique_ptr<Plan> plan_;
};

}  // namespace runner
