#include "core/session/session.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <cassert>

namespace velmora::core {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, AudioSource source)
{
    jv = json::enumValue(source);
}

AudioSource tag_invoke(const boost::json::value_to_tag<AudioSource>&, const boost::json::value& jv)
{
    return json::Decoder<AudioSource>::decode(jv);
}

CaptionSegment CaptionSegment::makeVolatile(boost::uuids::uuid sessionID, std::int64_t sessionEpoch, std::string text,
                                            Date spokenAt, Date now)
{
    CaptionSegment segment;
    segment.id = platform::randomUuid();
    segment.sessionID = sessionID;
    segment.sessionEpoch = sessionEpoch;
    segment.sourceText = std::move(text);
    segment.spokenAt = spokenAt;
    segment.firstDisplayedAt = now;
    return segment;
}

void Session::closeOpenSourceInterval(Date date)
{
    if (sourceIntervals.empty() || sourceIntervals.back().to)
        return;
    assert(date >= sourceIntervals.back().from);
    sourceIntervals.back().to = date;
}

void Session::openSourceInterval(AudioSource source, std::optional<std::int64_t> sourceEpoch, Date date)
{
    assert(isActive());
    closeOpenSourceInterval(date);
    SourceInterval interval;
    interval.source = source;
    interval.sourceKind = source == AudioSource::microphone ? SafeSourceKind::microphoneDefault : SafeSourceKind::systemAudio;
    interval.assignmentID = platform::randomUuid();
    interval.sourceEpoch = sourceEpoch.value_or(static_cast<std::int64_t>(sourceIntervals.size()));
    interval.from = date;
    sourceIntervals.push_back(interval);
}

void Session::stop(Date date)
{
    assert(isActive());
    if (!sourceIntervals.empty() && !sourceIntervals.back().to)
        sourceIntervals.back().to = date;
    stoppedAt = date;
}

void Session::insertSegment(CaptionSegment segment)
{
    // Walk from the end: segments nearly always arrive in order.
    auto position = segments.end();
    while (position != segments.begin() && std::prev(position)->spokenAt > segment.spokenAt)
        --position;
    segments.insert(position, std::move(segment));
}

} // namespace velmora::core

size_t std::hash<velmora::core::TranscriptionEventIdentity>::operator()(
    const velmora::core::TranscriptionEventIdentity& identity) const noexcept
{
    size_t seed = 0;
    auto feed = [&seed](size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    const std::hash<std::int64_t> integer;
    feed(std::hash<boost::uuids::uuid>{}(identity.runID.rawValue));
    feed(std::hash<boost::uuids::uuid>{}(identity.sessionID));
    feed(integer(identity.sessionEpoch));
    feed(integer(identity.connectionEpoch));
    feed(integer(identity.sourceEpoch));
    feed(integer(identity.fragmentEpoch));
    feed(std::hash<std::string>{}(identity.utteranceID));
    feed(integer(identity.revision));
    feed(integer(identity.eventSequence));
    return seed;
}
