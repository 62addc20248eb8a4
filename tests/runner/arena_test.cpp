// A plan's arena: it grows in place or moves with its pages (mremap), a smaller request keeps the buffer it has, and
// the pages it grows by may be touched first by several threads; every byte asked for is writable each time. Up to
// 64 MiB it asks for huge pages, beyond that for 4 KiB pages, including when it grows past that size.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The pages a request grows the arena by are backed before reserve returns, in steps of a huge page on each thread's
// part (its first touch is not left to the plan's first step): every page asked for is resident, the last one of
// an uneven part too.
TEST_P(ArenaGrowth, EveryPageIsBackedWhenReserveReturns) {
  const ArenaCase& c = GetParam();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  arena a;
  for (const std::size_t bytes : c.requests) {
    char* const base = a.reserve(bytes, c.threads);
    ASSERT_NE(base, nullptr) << bytes << " bytes";
    const std::size_t pages = (bytes + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(base, pages * page, resident.data()), 0) << bytes << " bytes";
    const auto absent = std::find_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) == 0; });
    EXPECT_EQ(absent, resident.end()) << "page " << (absent - resident.begin()) << " of " << pages << " is not backed ("
                                      << bytes << " bytes, " << c.threads << " threads)";
  }
}

INSTANTIATE_TEST_SUITE_P(Runner, ArenaGrowth,
                         ::testing::Values(ArenaCase{"growing_one_thread", {1, 3 * kMiB, 70 * kMiB + 7}, 1},
                                           ArenaCase{"growing_four_threads", {1, 3 * kMiB, 70 * kMiB + 7}, 4},
                                           ArenaCase{"within_its_last_huge_page", {kMiB + 1, 2 * kMiB, kMiB}, 4},
                                           ArenaCase{"uneven_parts", {13 * kMiB + 4096 * 3 + 5}, 3},
                                           ArenaCase{
                                               "smaller_then_larger", {40 * kMiB, 5 * kMiB, 41 * kMiB, 90 * kMiB}, 3}),
                         [](const ::testing::TestParamInfo<ArenaCase>& info) { return std::string(info.param.name); });

// The VmFlags of the mapping holding `p`, from /proc/self/smaps ("hg": huge pages asked for, "nh": refused).
std::string mapping_flags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return {};
}

struct AdviceCase {
  const char* name;
  std::vector<std::size_t> requests;
  const char* flag;  // in the VmFlags of the arena's mapping after the last request
};

class ArenaPageAdvice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(ArenaPageAdvice, SmallArenasAskForHugePagesAndLargeOnesDoNot) {
  const AdviceCase& c = GetParam();
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
    GTEST_SKIP() << "this kernel has no transparent huge pages to advise";
  arena a;
  char* base = nullptr;
  for (const std::size_t bytes : c.requests) {
    base = a.reserve(bytes);
    ASSERT_NE(base, nullptr);
    std::memset(base, 1, bytes);
  }
  const std::string flags = mapping_flags(base);
  ASSERT_FALSE(flags.empty()) << "no mapping holds the arena";
  EXPECT_NE(flags.find(std::string(" ") + c.flag + " "), std::string::npos) << flags;
}

INSTANTIATE_TEST_SUITE_P(Runner, ArenaPageAdvice,
                         ::testing::Values(AdviceCase{"small", {3 * kMiB}, "hg"},
                                           AdviceCase{"at_the_limit", {64 * kMiB}, "hg"},
                                           AdviceCase{"large", {64 * kMiB + 1}, "nh"},
                                           AdviceCase{"grown_past_the_limit", {10 * kMiB, 100 * kMiB}, "nh"},
                                           AdviceCase{"grown_within_the_limit", {kMiB, 30 * kMiB}, "hg"}),
                         [](const ::testing::TestParamInfo<AdviceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runner
