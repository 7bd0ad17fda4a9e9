// What the profile commit coordinator exchanges with the application state and the profile editor:
// the editor's per-stage input of a cloud commit, the outcomes of the commit and of the checks, and
// the small shared helpers (stage order, the all-zero identifier).
#pragma once

#include "consent/records/cloud_processing_consent.hpp"
#include "consent/records/draft_consent.hpp"
#include "core/language/language_direction.hpp"
#include "models/language/model_stage.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "platform/keychain/secret_bytes.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/failure/failure_code.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::models {

// The identifier that stands for none.
const platform::Uuid& nilUUID();

// Ascending by raw value: transcription before translation.
void sortStagesByRawValue(std::vector<ModelStage>& stages);
bool lessThanByRawValue(consent::MetadataClass a, consent::MetadataClass b);
bool lessThanByRawValue(consent::CloudDataClass a, consent::CloudDataClass b);

std::string_view rawValue(consent::MetadataClass value);
std::string_view rawValue(consent::CloudDataClass value);
// The words the consent view shows for a class.
std::string_view displayText(consent::MetadataClass value);
std::string_view displayText(consent::CloudDataClass value);

// A key typed in the editor (shared, never copied byte for byte), or keep the stored one.
struct CloudCredentialInput {
    struct Keep {
        friend bool operator==(const Keep&, const Keep&) = default;
    };
    std::variant<std::shared_ptr<const platform::keychain::SecretBytes>, Keep> value;

    static CloudCredentialInput set(std::shared_ptr<const platform::keychain::SecretBytes> secret)
    {
        return {std::move(secret)};
    }
    static CloudCredentialInput keep() { return {Keep{}}; }
    bool isKeep() const { return value.index() == 1; }
    // The typed key; null for keep.
    const std::shared_ptr<const platform::keychain::SecretBytes>* secret() const { return std::get_if<0>(&value); }
};

struct CloudStageCommitRequest {
    ModelStage stage = ModelStage::transcription;
    CloudCredentialInput credential = CloudCredentialInput::keep();
    std::optional<consent::DraftConsentAcceptance> draftConsent;
};

using CloudStageCommitRequests = std::map<ModelStage, CloudStageCommitRequest>;

// A stage whose service does not serve the direction it was checked for: that direction and what
// the service serves instead (for transcription, its sources; their targets are not read).
struct DirectionRefusal {
    core::LanguageDirection checked;
    std::vector<core::LanguageDirection> offered;

    friend bool operator==(const DirectionRefusal&, const DirectionRefusal&) = default;
};

struct CloudProfileCommitOutcome {
    enum class Case {
        committed,
        credentialRequired,
        availabilityFailed,
        rejected,
        commitFailed,
        revisionConflict,
        cancelled,
        coordinatorUnavailable,
    };
    Case kind = Case::commitFailed;
    std::optional<ModelProfile> profile;  // committed
    std::optional<ModelStage> stage;  // credentialRequired, availabilityFailed
    std::optional<providers::ModelProviderFailureCode> code;  // availabilityFailed
    // commitFailed, credentialRequired: the system keyring was missing, locked or silent, which
    // the person can mend; never `other`.
    std::optional<platform::keychain::KeychainFailureCause> keyring;
    // availabilityFailed with capabilityMismatch: the direction the service does not serve.
    std::optional<DirectionRefusal> refusal;

    static CloudProfileCommitOutcome committed(ModelProfile profile) { return {Case::committed, std::move(profile)}; }
    static CloudProfileCommitOutcome credentialRequired(ModelStage stage)
    {
        return {Case::credentialRequired, std::nullopt, stage};
    }
    static CloudProfileCommitOutcome availabilityFailed(ModelStage stage, providers::ModelProviderFailureCode code)
    {
        return {Case::availabilityFailed, std::nullopt, stage, code};
    }
    static CloudProfileCommitOutcome availabilityFailed(ModelStage stage, DirectionRefusal refusal)
    {
        auto outcome = availabilityFailed(stage, providers::ModelProviderFailureCode::capabilityMismatch);
        outcome.refusal = std::move(refusal);
        return outcome;
    }
    static CloudProfileCommitOutcome rejected() { return {Case::rejected}; }
    static CloudProfileCommitOutcome commitFailed() { return {Case::commitFailed}; }
    // commitFailed, naming the keyring when the keychain's failure says it was the cause.
    static CloudProfileCommitOutcome commitFailed(std::optional<platform::keychain::KeychainFailureCause> cause)
    {
        return CloudProfileCommitOutcome{Case::commitFailed}.withKeyring(cause);
    }
    static CloudProfileCommitOutcome revisionConflict() { return {Case::revisionConflict}; }
    static CloudProfileCommitOutcome cancelled() { return {Case::cancelled}; }
    static CloudProfileCommitOutcome coordinatorUnavailable() { return {Case::coordinatorUnavailable}; }

    // This outcome with the keyring named, where `cause` is one the person can mend.
    CloudProfileCommitOutcome withKeyring(std::optional<platform::keychain::KeychainFailureCause> cause) &&
    {
        if (cause && *cause != platform::keychain::KeychainFailureCause::other)
            keyring = cause;
        return std::move(*this);
    }

    // Committed compares profiles, the stage cases their stage then code, the others their case.
    friend bool operator==(const CloudProfileCommitOutcome&, const CloudProfileCommitOutcome&) = default;
};

std::string_view caseName(CloudProfileCommitOutcome::Case value);
// "availabilityFailed(translation, protocolViolation)", never a secret or identifier.
std::string describe(const CloudProfileCommitOutcome& outcome);

struct LocalAvailabilityCheckOutcome {
    enum class Case { committed, unavailable, rejected, commitFailed, cancelled };
    Case kind = Case::commitFailed;
    std::optional<ModelProfile> profile;
    std::optional<ModelStage> stage;
    std::optional<providers::ModelProviderFailureCode> code;
    // A rejection because the stage's key could not be read: what the keychain said of it, where
    // the person can act on it (the keyring locked or missing, the key not opening on this login).
    std::optional<platform::keychain::KeychainFailureCause> keyring;
    // unavailable with capabilityMismatch: the direction the service does not serve.
    std::optional<DirectionRefusal> refusal;

    static LocalAvailabilityCheckOutcome committed(ModelProfile profile)
    {
        return {Case::committed, std::move(profile)};
    }
    static LocalAvailabilityCheckOutcome unavailable(ModelStage stage, providers::ModelProviderFailureCode code)
    {
        return {Case::unavailable, std::nullopt, stage, code};
    }
    static LocalAvailabilityCheckOutcome unavailable(ModelStage stage, DirectionRefusal refusal)
    {
        auto outcome = unavailable(stage, providers::ModelProviderFailureCode::capabilityMismatch);
        outcome.refusal = std::move(refusal);
        return outcome;
    }
    static LocalAvailabilityCheckOutcome rejected() { return {Case::rejected}; }
    static LocalAvailabilityCheckOutcome keyUnreadable(std::optional<platform::keychain::KeychainFailureCause> cause)
    {
        LocalAvailabilityCheckOutcome outcome{Case::rejected};
        if (cause != platform::keychain::KeychainFailureCause::other)
            outcome.keyring = cause;
        return outcome;
    }
    static LocalAvailabilityCheckOutcome commitFailed() { return {Case::commitFailed}; }
    static LocalAvailabilityCheckOutcome cancelled() { return {Case::cancelled}; }

    friend bool operator==(const LocalAvailabilityCheckOutcome&, const LocalAvailabilityCheckOutcome&) = default;
};

std::string_view caseName(LocalAvailabilityCheckOutcome::Case value);
std::string describe(const LocalAvailabilityCheckOutcome& outcome);

// What the editor shows before a cloud stage may send anything, and what an acceptance binds to.
struct CloudProcessingDisclosure {
    consent::CloudDisclosureIdentity identity;
    std::string providerDisplayName;
    std::string modelID;
    std::string endpointHost;
    std::int64_t endpointPort = 0;
    ModelStage stage = ModelStage::transcription;
    std::string disclosureVersion;
    std::vector<consent::MetadataClass> metadataClasses;
    std::vector<consent::CloudDataClass> contentDataClasses;

    // The classes' words in the stored order, joined with "、".
    std::string metadataClassesText() const;
    std::string contentDataClassesText() const;

    // Texts compare under canonical equivalence, lists position by position.
    friend bool operator==(const CloudProcessingDisclosure& a, const CloudProcessingDisclosure& b);
};

// The classes of a set in the display order.
std::vector<consent::MetadataClass> orderedClasses(const std::set<consent::MetadataClass>& classes);
std::vector<consent::CloudDataClass> orderedClasses(const std::set<consent::CloudDataClass>& classes);

}  // namespace velmora::models
