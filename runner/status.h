// The runner's one way of failing: a step returns a status, which is ok or carries a message naming what failed
// and why ("Conv node 'conv_3': the input is smaller than the kernel"). Faults of the runner itself are asserts.
#pragma once

#include <cassert>
#include <optional>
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

// A value, or the failed status that says why there is none.
template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts to its result
  result(status failure) : status_(std::move(failure)) { assert(!status_.ok()); }  // NOLINT: so does a failure

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const status& why() const { return status_; }
  // The value; only of a result that is ok.
  T& value() & {
    assert(ok());
    return *value_;
  }
  T value() && {
    assert(ok());
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  status status_;
};

}  // namespace runner
