// The fixed HTTPS origins of the two official cloud services, which a new profile of those
// providers proposes and which their route policies require.
#pragma once

#include <string_view>

namespace velmora::providers {

inline constexpr std::string_view publicOpenAIOrigin = "https://api.openai.com";
inline constexpr std::string_view publicGeminiOrigin = "https://generativelanguage.googleapis.com";

}  // namespace velmora::providers
