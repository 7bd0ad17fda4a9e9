#include "updates/driver/update_window.hpp"

namespace velmora::updates {

UpdateWindowContent updateWindowContent(const UpdateWindowState& state)
{
    using A = UpdateWindowAction;
    UpdateWindowContent content;
    switch (state.stage) {
    case UpdateWindowStage::offer:
        content.title = "有新版本 " + state.version.marketingVersion;
        content.detail = "目前為 " + state.currentVersion.marketingVersion;
        if (state.notesURL)
            content.notesLink = "版本說明";
        content.buttons = {{"稍後", "update.window.later", A::later, false},
                           {"安裝", "update.window.install", A::install, true}};
        content.closeAction = A::later;
        break;
    case UpdateWindowStage::downloading:
        content.title = "正在下載更新…";
        content.showsProgress = true;
        content.fraction = state.fraction;
        content.buttons = {{"取消", "update.window.cancel", A::cancel, false}};
        content.closeAction = A::cancel;
        break;
    case UpdateWindowStage::installing:
        content.title = "正在安裝更新…";
        content.showsProgress = true;
        content.fraction = state.fraction;
        // Until it shows progress the install waits for the package service (another tool may
        // hold its lock) and may be called off; then files are being replaced: nothing to call off.
        if (!state.fraction) {
            content.buttons = {{"取消", "update.window.cancel", A::cancel, false}};
            content.closeAction = A::cancel;
        }
        break;
    case UpdateWindowStage::ready:
        content.title = "更新已下載，安裝後 Velmora 會重新啟動。";
        content.buttons = {{"稍後", "update.window.later", A::later, false},
                           {"安裝並重新啟動", "update.window.installAndRelaunch", A::installAndRelaunch, true}};
        content.closeAction = A::later;
        break;
    }
    return content;
}

}  // namespace velmora::updates
