// The profiles chosen for each stage of the next caption session.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "platform/json/json.hpp"

namespace velmora::models {

struct StageSelections {
    ModelProfileID transcriptionProfileID;
    ModelProfileID translationProfileID;
    Date updatedAt;

    // The two built-in on-device profiles, changed at the distant past.
    static const StageSelections& appleDefault();

    const ModelProfileID& profileID(ModelStage stage) const
    {
        return stage == ModelStage::transcription ? transcriptionProfileID : translationProfileID;
    }
    ModelProfileID& profileID(ModelStage stage)
    {
        return stage == ModelStage::transcription ? transcriptionProfileID : translationProfileID;
    }

    friend bool operator==(const StageSelections&, const StageSelections&) = default;
};

// JSON: "transcriptionProfileID", "translationProfileID" and "updatedAt", all required.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const StageSelections& selections);
StageSelections tag_invoke(const boost::json::value_to_tag<StageSelections>&, const boost::json::value& jv);

}  // namespace velmora::models
