// Source kinds and the check of a committed assignment, shared by the start and the switch.
#pragma once

#include "capture/selection/audio_source_selection.hpp"
#include "capture/source_control/source_control_types.hpp"
#include "core/session/audio.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::pipeline {

// "systemAudio" or "microphone", for log lines.
std::string_view audioSourceName(core::AudioSource source);
// Microphone for a microphone recipe, all system audio for the other two.
core::AudioSource audioSourceOf(const capture::CaptureRecipe& recipe);
// The chain committed what the activation asked for: an assignment for the lease's target, with
// its recipe, a selection of the recipe's kind, and the required source epoch (or any epoch from
// 1 when none is required).
bool assignmentMatches(const std::optional<capture::ActiveSourceAssignment>& assignment,
                       const capture::SourceControlCommitLease& lease, const capture::CaptureRecipe& recipe,
                       std::optional<std::int64_t> requiredSourceEpoch);

}  // namespace velmora::pipeline
