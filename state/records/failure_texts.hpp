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

// The status line of a start refused by engine resolution; nothing for providerFailure, which
// shows its failure's own message.
std::optional<std::string> resolverFailureStatusText(models::SessionEngineResolverError::Case errorCase);

// The status line of a start whose source chain ended in any state but completed or failed.
inline constexpr std::string_view cannotStartCaptureText = "目前無法開始擷取，請稍後重試。";

}  // namespace velmora::state
