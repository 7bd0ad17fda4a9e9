// Which models one caption session runs with, fixed when the session's engines were resolved: the
// two resolved stages and the language direction. The selection for the next session may change
// meanwhile; the running session keeps this value until it stops.
#pragma once

#include "core/language/language_direction.hpp"
#include "models/language/model_stage.hpp"
#include "platform/json/date.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/registry/resolved_provider_context.hpp"

#include <cstddef>
#include <functional>
#include <set>

namespace velmora::models {

class SessionModelSnapshot {
public:
    // Throws std::logic_error when a stage snapshot sits in the other stage's slot: the resolver
    // fills each slot from the stage of its name, so only a programming error gets here.
    SessionModelSnapshot(platform::Uuid sessionID, Date createdAt, providers::ResolvedStageSnapshot transcription,
                         providers::ResolvedStageSnapshot translation, core::LanguageDirection direction);

    const platform::Uuid& sessionID() const { return sessionID_; }
    const Date& createdAt() const { return createdAt_; }
    const providers::ResolvedStageSnapshot& transcription() const { return transcription_; }
    const providers::ResolvedStageSnapshot& translation() const { return translation_; }
    const providers::ResolvedStageSnapshot& stage(ModelStage stage) const
    {
        return stage == ModelStage::transcription ? transcription_ : translation_;
    }
    const core::LanguageDirection& direction() const { return direction_; }

    // The stages that run with the on-device engines, whose assets must be ready before capture.
    std::set<ModelStage> appleOnDeviceStages() const;

    // Every field; direction tags as exact texts. Two sessions never compare equal.
    friend bool operator==(const SessionModelSnapshot&, const SessionModelSnapshot&) = default;

private:
    platform::Uuid sessionID_;
    Date createdAt_;
    providers::ResolvedStageSnapshot transcription_;
    providers::ResolvedStageSnapshot translation_;
    core::LanguageDirection direction_;
};

}  // namespace velmora::models

template <>
struct std::hash<velmora::models::SessionModelSnapshot> {
    std::size_t operator()(const velmora::models::SessionModelSnapshot& snapshot) const noexcept;
};
