#include "app/shell/lost_display.hpp"

#include "runtime/main_thread.hpp"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <string_view>
#include <utility>

namespace velmora::app {

namespace {

// Never destroyed: exit() may run while the handler is installed.
struct Ending {
    std::function<void()> end;
    QtMessageHandler previous = nullptr;
    bool ending = false;
};
Ending& ending()
{
    static auto* state = new Ending;
    return *state;
}

// Both of Qt's xcb messages for a connection that broke begin so (Qt 6.4).
constexpr std::string_view lostConnection = "The X11 connection broke";

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    auto& state = ending();
    // Qt hands back its own default handler when none was installed before.
    if (state.previous)
        state.previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (type != QtWarningMsg || state.ending || !state.end || !runtime::MainThread::isCurrent())
        return;
    if (!message.startsWith(QLatin1String(lostConnection.data(), static_cast<qsizetype>(lostConnection.size()))))
        return;
    state.ending = true;
    state.end();
}

}  // namespace

void endOnLostDisplay(std::function<void()> end)
{
    auto& state = ending();
    state.end = std::move(end);
    state.previous = qInstallMessageHandler(handle);
}

}  // namespace velmora::app
