// The ONNX graph runner: loads an ONNX model file, folds and fuses it once, and runs it on float tensors
// with oneDNN primitives. It knows nothing of what the models are for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// A dense float32 tensor in row-major (NCHW for images) order; data.size() is the product of shape.
struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

class Plan;  // the folded graph with its cached primitives; defined in the runner

// A loaded model. Not thread-safe: one run at a time per Model. Primitives made for an input shape are kept and
// reused by later runs of the same shape.
class Model {
 public:
  // Parses, checks and prepares the model. Returns null with a message naming the cause (file, node, operation)
  // when the model cannot be run: unreadable, truncated or corrupt file, unknown operation, missing input,
  // unsupported element type. Never aborts on bad input.
  static std::unique_ptr<Model> load_file(const std::string& path, std::string& error);
  static std::unique_ptr<Model> load_bytes(std::string_view bytes, std::string& error);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Runs the graph on its single input and yields its single output. Returns false with a message when the
  // input's shape does not fit the graph.
  bool run(const Tensor& input, Tensor& output, std::string& error);

 private:
  explicit Model(std::unique_ptr<Plan> plan);
  std::unique_ptr<Plan> plan_;
};

// Number of threads the runner's kernels use, for the whole process.
void set_num_threads(int threads);

}  // namespace runner
