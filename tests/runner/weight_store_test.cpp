// The memory of reordered weights: every piece handed out is aligned for oneDNN, writable in full, and apart from
// every other, whether it fits in the mapping at hand, needs a new one, or is larger than a mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "runner/plan.h"

namespace runner {
namespace {

TEST(weight_store, pieces_are_aligned_writable_and_apart) {
  weight_store store;
  const std::vector<size_t> sizes = {1,
                                     64,
                                     100,
                                     size_t{3} << 20,
                                     4096,
                                     (size_t{4} << 20) - 10,
                                     size_t{9} << 20,
                                     7,
                                     size_t{1} << 20,
                                     size_t{1} << 20,
                                     size_t{1} << 20,
                                     size_t{1} << 20,
                                     65};
  std::vector<std::pair<uintptr_t, size_t>> pieces;
  for (size_t k = 0; k < sizes.size(); ++k) {
    char* p = store.take(sizes[k]);
    ASSERT_NE(p, nullptr) << "piece " << k;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << "piece " << k;
    std::memset(p, static_cast<int>(k + 1), sizes[k]);
    pieces.emplace_back(reinterpret_cast<uintptr_t>(p), sizes[k]);
  }
  // Each piece still holds what was written to it: none overlaps a later one.
  for (size_t k = 0; k < pieces.size(); ++k) {
    const auto* p = reinterpret_cast<const unsigned char*>(pieces[k].first);
    EXPECT_EQ(p[0], k + 1) << "piece " << k;
    EXPECT_EQ(p[pieces[k].second - 1], k + 1) << "piece " << k;
  }
  std::sort(pieces.begin(), pieces.end());
  for (size_t k = 1; k < pieces.size(); ++k)
    EXPECT_GE(pieces[k].first, pieces[k - 1].first + pieces[k - 1].second) << "pieces overlap";
}

}  // namespace
}  // namespace runner
