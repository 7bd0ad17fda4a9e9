#include "engines/apple/speech/event_identity.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <algorithm>
#include <cassert>

namespace velmora::engines::apple {

namespace {

std::string newUtteranceID() { return platform::uuidString(platform::randomUuid()); }

}  // namespace

EventIdentityBox::EventIdentityBox(core::TranscriptionRunID runID, boost::uuids::uuid sessionID,
                                   std::int64_t sessionEpoch)
    : runID_(runID), sessionID_(sessionID), sessionEpoch_(sessionEpoch)
{
}

bool EventIdentityBox::openUtteranceLocked(SourceScope scope)
{
    if (activeScope_ && *activeScope_ != scope)
        return false;
    if (!utteranceID_) {
        utteranceID_ = newUtteranceID();
        activeScope_ = scope;
        revision_ = -1;
    }
    return true;
}

std::optional<core::TranscriptionEventIdentity> EventIdentityBox::volatileIdentity(SourceScope scope)
{
    std::lock_guard lock(mutex_);
    if (!openUtteranceLocked(scope))
        return std::nullopt;
    ++revision_;
    ++eventSequence_;
    return makeIdentityLocked(scope);
}

std::optional<core::TranscriptionEventIdentity> EventIdentityBox::finalIdentity(SourceScope scope)
{
    std::lock_guard lock(mutex_);
    if (!openUtteranceLocked(scope))
        return std::nullopt;
    revision_ = std::max<std::int64_t>(revision_, 0);
    ++eventSequence_;
    return makeIdentityLocked(scope);
}

core::TranscriptionEventIdentity EventIdentityBox::makeIdentityLocked(SourceScope scope) const
{
    // Scopes are never negative and callers never pass a negative session epoch.
    assert(sessionEpoch_ >= 0 && connectionEpoch_ >= 0 && scope.sourceEpoch >= 0 && scope.fragmentEpoch >= 0);
    assert(utteranceID_ && !utteranceID_->empty());
    assert(eventSequence_ >= 1);
    return core::TranscriptionEventIdentity{
        .runID = runID_,
        .sessionID = sessionID_,
        .sessionEpoch = sessionEpoch_,
        .connectionEpoch = connectionEpoch_,
        .sourceEpoch = scope.sourceEpoch,
        .fragmentEpoch = scope.fragmentEpoch,
        .utteranceID = utteranceID_.value_or(""),
        .revision = std::max<std::int64_t>(revision_, 0),
        .eventSequence = eventSequence_,
    };
}

void EventIdentityBox::endUtterance(const core::TranscriptionEventIdentity& identity)
{
    std::lock_guard lock(mutex_);
    if (!utteranceID_ || *utteranceID_ != identity.utteranceID)
        return;
    if (!activeScope_ || *activeScope_ != SourceScope{identity.sourceEpoch, identity.fragmentEpoch})
        return;
    if (eventSequence_ != identity.eventSequence)
        return;
    utteranceID_.reset();
    activeScope_.reset();
    revision_ = -1;
}

bool EventIdentityBox::hasOpenUtterance() const
{
    std::lock_guard lock(mutex_);
    return utteranceID_.has_value();
}

std::optional<SourceScope> EventIdentityBox::openScope() const
{
    std::lock_guard lock(mutex_);
    return activeScope_;
}

std::int64_t EventIdentityBox::eventSequence() const
{
    std::lock_guard lock(mutex_);
    return eventSequence_;
}

}  // namespace velmora::engines::apple
