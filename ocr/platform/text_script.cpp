#include "ocr/platform/text_script.h"

#include <opencc.h>

#include <memory>
#include <string_view>
#include <unordered_set>

#include "ocr/utf8.h"

namespace ocr::platform {

namespace {

struct OpenccCloser {
  void operator()(void* converter) const { opencc_close(static_cast<opencc_t>(converter)); }
};
using OpenccPtr = std::unique_ptr<void, OpenccCloser>;

struct OpenccStringFree {
  void operator()(char* text) const { opencc_convert_utf8_free(text); }
};

OpenccPtr opencc_load(const char* config) {
  const opencc_t converter = opencc_open(config);
  if (converter == reinterpret_cast<opencc_t>(-1)) return nullptr;  // opencc_open's failure value
  return OpenccPtr(converter);
}

bool opencc_apply(void* converter, std::string_view text, std::string& out) {
  const std::unique_ptr<char, OpenccStringFree> converted(
      opencc_convert_utf8(static_cast<opencc_t>(converter), text.data(), text.size()));
  if (!converted) return false;
  out.assign(converted.get());
  return true;
}

// Calls visit(bytes) with the byte sequence of each character of UTF-8 text.
template <typename Visit>
void for_each_character(std::string_view text, Visit visit) {
  utf8_for_each(text, [&](const Utf8Step&, std::string_view bytes) { visit(bytes); });
}

}  // namespace

// The converters and, for the characters seen so far, which script each belongs to only.
struct ScriptTables {
  bool opened = false;
  OpenccPtr to_traditional;
  OpenccPtr to_simplified;
  std::unordered_set<std::string> traditional_only;
  std::unordered_set<std::string> simplified_only;
  std::unordered_set<std::string> classified;

  // Opens the converters at the first call. False when they cannot be opened.
  bool usable() {
    if (!opened) {
      opened = true;
      to_traditional = opencc_load("s2t.json");
      to_simplified = opencc_load("t2s.json");
    }
    return to_traditional && to_simplified;
  }

  // -1 simplified only, +1 traditional only, 0 both or neither. Only multi-byte characters are looked up.
  int script_of(std::string_view character) {
    if (character.size() < 3) return 0;
    std::string key(character);
    if (classified.insert(key).second) {
      std::string converted;
      if (opencc_apply(to_simplified.get(), key, converted) && converted != key) traditional_only.insert(key);
      if (opencc_apply(to_traditional.get(), key, converted) && converted != key) simplified_only.insert(key);
    }
    if (traditional_only.count(key) != 0 && simplified_only.count(key) == 0) return 1;
    if (simplified_only.count(key) != 0 && traditional_only.count(key) == 0) return -1;
    return 0;
  }
};

void ScriptTablesDeleter::operator()(ScriptTables* tables) const { delete tables; }

ScriptTablesPtr script_tables_create() { return ScriptTablesPtr(new ScriptTables); }

void text_script_unify(std::vector<std::string>& texts, const ScriptVoting& voting, ScriptTables& tables) {
  bool any_chinese = false;
  for (const std::string& text : texts) {
    for_each_character(text, [&](std::string_view c) { any_chinese = any_chinese || c.size() >= 3; });
  }
  if (!any_chinese) return;  // no dictionaries are opened for text without Chinese
  if (!tables.usable()) return;

  // Votes of each line: characters that exist in the traditional script only, and in the simplified only.
  struct Votes {
    long traditional = 0;
    long simplified = 0;
  };
  std::vector<Votes> votes(texts.size());
  Votes image;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for_each_character(texts[i], [&](std::string_view c) {
      const int script = tables.script_of(c);
      if (script > 0) ++votes[i].traditional;
      if (script < 0) ++votes[i].simplified;
    });
    image.traditional += votes[i].traditional;
    image.simplified += votes[i].simplified;
  }
  if (voting.traditional_vote_weight * image.traditional <= image.simplified) return;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A line that is plainly simplified by itself keeps its script: some documents mix the two.
    if (votes[i].simplified > votes[i].traditional + voting.own_script_margin) continue;
    std::string converted;
    if (opencc_apply(tables.to_traditional.get(), texts[i], converted)) texts[i] = std::move(converted);
  }
}

}  // namespace ocr::platform
