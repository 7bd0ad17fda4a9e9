// The values the source picker and the control panel show of the picker model: a status line with
// its symbol and flags, one selectable row of a source list, and the entries of the mode picker.
#pragma once

#include "capture/catalog/source_availability.hpp"
#include "capture/selection/audio_source_selection.hpp"

#include <array>
#include <optional>
#include <string>

namespace velmora::state {

// One status text with the name of its symbol and the flags views choose tone and emphasis by.
struct SourceStatusPresentation {
    std::string text;
    std::string symbolName;
    bool isAvailable = false;
    bool isInProgress = false;
    bool isSuccess = false;
    bool isStopped = false;
    bool requiresAttention = false;
    // The catalog is known and lists no source chosen in the mode (a remembered one may be gone):
    // nothing can start until the user picks one.
    bool needsChoice = false;

    // The status of one availability in one mode; a missing permission names the microphone only
    // in the microphone mode.
    static SourceStatusPresentation of(const capture::SourceAvailability& availability, capture::AudioSourceMode mode);

    friend bool operator==(const SourceStatusPresentation&, const SourceStatusPresentation&) = default;
};

// One row of the application or microphone list. The selection compares by source identity.
struct SourceCandidateRow {
    std::string id;
    capture::AudioSourceSelection selection;
    std::string displayName;
    std::optional<std::string> disambiguationText;
    // The permission overrides the candidate's own availability.
    capture::SourceAvailability availability;
    bool isSelectable = false;
    bool isSelected = false;
    SourceStatusPresentation status;
    std::string accessibilityLabel;
    std::string accessibilityValue;
    std::optional<std::string> accessibilityHint;
    std::string accessibilityIdentifier;

    friend bool operator==(const SourceCandidateRow&, const SourceCandidateRow&) = default;
};

struct AudioSourceModeOption {
    capture::AudioSourceMode mode = capture::AudioSourceMode::allSystemAudio;
    std::string title;

    // The mode picker's entries, in its order.
    static const std::array<AudioSourceModeOption, 3>& all();

    friend bool operator==(const AudioSourceModeOption&, const AudioSourceModeOption&) = default;
};

}  // namespace velmora::state
