#include "models/document/stage_selections.hpp"

#include "models/profiles/model_profile.hpp"

namespace velmora::models {

const StageSelections& StageSelections::appleDefault()
{
    static const StageSelections selections{ModelProfileID{std::string(builtInSpeechAnalyzerID)},
                                            ModelProfileID{std::string(builtInTranslationSessionID)}, distantPast};
    return selections;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const StageSelections& selections)
{
    jv = {
        {"transcriptionProfileID", boost::json::value_from(selections.transcriptionProfileID)},
        {"translationProfileID", boost::json::value_from(selections.translationProfileID)},
        {"updatedAt", json::dateValue(selections.updatedAt)},
    };
}

StageSelections tag_invoke(const boost::json::value_to_tag<StageSelections>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    StageSelections selections;
    selections.transcriptionProfileID = json::required<ModelProfileID>(object, "transcriptionProfileID");
    selections.translationProfileID = json::required<ModelProfileID>(object, "translationProfileID");
    selections.updatedAt = json::required<Date>(object, "updatedAt");
    return selections;
}

}  // namespace velmora::models
