// A runner status as a GoogleTest assertion: ASSERT_TRUE(succeeded(model->run(in, out))) fails with the runner's
// message.
#pragma once

#include <gtest/gtest.h>

#include "runner/status.h"

namespace runner::testing {

inline ::testing::AssertionResult succeeded(const status& s) {
  if (s) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s.message();
}

}  // namespace runner::testing
