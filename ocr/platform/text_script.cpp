#include "ocr/platform/text_script.h"

#include <opencc.h>

#include <memory>
#include <string_view>
#include <unordered_map>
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

// The converters and, for the characters seen so far, their scripts and forms.
struct ScriptTables {
  // What the tables say of one character.
  struct Forms {
    int script = 0;           // -1 simplified only, +1 traditional only, 0 both or neither
    std::string simplified;   // its simplified form (itself when it has no other)
    std::string traditional;  // the traditional form of its simplified form
  };

  bool opened = false;
  OpenccPtr to_traditional;
  OpenccPtr to_simplified;
  std::unordered_map<std::string, Forms> seen;

  // Opens the converters at the first call. False when they cannot be opened.
  bool usable() {
    if (!opened) {
      opened = true;
      to_traditional = opencc_load("s2t.json");
      to_simplified = opencc_load("t2s.json");
    }
    return to_traditional && to_simplified;
  }

  const Forms& forms_of(std::string_view character) {
    std::string key(character);
    const auto found = seen.find(key);
    if (found != seen.end()) return found->second;
    Forms forms;
    std::string traditional;
    if (!opencc_apply(to_simplified.get(), key, forms.simplified)) forms.simplified = key;
    if (!opencc_apply(to_traditional.get(), key, traditional)) traditional = key;
    if (!opencc_apply(to_traditional.get(), forms.simplified, forms.traditional)) forms.traditional = key;
    const bool traditional_only = forms.simplified != key;
    const bool simplified_only = traditional != key;
    forms.script = traditional_only == simplified_only ? 0 : (traditional_only ? 1 : -1);
    return seen.emplace(std::move(key), std::move(forms)).first->second;
  }

  // -1 simplified only, +1 traditional only, 0 both or neither. Only multi-byte characters are looked up.
  int script_of(std::string_view character) {
    if (character.size() < 3) return 0;
    return forms_of(character).script;
  }
};

void ScriptTablesDeleter::operator()(ScriptTables* tables) const { delete tables; }

ScriptTablesPtr script_tables_create() { return ScriptTablesPtr(new ScriptTables); }

namespace {

// The text of `line` with the characters the model left out put back, in their simplified forms, where their
// traditional forms are missing from `known` (see text_script.h).
std::string text_with_unemitted(const ScriptLine& line, const std::unordered_set<std::string_view>& known,
                                const ScriptVoting& voting, ScriptTables& tables) {
  std::string text = line.text;
  for (auto it = line.unemitted.rbegin(); it != line.unemitted.rend(); ++it) {
    if (it->probability < voting.min_alternative_probability || it->text_offset > text.size()) continue;
    const ScriptTables::Forms& forms = tables.forms_of(it->text);
    if (known.count(forms.traditional) == 0) text.insert(it->text_offset, forms.simplified);
  }
  return text;
}

// Whether the runner-up of the simplified-only `character` at `offset` of `line` is a traditional form of it.
bool seen_as_traditional(const ScriptLine& line, std::size_t offset, std::string_view character,
                         const ScriptVoting& voting, ScriptTables& tables) {
  for (const AlternativeCharacter& runner_up : line.runner_ups) {
    if (runner_up.text_offset != offset || runner_up.probability < voting.min_alternative_probability) continue;
    const ScriptTables::Forms& forms = tables.forms_of(runner_up.text);
    if (forms.script > 0 && forms.simplified == character) return true;
  }
  return false;
}

}  // namespace

void text_script_unify(std::vector<ScriptLine>& lines, const CharacterList& characters, const ScriptVoting& voting,
                       ScriptTables& tables) {
  bool any_chinese = false;
  for (const ScriptLine& line : lines) {
    for_each_character(line.text, [&](std::string_view c) { any_chinese = any_chinese || c.size() >= 3; });
  }
  if (!any_chinese) return;  // no dictionaries are opened for text without Chinese
  if (!tables.usable()) return;
  const std::unordered_set<std::string_view> known(characters.characters.begin(), characters.characters.end());

  // Votes of each line: characters that exist in the traditional script only, and in the simplified only, apart
  // from those whose traditional form the model cannot write (unavoidable).
  struct Votes {
    long traditional = 0;
    long simplified = 0;
    long unavoidable = 0;
  };
  std::vector<Votes> votes(lines.size());
  Votes image;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ScriptLine& line = lines[i];
    for_each_character(line.text, [&](std::string_view c) {
      const int script = tables.script_of(c);
      if (script < 0 &&
          seen_as_traditional(line, static_cast<std::size_t>(c.data() - line.text.data()), c, voting, tables)) {
        ++votes[i].traditional;
      } else if (script < 0) {
        ++(known.count(tables.forms_of(c).traditional) != 0 ? votes[i].simplified : votes[i].unavoidable);
      } else if (script > 0) {
        ++votes[i].traditional;
      }
    });
    image.traditional += votes[i].traditional;
    image.simplified += votes[i].simplified;
  }
  if (voting.traditional_vote_weight * image.traditional <= image.simplified) return;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line that is plainly simplified by itself keeps its script: some documents mix the two. Beside traditional
    // characters the unavoidable simplified ones are the model's; beside simplified ones only, they may be the
    // line's own (编写的, from a simplified page, counts two); alone they say nothing (椭圆 follows the image).
    const bool only_simplified = votes[i].traditional == 0 && votes[i].simplified > 0;
    const long simplified = votes[i].simplified + (only_simplified ? votes[i].unavoidable : 0);
    if (simplified > votes[i].traditional + voting.own_script_margin) continue;
    std::string converted;
    if (opencc_apply(tables.to_traditional.get(), text_with_unemitted(lines[i], known, voting, tables), converted)) {
      lines[i].text = std::move(converted);
    }
  }
}

}  // namespace ocr::platform
