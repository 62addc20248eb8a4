#include "ocr/platform/text_script.h"

#include <Config.hpp>
#include <Converter.hpp>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ocr/utf8.h"

namespace ocr::platform {

namespace {

// The simplified-to-traditional conversion of s2t.json with its character table alone. Loading s2t.json itself
// takes about 17 ms, nearly all of it its phrase table, which a single character never needs: over every
// character of the model's list and its simplified form the two give the same result
// (script_character_forms_differing, checked by the tests). The phrase table is loaded only for a line that
// is converted.
constexpr const char* kCharactersToTraditional =
    R"({"name": "s2t, characters only",
        "segmentation": {"type": "mmseg", "dict": {"type": "ocd2", "file": "STCharacters.ocd2"}},
        "conversion_chain": [{"dict": {"type": "ocd2", "file": "STCharacters.ocd2"}}]})";

// A converter, or null when its tables cannot be opened. The tables are found where OpenCC finds those of its
// own configurations (s2t.json names them the same way).
opencc::ConverterPtr converter_load(const char* config) {
  try {
    return opencc::Config().NewFromFile(config);
  } catch (const std::exception&) {
    return nullptr;
  }
}

opencc::ConverterPtr converter_from_text(const char* json) {
  try {
    return opencc::Config().NewFromString(json, "");
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool opencc_apply(const opencc::ConverterPtr& converter, std::string_view text, std::string& out) {
  try {
    out = converter->Convert(std::string(text));
    return true;
  } catch (const std::exception&) {
    return false;
  }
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
  opencc::ConverterPtr character_to_traditional;  // s2t of single characters (kCharactersToTraditional)
  opencc::ConverterPtr to_simplified;
  bool phrases_opened = false;
  opencc::ConverterPtr to_traditional;  // s2t with its phrases, for whole lines
  std::unordered_map<std::string, Forms> seen;

  // Opens the character converters at the first call. False when they cannot be opened.
  bool usable() {
    if (!opened) {
      opened = true;
      character_to_traditional = converter_from_text(kCharactersToTraditional);
      to_simplified = converter_load("t2s.json");
    }
    return character_to_traditional && to_simplified;
  }

  // The line converter, opened at the first line converted; null when it cannot be opened.
  const opencc::ConverterPtr& line_to_traditional() {
    if (!phrases_opened) {
      phrases_opened = true;
      to_traditional = converter_load("s2t.json");
    }
    return to_traditional;
  }

  const Forms& forms_of(std::string_view character) {
    std::string key(character);
    const auto found = seen.find(key);
    if (found != seen.end()) return found->second;
    Forms forms;
    std::string traditional;
    if (!opencc_apply(to_simplified, key, forms.simplified)) forms.simplified = key;
    if (!opencc_apply(character_to_traditional, key, traditional)) traditional = key;
    if (!opencc_apply(character_to_traditional, forms.simplified, forms.traditional)) forms.traditional = key;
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
    // Without its phrase table no line is converted, as when no table can be opened.
    const opencc::ConverterPtr& converter = tables.line_to_traditional();
    if (!converter) return;
    std::string converted;
    if (opencc_apply(converter, text_with_unemitted(lines[i], known, voting, tables), converted)) {
      lines[i].text = std::move(converted);
    }
  }
}

std::vector<std::string> script_character_forms_differing(const CharacterList& characters) {
  std::vector<std::string> differing;
  const opencc::ConverterPtr by_character = converter_from_text(kCharactersToTraditional);
  const opencc::ConverterPtr with_phrases = converter_load("s2t.json");
  const opencc::ConverterPtr to_simplified = converter_load("t2s.json");
  if (!by_character || !with_phrases || !to_simplified) return {"(the conversion tables cannot be opened)"};
  for (const std::string& character : characters.characters) {
    std::string simplified;
    if (!opencc_apply(to_simplified, character, simplified)) simplified = character;
    for (const std::string& text : {character, simplified}) {
      std::string alone, within;
      const bool converted_alone = opencc_apply(by_character, text, alone);
      const bool converted_within = opencc_apply(with_phrases, text, within);
      if (converted_alone != converted_within || alone != within) differing.push_back(text);
    }
  }
  return differing;
}

}  // namespace ocr::platform
