#include "engines/apple/speech/source_timeline.hpp"

#include "engines/apple/speech/precondition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velmora::engines::apple {

namespace {

// Audio times closer than this are the same point (rounding of frame counts to seconds).
constexpr double epsilon = 1e-6;

SourceScope nonNegative(SourceScope scope)
{
    return {std::max<std::int64_t>(scope.sourceEpoch, 0), std::max<std::int64_t>(scope.fragmentEpoch, 0)};
}

}  // namespace

void preconditionFailure(const char* what)
{
    std::fprintf(stderr, "precondition failed: %s\n", what);
    std::abort();
}

SourceEpochAdmission::SourceEpochAdmission(SourceScope current) : current_(nonNegative(current)) { }

SourceScope SourceEpochAdmission::current() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

void SourceEpochAdmission::setCurrent(SourceScope scope)
{
    std::lock_guard lock(mutex_);
    current_ = nonNegative(scope);
}

std::optional<SourceScope> SourceEpochAdmission::admit(std::optional<std::int64_t> sourceEpoch) const
{
    std::lock_guard lock(mutex_);
    // Chunks carry no fragment epoch: the fragment is always the current one.
    if (sourceEpoch && *sourceEpoch != current_.sourceEpoch)
        return std::nullopt;
    return current_;
}

std::optional<SourceScope> DecodedScope::current() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

void DecodedScope::set(SourceScope scope)
{
    std::lock_guard lock(mutex_);
    current_ = nonNegative(scope);
}

std::int64_t FedWatermark::frames() const
{
    std::lock_guard lock(mutex_);
    return frames_;
}

std::int64_t FedWatermark::consumedChunks() const
{
    std::lock_guard lock(mutex_);
    return consumedChunks_;
}

std::int64_t FedWatermark::analyzedFrames() const
{
    std::lock_guard lock(mutex_);
    return analyzedFrames_;
}

void FedWatermark::setAnalyzedFrames(std::int64_t frames)
{
    std::lock_guard lock(mutex_);
    analyzedFrames_ = std::max(analyzedFrames_, frames);
}

double FedWatermark::sampleRate() const
{
    std::lock_guard lock(mutex_);
    return sampleRate_;
}

void FedWatermark::setSampleRate(double sampleRate)
{
    std::lock_guard lock(mutex_);
    sampleRate_ = sampleRate;
}

void FedWatermark::addFrames(std::int64_t frames)
{
    std::lock_guard lock(mutex_);
    require(frames >= 0 && frames_ <= std::numeric_limits<std::int64_t>::max() - frames, "fed frame count overflow");
    frames_ += frames;
}

void FedWatermark::removeDroppedFrames(std::int64_t frames)
{
    std::lock_guard lock(mutex_);
    frames_ = std::max<std::int64_t>(frames_ - std::max<std::int64_t>(frames, 0), 0);
}

void FedWatermark::addConsumedChunk()
{
    std::lock_guard lock(mutex_);
    require(consumedChunks_ < std::numeric_limits<std::int64_t>::max(), "consumed chunk count overflow");
    ++consumedChunks_;
}

std::optional<platform::speech::AudioTime> FedWatermark::snapshot() const
{
    std::lock_guard lock(mutex_);
    if (frames_ < 1 || !(sampleRate_ > 0))
        return std::nullopt;
    require(std::isfinite(sampleRate_) && sampleRate_ < 2147483648.0, "sample rate out of range");
    return platform::speech::AudioTime{frames_, static_cast<std::int32_t>(sampleRate_)};
}

DroppedInput::DroppedInput(std::size_t maxKept) : maxKept_(std::max<std::size_t>(maxKept, 1)) { }

void DroppedInput::book(double bookedAt, double seconds)
{
    drops_.push_back({bookedAt, seconds});
    seconds_ += seconds;
    // The oldest drop is folded into the next, booked later: a point then only counts it as
    // certainly passed a little later, which places nothing too late.
    while (drops_.size() > maxKept_) {
        drops_[1].seconds += drops_.front().seconds;
        drops_.pop_front();
    }
}

double DroppedInput::earliestFed(double analyzerSeconds) const
{
    double passed = 0;
    for (const auto& drop : drops_) {
        if (drop.bookedAt > analyzerSeconds + passed)
            break;
        passed += drop.seconds;
    }
    return analyzerSeconds + passed;
}

SourceIdentityTimeline::SourceIdentityTimeline(std::size_t maxIntervals)
    : dropped_(maxIntervals), maxIntervals_(std::max<std::size_t>(maxIntervals, 1))
{
}

void SourceIdentityTimeline::append(std::int64_t frames, SourceScope scope, double sampleRate)
{
    std::lock_guard lock(mutex_);
    const double start = fedSeconds_;
    const double end = start + static_cast<double>(frames) / sampleRate;
    fedSeconds_ = end;
    if (!intervals_.empty() && intervals_.back().scope == scope &&
        std::abs(intervals_.back().endSeconds - start) < epsilon) {
        intervals_.back().endSeconds = end;
        return;
    }
    intervals_.push_back({start, end, scope});
    while (intervals_.size() > maxIntervals_)
        intervals_.pop_front();
}

void SourceIdentityTimeline::recordDropped(std::int64_t frames, double sampleRate)
{
    if (frames <= 0 || !(sampleRate > 0))
        return;
    std::lock_guard lock(mutex_);
    dropped_.book(fedSeconds_, static_cast<double>(frames) / sampleRate);
}

std::optional<SourceScope> SourceIdentityTimeline::scope(double start, double end) const
{
    if (!std::isfinite(start) || start < 0 || !std::isfinite(end) || start > end)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    if (dropped_.empty())
        return scopeLocked(start, end);
    // The analyzer's start lies at or after its earliest place in the fed audio, and its end at
    // most all drops later.
    const double from = dropped_.earliestFed(start);
    const double to = end > fedSeconds_ ? end : std::min(end + dropped_.seconds(), fedSeconds_);
    return scopeLocked(std::min(from, to), to);
}

std::optional<SourceScope> SourceIdentityTimeline::scopeLocked(double start, double end) const
{
    if (std::abs(end - start) <= epsilon) {
        // A point belongs to the interval it starts in; at a boundary that is the later one.
        std::optional<SourceScope> found;
        for (const auto& interval : intervals_) {
            if (interval.startSeconds - epsilon <= start && start < interval.endSeconds - epsilon) {
                if (found && *found != interval.scope)
                    return std::nullopt;
                found = interval.scope;
            }
        }
        return found;
    }

    double covered = start;
    std::optional<SourceScope> seen;
    for (const auto& interval : intervals_) {
        if (interval.endSeconds <= start + epsilon)
            continue;
        if (!(interval.startSeconds < end - epsilon) || !(interval.startSeconds <= covered + epsilon))
            return std::nullopt;
        if (seen && *seen != interval.scope)
            return std::nullopt;
        covered = std::max(covered, interval.endSeconds);
        if (end <= covered + epsilon)
            return interval.scope;
        seen = interval.scope;
    }
    return std::nullopt;
}

std::vector<SourceIdentityTimeline::Interval> SourceIdentityTimeline::intervals() const
{
    std::lock_guard lock(mutex_);
    return {intervals_.begin(), intervals_.end()};
}

double SourceIdentityTimeline::fedSeconds() const
{
    std::lock_guard lock(mutex_);
    return fedSeconds_;
}

double SourceIdentityTimeline::droppedSeconds() const
{
    std::lock_guard lock(mutex_);
    return dropped_.seconds();
}

TimelineMapper::TimelineMapper(std::size_t maxAnchors)
    : dropped_(maxAnchors), maxAnchors_(std::max<std::size_t>(maxAnchors, 1))
{
}

void TimelineMapper::append(Anchor anchor)
{
    std::lock_guard lock(mutex_);
    anchors_.push_back(anchor);
    while (anchors_.size() > maxAnchors_)
        anchors_.pop_front();
}

void TimelineMapper::recordDropped(std::int64_t frames, double sampleRate)
{
    if (frames <= 0 || !(sampleRate > 0))
        return;
    std::lock_guard lock(mutex_);
    dropped_.book(anchors_.empty() ? 0.0 : anchors_.back().audioEnd, static_cast<double>(frames) / sampleRate);
}

Date TimelineMapper::wallTime(double analyzerSeconds) const
{
    std::lock_guard lock(mutex_);
    if (anchors_.empty())
        return Date::now();
    // The same shift as the timeline's scope lookup: a result is never dated before the audio it
    // may stand for was fed.
    const double audioSeconds = dropped_.earliestFed(analyzerSeconds);
    // The first anchor ending at or after the point; the last one when the point lies beyond all.
    std::size_t lo = 0;
    std::size_t hi = anchors_.size() - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (anchors_[mid].audioEnd < audioSeconds)
            lo = mid + 1;
        else
            hi = mid;
    }
    const Anchor& anchor = anchors_[lo];
    return anchor.wallTime.adding(audioSeconds - anchor.audioEnd);
}

std::vector<TimelineMapper::Anchor> TimelineMapper::anchors() const
{
    std::lock_guard lock(mutex_);
    return {anchors_.begin(), anchors_.end()};
}

}  // namespace velmora::engines::apple
