#include "ocr/platform/text_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ocr::platform {
namespace {

struct ScriptCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> expected;
};

class TextScriptUnify : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(TextScriptUnify, FollowsTheImagesScript) {
  std::vector<std::string> lines = GetParam().lines;
  const ScriptTablesPtr tables = script_tables_create();
  text_script_unify(lines, ScriptVoting{}, *tables);
  EXPECT_EQ(lines, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextScriptUnify,
    ::testing::Values(
        // Traditional text with simplified forms slipped in: they follow the image's script.
        ScriptCase{"traditional_image",
                   {"你必须做出自己的選擇。", "無論專有名詞和指令", "程式编輯"},
                   {"你必須做出自己的選擇。", "無論專有名詞和指令", "程式編輯"}},
        // A line without votes of its own still follows the other lines.
        ScriptCase{"line_without_votes_follows", {"檔案內容如下", "软件"}, {"檔案內容如下", "軟件"}},
        // Simplified text is left alone, a stray traditional character included.
        ScriptCase{"simplified_image", {"档案库中分发", "这些資源"}, {"档案库中分发", "这些資源"}},
        // A traditional-only character counts twice: one against two simplified-only ones is a tie, which
        // changes nothing, and one against one converts.
        ScriptCase{"tie", {"这个", "這"}, {"这个", "這"}},
        ScriptCase{"traditional_counts_twice", {"这", "這"}, {"這", "這"}},
        ScriptCase{"english_and_digits_untouched", {"Hello world", "12:30", "a/b"}, {"Hello world", "12:30", "a/b"}},
        ScriptCase{"mixed_latin_kept_in_traditional",
                   {"Debian 軟體套件", "使用 apt 安装"},
                   {"Debian 軟體套件", "使用 apt 安裝"}},
        // A plainly simplified line inside a traditional image keeps its own script.
        ScriptCase{"simplified_line_in_traditional_image",
                   {"選擇的任務元軟體包的依賴軟體", "项，即使简单的文件读"},
                   {"選擇的任務元軟體包的依賴軟體", "项，即使简单的文件读"}},
        ScriptCase{"empty", {}, {}}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ocr::platform
