#include "engines/apple/speech/result_attribution.hpp"

#include "engines/apple/speech/transcription_error.hpp"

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
                                                        const ResultAttributionRecords& records)
{
    if (result.text.empty())
        return std::nullopt;
    const double start = result.range.start.seconds();
    const double end = result.range.end().seconds();
    const auto scope = records.timeline.scope(start, end);
    if (!scope)
        throw TranscriptionError(TranscriptionErrorCode::unattributedAudioRange);
    const Date spokenAt = records.mapper.wallTime(start);

    const auto identity =
        result.isFinal ? records.identities.finalIdentity(*scope) : records.identities.volatileIdentity(*scope);
    if (!identity)
        throw TranscriptionError(TranscriptionErrorCode::crossSourceHypothesis);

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
