// The small per-run records of a speech analyzer run's audio path: which source scope new audio
// belongs to, how much audio reached the analyzer, which scope fed which stretch of it, and which
// wall-clock time belongs to which point of it. Each guards its fields with one leaf lock.
#pragma once

#include "platform/json/date.hpp"
#include "platform/speech/audio_time.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::engines::apple {

// One stretch of one audio source, as the caption pipeline numbers them. Never negative.
struct SourceScope {
    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;
    friend bool operator==(const SourceScope&, const SourceScope&) = default;
};

// The scope under which newly admitted audio is recorded.
class SourceEpochAdmission {
public:
    // Negative epochs count as 0.
    explicit SourceEpochAdmission(SourceScope current);

    SourceScope current() const;
    void setCurrent(SourceScope scope);
    // The scope of a chunk tagged with `sourceEpoch`: the current one when the chunk carries no epoch
    // or the current source epoch; nothing (rejected) for a chunk of another source epoch.
    std::optional<SourceScope> admit(std::optional<std::int64_t> sourceEpoch) const;

private:
    mutable std::mutex mutex_;
    SourceScope current_;
};

// The scope of the audio the analyzer is decoding: the feed sets it before the first audio and,
// at each scope change, once the analyzer has ended the old scope's utterance, on the analyzer's
// own thread right after that utterance's final. A result emitted on that thread is of the scope
// read there, whatever input the analyzer's full queue dropped before it.
class DecodedScope {
public:
    std::optional<SourceScope> current() const;
    void set(SourceScope scope);

private:
    mutable std::mutex mutex_;
    std::optional<SourceScope> current_;
};

// How much of the run's audio reached the analyzer, and how many chunks the run has handled.
class FedWatermark {
public:
    // Analyzer frames handed to the analyzer and not booked as dropped.
    std::int64_t frames() const;
    std::int64_t consumedChunks() const;
    // Frames the analyzer has decoded, on the same clock as frames().
    std::int64_t analyzedFrames() const;
    double sampleRate() const;

    void setSampleRate(double sampleRate);
    void addFrames(std::int64_t frames);
    // Books frames that the analyzer's input queue dropped; never below 0.
    void removeDroppedFrames(std::int64_t frames);
    void addConsumedChunk();
    void setAnalyzedFrames(std::int64_t frames);

    // The audio time of everything fed so far; nothing before the first frame or while the sample
    // rate is unknown.
    std::optional<platform::speech::AudioTime> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::int64_t frames_ = 0;
    std::int64_t consumedChunks_ = 0;
    std::int64_t analyzedFrames_ = 0;
    double sampleRate_ = 0;
};

// Input that the analyzer's full queue dropped, booked on the fed-audio clock: the dropped audio
// was fed before its booking, at a place the feeder does not know, and from there on the
// analyzer's clock runs behind the fed audio. Its owner's lock guards it.
class DroppedInput {
public:
    explicit DroppedInput(std::size_t maxKept);

    // `seconds` of audio fed before `bookedAt` never reached the analyzer.
    void book(double bookedAt, double seconds);
    // The earliest point of the fed audio that `analyzerSeconds` on the analyzer's clock may stand
    // for: later by every drop booked before the fed clock passed that point.
    double earliestFed(double analyzerSeconds) const;

    bool empty() const { return drops_.empty(); }
    double seconds() const { return seconds_; }

private:
    struct Drop {
        double bookedAt = 0;
        double seconds = 0;
    };

    std::deque<Drop> drops_;
    double seconds_ = 0;
    std::size_t maxKept_;
};

// Which scope fed which stretch of the run's audio, on the clock of the fed audio (seconds since
// the run's first fed buffer). The analyzer's clock is the same until it drops queued input; from
// the dropped stretch on it runs behind by what was dropped.
class SourceIdentityTimeline {
public:
    struct Interval {
        double startSeconds = 0;
        double endSeconds = 0;
        SourceScope scope;
        friend bool operator==(const Interval&, const Interval&) = default;
    };

    static constexpr std::size_t defaultMaxIntervals = 12000;

    explicit SourceIdentityTimeline(std::size_t maxIntervals = defaultMaxIntervals);

    // Records `frames` fed at `sampleRate` under `scope`; touching stretches of one scope merge.
    void append(std::int64_t frames, SourceScope scope, double sampleRate);
    // The analyzer dropped `frames` (at `sampleRate`) of its queued input to make room: audio fed
    // before now, at a place the feeder does not know, that never reached the analyzer.
    void recordDropped(std::int64_t frames, double sampleRate);

    // The one scope that covers [start, end] of the analyzer's clock; nothing when the range is
    // not finite, touches no recorded audio or several scopes, or has a gap. After dropped input,
    // the range may stand for fed audio up to the dropped length later: it answers only when one
    // scope covers every place it may stand for (always, while the run has a single scope).
    std::optional<SourceScope> scope(double start, double end) const;

    std::vector<Interval> intervals() const;
    double fedSeconds() const;
    // How much input the analyzer dropped in all.
    double droppedSeconds() const;

private:
    std::optional<SourceScope> scopeLocked(double start, double end) const;

    mutable std::mutex mutex_;
    std::deque<Interval> intervals_;
    double fedSeconds_ = 0;
    DroppedInput dropped_;
    std::size_t maxIntervals_;
};

// Which wall-clock time belongs to which point of the analyzer's audio: one anchor per fed chunk,
// the end of its audio on the fed-audio clock paired with its timestamp, and the input the
// analyzer dropped, by which its clock runs behind the anchors'.
class TimelineMapper {
public:
    struct Anchor {
        double audioEnd = 0;
        Date wallTime;
        friend bool operator==(const Anchor&, const Anchor&) = default;
    };

    static constexpr std::size_t defaultMaxAnchors = 12000;

    explicit TimelineMapper(std::size_t maxAnchors = defaultMaxAnchors);

    void append(Anchor anchor);
    // The analyzer dropped `frames` (at `sampleRate`) of the input fed up to the last anchor.
    void recordDropped(std::int64_t frames, double sampleRate);
    // The wall-clock time of a point of the analyzer's audio, extrapolated from the nearest anchor
    // at or after it (the last one beyond the end); the current time while there is no anchor.
    // After dropped input, the time of the earliest fed audio the point may stand for, as the
    // timeline's scope lookup counts it: never before that audio was fed.
    Date wallTime(double analyzerSeconds) const;

    std::vector<Anchor> anchors() const;

private:
    mutable std::mutex mutex_;
    std::deque<Anchor> anchors_;
    DroppedInput dropped_;
    std::size_t maxAnchors_;
};

}  // namespace velmora::engines::apple
