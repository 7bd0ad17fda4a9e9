// The "about" window: what the application is, the running version, the maker and two links
// (contact address and project page) that open with the user's default handlers.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ui {

class AboutWindow : public QWidget {
public:
    using OpenURL = std::function<void(const std::string&)>;

    // `shortVersion`: the version to show instead of the build's (fixtures); `openURL` absent: the
    // desktop's default handler.
    explicit AboutWindow(std::optional<std::string> shortVersion = std::nullopt, OpenURL openURL = {},
                         QWidget* parent = nullptr);

private:
    OpenURL openURL_;
};

}  // namespace velmora::ui
