#include "core/permissions/permissions.hpp"

#include "platform/screen/displays.hpp"

namespace velmora::core {

const std::string& microphonePermissionDeniedMessage()
{
    static const std::string text = "麥克風權限已被拒絕。";
    return text;
}

const std::string& systemAudioPermissionDeniedMessage()
{
    static const std::string text = "系統音訊錄製權限已被拒絕。";
    return text;
}

const std::string& screenRecordingPermissionRequiredMessage()
{
    static const std::string text = "畫面翻譯需要螢幕錄製權限。";
    return text;
}

SystemPermissionsCoordinator::SystemPermissionsCoordinator(AuthorizationQuery authorization)
    : authorization_(std::move(authorization))
{
}

boost::asio::awaitable<std::optional<std::string>> SystemPermissionsCoordinator::requestMicrophonePermission()
{
    if (!authorization_ || authorization_() == audio::MicrophoneAuthorization::authorized)
        co_return std::nullopt;
    co_return microphonePermissionDeniedMessage();
}

bool SystemScreenRecordingPermission::hasScreenRecordingAccess()
{
    // Xwayland counts as no X display: its screen holds only X11 clients.
    return !platform::screen::captureRefusal().has_value();
}

bool SystemScreenRecordingPermission::requestScreenRecordingAccess() { return hasScreenRecordingAccess(); }

bool ensureScreenRecordingAccess(ScreenRecordingPermissionChecking& permission)
{
    if (permission.hasScreenRecordingAccess())
        return true;
    return permission.requestScreenRecordingAccess() && permission.hasScreenRecordingAccess();
}

}  // namespace velmora::core
