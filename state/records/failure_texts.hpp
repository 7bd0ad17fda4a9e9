// Why captioning cannot start and where to fix it: the language-direction gate's block, the
// sentence for each privacy-safe source failure, the text of each engine-resolution failure, and
// the privacy-settings link.
#pragma once

#include "capture/selection/audio_source_selection.hpp"
#include "core/source_diagnostics/source_diagnostics.hpp"
#include "models/document/direction_compatibility.hpp"
#include "models/session/session_engine_resolver_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::state {

struct LanguageDirectionGatePresentation {
    models::DirectionCompatibilityIssue issue;
    std::string message;
    std::string primaryActionLabel;
    std::optional<std::string> secondaryActionLabel;

    friend bool operator==(const LanguageDirectionGatePresentation&,
                           const LanguageDirectionGatePresentation&) = default;
};

LanguageDirectionGatePresentation
makeLanguageDirectionGatePresentation(const models::DirectionCompatibilityIssue& issue);

// The sentence for a failed source operation; only whether `selection` is a microphone matters.
std::string captureFailureMessage(core::SafeSourceFailureCategory category,
                                  const capture::AudioSourceSelection& selection);

// What a start is told of a key the keychain could not read, where the person can act on it: the
// keyring missing or locked (then `retry`, "再按「開始字幕」"), or the key not opening on this login.
std::optional<std::string> keyUnreadableText(std::optional<platform::keychain::KeychainFailureCause> cause,
                                             std::string_view retry);

// What a start would say of a key it cannot read, said before the start (the panel, the model
// settings): keyUnreadableText where the person can act on it, else what a refused start says.
std::string keyUnreadableBeforeStartText(platform::keychain::KeychainFailureCause cause);
// The short word for it on a model's card ("API 金鑰無法開啟", "找不到系統金鑰圈", ...).
std::string_view keyUnreadableStatusWord(platform::keychain::KeychainFailureCause cause);

// The status line of a start refused by engine resolution; nothing for providerFailure, which
// shows its failure's own message. A key that could not be read names the keyring's state, or the
// key that does not open on this login, never a reset of the models.
std::optional<std::string> resolverFailureStatusText(const models::SessionEngineResolverError& error);

// The status line of a start whose source chain ended in any state but completed or failed.
inline constexpr std::string_view cannotStartCaptureText = "目前無法開始擷取，請稍後重試。";

}  // namespace velmora::state
