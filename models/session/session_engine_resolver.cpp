#include "models/session/session_engine_resolver.hpp"

#include "models/document/document_rules.hpp"
#include "models/session/disposal.hpp"
#include "runtime/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace velmora::models {

namespace {

using Error = SessionEngineResolverError;
using Configuration = SessionEngineResolver::Configuration;
using Authority = std::optional<SessionStartModelAuthority>;

// Runs `read` on the main thread and comes back with its value.
template <class F>
runtime::Awaitable<std::invoke_result_t<F&>> onMain(F read)
{
    using Result = std::invoke_result_t<F&>;
    auto reading = boost::asio::co_spawn(
        runtime::MainThread::executor(),
        [read = std::move(read)]() mutable -> runtime::Awaitable<Result> { co_return read(); },
        boost::asio::use_awaitable);
    co_return co_await std::move(reading);
}

// Runs `body` with Asio's cancellation check off: the caller's cancellation shortens nothing, and
// the caller gets a result or an error as if it had not been cancelled.
template <class T>
runtime::Awaitable<T> ignoringCancellation(runtime::Awaitable<T> body)
{
    const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::optional<T> value;
    std::exception_ptr error;
    try {
        value.emplace(co_await std::move(body));
    } catch (...) {
        error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
    if (error)
        std::rethrow_exception(error);
    co_return std::move(*value);
}

void requireCurrent(const Authority& authority)
{
    if (authority && !authority->isCurrent())
        throw Error::selectionInvalid();
}

// The ready document, read once on the main thread; a copy that later changes do not reach.
runtime::Awaitable<ModelProfileDocument> readyDocument(std::shared_ptr<const Configuration> configuration)
{
    auto reading = onMain([configuration] { return configuration->configurationProvider->currentDocument(); });
    const auto state = co_await std::move(reading);
    const auto* document = state.document();
    if (document == nullptr)
        throw Error::documentNotReady();
    if (!validateProfileDocument(document->stageSelections, document->profiles, configuration->registry).empty())
        throw Error::selectionInvalid();
    co_return *document;
}

StageBuildInputs buildInputs(const Configuration& configuration, StageResolution resolution, platform::Uuid sessionID,
                             std::shared_ptr<usage::ProviderUsageSink> usageSink, core::LanguageDirection direction,
                             Authority startAuthority)
{
    StageBuildInputs inputs{std::move(resolution),
                            sessionID,
                            configuration.credentialStore,
                            configuration.cloudHostResolver,
                            std::move(usageSink),
                            std::move(direction),
                            std::move(startAuthority),
                            configuration.executor,
                            configuration.now};
    inputs.keyringWait = configuration.keyringWait;
    inputs.keyringWaiting = configuration.keyringWaiting;
    inputs.keyringWaits = configuration.keyringWaits;
    return inputs;
}

// The registry's factory of each stage. The configuration, which holds the registry, stays alive
// with the closure for as long as a build runs.
StageEngineFactory<core::TranscriptionEngine> transcriptionFactory(std::shared_ptr<const Configuration> configuration)
{
    return [configuration](providers::ResolvedProviderContext context) {
        return configuration->registry.makeTranscriptionEngine(std::move(context));
    };
}

StageEngineFactory<core::TranslationEngine> translationFactory(std::shared_ptr<const Configuration> configuration)
{
    return [configuration](providers::ResolvedProviderContext context) {
        return configuration->registry.makeTranslationEngine(std::move(context));
    };
}

void requireStages(const providers::ResolvedStageSnapshot& transcription,
                   const providers::ResolvedStageSnapshot& translation)
{
    if (transcription.assignment.stage != ModelStage::transcription ||
        translation.assignment.stage != ModelStage::translation)
        throw std::logic_error("SessionEngineResolver: a stage resolved into the other stage's slot");
}

runtime::Awaitable<SessionEnginePair> buildEnginePair(std::shared_ptr<const Configuration> configuration,
                                                      runtime::BootClock::duration deadline, platform::Uuid sessionID,
                                                      StageResolution transcription, StageResolution translation,
                                                      core::LanguageDirection direction, Authority startAuthority)
{
    requireCurrent(startAuthority);
    requireStages(transcription.snapshot, translation.snapshot);
    const usage::SessionProviderUsageCollector::SnapshotsByStage unleased{
        {ModelStage::transcription, transcription.snapshot}, {ModelStage::translation, translation.snapshot}};
    auto collector =
        usage::SessionProviderUsageCollector::make(configuration->executor, sessionID, configuration->now(), unleased);

    // Both builds run at once, each against its own deadline.
    auto transcriptionBuild = StagePreflight<core::TranscriptionEngine>::start(
        buildInputs(*configuration, std::move(transcription), sessionID, collector, direction, startAuthority),
        transcriptionFactory(configuration), deadline, configuration->clock);
    auto translationBuild = StagePreflight<core::TranslationEngine>::start(
        buildInputs(*configuration, std::move(translation), sessionID, collector, direction, startAuthority),
        translationFactory(configuration), deadline, configuration->clock);
    auto awaitingTranscription = transcriptionBuild.outcome();
    auto transcribed = co_await std::move(awaitingTranscription);
    auto awaitingTranslation = translationBuild.outcome();
    auto translated = co_await std::move(awaitingTranslation);

    if (transcribed && translated) {
        if (startAuthority && !startAuthority->isCurrent()) {
            auto retiringTranscription = transcribed->retire();
            co_await std::move(retiringTranscription);
            auto retiringTranslation = translated->retire();
            co_await std::move(retiringTranslation);
            throw Error::selectionInvalid();
        }
        requireStages(transcribed->snapshot, translated->snapshot);
        SessionModelSnapshot snapshot(sessionID, configuration->now(), transcribed->snapshot, translated->snapshot,
                                      direction);
        StageCredentialLeases leases;
        if (transcribed->lease)
            leases.emplace(ModelStage::transcription, transcribed->lease);
        if (translated->lease)
            leases.emplace(ModelStage::translation, translated->lease);
        auto retirement = std::make_shared<CredentialLeaseRetirementManager>(leases, configuration->executor);
        co_return SessionEnginePair{
            std::move(snapshot), transcribed->engine, translated->engine,    std::move(leases),
            collector,           collector,           std::move(retirement), std::move(startAuthority)};
    }

    // At most one stage succeeded; what it built is given back before the error leaves.
    if (transcribed) {
        auto retiring = transcribed->retire();
        co_await std::move(retiring);
    }
    if (translated) {
        auto retiring = translated->retire();
        co_await std::move(retiring);
    }
    std::vector<Error> failures;
    if (!transcribed)
        failures.push_back(transcribed.error());
    if (!translated)
        failures.push_back(translated.error());
    throw SessionEngineResolver::primaryFailure(failures);
}

runtime::Awaitable<SessionEnginePair> resolveSessionNow(std::shared_ptr<const Configuration> configuration,
                                                        runtime::BootClock::duration deadline, platform::Uuid sessionID)
{
    Authority authority;
    if (configuration->startAuthorityProvider) {
        auto asking = configuration->startAuthorityProvider();
        authority = co_await std::move(asking);
    }
    requireCurrent(authority);
    auto reading = readyDocument(configuration);
    const auto document = co_await std::move(reading);
    requireCurrent(authority);
    const auto profiles = selectableProfiles(document);
    auto askingDirection = configuration->directionProvider();
    const auto direction = co_await std::move(askingDirection);
    requireCurrent(authority);

    const Date now = configuration->now();
    auto transcription = resolveStage(ModelStage::transcription, document.stageSelections.transcriptionProfileID,
                                      profiles, document, now, direction, configuration->registry);
    auto translation = resolveStage(ModelStage::translation, document.stageSelections.translationProfileID, profiles,
                                    document, now, direction, configuration->registry);

    if (authority) {
        requireCurrent(authority);
        // Tags as exact texts: the same language written another way is another direction.
        if (authority->direction.source.rawValue != direction.source.rawValue ||
            authority->direction.target.rawValue != direction.target.rawValue)
            throw Error::selectionInvalid();
        if (authority->transcription && !authority->transcription->matches(transcription.snapshot.assignment))
            throw Error::selectionInvalid();
        if (authority->translation && !authority->translation->matches(translation.snapshot.assignment))
            throw Error::selectionInvalid();
    }
    auto building = buildEnginePair(std::move(configuration), deadline, sessionID, std::move(transcription),
                                    std::move(translation), direction, std::move(authority));
    co_return co_await std::move(building);
}

runtime::Awaitable<PreparedTranslationEngine>
resolveTranslationStageNow(std::shared_ptr<const Configuration> configuration, runtime::BootClock::duration deadline,
                           platform::Uuid sessionID, core::LanguageDirection direction, bool screenTextCloudConsent)
{
    auto reading = readyDocument(configuration);
    const auto document = co_await std::move(reading);
    auto resolution =
        resolveStage(ModelStage::translation, document.stageSelections.translationProfileID,
                     selectableProfiles(document), document, configuration->now(), direction, configuration->registry);
    if (resolution.snapshot.assignment.executionLocation == ExecutionLocation::cloudService && !screenTextCloudConsent)
        throw Error::screenContentConsentRequired();

    auto inputs =
        buildInputs(*configuration, std::move(resolution), sessionID,
                    std::make_shared<usage::DiscardingProviderUsageSink>(), std::move(direction), std::nullopt);
    auto preflight = preflightStage<core::TranslationEngine>(std::move(inputs), translationFactory(configuration),
                                                             deadline, configuration->clock);
    auto outcome = co_await std::move(preflight);
    if (!outcome)
        throw outcome.error();
    const StageBuildOutput<core::TranslationEngine> output = std::move(*outcome);
    co_return PreparedTranslationEngine{output.snapshot, output.engine, [output] { return output.retire(); }};
}

}  // namespace

SessionEngineResolver::SessionEngineResolver(Configuration configuration)
    : configuration_(std::make_shared<const Configuration>(std::move(configuration)))
{
}

runtime::BootClock::duration SessionEngineResolver::effectivePreflightDeadline() const
{
    const auto& c = *configuration_;
    return c.pairPreflightDeadline < c.stagePreflightDeadline ? c.pairPreflightDeadline : c.stagePreflightDeadline;
}

runtime::Awaitable<SessionEnginePair> SessionEngineResolver::resolveSession(platform::Uuid sessionID)
{
    return ignoringCancellation(resolveSessionNow(configuration_, effectivePreflightDeadline(), sessionID));
}

runtime::Awaitable<PreparedTranslationEngine>
SessionEngineResolver::resolveTranslationStage(platform::Uuid sessionID, core::LanguageDirection direction,
                                               bool screenTextCloudConsent)
{
    return ignoringCancellation(resolveTranslationStageNow(configuration_, effectivePreflightDeadline(), sessionID,
                                                           std::move(direction), screenTextCloudConsent));
}

SessionEngineResolverError
SessionEngineResolver::primaryFailure(const std::vector<SessionEngineResolverError>& failures)
{
    const auto rank = [](const Error& error) {
        switch (error.errorCase()) {
        case Error::Case::providerFailure: return 2;
        case Error::Case::preflightUnavailable: return 0;
        default: return 1;
        }
    };
    const Error* primary = nullptr;
    for (const auto& failure : failures)
        if (primary == nullptr || rank(failure) > rank(*primary))
            primary = &failure;
    return primary == nullptr ? Error::preflightUnavailable() : *primary;
}

SessionEngineResolver::DirectionProvider
sessionDirectionProvider(std::shared_ptr<const SessionDirectionAuthority> authority)
{
    return [authority]() { return onMain([authority] { return authority->sessionDirection(); }); };
}

SessionEngineResolver::StartAuthorityProvider
startModelAuthorityProvider(std::shared_ptr<const SessionDirectionAuthority> authority)
{
    return [authority]() { return onMain([authority] { return authority->startModelAuthority(); }); };
}

}  // namespace velmora::models
