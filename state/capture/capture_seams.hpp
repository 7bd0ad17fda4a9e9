// What the capture controller needs of its neighbours, each behind a small interface so that the
// application wires the real services and tests wire fakes.
#pragma once

#include "capture/selection/audio_source_selection.hpp"
#include "capture/source_chain/source_switch_state.hpp"
#include "models/authority/session_start_authority.hpp"
#include "models/language/model_stage.hpp"
#include "runtime/task.hpp"

#include <optional>

namespace velmora::state {

// Whether a start may begin now, and whether the language direction refuses it (showing its own
// message when it does). Issue-wide: the direction and readiness Parts implement it.
class CaptureStartGate {
public:
    virtual ~CaptureStartGate() = default;
    virtual bool canStartCapture() const = 0;
    virtual runtime::Awaitable<bool> languageDirectionBlocksStart() = 0;
};

// The source control chain as the start and stop operations drive it.
class CaptureSourceChain {
public:
    virtual ~CaptureSourceChain() = default;
    virtual runtime::Task<void> requestInitialStart(capture::AudioSourceSelection selection) = 0;
    virtual runtime::Task<void> requestStop() = 0;
    // The selection of the active assignment, when there is one.
    virtual std::optional<capture::AudioSourceSelection> activeSelection() const = 0;
    virtual capture::SourceSwitchState switchState() const = 0;
};

// The source picker's model, as far as the start and stop touch it.
class CaptureSourcePicker {
public:
    virtual ~CaptureSourcePicker() = default;
    virtual capture::AudioSourceSelection draftSelection() const = 0;
    // After a stop: the selection now in effect (draft, mode and the two-valued kind follow it).
    virtual void adoptStoppedSelection(const capture::AudioSourceSelection& selection) = 0;
    // After a start: the active summary names the bound source. After a stop: the active and pending
    // summaries are cleared.
    virtual void refreshSummaries(bool capturing) = 0;
    virtual void setSwitchState(const capture::SourceSwitchState& state) = 0;
    // The saved selection used when the chain has no active assignment.
    virtual std::optional<capture::AudioSourceSelection> savedSelection() const = 0;
};

// The model selection as a restart sees it: the identity of the profile selected for a stage,
// when the profile document is ready and the profile and its stage configuration exist.
class StageSelectionLookup {
public:
    virtual ~StageSelectionLookup() = default;
    virtual std::optional<models::SessionStartStageIdentity> selectedIdentity(models::ModelStage stage) const = 0;
};

// Screen translation as the quit stops it.
class ScreenTranslationControl {
public:
    virtual ~ScreenTranslationControl() = default;
    virtual void stop() = 0;
    virtual std::optional<runtime::Task<void>> chain() const = 0;
    virtual void translationConfigurationDidChange() = 0;
};

// The update subsystem's view of capture.
class UpdateCaptureControlling {
public:
    virtual ~UpdateCaptureControlling() = default;
    virtual bool isCaptureActive() const = 0;
    virtual runtime::Awaitable<bool> stopCaptureBeforeUpdate() = 0;
};

}  // namespace velmora::state
