// The runner's one way of failing: a step returns a status, which is ok or carries a message naming what failed
// and why ("Conv node 'conv_3': the input is smaller than the kernel"). Faults of the runner itself are asserts.
#pragma once

#include <string>
#include <utility>

namespace runner {

class [[nodiscard]] status {
 public:
  status() = default;  // ok
  static status failure(std::string message) {
    status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const std::string& message() const { return message_; }
  // The same failure with `context` put before its message ("model 'x.onnx': " + message).
  status within(const std::string& context) && {
    if (failed_) message_ = context + message_;
    return std::move(*this);
  }

 private:
  bool failed_ = false;
  std::string message_;
};

inline status fail(std::string message) { return status::failure(std::move(message)); }

}  // namespace runner
