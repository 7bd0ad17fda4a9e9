#include "consent/credentials/referenced_credentials.hpp"

namespace velmora::consent {

CredentialIDSet referencedCredentialIDs(const models::ModelProfileDocument& document)
{
    CredentialIDSet identifiers;
    for (const auto& profile : document.profiles) {
        for (const auto& [stage, reference] : profile.credentialReferences)
            identifiers.insert(reference.credentialID);
    }
    return identifiers;
}

void ReferencedCredentialsBox::update(const models::ModelProfileDocumentState& state)
{
    std::optional<CredentialIDSet> identifiers;
    if (const auto* document = state.document())
        identifiers = referencedCredentialIDs(*document);
    std::lock_guard lock(mutex_);
    current_ = std::move(identifiers);
}

void ReferencedCredentialsBox::update(const models::ModelProfileDocument& savedDocument)
{
    auto identifiers = referencedCredentialIDs(savedDocument);
    std::lock_guard lock(mutex_);
    current_ = std::move(identifiers);
}

std::optional<CredentialIDSet> ReferencedCredentialsBox::current() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

ReferencedCredentialsReader ReferencedCredentialsBox::reader() const
{
    return [this] { return current(); };
}

}  // namespace velmora::consent
