// The two processing stages of a caption session.
#pragma once

#include "platform/json/json.hpp"

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace velmora::models {

enum class ModelStage { transcription, translation };

inline constexpr std::array<ModelStage, 2> allModelStages = {ModelStage::transcription, ModelStage::translation};

// JSON: the raw string; any other string fails the decode.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, ModelStage stage);
ModelStage tag_invoke(const boost::json::value_to_tag<ModelStage>&, const boost::json::value& jv);

}  // namespace velmora::models

template <>
struct velmora::json::EnumStrings<velmora::models::ModelStage> {
    static constexpr std::array values{
        std::pair{velmora::models::ModelStage::transcription, std::string_view{"transcription"}},
        std::pair{velmora::models::ModelStage::translation, std::string_view{"translation"}},
    };
};

namespace velmora::models {

inline std::string_view toString(ModelStage stage) { return json::enumToString(stage); }

// "語音識別" for transcription, "翻譯" for translation: the word user texts name a stage with.
std::string_view stageWord(ModelStage stage);

// A map keyed by stage in JSON: an array alternating a stage's raw string and its value
// (["translation", {...}]), never an object.
template <class Value>
boost::json::value stageMapValue(const std::map<ModelStage, Value>& map)
{
    boost::json::array array;
    for (const auto& [stage, value] : map) {
        array.push_back(json::enumValue(stage));
        array.push_back(boost::json::value_from(value));
    }
    return array;
}

// A set of stages in JSON: an array of raw strings.
inline boost::json::value stageSetValue(const std::set<ModelStage>& stages)
{
    boost::json::array array;
    for (const auto stage : stages)
        array.push_back(json::enumValue(stage));
    return array;
}

}  // namespace velmora::models

// Reading a stage map refuses an object, an odd length and unknown stages; a stage given twice
// keeps its later value.
template <class Value>
struct velmora::json::Decoder<std::map<velmora::models::ModelStage, Value>> {
    static std::map<velmora::models::ModelStage, Value> decode(const boost::json::value& value)
    {
        const auto& array = json::asArray(value);
        if (array.size() % 2 != 0)
            throw DecodeError(DecodeErrorKind::wrongType, "");
        std::map<velmora::models::ModelStage, Value> map;
        for (std::size_t i = 0; i < array.size(); i += 2) {
            try {
                const auto stage = json::decode<velmora::models::ModelStage>(array[i]);
                map.insert_or_assign(stage, json::decode<Value>(array[i + 1]));
            } catch (const DecodeError& error) {
                throw error.within(std::to_string(i));
            }
        }
        return map;
    }
};

// Reading a set of stages: a repeated stage counts once.
template <>
struct velmora::json::Decoder<std::set<velmora::models::ModelStage>> {
    static std::set<velmora::models::ModelStage> decode(const boost::json::value& value)
    {
        const auto& array = json::asArray(value);
        std::set<velmora::models::ModelStage> stages;
        for (std::size_t i = 0; i < array.size(); ++i) {
            try {
                stages.insert(json::decode<velmora::models::ModelStage>(array[i]));
            } catch (const DecodeError& error) {
                throw error.within(std::to_string(i));
            }
        }
        return stages;
    }
};
