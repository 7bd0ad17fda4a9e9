// The consent coordinator over the real profile store (user defaults in a temporary folder) and
// the real keychain credential store over an in-memory keychain, with a driver that takes one
// validation attempt through its steps.
#pragma once

#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/profile_fixtures.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "runtime/one_shot.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::consent::testing {

using models::ModelProfile;
using models::ModelProfileDocument;
using models::ModelStage;
using platform::Uuid;

inline Uuid uuid(unsigned char tag)
{
    Uuid id{};
    id.data[0] = 0x5c;
    id.data[15] = tag;
    return id;
}

inline models::CredentialID credential(unsigned char tag)
{
    models::CredentialID id;
    id.rawValue.data[15] = tag;
    return id;
}

inline constexpr auto transcription = ModelStage::transcription;
inline constexpr auto translation = ModelStage::translation;
inline const std::set<ModelStage> bothStages{ModelStage::transcription, ModelStage::translation};

inline ModelProfileDocument documentWith(std::vector<ModelProfile> profiles)
{
    auto document = ModelProfileDocument::fresh(Date{1000});
    document.profiles = std::move(profiles);
    return document;
}

// The acceptance the editor records when the user accepts the stage's disclosure at t=100.
inline DraftConsentAcceptance draftFor(const ModelProfile& profile, ModelStage stage, const Uuid& draftID)
{
    const auto& configuration = *profile.stageConfiguration(stage);
    DraftConsentAcceptance draft;
    draft.draftID = draftID;
    draft.profileID = profile.id;
    draft.proposedRevision = profile.revision;
    draft.providerID = profile.providerID;
    draft.endpointOrigin = *profile.endpointOrigin;
    draft.stage = stage;
    draft.modelID = configuration.modelID;
    draft.configurationFingerprint = CloudStageConfigurationFingerprint::of(configuration);
    draft.metadataClasses = allMetadataClasses();
    draft.contentDataClasses = requiredDataClasses(stage);
    draft.disclosureVersion = "v1";
    draft.draftConsentAcceptedAt = Date{100};
    return draft;
}

// A stored consent of the profile's stage; active and accepted, it authorizes the stage from t=300.
inline CloudProcessingConsent storedConsent(const ModelProfile& profile, ModelStage stage, const Uuid& id,
                                            CloudConsentScope scope = CloudConsentScope::active)
{
    const auto& configuration = *profile.stageConfiguration(stage);
    CloudProcessingConsent record;
    record.id = id;
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = stage;
    record.modelID = configuration.modelID;
    record.configurationFingerprint = CloudStageConfigurationFingerprint::of(configuration);
    record.dataClasses = requiredDataClasses(stage);
    record.disclosureVersion = "v1";
    record.scope = scope;
    record.acceptedAt = Date{100};
    record.validationConsentCommittedAt = Date{200};
    record.consentCommittedAt = scope == CloudConsentScope::active ? Date{300} : Date{200};
    record.validationIntentID = uuid(static_cast<unsigned char>(id.data[15] + 100));
    record.semanticProbeOperationID = uuid(static_cast<unsigned char>(id.data[15] + 150));
    return record;
}

// The credential store's orphan cleanup, which can be made to wait before it starts so that a test
// acts while a startup cleanup is suspended.
class GatedCleaner final : public OrphanCredentialCleaning {
public:
    explicit GatedCleaner(std::shared_ptr<KeychainCredentialStore> store) : store_(std::move(store)) { }

    // The next cleanup waits until the returned gate is completed.
    runtime::OneShot<void> holdNext()
    {
        hold_.emplace();
        return *hold_;
    }
    int calls() const { return calls_; }
    int waiting() const { return waiting_; }

    runtime::Awaitable<void> deleteOrphanedCredentials(CredentialKeepSetReader keeping) override
    {
        ++calls_;
        if (hold_) {
            const auto gate = *hold_;
            hold_.reset();
            ++waiting_;
            co_await gate.wait();
            --waiting_;
        }
        auto deleting = store_->deleteOrphanedCredentials(std::move(keeping));
        co_await std::move(deleting);
    }

private:
    std::shared_ptr<KeychainCredentialStore> store_;
    std::optional<runtime::OneShot<void>> hold_;
    int calls_ = 0;
    int waiting_ = 0;
};

template <class T>
std::optional<CloudConsentLifecycleError> errorOf(const std::expected<T, CloudConsentLifecycleError>& result)
{
    return result ? std::nullopt : std::optional(result.error());
}

class LifecycleTest : public ::testing::Test {
protected:
    using Coordinator = CloudConsentLifecycleCoordinator;
    using Error = CloudConsentLifecycleError;

    LifecycleTest() { reset(documentWith({})); }

    // A new process: the document stored in fresh defaults, loaded, the box filled, a coordinator
    // that has not cleaned up yet.
    void reset(const ModelProfileDocument& document)
    {
        coordinator.reset();
        store.reset();
        credentialStore.reset();
        cleaner.reset();
        dir = std::make_unique<TempDir>();
        defaults = std::make_unique<defaults::UserDefaults>(
            dir->path() / "defaults.json",
            defaults::UserDefaults::Options{.writer = [this](const std::filesystem::path& path, std::string_view bytes)
                                                -> std::expected<void, std::error_code> {
                if (failWrites)
                    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
                return files::writeFileAtomically(path, bytes, 0600);
            }});
        storeDocument(document);
        store = std::make_unique<models::ModelProfileStore>(
            *defaults, providers::ProviderDescriptorCatalog::builtIn(),
            [] { return core::LanguageDirection::defaultDirection(); },
            [this](const ModelProfileDocument& saved) { box.update(saved); }, [] { return Date{5000}; });
        store->loadDocument();
        box.update(store->document());
        keychain = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
        credentialStore = std::make_shared<KeychainCredentialStore>(keychain);
        cleaner = std::make_shared<GatedCleaner>(credentialStore);
        coordinator = std::make_unique<Coordinator>(*store, cleaner, providers::ProviderDescriptorCatalog::builtIn(),
                                                    box.reader());
    }

    // As reset(), then a completed startup cleanup.
    void ready(const ModelProfileDocument& document)
    {
        reset(document);
        cleanUp();
        ASSERT_TRUE(coordinator->startupCleanupCompleted());
    }

    void cleanUp() { main.run(coordinator->performStartupCleanup()); }

    void storeDocument(const ModelProfileDocument& document)
    {
        ASSERT_TRUE(defaults::DefaultsEntry(*defaults, models::ModelProfileStore::defaultsKey)
                        .write(defaults::Data{boost::json::serialize(boost::json::value_from(document))}));
    }

    // Stored bytes the store cannot read, loaded again: the document turns corrupt.
    void corruptTheDocument()
    {
        ASSERT_TRUE(defaults::DefaultsEntry(*defaults, models::ModelProfileStore::defaultsKey)
                        .write(defaults::Data{"{not json"}));
        store->loadDocument();
        box.update(store->document());
        ASSERT_FALSE(store->document().isReady());
    }

    const ModelProfileDocument& document() const { return *store->document().document(); }

    std::vector<CloudProcessingConsent> validationRecords() const
    {
        std::vector<CloudProcessingConsent> records;
        for (const auto& record : document().consentRecords)
            if (record.scope == CloudConsentScope::validationScoped)
                records.push_back(record);
        return records;
    }

    std::vector<std::string> keychainAccounts() const
    {
        return keychain->listAccounts().value_or(std::vector<std::string>{"<failed>"});
    }

    void putKey(const models::CredentialID& id)
    {
        ASSERT_TRUE(keychain->store(credentialAccount(id), platform::keychain::SecretBytes::fromText("sk-test")));
    }

    // A startup cleanup that waits at the keychain until `gate` opens.
    struct HeldCleanup {
        runtime::OneShot<void> gate;
        std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    };
    HeldCleanup startHeldCleanup()
    {
        HeldCleanup held{cleaner->holdNext()};
        const int waitingBefore = cleaner->waiting();
        boost::asio::co_spawn(
            main.context(),
            [this, finished = held.finished]() -> runtime::Awaitable<void> {
                auto cleanup = coordinator->performStartupCleanup();
                co_await std::move(cleanup);
                *finished = true;
            },
            boost::asio::detached);
        EXPECT_TRUE(main.runUntil([&] { return cleaner->waiting() == waitingBefore + 1; }));
        return held;
    }
    void finish(const HeldCleanup& held)
    {
        held.gate.complete();
        ASSERT_TRUE(main.runUntil([&] { return *held.finished; }));
    }

    template <class F>
    void expectLifecycleError(Error expected, F&& operation)
    {
        try {
            operation();
            ADD_FAILURE() << "expected " << toString(expected);
        } catch (const CloudConsentLifecycleException& error) {
            EXPECT_EQ(error.error(), expected) << toString(error.error());
        }
    }

    runtime::TestMainThread main;
    bool failWrites = false;
    ReferencedCredentialsBox box;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<defaults::UserDefaults> defaults;
    std::unique_ptr<models::ModelProfileStore> store;
    std::shared_ptr<platform::keychain::InMemoryKeychainBackend> keychain;
    std::shared_ptr<KeychainCredentialStore> credentialStore;
    std::shared_ptr<GatedCleaner> cleaner;
    std::unique_ptr<Coordinator> coordinator;
};

// One validation attempt of a profile's stages, taken step by step at fixed times: acceptance at
// 100, consumption 110, metadata success 120, validation consent 130, probe authorised 140, probe
// success 150, commit 160. Identifiers come from `base`.
struct Attempt {
    using Coordinator = CloudConsentLifecycleCoordinator;
    enum class Step { open, bind, consume, recordMetadata, persist, authorize, recordSemantic, commit };
    static constexpr Step allSteps[] = {Step::open,    Step::bind,      Step::consume,        Step::recordMetadata,
                                        Step::persist, Step::authorize, Step::recordSemantic, Step::commit};

    Attempt(ModelProfile validated, unsigned char base, std::set<ModelStage> validatedStages = bothStages)
        : profile(std::move(validated)), stages(std::move(validatedStages)), intentID(uuid(base))
    {
        for (const auto stage : stages) {
            const auto offset = static_cast<unsigned char>(stage == ModelStage::transcription ? 0 : 1);
            drafts[stage] = draftFor(profile, stage, uuid(static_cast<unsigned char>(base + 1 + offset)));
            consentIDs[stage] = uuid(static_cast<unsigned char>(base + 3 + offset));
            probeIDs[stage] = uuid(static_cast<unsigned char>(base + 5 + offset));
        }
    }

    // Takes the step for every stage, expecting success.
    void take(Step step, Coordinator& coordinator)
    {
        if (step == Step::open) {
            ASSERT_TRUE(coordinator.beginValidationIntent(intentID, profile.id, stages));
            return;
        }
        if (step == Step::commit) {
            committed =
                coordinator.commitActiveConsents(profile, baseRevision, {}, consentIDs, intentID, probeIDs, Date{160});
            return;
        }
        for (const auto stage : stages) {
            switch (step) {
            case Step::bind:
                drafts[stage] = coordinator.draftAcceptance(drafts[stage]);
                ASSERT_TRUE(coordinator.draftBelongsToIntent(drafts[stage].draftID, intentID));
                break;
            case Step::consume: {
                auto consumed = coordinator.consumeDraftForMetadataCheck(drafts[stage], profile, stage, 7, Date{110});
                ASSERT_TRUE(consumed.has_value()) << toString(consumed.error());
                drafts[stage] = *consumed;
                break;
            }
            case Step::recordMetadata: {
                auto receipt = coordinator.recordMetadataSucceeded(drafts[stage], profile, stage, Date{120});
                ASSERT_TRUE(receipt.has_value());
                receipts[stage] = *receipt;
                break;
            }
            case Step::persist:
                records[stage] = coordinator.persistValidationConsents(profile, stage, "v1", intentID, probeIDs[stage],
                                                                       receipts[stage], Date{130}, consentIDs[stage]);
                break;
            case Step::authorize: {
                auto identity = coordinator.authorizeSemanticProbe(records[stage].id, profile, stage, "v1", intentID,
                                                                   probeIDs[stage], Date{140});
                ASSERT_TRUE(identity.has_value()) << toString(identity.error());
                identities[stage] = *identity;
                break;
            }
            case Step::recordSemantic:
                ASSERT_TRUE(coordinator.recordSemanticProbeSucceeded(identities[stage], Date{150}).has_value());
                break;
            default: break;
            }
        }
    }

    // Takes every step before `last`.
    void takeUntil(Step last, Coordinator& coordinator)
    {
        for (const auto step : allSteps) {
            if (step == last)
                return;
            take(step, coordinator);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }

    ModelProfile profile;
    std::set<ModelStage> stages;
    Uuid intentID;
    std::optional<std::int64_t> baseRevision;
    std::map<ModelStage, DraftConsentAcceptance> drafts;
    std::map<ModelStage, CloudMetadataValidationReceipt> receipts;
    std::map<ModelStage, CloudProcessingConsent> records;
    std::map<ModelStage, CloudValidationConsentIdentity> identities;
    CloudConsentLifecycleCoordinator::StageIDs consentIDs;
    CloudConsentLifecycleCoordinator::StageIDs probeIDs;
    std::optional<ModelProfile> committed;
};

}  // namespace velmora::consent::testing
