// A plan's arena: it grows in place or moves with its pages (mremap), a smaller request keeps the buffer it has, and
// the pages it grows by may be touched first by several threads; every byte asked for is writable each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "runner/plan.h"

namespace runner {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct ArenaCase {
  const char* name;
  std::vector<std::size_t> requests;  // bytes asked for, one reserve each
  int threads;
};

class ArenaGrowth : public ::testing::TestWithParam<ArenaCase> {};

TEST_P(ArenaGrowth, EveryRequestIsWritableAndASmallerOneKeepsTheBuffer) {
  const ArenaCase& c = GetParam();
  arena a;
  char* last = nullptr;
  std::size_t largest = 0;
  for (const std::size_t bytes : c.requests) {
    char* const base = a.reserve(bytes, c.threads);
    ASSERT_NE(base, nullptr) << bytes << " bytes";
    if (bytes <= largest) {
      EXPECT_EQ(base, last) << bytes << " bytes after " << largest;
    }
    largest = std::max(largest, bytes);
    EXPECT_EQ(a.size(), largest);
    std::memset(base, 0x5a, bytes);
    EXPECT_EQ(base[0], 0x5a);
    EXPECT_EQ(base[bytes - 1], 0x5a);
    last = base;
  }
}

INSTANTIATE_TEST_SUITE_P(Runner, ArenaGrowth,
                         ::testing::Values(ArenaCase{"growing_one_thread", {1, 3 * kMiB, 70 * kMiB + 7}, 1},
                                           ArenaCase{"growing_four_threads", {1, 3 * kMiB, 70 * kMiB + 7}, 4},
                                           ArenaCase{"within_its_last_huge_page", {kMiB + 1, 2 * kMiB, kMiB}, 4},
                                           ArenaCase{
                                               "smaller_then_larger", {40 * kMiB, 5 * kMiB, 41 * kMiB, 90 * kMiB}, 3}),
                         [](const ::testing::TestParamInfo<ArenaCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runner
