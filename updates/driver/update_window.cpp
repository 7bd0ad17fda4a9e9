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
        // The package service says when it may be called off: not while it replaces files.
        if (state.cancellable) {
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
    case UpdateWindowStage::outcomeUnknown:
        content.title = "無法確認更新是否已安裝";
        content.detail = "套件服務沒有回報安裝結果，安裝可能仍在進行。請稍後重新開啟 Velmora，在「關於」查看版本，"
                         "或用系統的套件管理員確認。";
        content.buttons = {{"關閉", "update.window.close", A::close, true}};
        content.closeAction = A::close;
        break;
    }
    return content;
}

}  // namespace velmora::updates
