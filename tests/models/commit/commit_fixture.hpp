// The commit coordinator over real collaborators: the profile store over user defaults in a
// temporary folder, the consent coordinator, the keychain credential store over an in-memory
// keychain whose calls can be made to fail; and a scripted availability checker and semantic
// validator that answer per stage and run a hook at their wait.
#pragma once

#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "models/profile_fixtures.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::models {

inline void PrintTo(const CloudProfileCommitOutcome& outcome, std::ostream* os) { *os << describe(outcome); }
inline void PrintTo(const LocalAvailabilityCheckOutcome& outcome, std::ostream* os) { *os << describe(outcome); }

}  // namespace velmora::models

namespace velmora::models::commit_testing {

using consent::CloudConsentScope;
using platform::Uuid;
using providers::ModelProviderFailureCode;

inline constexpr auto transcription = ModelStage::transcription;
inline constexpr auto translation = ModelStage::translation;

inline std::shared_ptr<const platform::keychain::SecretBytes> secret(const char* text)
{
    return std::make_shared<platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(text));
}

// The route a service reports for the profile's stage: its own capability fingerprint unless told.
inline providers::ValidatedProviderRoute routeFor(const ModelProfile& profile, ModelStage stage,
                                                  std::string fingerprint = "")
{
    const auto& configuration = profile.stageConfigurations.at(stage);
    providers::ValidatedProviderRoute route;
    route.origin = *profile.endpointOrigin;
    route.stage = stage;
    route.modelID = configuration.modelID;
    route.protocolVersion = configuration.protocolVersion;
    route.capabilityFingerprint = fingerprint.empty() ? "fp-route-" + std::string(toString(stage)) : fingerprint;
    route.providerID = profile.providerID;
    route.executionLocation = profile.executionLocation;
    if (profile.executionLocation == ExecutionLocation::cloudService) {
        route.rootAbsolutePath = stage == ModelStage::transcription ? "/v1/realtime" : "/v1/chat/completions";
        route.boundary = providers::ProcessingBoundary::publicCloud;
        route.securityClass = providers::EndpointSecurityClass::cloudHTTPS;
    } else {
        route.rootAbsolutePath = "/v1";
        route.boundary = providers::ProcessingBoundary::sameDeviceService;
        route.securityClass = providers::EndpointSecurityClass::loopbackHTTP;
    }
    route.validatedAt = Date{2000};
    return route;
}

inline providers::ModelProviderFailure failure(ModelStage stage, ModelProviderFailureCode code)
{
    providers::ModelProviderFailure made;
    made.stage = stage;
    made.code = code;
    made.userMessage = "失敗";
    return made;
}

// Answers each stage as scripted (default: available over routeFor), consuming a cloud stage's
// draft acceptance as the real checker does. The hook runs on `main` while the check waits.
class ScriptedChecker final : public providers::ModelProviderAvailabilityChecking {
public:
    struct Call {
        ModelStage stage;
        std::int64_t generation = 0;
        bool withLease = false;
        bool withDraftConsent = false;
        std::string direction;
    };
    using Hook = std::function<void(ModelStage)>;

    consent::CloudConsentLifecycleCoordinator* consent = nullptr;
    std::map<ModelStage, providers::ProviderAvailabilityStatus> statuses;
    // What a stage's service serves instead, carried by its completion.
    std::map<ModelStage, std::vector<core::LanguageDirection>> offers;
    Hook hook;
    std::vector<Call> calls;
    // Each event in the order it happened, shared with the validator and the leases.
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();

    runtime::Awaitable<providers::AvailabilityCheckCompletion>
    checkAvailability(ModelProfile profile, ModelStage stage, std::int64_t generation,
                      std::optional<consent::DraftConsentAcceptance> draftConsent,
                      providers::AvailabilityAuthorizationLease authorization,
                      core::LanguageDirection direction) override
    {
        calls.push_back({stage, generation, authorization != nullptr, draftConsent.has_value(),
                         direction.source.rawValue + ">" + direction.target.rawValue});
        events->push_back("check " + std::string(toString(stage)));
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        if (hook)
            hook(stage);
        // Lets a cancellation the hook asked for land before the answer.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        providers::AvailabilityCheckCompletion completion;
        completion.profileID = profile.id;
        completion.profileRevision = profile.revision;
        completion.stage = stage;
        completion.generation = generation;
        const auto scripted = statuses.find(stage);
        completion.status = scripted != statuses.end()
            ? scripted->second
            : providers::ProviderAvailabilityStatus::available(routeFor(profile, stage));
        if (const auto offered = offers.find(stage); offered != offers.end())
            completion.offeredDirections = offered->second;
        if (completion.status.isAvailable() && draftConsent && consent != nullptr) {
            const auto at = Date{4000};
            auto consumed = consent->consumeDraftForMetadataCheck(*draftConsent, profile, stage, generation, at);
            if (consumed)
                completion.metadataValidationReceipt = consent->recordMetadataSucceeded(*consumed, profile, stage, at);
        }
        co_return completion;
    }
};

// Answers each stage's probe as scripted (default: the verified record of the request), after the
// hook ran at its wait.
class ScriptedValidator final : public providers::CloudStageSemanticValidating {
public:
    using Result = providers::CloudStageSemanticValidationResult;
    using Answer = std::function<Result(const providers::CloudStageSemanticValidationRequest&)>;
    std::map<ModelStage, Answer> answers;
    std::function<void(ModelStage)> hook;
    mutable std::vector<providers::CloudStageSemanticValidationRequest> requests;
    std::shared_ptr<std::vector<std::string>> events;

    runtime::Awaitable<Result> validate(providers::CloudStageSemanticValidationRequest request) const override
    {
        if (events)
            events->push_back("probe " + std::string(toString(request.stage)));
        requests.push_back(request);
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        if (hook)
            hook(request.stage);
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        if (const auto answer = answers.find(request.stage); answer != answers.end())
            co_return answer->second(request);
        co_return providers::ProviderStageCapabilityRecord::verified(request.profile, request.stage, request.route,
                                                                     request.direction, Date{4100});
    }
};

class CommitTest : public ::testing::Test {
public:
    CommitTest() { reset(documentWith({})); }

    static ModelProfileDocument documentWith(std::vector<ModelProfile> profiles)
    {
        auto document = ModelProfileDocument::fresh(Date{1000});
        document.profiles = std::move(profiles);
        return document;
    }

    // A new process over the document; the consent coordinator's start-up cleanup has run.
    void reset(const ModelProfileDocument& document, bool withValidator = true)
    {
        coordinator.reset();
        consentCoordinator.reset();
        store.reset();
        credentialStore.reset();
        dir = std::make_unique<TempDir>();
        defaults = std::make_unique<defaults::UserDefaults>(
            dir->path() / "defaults.json",
            defaults::UserDefaults::Options{.writer = [this](const std::filesystem::path& path, std::string_view bytes)
                                                -> std::expected<void, std::error_code> {
                if (failWrites || writesToFail > 0) {
                    writesToFail = std::max(writesToFail - 1, 0);
                    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
                }
                return files::writeFileAtomically(path, bytes, 0600);
            }});
        ASSERT_TRUE(defaults::DefaultsEntry(*defaults, ModelProfileStore::defaultsKey)
                        .write(defaults::Data{boost::json::serialize(boost::json::value_from(document))}));
        store = std::make_unique<ModelProfileStore>(
            *defaults, providers::ProviderDescriptorCatalog::builtIn(),
            [] { return core::LanguageDirection::defaultDirection(); },
            [this](const ModelProfileDocument& saved) { box.update(saved); }, [] { return Date{5000}; });
        store->loadDocument();
        box.update(store->document());
        keychain = std::make_shared<platform::keychain::InMemoryKeychainBackend>();
        keychain->setCallHook(
            [this](platform::keychain::KeychainOperation operation,
                   std::string_view account) -> std::optional<platform::keychain::KeychainBackendError> {
                if (failing && failing(operation, account))
                    return failingAnswer;
                return std::nullopt;
            });
        credentialStore = std::make_shared<consent::KeychainCredentialStore>(keychain);
        consentCoordinator = std::make_unique<consent::CloudConsentLifecycleCoordinator>(
            *store, credentialStore, providers::ProviderDescriptorCatalog::builtIn(), box.reader());
        main.run(consentCoordinator->performStartupCleanup());
        ASSERT_TRUE(consentCoordinator->startupCleanupCompleted());
        checker = std::make_shared<ScriptedChecker>();
        checker->consent = consentCoordinator.get();
        validator = std::make_shared<ScriptedValidator>();
        validator->events = checker->events;
        CloudProfileCommitCoordinatorParts parts;
        parts.store = store.get();
        parts.credentialStore = credentialStore;
        parts.availabilityChecker = checker;
        parts.registry = providers::ProviderDescriptorCatalog::builtIn();
        if (withValidator)
            parts.semanticValidator = validator;
        parts.consentCoordinator = consentCoordinator.get();
        parts.setCheckerConsentCoordinator = [this](consent::CloudConsentLifecycleCoordinator*) {
            return runHook(onCheckerConsentSet);
        };
        parts.directionProvider = [this] { return direction; };
        parts.wallClock = [] { return Date{6000}; };
        coordinator = std::make_unique<CloudProfileCommitCoordinator>(std::move(parts));
    }

    static runtime::Awaitable<void> runHook(std::function<void()> hook)
    {
        if (hook)
            hook();
        co_return;
    }

    const ModelProfileDocument& document() const { return *store->document().document(); }

    std::vector<consent::CloudProcessingConsent> consentRecords(CloudConsentScope scope) const
    {
        std::vector<consent::CloudProcessingConsent> records;
        for (const auto& record : document().consentRecords)
            if (record.scope == scope)
                records.push_back(record);
        return records;
    }

    std::vector<std::string> keychainAccounts() const
    {
        return keychain->listAccounts().value_or(std::vector<std::string>{"<failed>"});
    }

    void putKey(const CredentialID& id, const char* text = "sk-stored")
    {
        ASSERT_TRUE(keychain->store(consent::credentialAccount(id), platform::keychain::SecretBytes::fromText(text)));
    }

    // Runs the work as a task of its own on `main`, which hooks may cancel.
    template <class T>
    T runTask(std::function<runtime::Awaitable<T>()> work)
    {
        auto spawned = runtime::Task<T>::spawn(main.executor(), std::move(work));
        cancelTask = [spawned] { spawned.cancel(); };
        return main.run(spawned.value());
    }

    runtime::TestMainThread main;
    bool failWrites = false;
    int writesToFail = 0;  // the next writes that fail, one by one
    std::function<void()> onCheckerConsentSet;  // runs when a flow hands the checker the coordinator
    std::function<bool(platform::keychain::KeychainOperation, std::string_view)> failing;
    // What a failing call answers: by default an error that says nothing about the keyring.
    platform::keychain::KeychainBackendError failingAnswer{platform::keychain::KeychainBackendError::Kind::failed,
                                                           "test", 1};
    core::LanguageDirection direction = core::LanguageDirection::defaultDirection();
    consent::ReferencedCredentialsBox box;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<defaults::UserDefaults> defaults;
    std::unique_ptr<ModelProfileStore> store;
    std::shared_ptr<platform::keychain::InMemoryKeychainBackend> keychain;
    std::shared_ptr<consent::KeychainCredentialStore> credentialStore;
    std::unique_ptr<consent::CloudConsentLifecycleCoordinator> consentCoordinator;
    std::shared_ptr<ScriptedChecker> checker;
    std::shared_ptr<ScriptedValidator> validator;
    std::unique_ptr<CloudProfileCommitCoordinator> coordinator;
    std::function<void()> cancelTask;
};

}  // namespace velmora::models::commit_testing
