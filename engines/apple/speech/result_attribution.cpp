#include "engines/apple/speech/result_attribution.hpp"

#include "engines/apple/speech/transcription_error.hpp"
#include "platform/log/log.hpp"

#include <cmath>
#include <variant>

namespace velmora::engines::apple {

namespace {

using Fence = core::TranscriptionProducerFence;

// A final closes the run's one hypothesis when it is of the same scope and reaches its end.
bool finalCloses(const Fence::OpenHypothesis& open, const core::TranscriptionEventIdentity& identity, double end)
{
    if (open.sourceEpoch != identity.sourceEpoch || open.fragmentEpoch != identity.fragmentEpoch || open.itemIdentity)
        return false;
    if (!open.boundary)
        return true;
    const auto* seconds = std::get_if<core::TranscriptionProducerBoundary::AudioTimeSeconds>(&open.boundary->value);
    if (seconds == nullptr)
        return false;
    return std::isfinite(end) && std::isfinite(seconds->seconds) && end + 1e-6 >= seconds->seconds;
}

}  // namespace

std::optional<core::TranscriptionEvent> attributeResult(const platform::speech::SpeechTranscriberResult& result,
                                                        const ResultAttributionRecords& records,
                                                        std::optional<SourceScope> decodedScope)
{
    if (result.text.empty())
        return std::nullopt;
    const double start = result.range.start.seconds();
    const double end = result.range.end().seconds();
    // The analyzer ends its utterance wherever the scope of its audio changes, so a result maps
    // to one scope and to the open utterance's, unless its clock ran behind the fed audio after
    // dropped input. Such a result belongs to the utterance the analyzer has open: it goes on
    // under that utterance's scope, and the pipeline's epoch fence admits it or not. The analyzer's
    // own word on what it was decoding settles a range that dropped input left open: its utterances
    // end at every scope change, so the scope it was on is the one of all of the result's audio.
    // Without dropped input the timeline is exact, and a range it finds spanning scopes does.
    // With neither, and no utterance open, a result that maps to no one scope is dropped.
    auto scope = records.timeline.scope(start, end);
    if (!scope && records.timeline.droppedSeconds() > 0)
        scope = decodedScope;
    const auto openScope = records.identities.openScope();
    std::optional<TranscriptionErrorCode> mended;
    if (!scope)
        mended = TranscriptionErrorCode::unattributedAudioRange;
    else if (openScope && *openScope != *scope)
        mended = TranscriptionErrorCode::crossSourceHypothesis;
    if (mended) {
        if (!openScope) {
            // A lost final is a sentence the person never sees.
            if (result.isFinal)
                log::warning(log::Category::asr, "event=resultDropped code={} final=true", toString(*mended));
            else
                log::info(log::Category::asr, "event=resultDropped code={} final=false", toString(*mended));
            return std::nullopt;
        }
        log::info(log::Category::asr, "event=resultReattributed code={} final={}", toString(*mended), result.isFinal);
        scope = openScope;
    }
    const Date spokenAt = records.mapper.wallTime(start);

    // Only this handling opens and closes utterances, so the open scope read above still holds.
    const auto identity =
        result.isFinal ? records.identities.finalIdentity(*scope) : records.identities.volatileIdentity(*scope);
    if (!identity)
        return std::nullopt;

    if (!result.isFinal) {
        records.fence.recordHypothesis(*identity, Fence::HypothesisKey::singleton(),
                                       core::TranscriptionProducerBoundary::audioTimeSeconds(end), std::nullopt);
        return core::TranscriptionEvent{core::TranscriptionEvent::Volatile{*identity, result.text, spokenAt}};
    }

    records.fence.recordFinal(*identity, Fence::HypothesisKey::singleton(),
                              [&](const Fence::OpenHypothesis& open) { return finalCloses(open, *identity, end); });
    records.identities.endUtterance(*identity);
    const Date speechEndedAt = records.mapper.wallTime(end);
    return core::TranscriptionEvent{
        core::TranscriptionEvent::Final{*identity, result.text, spokenAt, speechEndedAt, Date::now()}};
}

}  // namespace velmora::engines::apple
