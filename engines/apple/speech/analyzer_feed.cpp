#include "engines/apple/speech/analyzer_feed.hpp"

#include "engines/apple/speech/precondition.hpp"
#include "platform/log/log.hpp"

#include <cstdint>
#include <utility>

namespace velmora::engines::apple {

namespace speech = platform::speech;

AnalyzerFeed::AnalyzerFeed(speech::AudioFormat format, AnalyzerFeedRecords records,
                           std::shared_ptr<RunAnalyzer> analyzer)
    : format_(format), records_(std::move(records)), analyzer_(std::move(analyzer)),
      // The pipeline's float samples convert one to one into the analyzer's 16 kHz frames, and
      // into nothing else.
      convertible_(format == speech::analyzerAudioFormat)
{
}

void AnalyzerFeed::feed(const core::AudioChunk& chunk)
{
    const auto scope = records_.admission->admit(chunk.sourceEpoch);
    if (!scope) {
        records_.watermark->addConsumedChunk();
        return;
    }
    require(chunk.samples.size() < (std::size_t{1} << 32), "chunk of 2^32 samples or more");

    speech::AnalyzerInput input;
    if (convertible_ && !chunk.samples.empty())
        input = speech::convertForAnalyzer(chunk.samples);
    const std::int64_t frames = input.frameLength();
    if (frames == 0) {
        // Nothing reached the analyzer, so its clock did not move: neither may ours.
        records_.watermark->addConsumedChunk();
        return;
    }

    // The analyzer's utterance ends where the scope changes, before the new scope's first frame
    // reaches it: an utterance then never holds audio of two scopes, whatever the analyzer had
    // open (the old source's last words, or silence fed after a drain's finalize point) and
    // however early it places the new scope's first word.
    // Its completion comes on the analyzer's thread after that utterance's final and before any
    // result of the new scope's audio, which is where the decoded scope changes.
    if (fedScope_ && *fedScope_ != *scope) {
        analyzer_->finalize(std::nullopt, [decoded = records_.decoded, next = *scope](std::exception_ptr) {
            if (decoded)
                decoded->set(next);
        });
    } else if (!fedScope_ && records_.decoded) {
        records_.decoded->set(*scope);
    }
    fedScope_ = *scope;

    const double audioEnd = clock_ + static_cast<double>(frames) / format_.sampleRate;
    records_.mapper->append({audioEnd, chunk.timestamp});
    records_.timeline->append(frames, *scope, format_.sampleRate);
    const speech::InputYield yield = analyzer_->appendInput(std::move(input));
    records_.watermark->addFrames(frames);
    accountDroppedInput(yield, format_.sampleRate, *records_.timeline, *records_.mapper, *records_.watermark);
    records_.watermark->addConsumedChunk();
    clock_ = audioEnd;
}

void accountDroppedInput(const speech::InputYield& yield, double sampleRate, SourceIdentityTimeline& timeline,
                         TimelineMapper& mapper, FedWatermark& watermark)
{
    if (yield.outcome != speech::InputYieldOutcome::dropped)
        return;
    // The decoder fell a whole queue behind the audio: one line per run tells that it happened.
    if (timeline.droppedSeconds() == 0)
        log::info(log::Category::asr, "event=analyzerInputDropped frames={} fedSeconds={:.1f}", yield.droppedFrames,
                  timeline.fedSeconds());
    watermark.removeDroppedFrames(yield.droppedFrames);
    timeline.recordDropped(yield.droppedFrames, sampleRate);
    mapper.recordDropped(yield.droppedFrames, sampleRate);
}

}  // namespace velmora::engines::apple
