// The single owner of the model-profile document: loads it from the user defaults once (with its
// checks, migration and recovery), serves every read from it, commits every change as a whole
// validated document, and announces each new state on an unbounded stream. Main thread only.
#pragma once

#include "core/language/language_direction.hpp"
#include "models/document/profile_document.hpp"
#include "models/drafts/profile_draft.hpp"
#include "models/store/document_validation.hpp"
#include "platform/defaults/defaults_entry.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "runtime/async_stream.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::models {

class ModelProfileStore {
public:
    static constexpr defaults::DefaultsKey<defaults::Data> defaultsKey{"modelProviderProfileDocument.v1"};

    using DirectionProvider = std::function<core::LanguageDirection()>;
    using PersistedDocumentObserver = std::function<void(const ModelProfileDocument&)>;
    using Clock = std::function<Date()>;

    // Starts not loaded; call loadDocument() once.
    ModelProfileStore(defaults::UserDefaults& defaults, providers::ProviderDescriptorCatalog descriptors,
                      DirectionProvider directionProvider, PersistedDocumentObserver persistedDocumentObserver = {},
                      Clock clock = &Date::now);
    // Finishes the stream of changes.
    ~ModelProfileStore();
    ModelProfileStore(const ModelProfileStore&) = delete;
    ModelProfileStore& operator=(const ModelProfileStore&) = delete;

    // ---- State and lifecycle

    const ModelProfileDocumentState& document() const { return document_; }
    ModelProfileLoadStatus loadStatus() const { return loadStatus_; }
    const ModelProfileRecoveryMetadata& recoveryMetadata() const { return recoveryMetadata_; }
    const providers::ProviderDescriptorCatalog& descriptors() const { return descriptors_; }
    // Every published state in order, buffered until its one consumer takes it. Handed out once.
    runtime::AsyncStream<ModelProfileDocumentState> takeChanges();

    // Reads the stored document. Throws encodingFailed only when nothing was stored and a fresh
    // document could not be written; a corrupt or newer stored document, a value of another type
    // under the key, or an entry the defaults could not read, is never written over.
    void loadDocument();
    // Stamps, completes, validates, writes and only then publishes the changed document.
    // Throws documentNotReady, documentInvalid or encodingFailed (also when the write to the
    // defaults fails); on failure nothing changes.
    void commitTransaction(const ModelProfileTransaction& transaction);

    // ---- Profiles and selections

    std::optional<ModelProfile> profile(const ModelProfileID& id) const;
    // The built-ins and the stored profiles by display name, then identifier.
    std::vector<ModelProfile> allProfiles() const;
    // The profiles well formed for the stage, by display name.
    std::vector<ModelProfile> selectableProfiles(ModelStage stage) const;
    bool isSelectable(const ModelProfileID& id, ModelStage stage, const ModelProfileDocument& document) const;
    bool isCloudStageUsable(const ModelProfile& profile, ModelStage stage, const ModelProfileDocument& document) const;
    bool hasAuthorizingCloudConsent(const ModelProfile& profile, ModelStage stage, const ModelProfileDocument& document,
                                    Date at) const;
    void setSelection(const ModelProfileID& id, ModelStage stage);
    bool needsDirectionRevalidation(const ModelProfileID& id, ModelStage stage) const;
    // Writes and publishes a fresh document, whatever the state; the only way out of corrupt
    // and newer documents.
    void resetToDefaultDocument();
    ModelProfile commit(const ProfileDraft& draft);
    // `replacements` names, per stage, the profile that takes over a selection of the deleted one.
    void deleteProfile(const ModelProfileID& id, const std::map<ModelStage, ModelProfileID>& replacements);
    std::optional<std::pair<bool, std::string>> incompatibilityMessage(const ModelProfileID& id) const;
    std::optional<std::string> routeSummary(const ModelProfileID& id) const;

    // ---- Consent records

    bool hasValidCloudConsent(const ModelProfileID& id, ModelStage stage, Date at) const;
    std::optional<consent::CloudProcessingConsent> validationConsentRecord(const platform::Uuid& id) const;
    consent::CloudProcessingConsent recordValidationConsent(const consent::CloudProcessingConsent& record);
    void removeConsentRecord(const platform::Uuid& id);
    void removeValidationScopedConsentRecords();
    void revokeCloudConsent(const ModelProfileID& id, ModelStage stage);
    ModelProfile commitValidatedCloudProfile(const ModelProfile& profile, std::optional<std::int64_t> baseRevision,
                                             const std::vector<AvailabilityRecord>& availabilityRecords,
                                             const std::vector<consent::CloudProcessingConsent>& consentRecords);
    ModelProfile commitValidatedProfile(const ModelProfile& profile, std::int64_t baseRevision,
                                        const std::vector<AvailabilityRecord>& availabilityRecords);

    // ---- Availability records

    AvailabilityStatus availabilityStatus(const ModelProfile& profile, ModelStage stage) const;
    bool hasCompletedAvailabilityCheck(const ModelProfileID& id, ModelStage stage) const;
    // The directions a check of the stored revision found the stage available in, newest first,
    // each once by identity keys; none for a built-in or an unconfigured stage.
    std::vector<core::LanguageDirection> checkedDirections(const ModelProfileID& id, ModelStage stage) const;
    // Replaces the profile's records of the stages for the direction by the given ones, which
    // then stand last.
    void removeAvailabilityRecords(const std::vector<AvailabilityRecord>& records, const ModelProfileID& id,
                                   const std::set<ModelStage>& stages, const core::LanguageTag& source,
                                   const core::LanguageTag& target);

private:
    defaults::DefaultsEntry<defaults::Data> entry() const { return {defaults_, defaultsKey}; }
    void persist(const ModelProfileDocument& document);
    void publish(ModelProfileDocumentState state, ModelProfileLoadStatus status, ModelProfileRecoveryMetadata metadata);
    void publishCorrupt(std::string_view bytes);
    // The ready document, or documentNotReady.
    const ModelProfileDocument& readyDocument() const;
    // The built-ins, then the given document's profiles; the first with the identifier.
    static const ModelProfile* candidate(const ModelProfileID& id, const ModelProfileDocument* document);
    // The newest completed record of the profile stage for the current direction.
    const AvailabilityRecord* currentRecord(const ModelProfile& profile, ModelStage stage,
                                            const ModelProfileDocument& document) const;
    ModelProfile storedAfterCommit(const ModelProfile& fallback) const;

    defaults::UserDefaults& defaults_;
    const providers::ProviderDescriptorCatalog descriptors_;
    const DocumentValidator validator_;
    runtime::AsyncStream<ModelProfileDocumentState>::Continuation changesContinuation_;
    std::optional<runtime::AsyncStream<ModelProfileDocumentState>> changes_;
    const DirectionProvider directionProvider_;
    const PersistedDocumentObserver persistedDocumentObserver_;
    const Clock clock_;
    ModelProfileDocumentState document_ = ModelProfileDocumentState::notLoaded();
    ModelProfileLoadStatus loadStatus_ = ModelProfileLoadStatus::notLoaded;
    ModelProfileRecoveryMetadata recoveryMetadata_;
};

}  // namespace velmora::models
