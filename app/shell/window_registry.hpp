// The application's windows by identifier: each opens once (opening it again brings it forward),
// at its default size, and is destroyed when closed; reopening makes a new one. An identifier
// without a factory logs and opens nothing.
#pragma once

#include "state/presentation/settings/settings_tab.hpp"

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::app {

struct WindowScene {
    std::string id;
    QString title;
    QSize defaultSize;
};

// The eight windows in their order.
const std::vector<WindowScene>& windowScenes();

class WindowRegistry {
public:
    using Factory = std::function<QWidget*()>;

    void setFactory(const std::string& id, Factory factory);
    // The open window, brought forward, or a new one; nullptr for an unknown id or one without a
    // factory.
    QWidget* open(const std::string& id);
    // The window while it is open.
    QWidget* window(const std::string& id) const;

private:
    std::map<std::string, Factory> factories_;
    std::map<std::string, QPointer<QWidget>> open_;
};

// The tab the panel chooses before it opens "settings", shared by both.
using SettingsTab = state::SettingsTab;

}  // namespace velmora::app
