#include "models/session/session_model_snapshot.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <stdexcept>

namespace velmora::models {

SessionModelSnapshot::SessionModelSnapshot(platform::Uuid sessionID, Date createdAt,
                                           providers::ResolvedStageSnapshot transcription,
                                           providers::ResolvedStageSnapshot translation,
                                           core::LanguageDirection direction)
    : sessionID_(sessionID), createdAt_(createdAt), transcription_(std::move(transcription)),
      translation_(std::move(translation)), direction_(std::move(direction))
{
    if (transcription_.assignment.stage != ModelStage::transcription ||
        translation_.assignment.stage != ModelStage::translation)
        throw std::logic_error("SessionModelSnapshot: a stage snapshot in the other stage's slot");
}

std::set<ModelStage> SessionModelSnapshot::appleOnDeviceStages() const
{
    std::set<ModelStage> stages;
    if (transcription_.assignment.executionLocation == ExecutionLocation::appleOnDevice)
        stages.insert(ModelStage::transcription);
    if (translation_.assignment.executionLocation == ExecutionLocation::appleOnDevice)
        stages.insert(ModelStage::translation);
    return stages;
}

}  // namespace velmora::models

std::size_t std::hash<velmora::models::SessionModelSnapshot>::operator()(
    const velmora::models::SessionModelSnapshot& snapshot) const noexcept
{
    std::size_t seed = 0;
    boost::hash_combine(seed, boost::hash<velmora::platform::Uuid>{}(snapshot.sessionID()));
    boost::hash_combine(seed, snapshot.createdAt().secondsSinceReference);
    boost::hash_combine(seed, std::hash<velmora::providers::ResolvedStageSnapshot>{}(snapshot.transcription()));
    boost::hash_combine(seed, std::hash<velmora::providers::ResolvedStageSnapshot>{}(snapshot.translation()));
    boost::hash_combine(seed, snapshot.direction().source.rawValue);
    boost::hash_combine(seed, snapshot.direction().target.rawValue);
    return seed;
}
