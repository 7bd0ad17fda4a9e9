// What each update banner says and offers, Qt-free: its icon, text lines, accessibility label and
// identifier, and its buttons, for the panel's banner rows to draw as they stand.
#pragma once

#include "updates/presentation/update_presentation_state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::updates {

std::string_view failureTitle(UpdateFailureStage stage);
std::string_view failureMessage(UpdateFailureCode code);
// Title, "：", message, with no blanks.
std::string failureSummary(UpdateFailureStage stage, UpdateFailureCode code);
std::string_view incompatibilityMessage(UpdateIncompatibility reason);

enum class UpdateBannerAction { remindLater, viewUpdate, reportFailure, consentDeny, consentAllow };

struct UpdateBannerButton {
    std::string text;
    std::string identifier;
    UpdateBannerAction action = UpdateBannerAction::viewUpdate;
    bool prominent = false;
    friend bool operator==(const UpdateBannerButton&, const UpdateBannerButton&) = default;
};

struct UpdateBannerRow {
    bool visible = false;  // none takes no room
    std::string icon;  // a symbol name of ui/common's table
    bool accentIcon = false;
    // Title over detail; a lone text (up to date, incompatible) has no detail.
    std::string title;
    std::string detail;
    bool loneText = false;
    bool wraps = false;  // the lone text or the detail wraps instead of being cut
    std::string accessibilityLabel;
    std::string identifier;
    // The row keeps its buttons reachable as children; otherwise it reads as one element.
    bool containsChildren = false;
    std::vector<UpdateBannerButton> buttons;
    friend bool operator==(const UpdateBannerRow&, const UpdateBannerRow&) = default;
};

UpdateBannerRow updateBannerRow(const UpdateBanner& banner);

}  // namespace velmora::updates
