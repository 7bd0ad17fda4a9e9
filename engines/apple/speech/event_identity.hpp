// The identity state of one speech run: the open utterance with its scope and revision, and the
// run's event sequence. Every stamped identity comes from here, under one leaf lock.
#pragma once

#include "core/session/transcription_event.hpp"
#include "engines/apple/speech/source_timeline.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::engines::apple {

class EventIdentityBox {
public:
    // `sessionEpoch` must not be negative.
    EventIdentityBox(core::TranscriptionRunID runID, boost::uuids::uuid sessionID, std::int64_t sessionEpoch);

    // The identity of a volatile result of `scope`: opens an utterance when none is open and counts
    // its revision up. Nothing, and no change, while an utterance of another scope is open.
    std::optional<core::TranscriptionEventIdentity> volatileIdentity(SourceScope scope);
    // The identity of a final result of `scope`: repeats the utterance's latest revision (0 when it
    // had no volatile result). Nothing, and no change, while an utterance of another scope is open.
    std::optional<core::TranscriptionEventIdentity> finalIdentity(SourceScope scope);
    // Closes the open utterance when `identity` is its latest event.
    void endUtterance(const core::TranscriptionEventIdentity& identity);

    bool hasOpenUtterance() const;
    // The scope of the open utterance; nothing while none is open.
    std::optional<SourceScope> openScope() const;
    // How many identities the run has stamped.
    std::int64_t eventSequence() const;

private:
    // Opens an utterance for `scope` unless one is open; false when the open one has another scope.
    bool openUtteranceLocked(SourceScope scope);
    core::TranscriptionEventIdentity makeIdentityLocked(SourceScope scope) const;

    mutable std::mutex mutex_;
    const core::TranscriptionRunID runID_;
    const boost::uuids::uuid sessionID_;
    const std::int64_t sessionEpoch_;
    const std::int64_t connectionEpoch_ = 0;
    std::optional<SourceScope> activeScope_;
    std::optional<std::string> utteranceID_;
    std::int64_t revision_ = -1;
    std::int64_t eventSequence_ = 0;
};

}  // namespace velmora::engines::apple
