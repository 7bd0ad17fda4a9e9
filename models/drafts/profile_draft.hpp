// The editable form of a model profile: the same settings with the service origin as typed text
// and the identity of the edited profile fixed. The editor changes a draft, validates it, and the
// store turns it into a profile when it is committed.
#pragma once

#include "models/profiles/model_profile.hpp"
#include "models/profiles/model_validation_issue.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::models {

struct ProfileDraft {
    // How the editor presents a stage's declared languages.
    enum class LanguageCapabilityEditingMode { universal, enumerated };

    platform::Uuid id{};
    ModelProfileID profileID;
    std::optional<std::int64_t> baseRevision;
    std::optional<Date> createdAt;
    std::string displayName;
    providers::ProviderID providerID;
    ExecutionLocation executionLocation = ExecutionLocation::localService;
    std::string endpointOriginText;
    StageConfigurations stageConfigurations;
    CredentialReferences credentialReferences;
    bool isDiscarded = false;

    // A new profile: an external-compatible local service on the loopback address, transcribing.
    static ProfileDraft makeNew();
    // The draft for editing a stored profile.
    static ProfileDraft editing(const ModelProfile& profile);

    // The origin that the typed text gives for the draft's location, or nothing.
    std::optional<providers::ValidatedProviderOrigin> validatedEndpointOrigin() const;
    // Empty when the draft may be committed.
    std::vector<ModelValidationIssue> validationIssues(const providers::ProviderDescriptorCatalog& descriptors) const;

    // A copy switched to the provider: location, proposed origin text and the provider's default
    // configurations of the stages it keeps; credentials are dropped.
    ProfileDraft applyingProvider(const providers::ModelProviderDescriptor& descriptor) const;
    // Adds the stage with its default configuration, or removes it with its credential.
    void setStage(ModelStage stage, bool enabled);

    static StageConfiguration fallbackStageConfiguration(ModelStage stage,
                                                         const providers::ModelProviderDescriptor& descriptor);
    static std::vector<std::pair<ModelStage, StageConfiguration>>
    defaultStageConfigurations(const std::set<ModelStage>& stages,
                               const providers::ModelProviderDescriptor& descriptor);

    LanguageCapabilityEditingMode languageCapabilityEditingMode(ModelStage stage) const;
    void setLanguageCapabilityEditingMode(LanguageCapabilityEditingMode mode, ModelStage stage);
    // Sources as "en, ja"; pairs as "en→zh-Hant, zh-Hant→en"; empty for universal or none.
    std::string enumeratedCapabilityText(ModelStage stage) const;
    // Parses the editor's text into an enumerated declaration; entries that do not parse as pairs
    // at translation are left out (and listed by unparsedLanguagePairEntries).
    void setEnumeratedCapabilityText(std::string_view text, ModelStage stage);

    // "en->zh-Hant", "en → ja" and "en_US→ja" give pairs; anything but two non-empty sides gives nothing.
    static std::optional<LanguagePair> parseLanguagePair(std::string_view text);
    static std::vector<std::string> unparsedLanguagePairEntries(std::string_view text, ModelStage stage);

    friend bool operator==(const ProfileDraft&, const ProfileDraft&) = default;
};

// The profile a draft describes, last updated at the given time.
ModelProfile profileFromDraft(const ProfileDraft& draft, Date updatedAt);

}  // namespace velmora::models
