// Whether a translated probe item carries the concept of its sample sentence in the target
// language: the language's own sentence after normalisation, or one clause holding enough of the
// sentence's concept groups, the mandatory one un-negated, in the reference's order, and no clause
// carrying the other sentence's concept.
#pragma once

#include "platform/text/term_pattern.hpp"
#include "providers/probe_analysis/probe_tables.hpp"
#include "providers/probe_analysis/probe_trace.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers {

// Lower-cased (by the language's locale where one is listed, else without locale) and NFC.
std::string normalizedForMatching(std::string_view text, std::optional<std::string_view> languageKey);

// The text split at sentence and clause punctuation and line breaks, pieces trimmed, empty ones
// dropped; the whole text when nothing remains.
std::vector<std::string> probeClauses(std::string_view text);

// The term's occurrences (byte ranges) in normalised text: whole-token matches, or non-overlapping
// plain substring hits.
std::vector<platform::text::TextRange> termRanges(std::string_view term, std::string_view text, bool wholeToken,
                                                  std::optional<std::string_view> languageKey);

// Whether a negation word of the language stands within 16 characters before or 10 after the
// occurrence inside its clause.
bool isNegated(platform::text::TextRange occurrence, std::string_view clause, std::string_view languageKey);

bool satisfiesChallenge(const CompositionalConceptChallenge& challenge, std::string_view clause,
                        std::string_view reference, std::string_view languageKey, bool enforceMandatory,
                        ProbeAnalysisTrace* trace = nullptr);

bool matchesItemConcept(std::string_view output, int sampleIndex, std::string_view languageKey,
                        ProbeAnalysisTrace* trace = nullptr);

}  // namespace velmora::providers
