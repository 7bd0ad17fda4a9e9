#include "platform/screen/detail/xcb_session.hpp"

#include <cstring>

namespace velmora::platform::screen::detail {

namespace {

bool hasExtension(xcb_connection_t* connection, const char* name)
{
    auto cookie = xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(name)), name);
    Reply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(connection, cookie, nullptr));
    return reply && reply->present;
}

}  // namespace

XcbSession::XcbSession(const std::string& displayName)
{
    int screenNumber = 0;
    connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw ScreenPlatformError(ScreenPlatformErrorCode::noDisplay);
    }
    try {
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber && roots.rem > 0; ++i)
            xcb_screen_next(&roots);
        if (roots.rem == 0)
            throw ScreenPlatformError(ScreenPlatformErrorCode::noDisplay);
        screen_ = roots.data;

        // Xwayland's root shows only X11 clients, never the Wayland desktop.
        if (hasExtension(connection_, "XWAYLAND"))
            throw ScreenPlatformError(ScreenPlatformErrorCode::xwayland);

        // Every extension must be asked for its version before it is used.
        auto composite = xcb_composite_query_version(connection_, 0, 4);
        auto render = xcb_render_query_version(connection_, 0, 11);
        auto fixes = xcb_xfixes_query_version(connection_, 5, 0);
        auto randr = xcb_randr_query_version(connection_, 1, 5);
        Reply<xcb_composite_query_version_reply_t> compositeVersion(
            xcb_composite_query_version_reply(connection_, composite, nullptr));
        Reply<xcb_render_query_version_reply_t> renderVersion(
            xcb_render_query_version_reply(connection_, render, nullptr));
        Reply<xcb_xfixes_query_version_reply_t> fixesVersion(
            xcb_xfixes_query_version_reply(connection_, fixes, nullptr));
        Reply<xcb_randr_query_version_reply_t> randrVersion(xcb_randr_query_version_reply(connection_, randr, nullptr));
        const bool compositeOK =
            compositeVersion && (compositeVersion->major_version > 0 || compositeVersion->minor_version >= 2);
        const bool randrOK = randrVersion &&
            (randrVersion->major_version > 1 || (randrVersion->major_version == 1 && randrVersion->minor_version >= 3));
        if (!compositeOK || !renderVersion || !fixesVersion || fixesVersion->major_version < 2 || !randrOK)
            throw ScreenPlatformError(ScreenPlatformErrorCode::missingExtension);
        const auto* randrData = xcb_get_extension_data(connection_, &xcb_randr_id);
        if (randrData == nullptr || !randrData->present)
            throw ScreenPlatformError(ScreenPlatformErrorCode::missingExtension);
        randrFirstEvent_ = randrData->first_event;

        const auto* shmData = xcb_get_extension_data(connection_, &xcb_shm_id);
        if (shmData != nullptr && shmData->present) {
            Reply<xcb_shm_query_version_reply_t> shm(
                xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr));
            hasSharedMemory_ = shm != nullptr;
        }
        loadFormats();
    } catch (...) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw;
    }
}

XcbSession::~XcbSession()
{
    if (connection_ != nullptr)
        xcb_disconnect(connection_);
}

void XcbSession::loadFormats()
{
    Reply<xcb_render_query_pict_formats_reply_t> reply(
        xcb_render_query_pict_formats_reply(connection_, xcb_render_query_pict_formats(connection_), nullptr));
    if (!reply)
        throw ScreenPlatformError(ScreenPlatformErrorCode::missingExtension);
    for (auto it = xcb_render_query_pict_formats_formats_iterator(reply.get()); it.rem > 0;
         xcb_render_pictforminfo_next(&it)) {
        const auto& info = *it.data;
        formats_[info.id] = FormatInfo{info.id, info.depth, info.direct.alpha_mask != 0, info.direct};
    }
    for (auto screens = xcb_render_query_pict_formats_screens_iterator(reply.get()); screens.rem > 0;
         xcb_render_pictscreen_next(&screens)) {
        for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem > 0;
             xcb_render_pictdepth_next(&depths)) {
            for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem > 0;
                 xcb_render_pictvisual_next(&visuals)) {
                const auto format = formats_.find(visuals.data->format);
                if (format != formats_.end())
                    visualFormats_[visuals.data->visual] = format->second;
            }
        }
    }
}

const FormatInfo* XcbSession::formatOfVisual(xcb_visualid_t visual) const
{
    const auto it = visualFormats_.find(visual);
    return it == visualFormats_.end() ? nullptr : &it->second;
}

const FormatInfo* XcbSession::formatOfDepth(std::uint8_t depth) const
{
    if (const auto* rootFormat = formatOfVisual(screen_->root_visual);
        rootFormat != nullptr && rootFormat->depth == depth)
        return rootFormat;
    for (const auto& [id, format] : formats_) {
        if (format.depth == depth && format.hasAlpha == (depth == 32) && format.direct.red_mask != 0)
            return &format;
    }
    return nullptr;
}

xcb_atom_t XcbSession::atom(const char* name) const
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<DisplayInfo> XcbSession::displays() const
{
    std::vector<DisplayInfo> result;
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, screen_->root), nullptr));
    if (!resources)
        return result;
    const xcb_atom_t edidAtom = atom("EDID");
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
            connection_, xcb_randr_get_output_info(connection_, outputs[i], resources->config_timestamp), nullptr));
        if (!output || output->crtc == XCB_NONE)
            continue;
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            connection_, xcb_randr_get_crtc_info(connection_, output->crtc, resources->config_timestamp), nullptr));
        if (!crtc || crtc->mode == XCB_NONE || crtc->width == 0 || crtc->height == 0)
            continue;
        DisplayInfo display;
        display.id = outputs[i];
        display.connector.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                                 static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get())));
        display.bounds = {crtc->x, crtc->y, crtc->width, crtc->height};
        std::vector<std::uint8_t> edid;
        if (edidAtom != XCB_ATOM_NONE) {
            Reply<xcb_randr_get_output_property_reply_t> property(xcb_randr_get_output_property_reply(
                connection_,
                xcb_randr_get_output_property(connection_, outputs[i], edidAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024, 0,
                                              0),
                nullptr));
            if (property && property->format == 8) {
                const auto* data = xcb_randr_get_output_property_data(property.get());
                edid.assign(data, data + xcb_randr_get_output_property_data_length(property.get()));
            }
        }
        display.uuid = displayUUID(edid, display.connector);
        result.push_back(std::move(display));
    }
    return result;
}

std::optional<PixelRect> XcbSession::outputBounds(xcb_randr_output_t outputID) const
{
    Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
        connection_, xcb_randr_get_output_info(connection_, outputID, XCB_CURRENT_TIME), nullptr));
    if (!output || output->crtc == XCB_NONE)
        return std::nullopt;
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        connection_, xcb_randr_get_crtc_info(connection_, output->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc || crtc->mode == XCB_NONE || crtc->width == 0 || crtc->height == 0)
        return std::nullopt;
    return PixelRect{crtc->x, crtc->y, crtc->width, crtc->height};
}

}  // namespace velmora::platform::screen::detail
