// The update coordinator as the control panel reads and calls it: its consent question, the banner
// its presentation derives, the pending failure, whether a check runs, and the updater driver's
// two calls. The update subsystem implements it; without one the panel shows no update banner and
// its menu no update check.
#pragma once

#include "diagnostics/report/error_report.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ui {

// One banner row exactly as the update subsystem's presentation computes it: the panel draws it as
// it stands and keeps no texts, identifiers or symbols of its own.
struct UpdateBannerContent {
    enum class Action { remindLater, viewUpdate, reportFailure, consentDeny, consentAllow };
    struct Button {
        std::string text;
        std::string identifier;
        Action action = Action::viewUpdate;
        bool prominent = false;
        friend bool operator==(const Button&, const Button&) = default;
    };
    bool visible = false;  // hidden rows take no room
    std::string identifier;
    std::string icon;  // a symbol name of ui/common's table
    bool accentIcon = false;
    std::string title;
    std::string detail;  // the line under the title; empty for a lone text
    bool loneText = false;
    std::string accessibilityLabel;
    std::vector<Button> buttons;
    friend bool operator==(const UpdateBannerContent&, const UpdateBannerContent&) = default;
};

class UpdatePanelControl {
public:
    virtual ~UpdatePanelControl() = default;

    // The consent question, the panel's first banner, while the user has not answered (hidden
    // otherwise).
    virtual UpdateBannerContent consentBanner() const = 0;
    // The banner the presentation derives; never the consent question.
    virtual UpdateBannerContent banner() const = 0;
    virtual std::optional<diagnostics::UpdateFailureReportFields> currentFailure() const = 0;
    virtual bool isCheckInProgress() const = 0;

    virtual void setConsent(bool granted) = 0;
    virtual void remindLater() = 0;
    // The updater driver: starts the update framework once, then asks it for a user check.
    virtual void activateDriver() = 0;
    virtual void checkForUpdates() = 0;

    // Called on the main thread whenever one of the values above changes; replaces the last.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

}  // namespace velmora::ui
