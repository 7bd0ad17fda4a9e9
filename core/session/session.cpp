#include "core/session/session.hpp"

#include "platform/hash/member_hash.hpp"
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
    interval.sourceKind =
        source == AudioSource::microphone ? SafeSourceKind::microphoneDefault : SafeSourceKind::systemAudio;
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

}  // namespace velmora::core

size_t std::hash<velmora::core::TranscriptionEventIdentity>::operator()(
    const velmora::core::TranscriptionEventIdentity& identity) const noexcept
{
    return velmora::platform::hashMembers(identity.tie());
}
