#include "models/session/prepared_stage_resolver.hpp"

#include "models/session/stage_build.hpp"

namespace velmora::models {

namespace {

runtime::Awaitable<SessionEnginePair>
resolvePrepared(std::shared_ptr<const PreparedStageEngineResolver::Configuration> c, platform::Uuid sessionID)
{
    const auto now = c->now();
    auto collector = usage::SessionProviderUsageCollector::make(
        c->executor, sessionID, now,
        {{ModelStage::transcription, c->transcription.snapshot}, {ModelStage::translation, c->translation.snapshot}});
    auto transcriptionContext = c->transcription;
    transcriptionContext.usageSink = collector;
    auto translationContext = c->translation;
    translationContext.usageSink = collector;

    std::shared_ptr<core::TranscriptionEngine> transcription;
    std::exception_ptr failure;
    try {
        auto making = c->registry.makeTranscriptionEngine(transcriptionContext);
        transcription = co_await std::move(making);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw mapBuildFailure(failure, transcriptionContext.assignment());
    std::shared_ptr<core::TranslationEngine> translation;
    try {
        auto making = c->registry.makeTranslationEngine(translationContext);
        translation = co_await std::move(making);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto tearing = teardownIfUnstarted(transcription);
        co_await std::move(tearing);
        throw mapBuildFailure(failure, translationContext.assignment());
    }

    SessionModelSnapshot snapshot(sessionID, now, transcriptionContext.snapshot, translationContext.snapshot,
                                  translationContext.direction);
    auto retirement = std::make_shared<CredentialLeaseRetirementManager>(StageCredentialLeases{}, c->executor);
    co_return SessionEnginePair{std::move(snapshot), transcription, translation,           {},
                                collector,           collector,     std::move(retirement), std::nullopt};
}

}  // namespace

PreparedStageEngineResolver::PreparedStageEngineResolver(Configuration configuration)
    : configuration_(std::make_shared<const Configuration>(std::move(configuration)))
{
}

runtime::Awaitable<SessionEnginePair> PreparedStageEngineResolver::resolveSession(platform::Uuid sessionID)
{
    return resolvePrepared(configuration_, sessionID);
}

}  // namespace velmora::models
