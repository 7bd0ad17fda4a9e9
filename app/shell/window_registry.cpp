#include "app/shell/window_registry.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace velmora::app {

const std::vector<WindowScene>& windowScenes()
{
    static const std::vector<WindowScene> scenes{
        {"settings", QStringLiteral("設定"), {640, 540}},
        {"history", QStringLiteral("歷史記錄"), {560, 520}},
        {"model-settings", QStringLiteral("模型設定"), {580, 480}},
        {"about", QStringLiteral("關於Velmora"), {420, 280}},
        {"help", QStringLiteral("說明"), {460, 620}},
        {"release-notes", QStringLiteral("改版資訊"), {520, 620}},
        {"report-issue", QStringLiteral("問題回報"), {620, 620}},
        {"update", QStringLiteral("軟體更新"), {420, 200}},
    };
    return scenes;
}

void WindowRegistry::setFactory(const std::string& id, Factory factory) { factories_[id] = std::move(factory); }

QWidget* WindowRegistry::open(const std::string& id)
{
    if (QWidget* existing = window(id)) {
        existing->show();
        existing->raise();
        existing->activateWindow();
        return existing;
    }
    const auto scene =
        std::find_if(windowScenes().begin(), windowScenes().end(), [&](const WindowScene& s) { return s.id == id; });
    const auto factory = factories_.find(id);
    if (scene == windowScenes().end() || factory == factories_.end() || !factory->second) {
        spdlog::warn("window not opened; id={} reason=noFactory", id);
        return nullptr;
    }
    QWidget* made = factory->second();
    if (!made)
        return nullptr;
    made->setAttribute(Qt::WA_DeleteOnClose);
    made->setWindowTitle(scene->title);
    made->resize(scene->defaultSize);
    open_[id] = made;
    made->show();
    made->raise();
    made->activateWindow();
    return made;
}

QWidget* WindowRegistry::window(const std::string& id) const
{
    const auto found = open_.find(id);
    return found == open_.end() ? nullptr : found->second.data();
}

}  // namespace velmora::app
