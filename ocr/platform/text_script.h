// Language correction of an image's Chinese text: one script, simplified or traditional, for the whole image.
// Private to ocr/platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ocr/platform/line_decoding.h"
#include "ocr/platform/recognition_tuning.h"

namespace ocr::platform {

// The recognition model reads both scripts with one character list and, for a character whose two forms look
// alike at small sizes, often picks the simplified form inside traditional text. Text is written in one script
// per document, so the image's lines vote: every character that exists in only one of the two scripts counts
// for it. When the traditional-only characters, counted `traditional_vote_weight` times, outnumber the
// simplified-only ones, the lines are converted to traditional (phrase by phrase, with OpenCC's s2t tables),
// except a line that is plainly simplified by its own characters (more than `own_script_margin` simplified-only
// characters beyond its traditional-only ones); otherwise nothing changes. Lines without Chinese are untouched.
// When the conversion tables cannot be opened, nothing changes.
//
// The model's character list lacks the traditional forms of some characters (說, 欄, 圓, 頁, ...): it can only
// read them as their simplified forms, or leave them out. So a simplified-only character whose traditional form
// is not in `characters` casts no vote for the image, nor for a line unless it holds other simplified-only
// characters and no traditional-only ones; and a line converted to traditional gets back the characters the model
// left out (ScriptLine::unemitted) whose traditional form is not in the list; others stay out (the model could
// have written them, and did not). A simplified-only character whose runner-up is its own traditional form
// (ScriptLine::runner_ups) votes traditional: the model saw the traditional glyph. Alternatives below
// `min_alternative_probability` are not looked at.
//
// `tables` holds the conversion tables, opened at the first image with Chinese text, and what it learnt of the
// characters seen; its owner keeps it from one image to the next (results do not depend on what it holds).
struct ScriptTables;  // defined in text_script.cpp
struct ScriptTablesDeleter {
  void operator()(ScriptTables* tables) const;
};
using ScriptTablesPtr = std::unique_ptr<ScriptTables, ScriptTablesDeleter>;

// Tables not yet opened.
ScriptTablesPtr script_tables_create();

// One recognised line: its text, and the characters the model saw there as runner-ups (line_decoding.h).
struct ScriptLine {
  std::string text;
  std::vector<AlternativeCharacter> unemitted;
  std::vector<AlternativeCharacter> runner_ups;
};

// Unifies the script of `lines` (the text of each; the alternatives are left as they were) as said above.
void text_script_unify(std::vector<ScriptLine>& lines, const CharacterList& characters, const ScriptVoting& voting,
                       ScriptTables& tables);

// The characters of `characters`, and their simplified forms, whose traditional form from s2t's character table
// alone (what the votes look up) is not the one s2t with its phrases gives them; empty when every one agrees.
// Only a line that is converted loads the phrase table.
std::vector<std::string> script_character_forms_differing(const CharacterList& characters);

}  // namespace ocr::platform
