// What `velmora-dev session` prints for its models, prices and usage commands: every summary the
// windows will show, with their accessibility texts, so the wording can be read before the windows
// exist.
#pragma once

#include "models/store/model_profile_store.hpp"
#include "state/app_state/app_state.hpp"

#include <functional>
#include <string>

namespace velmora::dev {

using SummaryLine = std::function<void(const std::string&)>;

// The selected and selectable models of both stages, the running session's models, whether the
// selection differs from it, the consents of every user profile and the providers offered.
void printModelSummaries(const state::AppState& app, const models::ModelProfileStore& store, const SummaryLine& line);
// The price card of every cloud profile stage, with the refresh state.
void printPriceSummaries(const state::AppState& app, const models::ModelProfileStore& store, const SummaryLine& line);
// The usage cards of the displayed session (the running one, else the last).
void printUsageSummaries(const state::AppState& app, const SummaryLine& line);

}  // namespace velmora::dev
