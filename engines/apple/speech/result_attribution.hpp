// Turns one analyzer result of a speech run into a transcription event: attributed to the one
// source scope that fed its audio, stamped with the run's identity, dated on the wall clock, and
// recorded on the run's producer fence.
#pragma once

#include "core/session/transcription_event.hpp"
#include "core/transcription/producer_fence.hpp"
#include "engines/apple/speech/event_identity.hpp"
#include "engines/apple/speech/source_timeline.hpp"
#include "platform/speech/speech_analyzer.hpp"

#include <optional>

namespace velmora::engines::apple {

struct ResultAttributionRecords {
    const SourceIdentityTimeline& timeline;
    const TimelineMapper& mapper;
    EventIdentityBox& identities;
    core::TranscriptionProducerFence& fence;
};

// The event of `result`, or nothing for a result without text or one that belongs to no scope.
// `decodedScope` is the scope the analyzer was decoding when it emitted the result: it places a
// result whose range the timeline cannot place because of dropped input. Never fails the run: a result
// that spans scopes, or names another than the open utterance's, is logged with the code of what
// was wrong with it (unattributedAudioRange, crossSourceHypothesis) and goes on under the open
// utterance's scope, or is dropped when none is open (a dropped final as a warning).
std::optional<core::TranscriptionEvent> attributeResult(const platform::speech::SpeechTranscriberResult& result,
                                                        const ResultAttributionRecords& records,
                                                        std::optional<SourceScope> decodedScope = std::nullopt);

}  // namespace velmora::engines::apple
