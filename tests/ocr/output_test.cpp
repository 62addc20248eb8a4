/*
 * Checks the JSON text an Output is encoded to, byte for byte, and the UTF-8 clean-up that text
 * needs. Most tests build an Output, pass it through encoded() and compare the whole string, so
 * key order, spacing and number form are all pinned. Two parameterised suites cover string
 * escaping and non-finite numbers; the latter expect no text at all instead of a partial one. The
 * last test calls the UTF-8 functions directly.
 */
#include "ocr/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ocr {
namespace {

// The default numbers are powers of two, exact in binary as float and as double, so their shortest
// decimal forms are short and known: 0.0625 is written as 0.0625.
Output one_line_output(std::string text, float confidence = 0.5f, double x = 0.25, double y = 0.5, double w = 0.125,
                       double h = 0.0625) {
  Output output;
  output.path = "a.png";
  output.width = 640;
  output.height = 480;
  output.lines.push_back(Line{std::move(text), confidence, x, y, w, h});
  return output;
}

std::string encoded(const Output& output) {
  const std::optional<std::string> text = JsonEncoder{}.encode(output);
  // EXPECT_TRUE records a refusal but does not stop the test; the empty fallback below then keeps
  // the caller from reading an empty optional.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

struct StringCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  // A std::string, not a char pointer, so that a case can hold a NUL: other_controls passes the
  // length 3, without which its text would end before the first byte.
  std::string text;
  std::string expected;  // the JSON string token, quotes included
};

class JsonStringEscaping : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringEscaping, TextIsWrittenExactly) {
  const StringCase& c = GetParam();
  // Repeats the defaults of one_line_output; a change to one there must be made here too.
  const std::string expected = "{\"path\":\"a.png\",\"width\":640,\"height\":480,\"lines\":[{\"text\":" + c.expected +
                               ",\"confidence\":0.5,\"x\":0.25,\"y\":0.5,\"w\":0.125,\"h\":0.0625}]}";
  EXPECT_EQ(encoded(one_line_output(c.text)), expected);
}

// Ill-formed bytes become U+FFFD (EF BF BD), one for each longest prefix that could still begin a
// character. E6 89 is such a prefix and gives one; after ED only 80 to 9F may follow, so ED A0 80
// gives three.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringEscaping,
    ::testing::Values(StringCase{"plain", "Hello world", R"("Hello world")"}, StringCase{"empty", "", R"("")"},
                      StringCase{"quote", "say \"hi\"", R"("say \"hi\"")"},
                      StringCase{"backslash", "C:\\dir", R"("C:\\dir")"},
                      StringCase{"solidus", "a/b/c", R"("a\/b\/c")"},
                      StringCase{"tab_and_newline", "a\tb\nc\rd", R"("a\tb\nc\rd")"},
                      StringCase{"backspace_formfeed", "\b\f", R"("\b\f")"},
                      StringCase{"other_controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                      StringCase{"delete_is_not_escaped", "\x7f", "\"\x7f\""},
                      StringCase{"chinese_raw", "打不开这张图片", "\"打不开这张图片\""},
                      StringCase{"traditional_raw", "資源", "\"資源\""},
                      StringCase{"four_byte_raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                      StringCase{"spaces_kept", "  padded  ", R"("  padded  ")"},
                      StringCase{"lone_continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
                      StringCase{"truncated_sequence", "\xE6\x89", "\"\xEF\xBF\xBD\""},
                      StringCase{"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      StringCase{"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

// With no lines the array is still written, and the error and errorCode keys are left out
// altogether.
TEST(JsonEncoder, EmptySuccessHasExactlyFourKeys) {
  Output output;
  output.path = "blank.png";
  output.width = 64;
  output.height = 32;
  EXPECT_EQ(encoded(output), R"({"path":"blank.png","width":64,"height":32,"lines":[]})");
}

// An image failure has no size to report and writes zeros, while a recognition failure keeps the
// size it was given. The path is escaped like any text, so its slash becomes \/.
TEST(JsonEncoder, FailureOutcomesHaveSixKeysAndRawChinese) {
  EXPECT_EQ(encoded(image_failure("missing.png")),
            "{\"path\":\"missing.png\",\"width\":0,\"height\":0,\"lines\":[],\"error\":\"打不开这张图片\","
            "\"errorCode\":\"OCR_IMAGE_FAILED\"}");
  EXPECT_EQ(encoded(recognition_failure("scans/page 1.png", 1200, 800)),
            "{\"path\":\"scans\\/page 1.png\",\"width\":1200,\"height\":800,\"lines\":[],\"error\":\"文字识别未完成\","
            "\"errorCode\":\"OCR_FAILED\"}");
}

// Negative zero keeps its sign, and a width above 1 passes through as well.
TEST(JsonEncoder, NegativeCoordinateIsNotClamped) {
  EXPECT_EQ(
      encoded(one_line_output("x", 1.0f, -0.0, -0.015625, 1.5, 0.25)),
      R"({"path":"a.png","width":640,"height":480,"lines":[{"text":"x","confidence":1,"x":-0,"y":-0.015625,"w":1.5,"h":0.25}]})");
}

TEST(JsonEncoder, SeveralLinesAreCommaSeparated) {
  Output output = one_line_output("a");
  output.lines.push_back(Line{"b", 0.0f, 0, 0, 0, 0});
  EXPECT_EQ(
      encoded(output),
      R"({"path":"a.png","width":640,"height":480,"lines":[{"text":"a","confidence":0.5,"x":0.25,"y":0.5,"w":0.125,"h":0.0625},{"text":"b","confidence":0,"x":0,"y":0,"w":0,"h":0}]})");
}

// Shortest round-trip forms, at each value's own width.
TEST(JsonEncoder, NumbersReadBackToTheSameValue) {
  const float confidence = 0.1f;
  const double y = 0.1;
  const double x = 1.0 / 3.0;
  // The searches below include the comma or brace after each number, so a longer form with the
  // same first digits does not match.
  const std::string text = encoded(one_line_output("n", confidence, x, y, 1e-7, 123456.0));
  EXPECT_NE(text.find("\"confidence\":0.1,"), std::string::npos) << text;  // not 0.10000000149011612
  EXPECT_NE(text.find("\"x\":0.3333333333333333,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"y\":0.1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"w\":1e-07,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"h\":123456}"), std::string::npos) << text;
}

struct NonFiniteCase {
  const char* name;
  Line line;
};

class JsonNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

// The bad line follows a good one, so the refusal must also discard what was valid before it. JSON
// has no token for NaN or infinity.
TEST_P(JsonNonFinite, WholeOutputIsRefused) {
  Output output = one_line_output("ok");
  output.lines.push_back(GetParam().line);
  EXPECT_FALSE(JsonEncoder{}.encode(output).has_value());
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Each case spoils a single field and keeps the others finite, so a check missing for one field
// fails under that field's name.
INSTANTIATE_TEST_SUITE_P(Cases, JsonNonFinite,
                         ::testing::Values(NonFiniteCase{"confidence_nan", {"t", kNanF, 0, 0, 0, 0}},
                                           NonFiniteCase{"confidence_inf", {"t", -kInfF, 0, 0, 0, 0}},
                                           NonFiniteCase{"x_nan", {"t", 1, kNan, 0, 0, 0}},
                                           NonFiniteCase{"y_inf", {"t", 1, 0, kInf, 0, 0}},
                                           NonFiniteCase{"w_minus_inf", {"t", 1, 0, 0, -kInf, 0}},
                                           NonFiniteCase{"h_nan", {"t", 1, 0, 0, 0, kNan}}),
                         [](const ::testing::TestParamInfo<NonFiniteCase>& info) {
                           return std::string(info.param.name);
                         });

// The same encoder refuses one output and then encodes another; text left over from the refusal
// would show in the second result.
TEST(JsonEncoder, EncoderKeepsNoStateBetweenOutputs) {
  const JsonEncoder encoder;
  Output bad = one_line_output("x", 1, kNan);
  EXPECT_FALSE(encoder.encode(bad).has_value());
  Output good;
  good.path = "b";
  EXPECT_EQ(encoder.encode(good).value_or(""), R"({"path":"b","width":0,"height":0,"lines":[]})");
}

TEST(Utf8, SanitizeReplacesEachIllFormedStretch) {
  EXPECT_EQ(utf8_sanitize("ok 文字"), "ok 文字");
  // The literal is split because a hex escape takes every hex digit after it, and b is one.
  EXPECT_EQ(utf8_sanitize("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_sanitize("\xE6\x96"), "\xEF\xBF\xBD");  // truncated three-byte sequence: one U+FFFD
  // After F4 only 80 to 8F may follow, so 90 ends the sequence and each of the four bytes is
  // replaced alone.
  EXPECT_EQ(utf8_sanitize("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // > U+10FFFF
  EXPECT_TRUE(utf8_valid(utf8_sanitize("\xC3\x28\xE2\x82\xF0")));
  // C3 needs a continuation byte from 80 to BF after it, and 28 is an ASCII parenthesis.
  EXPECT_FALSE(utf8_valid("\xC3\x28"));
  EXPECT_TRUE(utf8_valid(""));
}

}  // namespace
}  // namespace ocr
