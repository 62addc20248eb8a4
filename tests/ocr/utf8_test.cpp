/*
 * Checks the UTF-8 decoder on valid, overlong, out-of-range and truncated input. A table pairs raw
 * bytes with the expected steps, and one parameterised test walks each entry, records what the
 * callback receives and compares it with the table. The first-code-point lookup is tested
 * separately, since it reports bad input as 0 and not as U+FFFD.
 */
#include "ocr/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ocr {
namespace {

// Each case: bytes, then the steps the walker takes through them (code point, length, well-formed).
struct WalkCase {
  // Becomes the gtest suffix: letters, digits and underscores only, unique in the table.
  const char* name;
  // Built from a literal as a C string, so a case containing a zero byte would be cut short there.
  std::string bytes;
  std::vector<Utf8Step> steps;
};

class Utf8Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Utf8Walk, StepsThroughSequencesAndIllFormedStretches) {
  const WalkCase& c = GetParam();
  std::vector<Utf8Step> steps;
  std::string joined;
  utf8_for_each(c.bytes, [&](const Utf8Step& step, std::string_view bytes) {
    steps.push_back(step);
    joined.append(bytes);
  });
  EXPECT_EQ(joined, c.bytes) << "the sequences cover the text in order";
  // Fatal, because the loop below indexes both vectors by the same count.
  ASSERT_EQ(steps.size(), c.steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].code_point, c.steps[i].code_point) << "step " << i;
    EXPECT_EQ(steps[i].length, c.steps[i].length) << "step " << i;
    EXPECT_EQ(steps[i].well_formed, c.steps[i].well_formed) << "step " << i;
  }
}

constexpr char32_t kBad = U'\uFFFD';

// After E0 a second byte must be A0..BF, after ED 80..9F, after F4 80..8F. So in E0 80 AF the 80
// does not fit: E0 stands alone and the two continuation bytes follow singly, three steps of
// length 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Walk,
    ::testing::Values(
        WalkCase{"ascii", "a/", {{U'a', 1, true}, {U'/', 1, true}}},
        WalkCase{"two_three_four_bytes",
                 "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
                 {{U'\u00E9', 2, true}, {U'\u4E2D', 3, true}, {U'\U0001F600', 4, true}}},
        WalkCase{"highest_code_point", "\xF4\x8F\xBF\xBF", {{U'\U0010FFFF', 4, true}}},
        WalkCase{"overlong_two_bytes", "\xC0\xAF", {{kBad, 1, false}, {kBad, 1, false}}},
        WalkCase{"overlong_three_bytes", "\xE0\x80\xAF", {{kBad, 1, false}, {kBad, 1, false}, {kBad, 1, false}}},
        WalkCase{"surrogate", "\xED\xA0\x80", {{kBad, 1, false}, {kBad, 1, false}, {kBad, 1, false}}},
        WalkCase{"above_10ffff",
                 "\xF4\x90\x80\x80",
                 {{kBad, 1, false}, {kBad, 1, false}, {kBad, 1, false}, {kBad, 1, false}}},
        WalkCase{"lone_continuation", "\x80z", {{kBad, 1, false}, {U'z', 1, true}}},
        // A truncated sequence is one stretch: its lead and the continuation bytes that fit.
        WalkCase{"truncated_at_end", "\xE4\xB8", {{kBad, 2, false}}},
        WalkCase{"cut_by_ascii", "\xF0\x9F\x98z", {{kBad, 3, false}, {U'z', 1, true}}},
        WalkCase{"invalid_lead_f8", "\xF8\x88", {{kBad, 1, false}, {kBad, 1, false}}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(Utf8FirstCodePoint, ZeroForEmptyAndIllFormed) {
  EXPECT_EQ(utf8_first_code_point(""), 0u);
  EXPECT_EQ(utf8_first_code_point("\xE4\xB8"), 0u);
  // The trailing x also ends the hex escape; a digit or a letter from a to f would be read into
  // it.
  EXPECT_EQ(utf8_first_code_point("\xE4\xB8\xADx"), U'\u4E2D');
}

}  // namespace
}  // namespace ocr
