// Fuzzes the ONNX model loader (runner/runner.h): any bytes give a model or a failure with a message, never a crash.
// A model that loads is run once on a small 1x3x8x8 input, which it may refuse with a message; an output it
// yields holds exactly as many values as its shape says.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "runner/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runner::result<std::unique_ptr<runner::Model>> loaded =
      runner::Model::load_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!loaded) {
    FUZZ_CHECK(!loaded.why().message().empty());
    return 0;
  }
  const std::unique_ptr<runner::Model> model = std::move(loaded).value();
  FUZZ_CHECK(model != nullptr);
  runner::Tensor input{{1, 3, 8, 8}, std::vector<float>(3 * 8 * 8, 0.5f)};
  runner::Tensor output;
  if (const runner::status ran = model->run(input, output); !ran) {
    FUZZ_CHECK(!ran.message().empty());
    return 0;
  }
  size_t count = 1;
  for (const int64_t dimension : output.shape) {
    FUZZ_CHECK(dimension >= 0);
    count *= static_cast<size_t>(dimension);
  }
  FUZZ_CHECK(output.data.size() == count);
  return 0;
}
