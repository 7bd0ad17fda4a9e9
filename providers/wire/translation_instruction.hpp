// The one English instruction that every language-model translation request carries: it names the
// batch's two languages and tells the model to treat the subtitles as data and answer with the
// schema's JSON object only.
#pragma once

#include "core/language/language_tag.hpp"

#include <string>

namespace velmora::providers {

std::string makeTranslationSystemInstruction(const core::LanguageTag& sourceLanguage,
                                             const core::LanguageTag& targetLanguage);

// "Traditional Chinese" and "Simplified Chinese" by the language key, a script-aware English name
// for a tag with a script, the language's name otherwise, and "the requested language" for an
// ill-formed, private-use or unnamed tag.
std::string instructionLanguageName(const core::LanguageTag& tag);

}  // namespace velmora::providers
