// One run's audio path into its analyzer, chunk by chunk: admission by source epoch, conversion
// to the analyzer's format, and the bookkeeping of what was fed under which scope and when.
#pragma once

#include "core/session/audio.hpp"
#include "engines/apple/speech/run_analyzer.hpp"
#include "engines/apple/speech/source_timeline.hpp"

#include <memory>
#include <optional>

namespace velmora::engines::apple {

struct AnalyzerFeedRecords {
    std::shared_ptr<FedWatermark> watermark;
    std::shared_ptr<SourceEpochAdmission> admission;
    std::shared_ptr<TimelineMapper> mapper;
    std::shared_ptr<SourceIdentityTimeline> timeline;
    // Told of each scope change once the analyzer has reached it; may be null.
    std::shared_ptr<DecodedScope> decoded;
};

class AnalyzerFeed {
public:
    AnalyzerFeed(platform::speech::AudioFormat format, AnalyzerFeedRecords records,
                 std::shared_ptr<RunAnalyzer> analyzer);

    // Handles one chunk: rejected, skipped or fed, it counts as consumed once this returns. Only
    // audio handed to the analyzer moves the fed-audio clock and adds an anchor, and the mapper
    // learns of what the analyzer drops, so the mapper's clock stays the analyzer's. Audio of
    // another scope than the last fed is preceded by a finalize of the analyzer.
    void feed(const core::AudioChunk& chunk);

    // The end of the fed audio on the mapper's clock, in seconds.
    double fedAudioClock() const { return clock_; }

private:
    platform::speech::AudioFormat format_;
    AnalyzerFeedRecords records_;
    std::shared_ptr<RunAnalyzer> analyzer_;
    // Whether chunks can be converted to the analyzer's format at all.
    bool convertible_;
    double clock_ = 0;
    // The scope of the audio fed last.
    std::optional<SourceScope> fedScope_;
};

// Books an input that the analyzer's full queue dropped to make room: its frames no longer count
// as fed, and the timeline and the mapper learn that the analyzer's clock now runs behind the fed
// audio.
void accountDroppedInput(const platform::speech::InputYield& yield, double sampleRate, SourceIdentityTimeline& timeline,
                         TimelineMapper& mapper, FedWatermark& watermark);

}  // namespace velmora::engines::apple
