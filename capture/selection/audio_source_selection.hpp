// The user's choice of audio source: all system audio, one application or a microphone, with the
// references that the preferences remember and their JSON forms.
#pragma once

#include "platform/json/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace velmora::capture {

enum class AudioSourceMode { allSystemAudio, application, microphone };

// A chosen application: its bundle identifier and the name shown when it was chosen.
struct ApplicationSourceReference {
    std::string bundleIdentifier;
    std::optional<std::string> displayNameSnapshot;

    auto tie() const { return std::tie(bundleIdentifier, displayNameSnapshot); }
    friend bool operator==(const ApplicationSourceReference& a, const ApplicationSourceReference& b) { return a.tie() == b.tie(); }
};

// Which microphone a selection names: the system default, followed as it changes, or one device.
struct MicrophoneSourceReference {
    struct SystemDefault {
        auto tie() const { return std::tie(); }
        friend bool operator==(const SystemDefault&, const SystemDefault&) = default;
    };
    struct Device {
        std::string deviceUID;
        std::optional<std::string> displayNameSnapshot;
        auto tie() const { return std::tie(deviceUID, displayNameSnapshot); }
        friend bool operator==(const Device& a, const Device& b) { return a.tie() == b.tie(); }
    };

    std::variant<SystemDefault, Device> value;

    static MicrophoneSourceReference systemDefault() { return {SystemDefault{}}; }
    static MicrophoneSourceReference device(std::string deviceUID, std::optional<std::string> displayNameSnapshot = {})
    {
        return {Device{std::move(deviceUID), std::move(displayNameSnapshot)}};
    }

    auto tie() const { return std::tie(value); }
    friend bool operator==(const MicrophoneSourceReference& a, const MicrophoneSourceReference& b) { return a.tie() == b.tie(); }
};

struct AudioSourceSelection {
    struct AllSystemAudio {
        friend bool operator==(const AllSystemAudio&, const AllSystemAudio&) = default;
    };

    std::variant<AllSystemAudio, ApplicationSourceReference, MicrophoneSourceReference> value;

    static AudioSourceSelection allSystemAudio() { return {AllSystemAudio{}}; }
    static AudioSourceSelection application(ApplicationSourceReference reference) { return {std::move(reference)}; }
    static AudioSourceSelection microphone(MicrophoneSourceReference reference) { return {std::move(reference)}; }

    AudioSourceMode mode() const;

    friend bool operator==(const AudioSourceSelection&, const AudioSourceSelection&) = default;
};

// Whether two selections name the same source: same case, same bundle identifier or device
// identifier; display-name snapshots are ignored. The system default microphone never equals a device.
bool isSameSource(const AudioSourceSelection& a, const AudioSourceSelection& b);

// JSON: {"bundleIdentifier": ..., "displayNameSnapshot": ...}, the name omitted when absent.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ApplicationSourceReference& reference);
ApplicationSourceReference tag_invoke(const boost::json::value_to_tag<ApplicationSourceReference>&,
                                      const boost::json::value& jv);

// JSON: {"systemDefault": {}} or {"device": {"deviceUID": ..., "displayNameSnapshot": ...}}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const MicrophoneSourceReference& reference);
MicrophoneSourceReference tag_invoke(const boost::json::value_to_tag<MicrophoneSourceReference>&,
                                     const boost::json::value& jv);

} // namespace velmora::capture

template <>
struct velmora::json::EnumStrings<velmora::capture::AudioSourceMode> {
    using M = velmora::capture::AudioSourceMode;
    static constexpr std::array values{
        std::pair{M::allSystemAudio, std::string_view{"allSystemAudio"}},
        std::pair{M::application, std::string_view{"application"}},
        std::pair{M::microphone, std::string_view{"microphone"}},
    };
};
