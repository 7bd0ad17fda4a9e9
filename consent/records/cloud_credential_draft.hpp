// What the user chose for the API key of one cloud stage while editing a profile: keep the stored
// key, replace it with a typed one, or remove it. The typed key lives in wiped memory and never
// reaches a text form: the only formatter prints whether one was typed.
#pragma once

#include "platform/keychain/secret_bytes.hpp"

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace velmora::consent {

enum class CloudCredentialSelection { keep, replace, remove };

// "keep", "replace" or "remove".
std::string_view toString(CloudCredentialSelection selection);

struct CloudStageCredentialDraft {
    bool hasExistingCredential = false;
    CloudCredentialSelection selection = CloudCredentialSelection::replace;
    // Null until typed; replaced as a whole on every edit, so copies of a draft share it safely.
    std::shared_ptr<const platform::keychain::SecretBytes> secretInput;

    // The typed text exactly as entered ("" when none).
    std::string_view secretText() const { return secretInput ? secretInput->text() : std::string_view{}; }
    bool hasSecretInput() const { return !secretText().empty(); }
    void setSecretText(std::string_view text);

    // All three fields; the typed keys compare by their bytes.
    friend bool operator==(const CloudStageCredentialDraft& a, const CloudStageCredentialDraft& b);
};

}  // namespace velmora::consent

// "CloudStageCredentialDraft(hasExistingCredential: true, selection: keep, hasSecretInput: false)".
template <>
struct fmt::formatter<velmora::consent::CloudStageCredentialDraft> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const velmora::consent::CloudStageCredentialDraft& draft, Context& context) const
    {
        return fmt::format_to(
            context.out(), "CloudStageCredentialDraft(hasExistingCredential: {}, selection: {}, hasSecretInput: {})",
            draft.hasExistingCredential, velmora::consent::toString(draft.selection), draft.hasSecretInput());
    }
};
