// Turns the model selection for the next session into running engines: the engine pair of a
// caption session, or the translation engine alone for screen translation. Holds only services
// and settings; every call works on what it obtains itself.
#pragma once

#include "models/authority/session_direction_authority.hpp"
#include "models/session/session_engine_pair.hpp"
#include "models/session/stage_build.hpp"
#include "models/store/model_profile_store.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::models {

// Where the resolver reads the model-profile document of the next session. Main thread only.
class SessionModelConfigurationProviding {
public:
    virtual ~SessionModelConfigurationProviding() = default;
    virtual ModelProfileDocumentState currentDocument() const = 0;
};

// The profile store as the resolver's configuration; the store must outlive it.
class ModelProfileStoreConfiguration final : public SessionModelConfigurationProviding {
public:
    explicit ModelProfileStoreConfiguration(const ModelProfileStore& store) : store_(store) { }
    ModelProfileDocumentState currentDocument() const override { return store_.document(); }

private:
    const ModelProfileStore& store_;
};

class SessionEngineResolving {
public:
    virtual ~SessionEngineResolving() = default;
    // Both stages of a caption session, built and preflighted but not started; the caller then
    // owns every engine, lease and the collector. Fails only with SessionEngineResolverError, and
    // then holds nothing.
    virtual runtime::Awaitable<SessionEnginePair> resolveSession(platform::Uuid sessionID) = 0;
};

class TranslationStageResolving {
public:
    virtual ~TranslationStageResolving() = default;
    // The translation stage alone, for screen translation: usage is not collected and no start
    // authority is consulted. A cloud stage also needs the screen-text cloud consent. Fails only
    // with SessionEngineResolverError.
    virtual runtime::Awaitable<PreparedTranslationEngine> resolveTranslationStage(platform::Uuid sessionID,
                                                                                  core::LanguageDirection direction,
                                                                                  bool screenTextCloudConsent) = 0;
};

class SessionEngineResolver final : public SessionEngineResolving, public TranslationStageResolving {
public:
    // Both may be called from any task and never fail.
    using DirectionProvider = std::function<runtime::Awaitable<core::LanguageDirection>()>;
    using StartAuthorityProvider = std::function<runtime::Awaitable<std::optional<SessionStartModelAuthority>>()>;

    struct Configuration {
        std::shared_ptr<const SessionModelConfigurationProviding> configurationProvider;
        providers::ProviderRegistry registry;
        std::shared_ptr<consent::ModelCredentialStore> credentialStore;
        std::shared_ptr<providers::CloudHostResolving> cloudHostResolver;
        // The shorter of the two bounds every stage build.
        runtime::BootClock::duration stagePreflightDeadline = std::chrono::seconds(4);
        runtime::BootClock::duration pairPreflightDeadline = std::chrono::seconds(5);
        // How long past that a start waits for a key the keychain still reads (an unlock dialog).
        runtime::BootClock::duration keyringWait = keyringWaitBound;
        // Told when a start begins and ends waiting for the keyring (StageBuildInputs); optional.
        std::function<void(bool, KeyringWaitKind)> keyringWaiting;
        std::shared_ptr<KeyringWaits> keyringWaits;
        DirectionProvider directionProvider;
        // Empty: no start authority.
        StartAuthorityProvider startAuthorityProvider;
        // Where the builds, their deadlines and disposal, and the sessions' usage collectors run.
        runtime::Executor executor;
        // What the deadlines sleep on: a clock that counts through system sleep.
        std::shared_ptr<runtime::Clock> clock;
        // The wall clock: consents are judged by it and snapshots dated with it.
        std::function<Date()> now = &Date::now;
    };

    explicit SessionEngineResolver(Configuration configuration);

    runtime::Awaitable<SessionEnginePair> resolveSession(platform::Uuid sessionID) override;
    runtime::Awaitable<PreparedTranslationEngine> resolveTranslationStage(platform::Uuid sessionID,
                                                                          core::LanguageDirection direction,
                                                                          bool screenTextCloudConsent) override;

    // pairPreflightDeadline when strictly shorter than stagePreflightDeadline, else the latter.
    runtime::BootClock::duration effectivePreflightDeadline() const;

    // The one failure to report of failures in stage order: the first provider failure, else the
    // first that is not preflightUnavailable, else preflightUnavailable (also for none).
    static SessionEngineResolverError primaryFailure(const std::vector<SessionEngineResolverError>& failures);

private:
    std::shared_ptr<const Configuration> configuration_;
};

// The providers the composition root gives the resolver: each keeps the authority and reads it on
// the main thread.
SessionEngineResolver::DirectionProvider
sessionDirectionProvider(std::shared_ptr<const SessionDirectionAuthority> authority);
SessionEngineResolver::StartAuthorityProvider
startModelAuthorityProvider(std::shared_ptr<const SessionDirectionAuthority> authority);

}  // namespace velmora::models
