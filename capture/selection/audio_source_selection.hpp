// The user's choice of audio source: all system audio, one application or a microphone, with the
// references that the preferences remember and their JSON forms; the capture plan a choice resolves
// to, and the source capture is bound to once a source operation has committed.
#pragma once

#include "platform/hash/member_hash.hpp"
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace velmora::capture {

using platform::Uuid;

enum class AudioSourceMode { allSystemAudio, application, microphone };

// A chosen application: its bundle identifier and the name shown when it was chosen. As a record it
// compares both; a selection of it compares the identifier only.
struct ApplicationSourceReference {
    std::string bundleIdentifier;
    std::optional<std::string> displayNameSnapshot;

    auto tie() const { return std::tie(bundleIdentifier, displayNameSnapshot); }
    friend bool operator==(const ApplicationSourceReference& a, const ApplicationSourceReference& b)
    {
        return a.tie() == b.tie();
    }
};

// Which microphone a selection names: the system default, followed as it changes, or one device.
// As a reference it compares every field, the name snapshot included.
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

    bool isSystemDefault() const { return std::holds_alternative<SystemDefault>(value); }

    auto tie() const { return std::tie(value); }
    friend bool operator==(const MicrophoneSourceReference& a, const MicrophoneSourceReference& b)
    {
        return a.tie() == b.tie();
    }
};

struct AudioSourceSelection {
    struct AllSystemAudio {
        auto tie() const { return std::tie(); }
        friend bool operator==(const AllSystemAudio&, const AllSystemAudio&) = default;
    };

    std::variant<AllSystemAudio, ApplicationSourceReference, MicrophoneSourceReference> value;

    static AudioSourceSelection allSystemAudio() { return {AllSystemAudio{}}; }
    static AudioSourceSelection application(ApplicationSourceReference reference) { return {std::move(reference)}; }
    static AudioSourceSelection microphone(MicrophoneSourceReference reference) { return {std::move(reference)}; }

    AudioSourceMode mode() const;
    // The microphone selection of the system default input.
    bool isSystemDefaultMicrophone() const;

    // Identity: the same source when the case matches and, for an application, its bundle
    // identifier, for a device, its identifier. Display-name snapshots take no part, so a renamed
    // application or device is still the same choice; the default microphone equals only itself.
    friend bool operator==(const AudioSourceSelection& a, const AudioSourceSelection& b);
};

// The privacy-safe description: the raw value of the selection's safe source kind ("systemAudio",
// "applicationAudio", "microphoneDefault", "microphoneDevice"), never an identifier or a name.
std::string_view description(const AudioSourceSelection& selection);
// Writes the description; test output and logs never show what was chosen.
std::ostream& operator<<(std::ostream& out, const AudioSourceSelection& selection);

// The concrete capture plan of a selection, resolved from one catalog snapshot.
struct CaptureRecipe {
    struct AllSystemAudio {
        std::int64_t catalogGeneration = 0;
        auto tie() const { return std::tie(catalogGeneration); }
        friend bool operator==(const AllSystemAudio& a, const AllSystemAudio& b) { return a.tie() == b.tie(); }
    };
    struct Application {
        std::string mainBundleIdentifier;
        std::set<std::string> captureBundleIdentifiers;
        std::vector<std::uint32_t> captureProcessObjectIDs;
        std::int64_t catalogGeneration = 0;
        auto tie() const
        {
            return std::tie(mainBundleIdentifier, captureBundleIdentifiers, captureProcessObjectIDs, catalogGeneration);
        }
        friend bool operator==(const Application& a, const Application& b) { return a.tie() == b.tie(); }
    };
    struct Microphone {
        MicrophoneSourceReference selection;  // compared as a reference, the name snapshot included
        std::optional<std::string> resolvedDeviceUID;
        std::int64_t catalogGeneration = 0;
        auto tie() const { return std::tie(selection, resolvedDeviceUID, catalogGeneration); }
        friend bool operator==(const Microphone& a, const Microphone& b) { return a.tie() == b.tie(); }
    };

    std::variant<AllSystemAudio, Application, Microphone> value;

    // The device a microphone recipe resolved to; nothing for the other cases.
    std::optional<std::string> resolvedDeviceUID() const;

    auto tie() const { return std::tie(value); }
    friend bool operator==(const CaptureRecipe& a, const CaptureRecipe& b) { return a.tie() == b.tie(); }
};

// The source capture is bound to after a committed source operation. `assignmentID` is the commit
// lease's target assignment; `sourceEpoch` grows by one with every committed assignment.
struct ActiveSourceAssignment {
    Uuid assignmentID{};
    AudioSourceSelection selection;
    CaptureRecipe captureRecipe;
    std::int64_t sourceEpoch = 0;

    // The selection by identity, so a renamed device or application is still the same binding.
    friend bool operator==(const ActiveSourceAssignment& a, const ActiveSourceAssignment& b)
    {
        return a.assignmentID == b.assignmentID && a.selection == b.selection && a.captureRecipe == b.captureRecipe &&
            a.sourceEpoch == b.sourceEpoch;
    }
};

// JSON: {"bundleIdentifier": ..., "displayNameSnapshot": ...}, the name omitted when absent.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ApplicationSourceReference& reference);
ApplicationSourceReference tag_invoke(const boost::json::value_to_tag<ApplicationSourceReference>&,
                                      const boost::json::value& jv);

// JSON: {"systemDefault": {}} or {"device": {"deviceUID": ..., "displayNameSnapshot": ...}}. Reading
// skips keys that name no case and refuses an object with no case key or more than one.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const MicrophoneSourceReference& reference);
MicrophoneSourceReference tag_invoke(const boost::json::value_to_tag<MicrophoneSourceReference>&,
                                     const boost::json::value& jv);

// JSON: {"allSystemAudio": {}}, {"application": {"_0": reference}} or {"microphone": {"_0": reference}},
// read by the same one-case-key rule.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const AudioSourceSelection& selection);
AudioSourceSelection tag_invoke(const boost::json::value_to_tag<AudioSourceSelection>&, const boost::json::value& jv);

// The description of the error an object with no case key, or more than one, fails with.
inline constexpr std::string_view invalidCaseKeyCount = "Invalid number of keys found, expected one.";

}  // namespace velmora::capture

template <>
struct velmora::json::EnumStrings<velmora::capture::AudioSourceMode> {
    using M = velmora::capture::AudioSourceMode;
    static constexpr std::array values{
        std::pair{M::allSystemAudio, std::string_view{"allSystemAudio"}},
        std::pair{M::application, std::string_view{"application"}},
        std::pair{M::microphone, std::string_view{"microphone"}},
    };
};

template <>
struct std::hash<velmora::capture::ApplicationSourceReference> {
    std::size_t operator()(const velmora::capture::ApplicationSourceReference& value) const noexcept
    {
        return velmora::platform::hashMembers(value.tie());
    }
};

template <>
struct std::hash<velmora::capture::MicrophoneSourceReference> {
    std::size_t operator()(const velmora::capture::MicrophoneSourceReference& value) const noexcept
    {
        return velmora::platform::hashMembers(value.tie());
    }
};

// Feeds the identity only: a tag per kind of source, then the bundle or device identifier.
template <>
struct std::hash<velmora::capture::AudioSourceSelection> {
    std::size_t operator()(const velmora::capture::AudioSourceSelection& selection) const noexcept;
};

template <>
struct std::hash<velmora::capture::CaptureRecipe> {
    std::size_t operator()(const velmora::capture::CaptureRecipe& value) const noexcept
    {
        return velmora::platform::hashMembers(value.tie());
    }
};
