// Reading an ONNX model into the runner's graph, and the load-time rewrites of that graph.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runner/graph.h"
#include "runner/status.h"

namespace runner {

// Parses serialized ModelProto bytes into `g`: constants (initializers and Constant nodes) become host tensors,
// nodes are checked (known operation, inputs present, attributes valid) and put in topological order.
// Fails with a message naming the node and operation at fault. With `keep`, which must keep `bytes` alive and
// unchanged as long as the graph (the mapped file), float initializers are read where they lie in `bytes` rather
// than copied.
status load_graph(std::string_view bytes, graph& g, std::shared_ptr<const void> keep = nullptr);

// Folds what can be computed without the input (constant subgraphs), folds BatchNormalization and per-channel
// scale/bias steps into the preceding convolution, recognises hard-swish and swish, and fuses activations and
// scalar affine steps behind convolutions as post-ops. Fails with a message when a constant part of the graph
// is inconsistent.
status fold_graph(graph& g);

}  // namespace runner
