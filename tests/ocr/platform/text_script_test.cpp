#include "ocr/platform/text_script.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ocr/utf8.h"

namespace ocr::platform {
namespace {

// A character list of the given characters, one per entry.
CharacterList list_of(const std::string& characters) {
  CharacterList list;
  utf8_for_each(characters, [&](const Utf8Step&, std::string_view bytes) { list.characters.emplace_back(bytes); });
  return list;
}

// The traditional forms of the simplified characters of the first cases, so that every simplified-only
// character there is one the model could have written in traditional.
const char* const kEveryForm = "須編軟檔庫發這個裝項簡單讀訂圓橢說斷";

std::vector<ScriptLine> plain(const std::vector<std::string>& texts) {
  std::vector<ScriptLine> lines;
  for (const std::string& text : texts) lines.push_back(ScriptLine{text, {}, {}});
  return lines;
}

ScriptLine left_out(const std::string& text, std::vector<AlternativeCharacter> unemitted) {
  return ScriptLine{text, std::move(unemitted), {}};
}

ScriptLine runner_ups(const std::string& text, std::vector<AlternativeCharacter> alternatives) {
  return ScriptLine{text, {}, std::move(alternatives)};
}

struct ScriptCase {
  const char* name;
  std::vector<ScriptLine> lines;
  std::vector<std::string> expected;
  const char* known = kEveryForm;  // the traditional characters of the model's list (others it lacks)
};

class TextScriptUnify : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(TextScriptUnify, FollowsTheImagesScript) {
  std::vector<ScriptLine> lines = GetParam().lines;
  const ScriptTablesPtr tables = script_tables_create();
  text_script_unify(lines, list_of(GetParam().known), ScriptVoting{}, *tables);
  std::vector<std::string> texts;
  for (const ScriptLine& line : lines) texts.push_back(line.text);
  EXPECT_EQ(texts, GetParam().expected);
}

// Byte offsets into the texts below: every character there is a three-byte one.
constexpr std::size_t at(std::size_t characters) { return 3 * characters; }

INSTANTIATE_TEST_SUITE_P(
    Cases, TextScriptUnify,
    ::testing::Values(
        // Traditional text with simplified forms slipped in: they follow the image's script.
        ScriptCase{"traditional_image",
                   plain({"你必须做出自己的選擇。", "無論專有名詞和指令", "程式编輯"}),
                   {"你必須做出自己的選擇。", "無論專有名詞和指令", "程式編輯"}},
        // A line without votes of its own still follows the other lines.
        ScriptCase{"line_without_votes_follows", plain({"檔案內容如下", "软件"}), {"檔案內容如下", "軟件"}},
        // Simplified text is left alone, a stray traditional character included.
        ScriptCase{"simplified_image", plain({"档案库中分发", "这些資源"}), {"档案库中分发", "这些資源"}},
        // A traditional-only character counts twice: one against two simplified-only ones is a tie, which
        // changes nothing, and one against one converts.
        ScriptCase{"tie", plain({"这个", "這"}), {"这个", "這"}},
        ScriptCase{"traditional_counts_twice", plain({"这", "這"}), {"這", "這"}},
        ScriptCase{
            "english_and_digits_untouched", plain({"Hello world", "12:30", "a/b"}), {"Hello world", "12:30", "a/b"}},
        ScriptCase{"mixed_latin_kept_in_traditional",
                   plain({"Debian 軟體套件", "使用 apt 安装"}),
                   {"Debian 軟體套件", "使用 apt 安裝"}},
        // A plainly simplified line inside a traditional image keeps its own script.
        ScriptCase{"simplified_line_in_traditional_image",
                   plain({"選擇的任務元軟體包的依賴軟體", "项，即使简单的文件读"}),
                   {"選擇的任務元軟體包的依賴軟體", "项，即使简单的文件读"}},
        ScriptCase{"empty", {}, {}},

        // Four simplified-only characters against three traditional-only ones: plainly simplified when the model
        // could have written 圓 and 橢 ...
        ScriptCase{"simplified_forms_the_model_could_avoid",
                   plain({"使用［自订工具列]增加[圆】圖示以開啟【圆及椭圆】"}),
                   {"使用［自订工具列]增加[圆】圖示以開啟【圆及椭圆】"}},
        // ... but only 订 votes when they are missing from its list, and the line follows the traditional ones.
        ScriptCase{"simplified_forms_the_model_cannot_avoid",
                   plain({"使用［自订工具列]增加[圆】圖示以開啟【圆及椭圆】"}),
                   {"使用［自訂工具列]增加[圓】圖示以開啟【圓及橢圓】"},
                   "訂"},
        // Nor do they make a traditional image simplified.
        ScriptCase{"image_vote_without_unavoidable_forms", plain({"椭圆", "圆形", "圖"}), {"橢圓", "圓形", "圖"}, ""},
        // In a line without traditional-only characters they count beside other simplified-only ones (a
        // simplified line of a mixed page); alone, as in 椭圆 above, they do not.
        ScriptCase{"unavoidable_forms_beside_simplified_ones", plain({"编写的", "這個圖"}), {"编写的", "這個圖"}, "寫"},
        ScriptCase{"image_vote_with_avoidable_forms", plain({"椭圆", "圆形", "圖"}), {"椭圆", "圆形", "圖"}},

        // What the model left out comes back in a traditional line, in traditional, where the model's list lacks
        // its traditional form (說), whether the model's runner-up was the simplified form or a variant.
        ScriptCase{"left_out_traditional_form_put_back",
                   {left_out("常見明主題", {{at(2), "说", 0.3f}}), left_out("中的連接線", {{at(0), "説", 0.9f}})},
                   {"常見說明主題", "說中的連接線"},
                   ""},
        ScriptCase{"left_out_at_the_end", {left_out("這是不中", {{at(4), "断", 0.4f}})}, {"這是不中斷"}, ""},
        // It stays out when the model could have written it, when its probability is too low, when the offset
        // is not in the text, and when the line is not converted.
        ScriptCase{"left_out_but_writable", {left_out("常見明主題", {{at(2), "说", 0.3f}})}, {"常見明主題"}, "說"},
        ScriptCase{"left_out_unlikely", {left_out("常見明主題", {{at(2), "说", 0.01f}})}, {"常見明主題"}, ""},
        ScriptCase{"left_out_beyond_the_text", {left_out("常見明主題", {{at(6), "说", 0.3f}})}, {"常見明主題"}, ""},
        ScriptCase{
            "left_out_in_simplified_image", {left_out("常见明主题", {{at(2), "说", 0.3f}})}, {"常见明主题"}, "見題"},
        ScriptCase{
            "left_out_in_plainly_simplified_line",
            {ScriptLine{"選擇的任務元軟體包的依賴軟體", {}, {}}, left_out("这个项目须明", {{at(5), "说", 0.3f}})},
            {"選擇的任務元軟體包的依賴軟體", "这个项目须明"},
            "這個項須"},

        // A simplified character whose runner-up is its traditional form votes traditional: the line follows
        // the image (评 alone would not vote, 来 would keep it simplified) ...
        ScriptCase{"runner_up_is_the_traditional_form",
                   {runner_ups("這是", {}), runner_ups("式来评估", {{at(1), "來", 0.15f}})},
                   {"這是", "式來評估"},
                   "來"},
        ScriptCase{"no_runner_up", {runner_ups("這是", {}), runner_ups("式来评估", {})}, {"這是", "式来评估"}, "來"},
        // ... and not when it is too unlikely, or the runner-up of another character.
        ScriptCase{"runner_up_unlikely",
                   {runner_ups("這是", {}), runner_ups("式来评估", {{at(1), "來", 0.01f}})},
                   {"這是", "式来评估"},
                   "來"},
        ScriptCase{"runner_up_of_another_character",
                   {runner_ups("這是", {}), runner_ups("式来评估", {{at(2), "來", 0.15f}})},
                   {"這是", "式来评估"},
                   "來"},
        // It counts for the image too.
        ScriptCase{"runner_ups_make_the_image_traditional",
                   {runner_ups("这个", {{at(0), "這", 0.2f}, {at(1), "個", 0.2f}})},
                   {"這個"}}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// The votes look each character up in s2t's character table alone, and only a converted line loads its phrase
// table: for every character the model can write, and its simplified form, the two tables must agree.
TEST(TextScriptTables, CharacterTableAgreesWithPhraseTableOnEveryCharacter) {
  std::string error;
  const std::optional<CharacterList> characters =
      character_list_load(std::string(OSTREL_TEST_MODEL_DIR) + "/ppocr_keys_v1.txt", error);
  ASSERT_TRUE(characters.has_value()) << error;
  ASSERT_GT(characters->characters.size(), 6000u);
  EXPECT_EQ(script_character_forms_differing(*characters), std::vector<std::string>{});
}

}  // namespace
}  // namespace ocr::platform
