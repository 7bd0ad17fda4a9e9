// One caption session: its source intervals and its caption segments in spoken order. Kept in
// memory by the caption store on the main thread; never written to disk.
#pragma once

#include "core/session/audio.hpp"
#include "core/session/caption_segment.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::core {

// The span of time during which one audio source fed a session.
struct SourceInterval {
    // `microphone` exactly when `sourceKind` is one of the microphone kinds.
    AudioSource source = AudioSource::systemAudio;
    SafeSourceKind sourceKind = SafeSourceKind::systemAudio;
    boost::uuids::uuid assignmentID{};
    // The source's epoch within the session; audio, events and segments carry it.
    std::int64_t sourceEpoch = 0;
    Date from;
    // Absent while the interval is open.
    std::optional<Date> to;

    friend bool operator==(const SourceInterval&, const SourceInterval&) = default;
};

// Preconditions of the operations (an active session, an end not before the start of the
// interval being closed) are the caller's obligations; nothing here reports errors.
struct Session {
    boost::uuids::uuid id{};
    Date startedAt;
    // Results that carry another epoch belong to another session.
    std::int64_t sessionEpoch = 0;
    std::optional<Date> stoppedAt;
    std::vector<SourceInterval> sourceIntervals;
    // Ascending in `spokenAt`.
    std::vector<CaptionSegment> segments;

    bool isActive() const { return !stoppedAt.has_value(); }

    // Closes the last interval at `date` if it is open.
    void closeOpenSourceInterval(Date date);
    // Closes the open interval and opens a new one; without an epoch the new one gets the number
    // of intervals held so far.
    void openSourceInterval(AudioSource source, std::optional<std::int64_t> sourceEpoch, Date date);
    // Closes the open interval (without checking the order of dates) and stops the session.
    void stop(Date date);
    // Inserts in `spokenAt` order, after segments spoken at the same time.
    void insertSegment(CaptionSegment segment);
};

}  // namespace velmora::core
