// The stored forms of the language direction and of the source choice, the subtitle display mode
// and the subtitle panel's frame, with their JSON forms.
#pragma once

#include "capture/selection/audio_source_selection.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::core {

struct PersistedLanguageDirection {
    std::int64_t schemaVersion = 1;
    std::string sourceLanguage;
    std::string targetLanguage;

    friend bool operator==(const PersistedLanguageDirection&, const PersistedLanguageDirection&) = default;
};

struct PersistedSourcePreferences {
    std::int64_t schemaVersion = 1;
    capture::AudioSourceMode selectedMode = capture::AudioSourceMode::allSystemAudio;
    std::optional<capture::ApplicationSourceReference> recentApplication;
    std::optional<capture::MicrophoneSourceReference> recentMicrophone;

    // What is used whenever nothing usable is stored: all system audio, the system default
    // microphone as the recent one. A stored document without a recent microphone differs from it.
    static PersistedSourcePreferences defaults()
    {
        return {1, capture::AudioSourceMode::allSystemAudio, std::nullopt,
                capture::MicrophoneSourceReference::systemDefault()};
    }

    friend bool operator==(const PersistedSourcePreferences&, const PersistedSourcePreferences&) = default;
};

enum class DisplayMode { translationOnly, bilingual };

// The subtitle panel's frame in screen points.
struct OverlayFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // JSON has no form for infinities and not-a-number.
    bool isEncodable() const;

    friend bool operator==(const OverlayFrame&, const OverlayFrame&) = default;
};

// JSON of the direction: {"schemaVersion", "sourceLanguage", "targetLanguage"}, all required; the
// version is not checked.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const PersistedLanguageDirection& value);
PersistedLanguageDirection tag_invoke(const boost::json::value_to_tag<PersistedLanguageDirection>&,
                                      const boost::json::value& jv);

// JSON of the source choice: "schemaVersion" and "selectedMode" required, the recent items omitted
// when absent.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const PersistedSourcePreferences& value);
PersistedSourcePreferences tag_invoke(const boost::json::value_to_tag<PersistedSourcePreferences>&,
                                      const boost::json::value& jv);

// JSON of the frame: [[x, y], [width, height]]; write only an encodable frame.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const OverlayFrame& frame);
OverlayFrame tag_invoke(const boost::json::value_to_tag<OverlayFrame>&, const boost::json::value& jv);

}  // namespace velmora::core

template <>
struct velmora::json::EnumStrings<velmora::core::DisplayMode> {
    static constexpr std::array values{
        std::pair{velmora::core::DisplayMode::translationOnly, std::string_view{"translationOnly"}},
        std::pair{velmora::core::DisplayMode::bilingual, std::string_view{"bilingual"}},
    };
};
