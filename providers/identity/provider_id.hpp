// A provider protocol identifier ("openai.official.v1"); any text forms one, so identifiers that
// this build does not know survive a decode and are refused by whoever looks them up.
#pragma once

#include "platform/json/json.hpp"

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::providers {

struct ProviderID {
    std::string rawValue;

    static const std::array<ProviderID, 7>& allCases();

    friend bool operator==(const ProviderID&, const ProviderID&) = default;
};

// JSON: the bare identifier text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProviderID& id);
ProviderID tag_invoke(const boost::json::value_to_tag<ProviderID>&, const boost::json::value& jv);

// The seven built-in identifiers, in the order of allCases().
namespace providerIDs {
inline constexpr std::string_view appleSpeechAnalyzer = "apple.speech-analyzer.v1";
inline constexpr std::string_view appleTranslationSession = "apple.translation-session.v1";
inline constexpr std::string_view openAIOfficial = "openai.official.v1";
inline constexpr std::string_view geminiOfficial = "google.gemini.official.v1";
inline constexpr std::string_view ollamaNative = "ollama.native.v1";
inline constexpr std::string_view openAICompatible = "openai-compatible.v1";
inline constexpr std::string_view externalCompatible = "velmora.external-compatible.v1";
}  // namespace providerIDs

}  // namespace velmora::providers

template <>
struct std::hash<velmora::providers::ProviderID> {
    size_t operator()(const velmora::providers::ProviderID& id) const noexcept
    {
        return std::hash<std::string>{}(id.rawValue);
    }
};
