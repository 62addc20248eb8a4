// The runner's results as the platform layer reports failures: false, with the runner's message (which names the
// model, node and reason) in `error`. Private to ocr/platform.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "runner/runner.h"

namespace ocr::platform {

inline bool model_succeeded(const runner::status& status, std::string& error) {
  if (!status) error = status.message();
  return status.ok();
}

// Loads the model file at `path` into `model`, which is left as it was on failure.
inline bool model_load(const std::string& path, std::unique_ptr<runner::Model>& model, std::string& error) {
  runner::result<std::unique_ptr<runner::Model>> loaded = runner::Model::load_file(path);
  if (!loaded) return model_succeeded(loaded.why(), error);
  model = std::move(loaded).value();
  return true;
}

}  // namespace ocr::platform
