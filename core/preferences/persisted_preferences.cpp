#include "core/preferences/persisted_preferences.hpp"

#include <boost/json.hpp>

#include <cmath>

namespace velmora::core {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const PersistedLanguageDirection& value)
{
    jv = boost::json::object{{"schemaVersion", value.schemaVersion},
                             {"sourceLanguage", value.sourceLanguage},
                             {"targetLanguage", value.targetLanguage}};
}

PersistedLanguageDirection tag_invoke(const boost::json::value_to_tag<PersistedLanguageDirection>&,
                                      const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    PersistedLanguageDirection value;
    value.schemaVersion = json::required<std::int64_t>(object, "schemaVersion");
    value.sourceLanguage = json::required<std::string>(object, "sourceLanguage");
    value.targetLanguage = json::required<std::string>(object, "targetLanguage");
    return value;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const PersistedSourcePreferences& value)
{
    boost::json::object object{{"schemaVersion", value.schemaVersion},
                               {"selectedMode", json::enumValue(value.selectedMode)}};
    json::putOptional(object, "recentApplication", value.recentApplication);
    json::putOptional(object, "recentMicrophone", value.recentMicrophone);
    jv = std::move(object);
}

PersistedSourcePreferences tag_invoke(const boost::json::value_to_tag<PersistedSourcePreferences>&,
                                      const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    PersistedSourcePreferences value;
    value.schemaVersion = json::required<std::int64_t>(object, "schemaVersion");
    value.selectedMode = json::required<capture::AudioSourceMode>(object, "selectedMode");
    value.recentApplication = json::optional<capture::ApplicationSourceReference>(object, "recentApplication");
    value.recentMicrophone = json::optional<capture::MicrophoneSourceReference>(object, "recentMicrophone");
    return value;
}

bool OverlayFrame::isEncodable() const
{
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const OverlayFrame& frame)
{
    jv = boost::json::array{boost::json::array{frame.x, frame.y}, boost::json::array{frame.width, frame.height}};
}

namespace {

std::pair<double, double> numberPair(const boost::json::value& jv)
{
    const auto& pair = json::asArray(jv);
    if (pair.size() != 2)
        throw json::DecodeError(json::DecodeErrorKind::wrongType, "");
    return {json::decode<double>(pair[0]), json::decode<double>(pair[1])};
}

}  // namespace

OverlayFrame tag_invoke(const boost::json::value_to_tag<OverlayFrame>&, const boost::json::value& jv)
{
    const auto& parts = json::asArray(jv);
    if (parts.size() != 2)
        throw json::DecodeError(json::DecodeErrorKind::wrongType, "");
    const auto [x, y] = numberPair(parts[0]);
    const auto [width, height] = numberPair(parts[1]);
    return {x, y, width, height};
}

}  // namespace velmora::core
