#include "capture/selection/audio_source_selection.hpp"

#include <boost/json.hpp>

#include <ostream>

namespace velmora::capture {

namespace {

// The one member of a one-case-key object whose key names a case, with that key. Keys that name no
// case are skipped; none or several case keys fail.
template <std::size_t N>
std::pair<std::string_view, const boost::json::value*> caseMember(const boost::json::object& object,
                                                                  const std::array<std::string_view, N>& cases)
{
    std::optional<std::pair<std::string_view, const boost::json::value*>> found;
    std::size_t count = 0;
    for (const auto& name : cases) {
        if (const auto* member = object.if_contains(name)) {
            ++count;
            found.emplace(name, member);
        }
    }
    if (count != 1)
        throw json::DecodeError(json::DecodeErrorKind::wrongType, "", std::string(invalidCaseKeyCount));
    return *found;
}

// The nested object of a case; it must be an object even when the case carries nothing.
const boost::json::object& caseObject(std::string_view key, const boost::json::value& member)
{
    try {
        return json::asObject(member);
    } catch (const json::DecodeError& error) {
        throw error.within(key);
    }
}

}  // namespace

AudioSourceMode AudioSourceSelection::mode() const
{
    switch (value.index()) {
    case 0: return AudioSourceMode::allSystemAudio;
    case 1: return AudioSourceMode::application;
    default: return AudioSourceMode::microphone;
    }
}

bool AudioSourceSelection::isSystemDefaultMicrophone() const
{
    const auto* microphone = std::get_if<MicrophoneSourceReference>(&value);
    return microphone != nullptr && microphone->isSystemDefault();
}

bool operator==(const AudioSourceSelection& a, const AudioSourceSelection& b)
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

std::string_view description(const AudioSourceSelection& selection)
{
    if (std::holds_alternative<AudioSourceSelection::AllSystemAudio>(selection.value))
        return "systemAudio";
    if (std::holds_alternative<ApplicationSourceReference>(selection.value))
        return "applicationAudio";
    return selection.isSystemDefaultMicrophone() ? "microphoneDefault" : "microphoneDevice";
}

std::ostream& operator<<(std::ostream& out, const AudioSourceSelection& selection)
{
    return out << description(selection);
}

std::optional<std::string> CaptureRecipe::resolvedDeviceUID() const
{
    if (const auto* microphone = std::get_if<Microphone>(&value))
        return microphone->resolvedDeviceUID;
    return std::nullopt;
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
    if (reference.isSystemDefault()) {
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
    static constexpr std::array<std::string_view, 2> cases{"systemDefault", "device"};
    const auto [key, member] = caseMember(json::asObject(jv), cases);
    const auto& payload = caseObject(key, *member);
    if (key == "systemDefault")
        return MicrophoneSourceReference::systemDefault();
    try {
        return MicrophoneSourceReference::device(json::required<std::string>(payload, "deviceUID"),
                                                 json::optional<std::string>(payload, "displayNameSnapshot"));
    } catch (const json::DecodeError& error) {
        throw error.within(key);
    }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const AudioSourceSelection& selection)
{
    if (const auto* application = std::get_if<ApplicationSourceReference>(&selection.value)) {
        jv = boost::json::object{{"application", boost::json::object{{"_0", boost::json::value_from(*application)}}}};
    } else if (const auto* microphone = std::get_if<MicrophoneSourceReference>(&selection.value)) {
        jv = boost::json::object{{"microphone", boost::json::object{{"_0", boost::json::value_from(*microphone)}}}};
    } else {
        jv = boost::json::object{{"allSystemAudio", boost::json::object{}}};
    }
}

AudioSourceSelection tag_invoke(const boost::json::value_to_tag<AudioSourceSelection>&, const boost::json::value& jv)
{
    static constexpr std::array<std::string_view, 3> cases{"allSystemAudio", "application", "microphone"};
    const auto [key, member] = caseMember(json::asObject(jv), cases);
    const auto& payload = caseObject(key, *member);
    try {
        if (key == "application")
            return AudioSourceSelection::application(json::required<ApplicationSourceReference>(payload, "_0"));
        if (key == "microphone")
            return AudioSourceSelection::microphone(json::required<MicrophoneSourceReference>(payload, "_0"));
    } catch (const json::DecodeError& error) {
        throw error.within(key);
    }
    return AudioSourceSelection::allSystemAudio();
}

}  // namespace velmora::capture

std::size_t std::hash<velmora::capture::AudioSourceSelection>::operator()(
    const velmora::capture::AudioSourceSelection& selection) const noexcept
{
    using namespace velmora::capture;
    std::size_t seed = 0;
    if (const auto* application = std::get_if<ApplicationSourceReference>(&selection.value)) {
        velmora::platform::hashInto(seed, 1);
        velmora::platform::hashInto(seed, application->bundleIdentifier);
    } else if (const auto* microphone = std::get_if<MicrophoneSourceReference>(&selection.value)) {
        if (const auto* device = std::get_if<MicrophoneSourceReference::Device>(&microphone->value)) {
            velmora::platform::hashInto(seed, 3);
            velmora::platform::hashInto(seed, device->deviceUID);
        } else {
            velmora::platform::hashInto(seed, 2);
        }
    } else {
        velmora::platform::hashInto(seed, 0);
    }
    return seed;
}
