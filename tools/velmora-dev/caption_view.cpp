#include "tools/velmora-dev/caption_view.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <fmt/format.h>

namespace velmora::dev {

CaptionStorePrinter::CaptionStorePrinter(pipeline::CaptionStore& store, Line line)
    : store_(store), line_(std::move(line))
{
    track();
}

CaptionStorePrinter::~CaptionStorePrinter() { store_.observation().cancel(token_); }

void CaptionStorePrinter::track()
{
    using Property = pipeline::CaptionStore::Property;
    token_ = store_.observation().trackNextChange({Property::currentVolatile, Property::sessions}, [this] {
        print();
        track();
    });
}

void CaptionStorePrinter::print()
{
    const auto& volatileLine = store_.currentVolatile();
    if (volatileLine && volatileLine->sourceText != lastVolatile_) {
        lastVolatile_ = volatileLine->sourceText;
        line_(fmt::format("  … {}", escapedControls(lastVolatile_)));
    } else if (!volatileLine) {
        lastVolatile_.clear();
    }
    const auto session = store_.activeSession();
    if (!session)
        return;
    for (const auto& segment : session->segments) {
        const auto id = platform::uuidString(segment.id);
        if (segment.state == core::SegmentState::volatile_)
            continue;
        if (printedFinals_.insert(id).second)
            line_(fmt::format("final #{} (source epoch {}): {}", segment.finalSequence, segment.sourceEpoch,
                              escapedControls(segment.sourceText)));
        if (printedOutcomes_.contains(id))
            continue;
        if (const auto* done = std::get_if<core::TranslationStatus::Completed>(&segment.translationStatus.value)) {
            printedOutcomes_.insert(id);
            line_(fmt::format("translation #{}: {}", segment.finalSequence, escapedControls(done->text)));
        } else if (const auto* failed =
                       std::get_if<core::TranslationStatus::Failed>(&segment.translationStatus.value)) {
            printedOutcomes_.insert(id);
            line_(fmt::format("translation #{} failed: {}", segment.finalSequence, failed->safeFailure.userMessage));
        }
    }
}

std::string describe(const pipeline::PipelineRuntimeEvent& event)
{
    using Event = pipeline::PipelineRuntimeEvent;
    if (const auto* failed = std::get_if<Event::ProviderFailed>(&event.value))
        return fmt::format("event: provider failed: {} (code {})", failed->failure.userMessage,
                           providers::toString(failed->failure.safeDiagnostics.code));
    if (const auto* interrupted = std::get_if<Event::CaptureInterrupted>(&event.value))
        return fmt::format("event: capture interrupted: {}", interrupted->reason);
    if (const auto* stalled = std::get_if<Event::TranscriptionStalled>(&event.value)) {
        const auto& report = stalled->report;
        return fmt::format("event: transcription stalled: {} (pumped {}, speech since last event {:.1f}s)",
                           pipeline::toString(report.reason), report.pumpedChunkCount, report.speechSecondsSinceEvent);
    }
    const auto& availability = std::get<Event::SourceAudioAvailability>(event.value);
    if (availability.hasAudio)
        return "event: the source delivers audio again";
    if (availability.unrouted)
        return "event: the source has delivered no audio (the server routes it nowhere)";
    if (availability.fellSilent)
        return "event: the source has stopped delivering audio";
    return availability.streamShown ? "event: the source has delivered no audio (its stream is on the server)"
                                    : "event: the source has delivered no audio";
}

}  // namespace velmora::dev
