// Whether a translation probe's answer proves that the model translated: the sent items identified
// from their own texts, the answer checked as a whole (count, length, number tokens, echo,
// sameness), then each item's language and concept. Pure functions, safe on any thread.
#pragma once

#include "core/language/language_tag.hpp"
#include "providers/probe_analysis/language_checks.hpp"
#include "providers/probe_analysis/probe_tables.hpp"
#include "providers/probe_analysis/probe_trace.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmora::providers {

// `knownCapability`: whether the built-in capability catalog supports the probe's direction.
ProbeAnswerVerdict
verifyTranslationProbeAnswer(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                             const core::LanguageTag& source, const core::LanguageTag& target, bool knownCapability,
                             const ProbeLanguageRecognizer& recognizer = defaultProbeLanguageRecognizer(),
                             ProbeAnalysisTrace* trace = nullptr);

std::optional<ProbeSampleSelection> identifyProbeItems(const std::vector<std::string>& texts,
                                                       const core::LanguageTag& source);

// Whether the output carries exactly the one number token that its input holds exactly once.
bool carriesSameNumberToken(std::string_view output, std::string_view input);

}  // namespace velmora::providers
