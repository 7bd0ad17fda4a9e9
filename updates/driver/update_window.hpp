// The driver's own update window ("update"): the offer, the download and install progress and the
// ready-to-install step, as Qt-free state and content; ui/updates draws it. No state of this window
// says "no update" or shows an error: the control panel's banner does.
#pragma once

#include "updates/model/update_values.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::updates {

// outcomeUnknown: an install asked to cancel never said how it ended.
enum class UpdateWindowStage { offer, downloading, installing, ready, outcomeUnknown };

struct UpdateWindowState {
    UpdateWindowStage stage = UpdateWindowStage::offer;
    UpdateVersion version;
    UpdateVersion currentVersion;
    std::optional<std::string> notesURL;
    std::optional<double> fraction;  // progress from 0 to 1; none: not known yet
    bool cancellable = true;  // the package service lets the work be called off now
    friend bool operator==(const UpdateWindowState&, const UpdateWindowState&) = default;
};

enum class UpdateWindowAction { later, install, cancel, installAndRelaunch, close };

struct UpdateWindowButton {
    std::string title;
    std::string identifier;
    UpdateWindowAction action = UpdateWindowAction::later;
    bool isDefault = false;
    friend bool operator==(const UpdateWindowButton&, const UpdateWindowButton&) = default;
};

struct UpdateWindowContent {
    std::string title;
    std::string detail;  // empty: none
    std::optional<std::string> notesLink;  // the link's text, when the item has notes
    bool showsProgress = false;
    std::optional<double> fraction;
    std::vector<UpdateWindowButton> buttons;
    // What closing the window means, when it may be closed.
    std::optional<UpdateWindowAction> closeAction;
    friend bool operator==(const UpdateWindowContent&, const UpdateWindowContent&) = default;
};

UpdateWindowContent updateWindowContent(const UpdateWindowState& state);

// The window's buttons, answered by the driver on `main`.
class UpdateWindowActions {
public:
    virtual ~UpdateWindowActions() = default;
    virtual void perform(UpdateWindowAction action) = 0;
};

// Shows the window; implemented by ui/updates. On `main`.
class UpdateWindowPresenting {
public:
    virtual ~UpdateWindowPresenting() = default;
    // Held weakly.
    virtual void setActions(std::weak_ptr<UpdateWindowActions> actions) = 0;
    // Opens the window in `state`, or moves the open one to it.
    virtual void show(const UpdateWindowState& state) = 0;
    virtual void close() = 0;
};

}  // namespace velmora::updates
