// The update coordinator as the control panel reads and calls it: its consent question, the banner
// its presentation derives, the pending failure, whether a check runs, and the updater driver's
// two calls. The update subsystem implements it; without one the panel shows no update banner and
// its menu no update check.
#pragma once

#include "diagnostics/report/error_report.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velmora::ui {

// What one banner row says, as the update subsystem words it; the row's icon, buttons and
// identifiers follow from its kind.
struct UpdateBannerContent {
    enum class Kind { updateAvailable, failure, upToDate, incompatible, none, consentPrompt };
    Kind kind = Kind::none;
    std::string title;  // the lone text of upToDate and incompatible
    std::string detail;  // the line under the title; empty for a lone text
    std::string accessibilityLabel;
};

class UpdatePanelControl {
public:
    virtual ~UpdatePanelControl() = default;

    virtual bool needsConsent() const = 0;
    // Never consentPrompt: the consent banner is the panel's own first banner.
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
