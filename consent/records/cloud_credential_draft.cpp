#include "consent/records/cloud_credential_draft.hpp"

#include <algorithm>

namespace velmora::consent {

std::string_view toString(CloudCredentialSelection selection)
{
    switch (selection) {
    case CloudCredentialSelection::keep: return "keep";
    case CloudCredentialSelection::replace: return "replace";
    case CloudCredentialSelection::remove: return "remove";
    }
    return "replace";
}

void CloudStageCredentialDraft::setSecretText(std::string_view text)
{
    if (text.empty()) {
        secretInput.reset();
        return;
    }
    secretInput =
        std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(text));
}

bool operator==(const CloudStageCredentialDraft& a, const CloudStageCredentialDraft& b)
{
    return a.hasExistingCredential == b.hasExistingCredential && a.selection == b.selection &&
        std::ranges::equal(a.secretText(), b.secretText());
}

}  // namespace velmora::consent
