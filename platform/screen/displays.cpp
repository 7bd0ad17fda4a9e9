#include "platform/screen/displays.hpp"

#include "platform/screen/detail/xcb_session.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>

#include <array>

namespace velmora::platform::screen {

namespace {

constexpr std::array names{
    std::pair{ScreenPlatformErrorCode::noDisplay, std::string_view{"noDisplay"}},
    std::pair{ScreenPlatformErrorCode::xwayland, std::string_view{"xwayland"}},
    std::pair{ScreenPlatformErrorCode::missingExtension, std::string_view{"missingExtension"}},
    std::pair{ScreenPlatformErrorCode::outputNotListed, std::string_view{"outputNotListed"}},
    std::pair{ScreenPlatformErrorCode::noPixels, std::string_view{"noPixels"}},
    std::pair{ScreenPlatformErrorCode::setupFailed, std::string_view{"setupFailed"}},
};

// The namespace of display UUIDs: fixed, so that a display keeps its UUID from run to run.
const boost::uuids::uuid& displayNamespace()
{
    static const boost::uuids::uuid value = boost::uuids::string_generator()("5b0f4a1e-8d3c-4f27-9a6e-2c71d0e4b93f");
    return value;
}

}  // namespace

std::string_view toString(ScreenPlatformErrorCode code)
{
    for (const auto& [value, name] : names) {
        if (value == code)
            return name;
    }
    return "unknown";
}

ScreenPlatformError::ScreenPlatformError(ScreenPlatformErrorCode code)
    : std::runtime_error("screen: " + std::string(toString(code))), code_(code)
{
}

std::vector<DisplayInfo> listDisplays(const std::string& displayName)
{
    detail::XcbSession session(displayName);
    return session.displays();
}

std::optional<ScreenPlatformErrorCode> captureRefusal(const std::string& displayName)
{
    try {
        detail::XcbSession session(displayName);
    } catch (const ScreenPlatformError& error) {
        return error.code();
    }
    return std::nullopt;
}

std::string displayUUID(std::span<const std::uint8_t> edid, std::string_view connector)
{
    boost::uuids::name_generator_sha1 generate(displayNamespace());
    const boost::uuids::uuid id =
        edid.empty() ? generate(connector.data(), connector.size()) : generate(edid.data(), edid.size());
    return uuidString(id);
}

}  // namespace velmora::platform::screen
