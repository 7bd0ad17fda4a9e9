// Permission states, recovery actions and the texts that tell the user how to grant a denied
// permission, with the checks the pipeline and the screen translation ask through.
#pragma once

#include "platform/audio/pulse_devices.hpp"
#include "platform/json/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace velmora::core {

enum class PermissionState { unknown, granted, denied };

enum class PermissionRecoveryAction { openScreenAndSystemAudioPrivacySettings, openMicrophonePrivacySettings };

inline constexpr std::array<PermissionRecoveryAction, 2> allPermissionRecoveryActions = {
    PermissionRecoveryAction::openScreenAndSystemAudioPrivacySettings,
    PermissionRecoveryAction::openMicrophonePrivacySettings};

// Neither Pulse nor X11 has a privacy pane that grants a desktop application microphone, system
// audio or screen access, so each text keeps its first sentence only.
const std::string& microphonePermissionDeniedMessage();
const std::string& systemAudioPermissionDeniedMessage();
const std::string& screenRecordingPermissionRequiredMessage();

// Asked when a session starts with, or switches to, a microphone.
class PermissionsCoordinating {
public:
    virtual ~PermissionsCoordinating() = default;
    // Nothing when microphone access is granted, otherwise the text to show.
    virtual boost::asio::awaitable<std::optional<std::string>> requestMicrophonePermission() = 0;
};

// The sound server has no prompt: the microphone is authorized unless a capture stream was refused
// for access. The composition root binds `authorization` to the Pulse connection's answer; without
// one the microphone counts as authorized.
class SystemPermissionsCoordinator final : public PermissionsCoordinating {
public:
    using AuthorizationQuery = std::function<audio::MicrophoneAuthorization()>;

    explicit SystemPermissionsCoordinator(AuthorizationQuery authorization = {});
    boost::asio::awaitable<std::optional<std::string>> requestMicrophonePermission() override;

private:
    AuthorizationQuery authorization_;
};

class ScreenRecordingPermissionChecking {
public:
    virtual ~ScreenRecordingPermissionChecking() = default;
    // Whether the screen may be captured now, without asking.
    virtual bool hasScreenRecordingAccess() = 0;
    // Asks for access where the system can ask; returns whether access is granted.
    virtual bool requestScreenRecordingAccess() = 0;
};

// X11 lets every client read the screen: access is there whenever the X display can be captured
// (reachable, not Xwayland, with the extensions capture uses).
class SystemScreenRecordingPermission final : public ScreenRecordingPermissionChecking {
public:
    bool hasScreenRecordingAccess() override;
    bool requestScreenRecordingAccess() override;
};

// Check, request when not allowed, and count only a positive second check as access.
bool ensureScreenRecordingAccess(ScreenRecordingPermissionChecking& permission);

}  // namespace velmora::core

template <>
struct velmora::json::EnumStrings<velmora::core::PermissionRecoveryAction> {
    using A = velmora::core::PermissionRecoveryAction;
    static constexpr std::array values{
        std::pair{A::openScreenAndSystemAudioPrivacySettings,
                  std::string_view{"openScreenAndSystemAudioPrivacySettings"}},
        std::pair{A::openMicrophonePrivacySettings, std::string_view{"openMicrophonePrivacySettings"}},
    };
};
