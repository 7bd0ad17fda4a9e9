// The text rules of captions: the one edge trimming of volatile lines, finals and translations,
// and the Simplified-to-Traditional conversion for a Traditional Chinese target.
#pragma once

#include "core/language/language_tag.hpp"

#include <string>
#include <string_view>

namespace velmora::pipeline {

// Strips sentence punctuation and blanks from the start, and commas, semicolons, colons, blanks,
// ellipses and runs of two or more dots from the end; a closing "?", "!", "。" or single "." stays.
// Works on user-perceived characters, so a mark that carries an accent is not punctuation.
std::string trimCaptionEdges(std::string_view text);

// The text in Traditional Chinese characters when the target's language key is "zh-Hant",
// otherwise unchanged. Reads no pipeline state.
std::string convertToTraditionalChineseIfNeeded(std::string_view text, const core::LanguageTag& target);

}  // namespace velmora::pipeline
