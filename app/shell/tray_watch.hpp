// Tells when a system tray comes to the X screen or leaves it. A tray announces itself with a
// MANAGER message on the root window once it owns the screen's _NET_SYSTEM_TRAY_Sn selection, and
// its owner window is destroyed when it ends. Both reach Qt's own connection, where this filter
// sees them; `changed` runs on a later turn of the loop, once Qt has taken the event in too.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <functional>

namespace velmora::app {

class TrayWatch final : public QObject, public QAbstractNativeEventFilter {
public:
    // Does nothing off X11.
    explicit TrayWatch(std::function<void()> changed, QObject* parent = nullptr);
    ~TrayWatch() override;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    void followOwner();

    std::function<void()> changed_;
    bool installed_ = false;
    std::uint32_t selection_ = 0;
    std::uint32_t manager_ = 0;
    std::uint32_t owner_ = 0;
    bool queued_ = false;
};

}  // namespace velmora::app
