// The world the engine-resolution tests build in: a profile document with a local and a cloud
// service whose checks and consents pass, the real keychain credential store over an in-memory
// keychain (its leases recorded), the real cloud host resolver over a scripted lookup, the
// on-device factories, and scriptable factories for the service providers whose engines can tear
// down what they hold before their first run.
#pragma once

#include "consent/credentials/keychain_credential_store.hpp"
#include "engines/apple/factories/apple_engine_factories.hpp"
#include "models/profile_fixtures.hpp"
#include "models/session/session_engine_resolver.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "providers/registry/engine_factory.hpp"
#include "runtime/main_thread.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::models::testing {

using runtime::Awaitable;

// What happened, in order, across engines, leases and factories.
class EventLog {
public:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(const std::string& event) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

inline std::string stageName(ModelStage stage) { return std::string(toString(stage)); }

// Engines of the service providers: they hold a connection of their start preflight until torn down.
class ServiceTranscriptionEngine final : public core::TranscriptionEngine, public UnstartedEngineTeardown {
public:
    explicit ServiceTranscriptionEngine(std::shared_ptr<EventLog> log) : log_(std::move(log)) { }
    core::TranscriptionRun startRun(runtime::AsyncStream<core::AudioChunk>, boost::uuids::uuid, std::int64_t,
                                    std::int64_t) override
    {
        throw std::logic_error("never started in these tests");
    }
    Awaitable<void> teardownUnstarted() override
    {
        log_->add("teardown transcription");
        co_return;
    }

private:
    std::shared_ptr<EventLog> log_;
};

class ServiceTranslationEngine final : public core::TranslationEngine, public UnstartedEngineTeardown {
public:
    explicit ServiceTranslationEngine(std::shared_ptr<EventLog> log) : log_(std::move(log)) { }
    using core::TranslationEngine::translate;
    Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch) override
    {
        throw std::logic_error("never used in these tests");
    }
    Awaitable<void> teardownUnstarted() override
    {
        log_->add("teardown translation");
        co_return;
    }

private:
    std::shared_ptr<EventLog> log_;
};

// Forwards to a keychain lease and records each release asked of it.
class RecordedLease final : public consent::ModelCredentialLease {
public:
    RecordedLease(std::shared_ptr<consent::ModelCredentialLease> lease, std::shared_ptr<EventLog> log)
        : lease_(std::move(lease)), log_(std::move(log))
    {
    }
    platform::Uuid leaseID() const override { return lease_->leaseID(); }
    ModelStage stage() const override { return lease_->stage(); }
    CredentialID credentialID() const override { return lease_->credentialID(); }
    Awaitable<void> release() override
    {
        log_->add("release " + stageName(stage()));
        auto releasing = lease_->release();
        co_await std::move(releasing);
    }

private:
    Awaitable<void> useSecret(SecretUse body) override
    {
        auto using_ = lease_->withSecret(std::move(body));
        co_await std::move(using_);
    }

    std::shared_ptr<consent::ModelCredentialLease> lease_;
    std::shared_ptr<EventLog> log_;
};

// The keychain store, its leases recorded.
class RecordedCredentialStore final : public consent::ModelCredentialStore {
public:
    RecordedCredentialStore(std::shared_ptr<consent::KeychainCredentialStore> store, std::shared_ptr<EventLog> log)
        : store_(std::move(store)), log_(std::move(log))
    {
    }
    Awaitable<std::shared_ptr<consent::ModelCredentialLease>> lease(const CredentialReference& reference,
                                                                    ModelStage stage) override
    {
        log_->add("lease " + stageName(stage));
        auto leasing = store_->lease(reference, stage);
        auto lease = co_await std::move(leasing);
        co_return std::make_shared<RecordedLease>(std::move(lease), log_);
    }
    std::shared_ptr<consent::DraftCredentialLease>
    draftLease(std::shared_ptr<const platform::keychain::SecretBytes> secret, ModelStage stage) override
    {
        return store_->draftLease(std::move(secret), stage);
    }
    Awaitable<void> storeSecret(std::shared_ptr<const platform::keychain::SecretBytes> secret, CredentialID id) override
    {
        return store_->storeSecret(std::move(secret), id);
    }
    Awaitable<void> flushPendingDeletions() override { return store_->flushPendingDeletions(); }
    Awaitable<void> deleteOrphanedCredentials(consent::CredentialKeepSetReader keeping) override
    {
        return store_->deleteOrphanedCredentials(std::move(keeping));
    }

private:
    std::shared_ptr<consent::KeychainCredentialStore> store_;
    std::shared_ptr<EventLog> log_;
};

// Host names and what they resolve to; an unknown name fails the lookup.
class ScriptedLookup final : public providers::CloudHostAddressLookup {
public:
    std::map<std::string, std::vector<std::string>> answers;

    Awaitable<std::vector<providers::ResolvedIPAddress>> addresses(std::string host) override
    {
        const auto found = answers.find(host);
        if (found == answers.end())
            throw providers::CloudHostResolutionError(providers::CloudHostResolutionFailure::lookupFailed);
        std::vector<providers::ResolvedIPAddress> result;
        for (const auto& text : found->second)
            result.push_back(*providers::ResolvedIPAddress::fromLiteral(text));
        co_return result;
    }
};

// How a service provider's factory behaves: by default it checks the context as the cloud and
// local factories do and makes an engine; a test may replace it.
template <class Engine>
using ScriptedFactory = std::function<Awaitable<std::shared_ptr<Engine>>(providers::ResolvedProviderContext)>;

inline const providers::ProviderID cloudProvider{"openai-compatible.v1"};
inline const providers::ProviderID localProvider{"velmora.external-compatible.v1"};

inline providers::ValidatedProviderRoute routeFor(const ModelProfile& profile, ModelStage stage)
{
    const auto& configuration = profile.stageConfigurations.at(stage);
    providers::ValidatedProviderRoute route;
    route.origin = *profile.endpointOrigin;
    route.stage = stage;
    route.modelID = configuration.modelID;
    route.protocolVersion = configuration.protocolVersion;
    route.capabilityFingerprint = configuration.capabilityFingerprint;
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

inline AvailabilityRecord availability(const ModelProfile& profile, ModelStage stage,
                                       AvailabilityStatus status = AvailabilityStatus::available)
{
    AvailabilityRecord record;
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.stage = stage;
    record.status = status;
    record.validatedRoute = routeFor(profile, stage);
    record.checkedAt = Date{2000};
    record.validatedDirection = core::LanguageDirection::defaultDirection();
    return record;
}

inline platform::Uuid tagged(unsigned char first, unsigned char last)
{
    platform::Uuid id{};
    id.data[0] = first;
    id.data[15] = last;
    return id;
}

inline consent::CloudProcessingConsent activeConsent(const ModelProfile& profile, ModelStage stage,
                                                     unsigned char tag = 1)
{
    const auto& configuration = profile.stageConfigurations.at(stage);
    consent::CloudProcessingConsent record;
    record.id = tagged(0xC0, tag);
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = stage;
    record.modelID = configuration.modelID;
    record.configurationFingerprint = consent::CloudStageConfigurationFingerprint::of(configuration);
    record.dataClasses = consent::requiredDataClasses(stage);
    record.disclosureVersion = "v1";
    record.scope = consent::CloudConsentScope::active;
    record.decision = consent::ConsentDecision::accepted;
    record.acceptedAt = Date{100};
    record.validationConsentCommittedAt = Date{200};
    record.consentCommittedAt = Date{300};
    record.validationIntentID = tagged(0xA0, tag);
    record.semanticProbeOperationID = tagged(0xB0, tag);
    return record;
}

// A document with a local and a cloud service profile, both checked available for en to zh-Hant
// and the cloud one consented for both stages; the on-device profiles selected.
inline ModelProfileDocument serviceDocument()
{
    auto document = ModelProfileDocument::fresh(Date{1000});
    const auto local = fixtures::localProfile("local");
    const auto cloud = fixtures::cloudProfile("cloud");
    document.profiles = {local, cloud};
    for (const auto stage : allModelStages) {
        document.availabilityRecords.push_back(availability(local, stage));
        document.availabilityRecords.push_back(availability(cloud, stage));
        document.consentRecords.push_back(activeConsent(cloud, stage, static_cast<unsigned char>(stage) + 1));
    }
    return document;
}

inline void select(ModelProfileDocument& document, const char* transcription, const char* translation)
{
    document.stageSelections.transcriptionProfileID = ModelProfileID{transcription};
    document.stageSelections.translationProfileID = ModelProfileID{translation};
}

// A document state the test sets and the resolver reads on the main thread.
class DocumentBox final : public SessionModelConfigurationProviding {
public:
    ModelProfileDocumentState state = ModelProfileDocumentState::ready(serviceDocument());
    ModelProfileDocumentState currentDocument() const override
    {
        runtime::MainThread::assertCurrent();
        return state;
    }
};

}  // namespace velmora::models::testing

#include "runtime/clock.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

namespace velmora::models::testing {

// Everything a resolver needs, on the test's main thread, with time moved by hand.
class World {
public:
    World()
    {
        transcriptionService = checkedTranscription();
        translationService = checkedTranslation();
        lookup->answers["api.example.com"] = {"93.184.216.34"};
    }

    runtime::TestMainThread main;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<platform::keychain::InMemoryKeychainBackend> keychain =
        std::make_shared<platform::keychain::InMemoryKeychainBackend>();
    std::shared_ptr<consent::KeychainCredentialStore> keychainStore =
        std::make_shared<consent::KeychainCredentialStore>(keychain);
    std::shared_ptr<RecordedCredentialStore> credentials =
        std::make_shared<RecordedCredentialStore>(keychainStore, log);
    std::shared_ptr<ScriptedLookup> lookup = std::make_shared<ScriptedLookup>();
    std::shared_ptr<runtime::ManualClock> clock =
        std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(std::chrono::hours(1)));
    std::shared_ptr<DocumentBox> documents = std::make_shared<DocumentBox>();
    ScriptedFactory<core::TranscriptionEngine> transcriptionService;
    ScriptedFactory<core::TranslationEngine> translationService;
    std::optional<SessionStartModelAuthority> authority;
    core::LanguageDirection direction = core::LanguageDirection::defaultDirection();
    // Where the builds run; the main thread unless a test gives a pool.
    runtime::Executor executor = main.executor();
    Date now{5000};

    ModelProfileDocument& document()
    {
        return std::get<ModelProfileDocumentState::Ready>(documents->state.value).document;
    }

    // Factories as the service providers' factories check their context before they make anything.
    ScriptedFactory<core::TranscriptionEngine> checkedTranscription()
    {
        return
            [log = log](
                providers::ResolvedProviderContext context) -> Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
                checkContext(context, ModelStage::transcription);
                log->add("make transcription");
                co_return std::make_shared<ServiceTranscriptionEngine>(log);
            };
    }
    ScriptedFactory<core::TranslationEngine> checkedTranslation()
    {
        return [log = log](
                   providers::ResolvedProviderContext context) -> Awaitable<std::shared_ptr<core::TranslationEngine>> {
            checkContext(context, ModelStage::translation);
            log->add("make translation");
            co_return std::make_shared<ServiceTranslationEngine>(log);
        };
    }

    // A factory that checks its context, says it is waiting, and makes its engine only once the test
    // lets it: even after its build lost the race, as a factory that ignores cancellation would.
    template <class Engine>
    ScriptedFactory<Engine> held(runtime::OneShot<void> parked, runtime::OneShot<void> proceed)
    {
        return [log = log, parked,
                proceed](providers::ResolvedProviderContext context) -> Awaitable<std::shared_ptr<Engine>> {
            constexpr bool transcribes = std::is_same_v<Engine, core::TranscriptionEngine>;
            checkContext(context, transcribes ? ModelStage::transcription : ModelStage::translation);
            parked.complete();
            co_await proceed.waitUncancellable();
            log->add(transcribes ? "make transcription" : "make translation");
            if constexpr (transcribes)
                co_return std::make_shared<ServiceTranscriptionEngine>(log);
            else
                co_return std::make_shared<ServiceTranslationEngine>(log);
        };
    }

    static void checkContext(const providers::ResolvedProviderContext& context, ModelStage stage)
    {
        const auto& assignment = context.assignment();
        providers::requireRuntimeRoute(context, assignment.providerID, stage);
        providers::requireAuthorization(context,
                                        assignment.executionLocation == ExecutionLocation::cloudService
                                            ? providers::CredentialRequirement::required
                                            : providers::CredentialRequirement::forbidden);
        if (!context.usageSink)
            throw std::logic_error("no usage sink");
    }

    // The on-device factories as the application registers them, and the two service providers
    // through the scripted factories.
    providers::ProviderRegistry registry()
    {
        auto apple = engines::apple::AppleEngineEnvironment::live(main.executor());
        auto transcription = engines::apple::appleTranscriptionFactories(apple);
        auto translation = engines::apple::appleTranslationFactories(apple);
        for (const auto& provider : {cloudProvider, localProvider}) {
            // A copy of the script for each call, so that a test may change the script while an
            // earlier call is still suspended in it.
            transcription[provider] = [this](providers::ResolvedProviderContext context)
                -> Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
                const auto script = transcriptionService;
                auto making = script(std::move(context));
                co_return co_await std::move(making);
            };
            translation[provider] =
                [this](
                    providers::ResolvedProviderContext context) -> Awaitable<std::shared_ptr<core::TranslationEngine>> {
                const auto script = translationService;
                auto making = script(std::move(context));
                co_return co_await std::move(making);
            };
        }
        return providers::ProviderRegistry::make(providers::ModelProviderDescriptor::builtIn(),
                                                 std::move(transcription), std::move(translation));
    }

    SessionEngineResolver::Configuration configuration(std::chrono::seconds stageDeadline = std::chrono::seconds(4),
                                                       std::chrono::seconds pairDeadline = std::chrono::seconds(5))
    {
        SessionEngineResolver::Configuration c;
        c.configurationProvider = documents;
        c.registry = registry();
        c.credentialStore = credentials;
        c.cloudHostResolver = std::make_shared<providers::CloudHostResolver>(lookup);
        c.stagePreflightDeadline = stageDeadline;
        c.pairPreflightDeadline = pairDeadline;
        c.directionProvider = [this]() -> Awaitable<core::LanguageDirection> { co_return direction; };
        c.startAuthorityProvider = [this]() -> Awaitable<std::optional<SessionStartModelAuthority>> {
            co_return authority;
        };
        c.executor = executor;
        c.clock = clock;
        c.now = [this] { return now; };
        return c;
    }

    // Stores a key for each stage credential of the cloud profile.
    void storeCloudKeys()
    {
        for (const auto stage : allModelStages) {
            const auto id = fixtures::cloudProfile("cloud").credentialReferences.at(stage).credentialID;
            auto secret = std::make_shared<const platform::keychain::SecretBytes>(
                platform::keychain::SecretBytes::fromText("sk-" + stageName(stage)));
            main.run(keychainStore->storeSecret(secret, id));
        }
    }

    bool hasKey(ModelStage stage)
    {
        const auto id = fixtures::cloudProfile("cloud").credentialReferences.at(stage).credentialID;
        const auto read = keychain->read(consent::credentialAccount(id));
        return read && read->has_value();
    }

    // Work started on the main thread and left running while the test moves time.
    template <class T>
    struct Started {
        runtime::Task<T> task;
        bool done() const { return task.isDone(); }
    };
    template <class F>
    auto start(F work)
    {
        using T = typename decltype(work())::value_type;
        return Started<T>{runtime::Task<T>::spawn(main.executor(), std::move(work))};
    }
    // Runs the main thread until `done`; fails the test when it never holds.
    void runUntil(const std::function<bool()>& done)
    {
        if (!main.runUntil(done))
            throw std::runtime_error("the condition never held");
    }
};

// The error an operation ends with; fails when it ends otherwise.
template <class T>
SessionEngineResolverError errorOf(runtime::TestMainThread& main, Awaitable<T> work)
{
    try {
        main.run(std::move(work));
    } catch (const SessionEngineResolverError& error) {
        return error;
    }
    throw std::runtime_error("no SessionEngineResolverError");
}

}  // namespace velmora::models::testing
