#include "capture/selection/audio_source_selection.hpp"

#include <boost/json.hpp>

namespace velmora::capture {

AudioSourceMode AudioSourceSelection::mode() const
{
    switch (value.index()) {
    case 0:
        return AudioSourceMode::allSystemAudio;
    case 1:
        return AudioSourceMode::application;
    default:
        return AudioSourceMode::microphone;
    }
}

bool isSameSource(const AudioSourceSelection& a, const AudioSourceSelection& b)
{
    if (a.value.index() != b.value.index())
        return false;
    if (const auto* application = std::get_if<ApplicationSourceReference>(&a.value))
        return application->bundleIdentifier == std::get<ApplicationSourceReference>(b.value).bundleIdentifier;
    if (const auto* microphone = std::get_if<MicrophoneSourceReference>(&a.value)) {
        const auto& other = std::get<MicrophoneSourceReference>(b.value);
        if (microphone->value.index() != other.value.index())
            return false;
        if (const auto* device = std::get_if<MicrophoneSourceReference::Device>(&microphone->value))
            return device->deviceUID == std::get<MicrophoneSourceReference::Device>(other.value).deviceUID;
    }
    return true;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ApplicationSourceReference& reference)
{
    boost::json::object object{{"bundleIdentifier", reference.bundleIdentifier}};
    json::putOptional(object, "displayNameSnapshot", reference.displayNameSnapshot);
    jv = std::move(object);
}

ApplicationSourceReference tag_invoke(const boost::json::value_to_tag<ApplicationSourceReference>&,
                                      const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    return {json::required<std::string>(object, "bundleIdentifier"),
            json::optional<std::string>(object, "displayNameSnapshot")};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const MicrophoneSourceReference& reference)
{
    if (std::holds_alternative<MicrophoneSourceReference::SystemDefault>(reference.value)) {
        jv = boost::json::object{{"systemDefault", boost::json::object{}}};
        return;
    }
    const auto& device = std::get<MicrophoneSourceReference::Device>(reference.value);
    boost::json::object payload{{"deviceUID", device.deviceUID}};
    json::putOptional(payload, "displayNameSnapshot", device.displayNameSnapshot);
    jv = boost::json::object{{"device", std::move(payload)}};
}

MicrophoneSourceReference tag_invoke(const boost::json::value_to_tag<MicrophoneSourceReference>&,
                                     const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    if (object.size() != 1)
        throw json::DecodeError(json::DecodeErrorKind::wrongType, "");
    if (const auto* payload = object.if_contains("systemDefault")) {
        json::asObject(*payload);
        return MicrophoneSourceReference::systemDefault();
    }
    if (const auto* payload = object.if_contains("device")) {
        try {
            const auto& device = json::asObject(*payload);
            return MicrophoneSourceReference::device(json::required<std::string>(device, "deviceUID"),
                                                     json::optional<std::string>(device, "displayNameSnapshot"));
        } catch (const json::DecodeError& error) {
            throw error.within("device");
        }
    }
    throw json::DecodeError(json::DecodeErrorKind::unknownValue, "");
}

} // namespace velmora::capture
