// The start intent of the application state that the engine resolver reads at each session
// start: the direction of the session being started and the models it was granted. Main thread
// only; the application state sets both while it starts a session and clears them after.
#pragma once

#include "core/preferences/preferences.hpp"
#include "models/authority/session_start_authority.hpp"

#include <optional>

namespace velmora::models {

class SessionDirectionAuthority {
public:
    // Starts with neither an intent direction nor a granted authority.
    explicit SessionDirectionAuthority(core::Preferences preferences);
    SessionDirectionAuthority(const SessionDirectionAuthority&) = delete;
    SessionDirectionAuthority& operator=(const SessionDirectionAuthority&) = delete;

    const std::optional<core::LanguageDirection>& startIntentDirection() const;
    void setStartIntentDirection(std::optional<core::LanguageDirection> direction);
    const std::optional<SessionStartModelAuthority>& startModelAuthority() const;
    void setStartModelAuthority(std::optional<SessionStartModelAuthority> authority);

    // The intent's direction when one is set, else the one saved in the preferences.
    core::LanguageDirection sessionDirection() const;

private:
    const core::Preferences preferences_;
    std::optional<core::LanguageDirection> startIntentDirection_;
    std::optional<SessionStartModelAuthority> startModelAuthority_;
};

}  // namespace velmora::models
