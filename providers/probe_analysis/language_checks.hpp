// Whether a translated probe item is written in the target's script and language: the script rule,
// the Russian and Kazakh letter rules, confusable-target profiles and the recognizer's scores.
#pragma once

#include "core/language/language_tag.hpp"
#include "providers/probe_analysis/probe_tables.hpp"
#include "providers/probe_analysis/probe_trace.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers {

enum class ProbeAnswerVerdict { accepted, rejected, inconclusive };
std::string_view toString(ProbeAnswerVerdict verdict);

// One language hypothesis of a recognizer: a language identifier ("zh-Hant", "he") and its
// probability.
struct RecognizerHypothesis {
    std::string identifier;
    double probability = 0;
};
// Up to five hypotheses for a text; a fresh call per item, so concurrent probes share nothing.
using ProbeLanguageRecognizer = std::function<std::vector<RecognizerHypothesis>(std::string_view)>;
// CLD2 over plain text, without hints.
ProbeLanguageRecognizer defaultProbeLanguageRecognizer();

std::optional<ProbeAnswerVerdict> scriptVerdict(std::string_view item, const core::LanguageTag& target,
                                                ProbeAnalysisTrace* trace = nullptr);

// The number of groups of which some term occurs in the text as a whole token (both lower-cased
// without locale and NFC).
int matchedSignalGroupCount(const std::vector<SignalGroup>& groups, std::string_view text);

bool equalsConfusableSample(std::string_view item, int sampleIndex, std::string_view languageKey);

ProbeAnswerVerdict targetLanguageVerdict(std::string_view item, int sampleIndex, const core::LanguageTag& target,
                                         std::string_view baseKey, std::string_view languageKey,
                                         const ProbeLanguageRecognizer& recognizer,
                                         ProbeAnalysisTrace* trace = nullptr);

}  // namespace velmora::providers
