// Test support for the loopback fakes: a faithful translation of a probe sample sentence, so that a
// fake can answer a semantic probe the way a real service does.
#pragma once

#include "providers/probe_analysis/probe_tables.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::providers::testing {

// The sample of the same position in the target language ("en-Latn" for a Traditional Chinese
// sample), with the text's number token kept in front; nothing for a text that is no sample.
inline std::optional<std::string> probeSampleAnswer(std::string_view text, std::string_view target = "zh-Hant")
{
    const auto& table = probeSamplesByLanguage();
    const auto bare = removingNumberTokens(text);
    const auto tokens = numberTokens(text);
    for (const auto& [key, samples] : table) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (!probeTextsEqual(samples[i], bare))
                continue;
            const auto answerKey = key == target ? std::string("en-Latn") : std::string(target);
            const auto found = table.find(answerKey);
            if (found == table.end() || i >= found->second.size())
                return std::nullopt;
            return (tokens.empty() ? std::string() : tokens.front() + " ") + found->second[i];
        }
    }
    return std::nullopt;
}

}  // namespace velmora::providers::testing
