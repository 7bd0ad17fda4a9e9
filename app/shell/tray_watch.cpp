#include "app/shell/tray_watch.hpp"

#include "platform/x11/floating_window.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace velmora::app {

namespace {

xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atomNamed(xcb_connection_t* connection, const std::string& name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

TrayWatch::TrayWatch(std::function<void()> changed, QObject* parent) : QObject(parent), changed_(std::move(changed))
{
    auto* connection = x11Connection();
    if (!connection)
        return;
    const int screen = platform::x11::screenOfDisplay(std::getenv("DISPLAY"));
    selection_ = atomNamed(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    manager_ = atomNamed(connection, "MANAGER");
    if (selection_ == XCB_ATOM_NONE || manager_ == XCB_ATOM_NONE)
        return;
    followOwner();
    QCoreApplication::instance()->installNativeEventFilter(this);
    installed_ = true;
}

TrayWatch::~TrayWatch()
{
    if (installed_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TrayWatch::followOwner()
{
    auto* connection = x11Connection();
    if (!connection)
        return;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection_), nullptr),
        &std::free);
    owner_ = reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    if (owner_ != XCB_WINDOW_NONE) {
        // Its destruction is the tray's end.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, owner_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
    }
}

bool TrayWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*)
{
    if (type != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    bool changed = false;
    switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        changed = client->type == manager_ && client->format == 32 && client->data.data32[1] == selection_;
        break;
    }
    case XCB_DESTROY_NOTIFY:
        changed =
            owner_ != XCB_WINDOW_NONE && reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == owner_;
        break;
    default: break;
    }
    if (changed && !queued_) {
        queued_ = true;
        QTimer::singleShot(0, this, [this] {
            queued_ = false;
            followOwner();
            if (changed_)
                changed_();
        });
    }
    // Qt's own tray tracking sees the event too.
    return false;
}

}  // namespace velmora::app
